// First-come-first-served turns on one printer: callers take a ticket, poll IsMyOrder
// every 5 or 10 ms until it is theirs (or their cancel or deadline), work, then Remove.
// OrderTicket below does that for one caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ioplex/ticks.h"

class OrderMutex {
 public:
  static constexpr int kMaxTickets = 16;
  OrderMutex();
  virtual ~OrderMutex();
  OrderMutex(const OrderMutex&) = delete;
  OrderMutex& operator=(const OrderMutex&) = delete;

  virtual void Reset();                  // only when no ticket is held
  virtual uint32_t Append();             // 0 when 16 tickets wait
  virtual void Remove(uint32_t ticket);  // 0 or a ticket not listed: nothing
  virtual bool IsMyOrder(uint32_t ticket);

  int Count();
  void SetNextTicketForTesting(uint32_t next);

 private:
  std::mutex mutex_;
  uint32_t nextTicket_ = 0;
  int count_ = 0;
  std::atomic<uint32_t> tickets_[kMaxTickets];
};

// One caller's ticket for one turn: taken at construction, given back by Release or at the
// end of the scope, whichever comes first. A caller that must let the next one go before
// it is done (an exchange that takes a turn of its own) releases early.
class OrderTicket {
 public:
  explicit OrderTicket(OrderMutex* mutex) : mutex_(mutex), ticket_(mutex ? mutex->Append() : 0) {}
  explicit OrderTicket(OrderMutex& mutex) : OrderTicket(&mutex) {}
  OrderTicket() = default;
  ~OrderTicket() { Release(); }
  OrderTicket(OrderTicket&& other) noexcept : mutex_(other.mutex_), ticket_(other.ticket_) { other.ticket_ = 0; }
  OrderTicket& operator=(OrderTicket&& other) noexcept {
    if (this != &other) {
      Release();
      mutex_ = other.mutex_;
      ticket_ = other.ticket_;
      other.ticket_ = 0;
    }
    return *this;
  }
  OrderTicket(const OrderTicket&) = delete;
  OrderTicket& operator=(const OrderTicket&) = delete;

  // False when no ticket was issued (16 already wait), or after Release.
  bool Held() const { return ticket_ != 0; }
  bool IsMyTurn() const { return ticket_ != 0 && mutex_->IsMyOrder(ticket_); }
  // Polls every pollMs until it is this ticket's turn (0). Before each poll stop() is asked;
  // its non-zero answer gives the ticket back and is returned. Without a ticket: -1.
  template <class Stop>
  int32_t WaitForTurn(uint32_t pollMs, Stop&& stop) {
    if (ticket_ == 0) return -1;
    while (!mutex_->IsMyOrder(ticket_)) {
      if (const int32_t r = stop(); r != 0) {
        Release();
        return r;
      }
      OVSleep(pollMs);
    }
    return 0;
  }
  void Release() {
    if (ticket_ != 0) mutex_->Remove(ticket_);
    ticket_ = 0;
  }

 private:
  OrderMutex* mutex_ = nullptr;
  uint32_t ticket_ = 0;
};
