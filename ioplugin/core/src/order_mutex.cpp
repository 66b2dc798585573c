/*
 * Hands out numbered tickets and lets their holders proceed in order of arrival. Append queues a
 * ticket at the end, IsMyOrder tells whether it stands at the front, and Remove takes it out so
 * the next one moves up. Changes happen under the mutex, while IsMyOrder reads the front slot
 * without it.
 */
#include "ioplex/order_mutex.h"

OrderMutex::OrderMutex() {
  for (auto& t : tickets_) t.store(0, std::memory_order_relaxed);
}

OrderMutex::~OrderMutex() = default;

void OrderMutex::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  nextTicket_ = 0;
  count_ = 0;
  for (auto& t : tickets_) t.store(0, std::memory_order_relaxed);
}

uint32_t OrderMutex::Append() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full queue answers 0, which IsMyOrder refuses.
  if (count_ >= kMaxTickets) return 0;
  if (nextTicket_ == 0) nextTicket_ = 1;  // 0 is never issued
  const uint32_t ticket = nextTicket_++;
  tickets_[count_++].store(ticket, std::memory_order_release);
  return ticket;
}

void OrderMutex::Remove(uint32_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count_; ++i) {
    if (tickets_[i].load(std::memory_order_relaxed) != ticket) continue;
    for (int j = i; j + 1 < count_; ++j)
      tickets_[j].store(tickets_[j + 1].load(std::memory_order_relaxed), std::memory_order_release);
    // Clearing the freed slot matters when the last ticket leaves: the front then reads 0, which
    // matches no ticket.
    tickets_[count_ - 1].store(0, std::memory_order_release);
    --count_;
    return;
  }
}

bool OrderMutex::IsMyOrder(uint32_t ticket) {
  return ticket != 0 && tickets_[0].load(std::memory_order_acquire) == ticket;
}

int OrderMutex::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void OrderMutex::SetNextTicketForTesting(uint32_t next) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextTicket_ = next;
}
