// The receive queue and the send ring: order, capacity, partial reads, the full ring.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "ioplex/d4/channel_queues.h"

using Bytes = std::vector<uint8_t>;

// Read returns 1 when it takes a message's last byte. The ring holds 15 messages, and a refused
// Write leaves them untouched, as the in-order reads show.
TEST(D4ReplyRingQueue, FifteenMessagesFitAndComeOutInOrder) {
  ReplyRingQueue q;
  for (uint8_t i = 0; i < 15; ++i) ASSERT_EQ(q.Write(&i, 1, true), 0) << int(i);
  const uint8_t x = 99;
  EXPECT_EQ(q.Write(&x, 1, false), -1);  // refused even when it would not end a message
  EXPECT_EQ(q.Write(&x, 1, true), -1);
  for (uint8_t i = 0; i < 15; ++i) {
    uint8_t b = 0;
    int32_t n = 1;
    ASSERT_EQ(q.Read(&b, &n), 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(b, i);
  }
  EXPECT_FALSE(q.HasData());
  EXPECT_EQ(q.Write(&x, 1, true), 0);
}

// Writes of 10 and 5 bytes form one 15-byte message. Reads of 8 then give 8 bytes with result 0
// and 7 bytes with result 1.
TEST(D4ReplyRingQueue, PartialReadsKeepTheRestAndSizeQueryTakesNothing) {
  ReplyRingQueue q;
  const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, c = {11, 12, 13, 14, 15};
  ASSERT_EQ(q.Write(a.data(), 10, false), 0);
  EXPECT_FALSE(q.HasData());  // not visible before its end mark
  int32_t n = 8;
  uint8_t buf[16] = {};
  EXPECT_EQ(q.Read(buf, &n), -1);
  // A zero-length write with a valid pointer is accepted and adds nothing, whereas a null pointer
  // is refused below.
  ASSERT_EQ(q.Write(a.data(), 0, false), 0);
  ASSERT_EQ(q.Write(c.data(), 5, true), 0);
  ASSERT_TRUE(q.HasData());
  // A count of 0 asks for the size alone; all 15 bytes are still there for the reads that follow.
  n = 0;
  EXPECT_EQ(q.Read(nullptr, &n), 0);
  EXPECT_EQ(n, 15);
  n = 8;
  EXPECT_EQ(q.Read(buf, &n), 0);
  EXPECT_EQ(n, 8);
  n = 8;
  EXPECT_EQ(q.Read(buf + 8, &n), 1);
  EXPECT_EQ(n, 7);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(buf[i], i + 1);
  EXPECT_FALSE(q.HasData());
  EXPECT_EQ(q.Write(nullptr, 0, true), -1);
}

TEST(D4ReplyRingQueue, MatchesAModelUnderRandomUse) {
  ReplyRingQueue q;
  std::deque<Bytes> model;
  Bytes building;
  // The fixed seed repeats the same 5000 steps on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int step = 0; step < 5000; ++step) {
    if (rng() % 2) {
      Bytes chunk(rng() % 40);
      const uint8_t none = 0;
      for (auto& b : chunk) b = static_cast<uint8_t>(rng());
      const bool end = rng() % 3 == 0;
      // An empty vector may give a null data pointer, which Write refuses, so an empty chunk
      // points at a real byte instead.
      const int rc = q.Write(chunk.empty() ? &none : chunk.data(), static_cast<int32_t>(chunk.size()), end);
      ASSERT_EQ(rc, model.size() == 15 ? -1 : 0);
      if (rc == 0) {
        building.insert(building.end(), chunk.begin(), chunk.end());
        // An end mark with nothing gathered makes a zero-length message. It takes up one of the 15
        // places until a Read returns it with 0 bytes and result 1.
        if (end) model.push_back(std::move(building)), building.clear();
      }
    } else {
      uint8_t buf[64];
      int32_t n = static_cast<int32_t>(1 + rng() % 64);
      const int rc = q.Read(buf, &n);
      if (model.empty()) {
        ASSERT_EQ(rc, -1);
        continue;
      }
      Bytes& front = model.front();
      ASSERT_EQ(n, static_cast<int32_t>(std::min<size_t>(front.size(), n))) << step;
      ASSERT_TRUE(std::equal(buf, buf + n, front.begin()));
      front.erase(front.begin(), front.begin() + n);
      ASSERT_EQ(rc, front.empty() ? 1 : 0);
      if (front.empty()) model.pop_front();
    }
  }
  q.Clear();
  EXPECT_FALSE(q.HasData());
}

// A slot needs room for the 6 header bytes, and a ring needs at least 3 slots. A ring that fails
// InitCheck must still answer calls, acting as an empty one.
TEST(D4RingQueueD4, RefusesSmallRings) {
  struct Case {
    int32_t size, count;
    int check;
  };
  for (const Case& c : {Case{5, 3, -108}, Case{4102, 2, -108}, Case{6, 3, 0}}) {
    RingQueueD4 r(c.size, c.count);
    EXPECT_EQ(r.InitCheck(), c.check);
    bool filled = true;
    const uint8_t b[4] = {};
    if (c.check != 0) {
      EXPECT_EQ(r.Write(b, 4, false, 0, &filled), 0);
      EXPECT_TRUE(r.IsEmpty());
      EXPECT_EQ(r.CanReadStart(), 1);
      EXPECT_EQ(r.SetFlush(), -1);
    }
  }
}

TEST(D4RingQueueD4, FullRingTakesTwoSlotsAndLeavesOneByteFree) {
  const Bytes data(20000, 0x5A);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    RingQueueD4 r(4102, 3);
    bool filled = false;
    const int32_t taken = r.Write(data.data(), static_cast<int32_t>(data.size()), true, mode, &filled);
    // Each 4102-byte slot holds 4096 data bytes. Two fill up, and in mode 0 the third takes 4095
    // more, while mode 1 stops at the two.
    EXPECT_EQ(taken, mode == 0 ? 8192 + 4095 : 8192);
    EXPECT_TRUE(filled);
    EXPECT_EQ(r.CanReadStart(), 0);
    uint8_t* p = nullptr;
    int32_t n = 0;
    ASSERT_EQ(r.ReadStart(&p, &n), 1);
    EXPECT_EQ(n, 4102);
    EXPECT_EQ(p[0] | p[1] | p[2] | p[3] | p[4] | p[5], 0);  // header room zeroed, no end bit
    EXPECT_EQ(p[6], 0x5A);
    r.ReadEnd();
    ASSERT_EQ(r.ReadStart(&p, &n), 1);
    r.ReadEnd();
    // With both full slots read, mode 0 still has its partly filled slot, reported as 2; mode 1
    // has nothing left, reported as 1.
    EXPECT_EQ(r.CanReadStart(), mode == 0 ? 2 : 1);
  }
}

TEST(D4RingQueueD4, EndBitFlushAndOrder) {
  RingQueueD4 r(16, 4);  // 10 data bytes a slot
  bool filled = false;
  const Bytes a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(r.Write(a.data(), 12, true, 0, &filled), 12);
  EXPECT_TRUE(filled);
  EXPECT_EQ(r.CanReadStart(), 0);
  // Ten bytes closed the first slot and two sit in the open second one. SetFlush closes that and
  // returns 1, then finds nothing more to close.
  EXPECT_EQ(r.SetFlush(), 1);
  EXPECT_EQ(r.SetFlush(), 0);
  uint8_t* p = nullptr;
  int32_t n = 0;
  ASSERT_EQ(r.ReadStart(&p, &n), 1);
  EXPECT_EQ(n, 16);
  EXPECT_EQ(p[5], 0);
  EXPECT_EQ(p[6], 1);
  r.ReadEnd();
  ASSERT_EQ(r.ReadStart(&p, &n), 1);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(p[5], 1);  // the slot with the message's last byte carries the end bit
  EXPECT_EQ(p[6], 11);
  r.ReadEnd();
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(r.Write(a.data(), 3, false, 1, &filled), 3);
  EXPECT_TRUE(filled);  // flush mode 1 closes the partial slot
  EXPECT_EQ(r.CanReadStart(), 0);
  EXPECT_EQ(r.Write(nullptr, 3, false, 0, &filled), 0);
  EXPECT_EQ(r.Write(a.data(), 0, false, 0, &filled), 0);
}
