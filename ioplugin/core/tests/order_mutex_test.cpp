#include "ioplex/order_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ioplex/ticks.h"

namespace {

TEST(OrderMutexTickets, ListRules) {
  OrderMutex m;
  std::vector<uint32_t> t;
  for (int i = 0; i < 16; ++i) t.push_back(m.Append());
  EXPECT_EQ(t.front(), 1u) << "ticket 0 is never issued";
  EXPECT_EQ(m.Append(), 0u) << "the 17th waits nowhere";
  EXPECT_TRUE(m.IsMyOrder(t[0]));
  m.Remove(t[5]);  // from the middle
  m.Remove(t[0]);
  EXPECT_TRUE(m.IsMyOrder(t[1]));
  m.Remove(t[1]);
  EXPECT_TRUE(m.IsMyOrder(t[2]));
  m.Remove(t[2]), m.Remove(t[3]), m.Remove(t[4]);
  EXPECT_TRUE(m.IsMyOrder(t[6])) << "the removed middle ticket is skipped, order kept";
  m.Remove(12345);  // not listed
  m.Remove(0);
  EXPECT_EQ(m.Count(), 10);
  EXPECT_FALSE(m.IsMyOrder(0));
}

TEST(OrderMutexTickets, NumberingWrapsToOne) {
  OrderMutex m;
  m.SetNextTicketForTesting(0xFFFFFFFFu);
  EXPECT_EQ(m.Append(), 0xFFFFFFFFu);
  EXPECT_EQ(m.Append(), 1u);
  m.Reset();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Append(), 1u);
}

TEST(OrderMutexTurns, CallersWorkInTicketOrder) {
  OrderMutex m;
  constexpr int kCallers = 8;
  std::mutex orderLock;
  std::vector<uint32_t> tickets(kCallers), served;
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::thread> callers;
  // Tickets are taken in a known order first; then all callers poll at once.
  for (int i = 0; i < kCallers; ++i) tickets[i] = m.Append();
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const uint32_t mine = tickets[i];
      for (int guard = 0; guard < 20000 && !m.IsMyOrder(mine); ++guard) OVSleep(5);
      if (++inside != 1) ++overlap;
      {
        std::lock_guard<std::mutex> l(orderLock);
        served.push_back(mine);
      }
      OVSleep(10);
      --inside;
      m.Remove(mine);
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlap.load(), 0) << "one caller at a time";
  EXPECT_EQ(served, tickets);
}

// A ticket gives its turn back at the end of its scope, or earlier by Release; a wait that
// is stopped gives it back and answers what stopped it.
TEST(OrderTicketTurns, ReleaseEarlyOrAtScopeEnd) {
  OrderMutex m;
  {
    OrderTicket first(m);
    ASSERT_TRUE(first.Held());
    EXPECT_TRUE(first.IsMyTurn());
    OrderTicket second(&m);
    EXPECT_FALSE(second.IsMyTurn());
    int polls = 0;
    EXPECT_EQ(second.WaitForTurn(1, [&] { return ++polls == 3 ? -27 : 0; }), -27);
    EXPECT_FALSE(second.Held()) << "a stopped wait gives the ticket back";
    EXPECT_EQ(m.Count(), 1);

    OrderTicket third(m);
    first.Release();  // early: the next caller goes while this one still runs
    EXPECT_FALSE(first.Held());
    EXPECT_EQ(third.WaitForTurn(1, [] { return 99; }), 0) << "its turn at once, stop never asked";
    OrderTicket moved = std::move(third);
    EXPECT_FALSE(third.Held());
    EXPECT_TRUE(moved.IsMyTurn());
    first.Release();  // a second release does nothing
    EXPECT_EQ(m.Count(), 1);
  }
  EXPECT_EQ(m.Count(), 0) << "every ticket went back at the end of its scope";

  // No ticket when 16 wait; no mutex at all gives none either.
  std::vector<OrderTicket> waiting;
  for (int i = 0; i < OrderMutex::kMaxTickets; ++i) waiting.emplace_back(m);
  OrderTicket none(m);
  EXPECT_FALSE(none.Held());
  EXPECT_EQ(none.WaitForTurn(1, [] { return 0; }), -1);
  EXPECT_FALSE(OrderTicket(nullptr).Held());
}

}  // namespace
