/*
 * Checks a byte ring buffer by its exact return counts: an array of 8 stores 7 bytes, a transfer
 * with the all-or-nothing flag moves nothing unless it fits in full, and one without it moves what
 * it can.
 */
#include "ioplex/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RingBufferTest, HoldsCapacityLessOne) {
  RingBuffer r(8);
  ASSERT_EQ(r.InitCheck(), 0);
  const char in[] = "ABCDEFGH";
  EXPECT_EQ(r.Write(in, 8, true), 0) << "all or nothing";
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(r.Write(in, 8, false), 7);
  EXPECT_EQ(r.GetSize(), 7);
  char out[16] = {};
  EXPECT_EQ(r.Read(out, 8, true), 0) << "fewer stored than asked";
  EXPECT_EQ(r.GetSize(), 7) << "and the data stays";
  EXPECT_EQ(r.Read(out, 8, false), 7);
  EXPECT_EQ(std::memcmp(out, "ABCDEFG", 7), 0);
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(r.Read(out, 1, false), 0);
  EXPECT_EQ(r.Write(nullptr, 3, false), 0);
  EXPECT_EQ(r.Write(in, 0, false), 0);
}

TEST(RingBufferTest, WrapsAcrossTheEnd) {
  RingBuffer r(8);
  char out[8];
  EXPECT_EQ(r.Write("12345", 5, false), 5);
  EXPECT_EQ(r.Read(out, 5, false), 5);
  EXPECT_EQ(r.Write("abcdef", 6, true), 6);
  EXPECT_EQ(r.GetSize(), 6);
  EXPECT_EQ(r.Read(out, 6, true), 6);
  EXPECT_EQ(std::memcmp(out, "abcdef", 6), 0);
  r.Write("xyz", 3, false);
  r.Clear();
  EXPECT_TRUE(r.IsEmpty());
  EXPECT_EQ(r.GetSize(), 0);
}

TEST(RingBufferTest, NoArray) {
  RingBuffer r(0);
  EXPECT_EQ(r.InitCheck(), -108);
  // A ring without an array is reported as not empty although it accepts no bytes, so use
  // InitCheck, not IsEmpty, to tell whether it is usable.
  EXPECT_FALSE(r.IsEmpty());
  EXPECT_EQ(r.Write("a", 1, false), 0);
}

}  // namespace
