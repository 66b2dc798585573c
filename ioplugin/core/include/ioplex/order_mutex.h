// First-come-first-served turns on one printer: callers take a ticket, poll IsMyOrder
// every 5 or 10 ms until it is theirs (or their cancel or deadline), work, then Remove.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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
