/*
 * Drives the chunked byte queue from a single thread and compares exact counts, lengths and
 * contents. Written bytes gather in a write chunk, which is closed when it reaches its fill target
 * or by SetFlush; the reader then calls CanReadStart, ReadStart and ReadEnd in that order.
 * CanReadStart answers 0 when a chunk is ready, 2 when just the write chunk holds data and 1 when
 * there is nothing to read. The cancel tests also mark positions in the stream, which decide what
 * SetAbortFlush drops.
 */
#include "ioplex/ring_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes every closed chunk (after a flush: also the last one) and returns the bytes after
// the header room, and the chunk lengths.
std::string drain(RingQueue& q, std::vector<int64_t>* lengths = nullptr, bool flush = true) {
  std::string out;
  for (int guard = 0; guard < 10000; ++guard) {
    int state = q.CanReadStart();
    // State 2 means the remaining bytes sit in the open write chunk. The flush closes it, and the
    // state has to be asked again because it was taken before.
    if (state == 2 && flush) {
      q.SetFlush();
      state = q.CanReadStart();
    }
    if (state != 0) break;
    uint8_t* data = nullptr;
    int64_t len = 0;
    q.ReadStart(&data, &len);
    if (lengths) lengths->push_back(len);
    // The length from ReadStart includes the header room, so it is subtracted: 16 with a room of 6
    // gives 10 data bytes.
    out.append(reinterpret_cast<const char*>(data) + q.HeaderRoom(), static_cast<size_t>(len - q.HeaderRoom()));
    q.ReadEnd();
  }
  return out;
}

int64_t write(RingQueue& q, const std::string& s) { return q.Write(s.data(), static_cast<int64_t>(s.size())); }

TEST(RingQueueShape, UnusableShapes) {
  struct Case {
    int64_t chunk, align, header, count, offset, fill;
  } cases[] = {
      {4096, 1, 0, 2, 0, 0},      // too few chunks
      {4096, 0, 0, 3, 0, 0},      // no alignment
      {4096, 1, 4097, 3, 0, 0},   // header room above the chunk
      {1, 1, 0, 3, 0, 0},         // chunk too small
      {4096, 1, 0, 3, 0, -1},     // negative fill limit
  };
  for (const auto& c : cases) {
    // An unusable queue must still answer calls: it takes no bytes, looks empty, and Mark and
    // SetAbortFlush simply have to return.
    RingQueue q(c.chunk, c.align, c.header, c.count, c.offset, c.fill);
    EXPECT_EQ(q.InitCheck(), -108);
    EXPECT_EQ(q.Write("abc", 3), 0);
    EXPECT_EQ(q.CanReadStart(), 1);
    EXPECT_TRUE(q.IsEmpty());
    q.Mark(0);
    q.SetAbortFlush();
  }
}

TEST(RingQueueFill, FullRingKeepsOneByteFree) {
  RingQueue q(4096, 1, 0, 3, 0, 0);
  ASSERT_EQ(q.InitCheck(), 0);
  const std::string block(4096, 'x');
  EXPECT_EQ(write(q, block), 4096);
  EXPECT_EQ(write(q, block), 4096);
  // The ring stores 3 * 4096 - 1 = 12287 bytes, so the third block is cut by one byte.
  EXPECT_EQ(write(q, block), 4095);
  EXPECT_EQ(write(q, block), 0);
  EXPECT_EQ(q.SetFlush(), 0) << "nothing can be closed into the reader's chunk";
  EXPECT_EQ(q.CanReadStart(), 0);
  q.ReadEnd();
  // One byte was still free in the third chunk. Releasing the first chunk adds 4096, of which one
  // must again stay free, so 1 + 4095 bytes fit.
  EXPECT_EQ(write(q, block), 1 + 4095) << "the free chunk takes the rest";
  EXPECT_EQ(q.QueuedBytes(), 4096 * 2 + 4095);
}

TEST(RingQueueFill, HeaderRoomAndAlignment) {
  // The arguments come in the order of Case above: chunk 8192, alignment 4096, header room 6, four
  // chunks, offset 4, fill limit 0.
  RingQueue q(8192, 4096, 6, 4, 4, 0);
  ASSERT_EQ(q.InitCheck(), 0);
  EXPECT_EQ(write(q, "0123456789"), 10);
  EXPECT_EQ(q.CanReadStart(), 2) << "only the write chunk holds data";
  EXPECT_EQ(q.SetFlush(), 1);
  ASSERT_EQ(q.CanReadStart(), 0);
  uint8_t* data = nullptr;
  int64_t len = 0;
  EXPECT_EQ(q.ReadStart(&data, &len), 16);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data + 4) % 4096, 0u) << "start + offset is page aligned";
  EXPECT_EQ(std::memcmp(data + 6, "0123456789", 10), 0);
  // Taking 4 of the 16 bytes uses up part of the header room. Two bytes of it remain in front of
  // the data, which is why the digits are next found at data + 2.
  q.ReadEndNonFlush(4);
  q.ReadStart(&data, &len);
  EXPECT_EQ(len, 12) << "a partial transfer keeps the rest at the chunk start";
  EXPECT_EQ(std::memcmp(data + 2, "0123456789", 10), 0);
  q.ReadEnd();
  EXPECT_TRUE(q.IsEmpty());
  // Every chunk is aligned the same way.
  for (int i = 0; i < 6; ++i) {
    // 8186 bytes and the header room of 6 fill one chunk exactly.
    write(q, std::string(8192 - 6, 'a'));
    if (q.CanReadStart() == 0) {
      q.ReadStart(&data, &len);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data + 4) % 4096, 0u);
      q.ReadEnd();
    }
  }
}

TEST(RingQueueFill, FillTargetRamp) {
  RingQueue q(65536, 1, 0, 8, 0, 4096);
  const std::string piece(1000, 'p');
  std::vector<int64_t> lengths;
  // The five expected chunks add up to 126976 bytes, which the 127th piece of 1000 completes, so
  // 130 rounds are enough. Draining without a flush lets through just the chunks that the fill
  // target closed.
  for (int i = 0; i < 130 && lengths.size() < 5; ++i) {
    ASSERT_EQ(write(q, piece), 1000);
    drain(q, &lengths, false);
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{4096, 8192, 16384, 32768, 65536}));

  RingQueue big(65536, 1, 0, 8, 0, 4096);
  const std::string lots(100000, 'b');
  EXPECT_EQ(write(big, lots), 100000);
  EXPECT_EQ(big.FillTarget(), 65536) << "one large write reaches full chunks at once";
  lengths.clear();
  drain(big, &lengths);
  EXPECT_EQ(lengths, (std::vector<int64_t>{65536, 100000 - 65536}));
}

TEST(RingQueueFill, SignalsEveryHalfChunkAndFillData) {
  RingQueue q(4096, 1, 0, 16, 0, 0);
  EXPECT_FALSE(q.CanSignal());
  // Half of a 4096-byte chunk is 2048: after 2047 bytes there is no signal yet, and the next byte
  // brings it.
  write(q, std::string(2047, 's'));
  EXPECT_FALSE(q.CanSignal());
  write(q, "s");
  EXPECT_TRUE(q.CanSignal());
  EXPECT_FALSE(q.CanSignal()) << "the counter starts again";
  RingQueue f(16384, 1, 0, 4, 0, 0);
  EXPECT_EQ(f.WriteFillData(0x11, 16384), 0);
  EXPECT_EQ(drain(f), std::string(16384, '\x11'));
  RingQueue small(4096, 1, 0, 3, 0, 0);
  // WriteFillData returns the bytes it could not place. The ring holds 12287, so 16384 - 12287 =
  // 4097 are left over.
  EXPECT_EQ(small.WriteFillData(0x11, 16384), 16384 - 3 * 4096 + 1) << "stops when a piece is refused";
}

TEST(RingQueueMemory, BlocksOfAboutTenMiB) {
  RingQueue q(65536, 4096, 4, 400, 4, 0);  // 25 MiB
  ASSERT_EQ(q.InitCheck(), 0);
  EXPECT_EQ(q.BlockCount(), 3);
  // Beyond the chunks themselves, the limit allows each of the three blocks one alignment page and
  // the 4-byte offset, plus a single spare chunk in total.
  EXPECT_LE(q.TotalBlockBytes(), 400 * 65536 + 3 * (4096 + 4) + 65536);
}

// Distinct bytes per position show any overlap corruption in the rewind.
std::string pattern(char tag, int n) {
  std::string s;
  // The pattern repeats after 23 bytes, not 16, so bytes that lie one 16-byte chunk apart differ
  // and a move by a whole chunk is noticed.
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(tag + i % 23));
  return s;
}

TEST(RingQueueCancel, RewindTable) {
  // A step is one call on the queue. Tab sets a boundary mark, the place a cancel goes back to;
  // Resume marks where data worth keeping starts again.
  struct Step {
    enum Kind { Data, Tab, Resume, Cancel, Send } kind;
    std::string bytes;  // Data: written; Send: expected from one closed chunk
  };
  struct Case {
    const char* name;
    int64_t chunk, count, header;
    std::vector<Step> steps;
    std::string expected;  // everything the write thread sees afterwards, in order
    bool discarding;
  };
  const std::string x16 = pattern('A', 16), a4 = pattern('a', 4), d20 = pattern('d', 20), k20 = pattern('K', 20);
  // In the case where kept bytes move across chunks, x16 and a4 put the boundary at 20, d20 fills
  // 20 to 39 and k20 starts at the resume point 40. The cancel drops d20 and moves k20 down to 20,
  // so "tail" follows at 40. Without a resume mark after the boundary, the queue goes on
  // discarding what is written.
  const Case cases[] = {
      {"one chunk, no resume: back to the boundary, then discarding",
       64, 4, 0,
       {{Step::Data, "aaaa"}, {Step::Tab, ""}, {Step::Data, "bbbb"}, {Step::Cancel, ""}, {Step::Data, "zz"}},
       "aaaa", true},
      {"one chunk: the bytes between boundary and resume point go",
       64, 4, 0,
       {{Step::Data, "aaaa"}, {Step::Tab, ""}, {Step::Data, "dddd"}, {Step::Resume, ""}, {Step::Data, "kkkk"},
        {Step::Cancel, ""}, {Step::Data, "mm"}},
       "aaaakkkkmm", false},
      {"one chunk with header room",
       64, 4, 3,
       {{Step::Data, "aaaa"}, {Step::Tab, ""}, {Step::Data, "dddd"}, {Step::Resume, ""}, {Step::Data, "kkkk"},
        {Step::Cancel, ""}},
       "aaaakkkk", false},
      {"chunks waiting, no resume: later chunks dropped, read chunk kept",
       16, 6, 0,
       {{Step::Data, x16}, {Step::Data, a4}, {Step::Tab, ""}, {Step::Data, d20}, {Step::Cancel, ""},
        {Step::Data, "lost"}},
       x16 + a4, true},
      {"chunks waiting: kept bytes move back across chunks",
       16, 6, 0,
       {{Step::Data, x16}, {Step::Data, a4}, {Step::Tab, ""}, {Step::Data, d20}, {Step::Resume, ""},
        {Step::Data, k20}, {Step::Cancel, ""}, {Step::Data, "tail"}},
       x16 + a4 + k20 + "tail", false},
      {"chunks waiting with header room",
       16, 8, 2,
       {{Step::Data, x16.substr(0, 14)}, {Step::Data, a4}, {Step::Tab, ""}, {Step::Data, d20}, {Step::Resume, ""},
        {Step::Data, k20}, {Step::Cancel, ""}},
       x16.substr(0, 14) + a4 + k20, false},
      {"boundary and resume point in the same waiting chunk",
       16, 6, 0,
       {{Step::Data, x16}, {Step::Data, "aa"}, {Step::Tab, ""}, {Step::Data, "ddd"}, {Step::Resume, ""},
        {Step::Data, pattern('K', 30)}, {Step::Cancel, ""}},
       x16 + "aa" + pattern('K', 30), false},
      {"a resume point already handed over changes nothing",
       16, 6, 0,
       {{Step::Data, "aaaa"}, {Step::Tab, ""}, {Step::Data, "dd"}, {Step::Resume, ""}, {Step::Data, "kkkkkkkkkk"},
        {Step::Send, "aaaaddkkkkkkkkkk"}, {Step::Data, "mmmm"}, {Step::Cancel, ""}},
       "mmmm", false},
      {"no boundary: nothing dropped",
       16, 6, 0,
       {{Step::Data, x16}, {Step::Data, "bbbb"}, {Step::Cancel, ""}},
       x16 + "bbbb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingQueue q(c.chunk, 1, c.header, c.count, 0, 0);
    ASSERT_EQ(q.InitCheck(), 0);
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::Data:
          EXPECT_EQ(write(q, s.bytes), static_cast<int64_t>(s.bytes.size()));
          break;
        case Step::Tab:
          q.Mark(kRingQueueMarkBoundary);
          break;
        case Step::Resume:
          q.Mark(kRingQueueMarkResume);
          break;
        case Step::Cancel:
          q.SetAbortFlush();
          break;
        // Hands a chunk to the reader before the cancel, so that both marks lie in bytes which can
        // no longer be taken back.
        case Step::Send: {
          q.SetFlush();
          ASSERT_EQ(q.CanReadStart(), 0);
          uint8_t* data = nullptr;
          int64_t len = 0;
          q.ReadStart(&data, &len);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + c.header, static_cast<size_t>(len - c.header)), s.bytes);
          q.ReadEnd();
          break;
        }
      }
    }
    EXPECT_EQ(q.IsDiscarding(), c.discarding);
    EXPECT_EQ(drain(q), c.expected);
  }
}

TEST(RingQueueCancel, DiscardingEndsAtResumeAndClearResets) {
  RingQueue q(64, 1, 0, 4, 0, 0);
  write(q, "keep");
  q.Mark(kRingQueueMarkBoundary);
  write(q, "drop");
  q.SetAbortFlush();
  // Discarded bytes count as accepted so that a caller that retries until all is taken does not
  // get stuck; the queue still holds just the 4 bytes of "keep".
  EXPECT_EQ(write(q, "swallowed"), 9) << "reported as written";
  EXPECT_EQ(q.QueuedBytes(), 4);
  q.SetAbortFlush();  // a second cancel does nothing until the queue is cleared
  q.Mark(kRingQueueMarkResume);
  EXPECT_FALSE(q.IsDiscarding());
  write(q, "next");
  EXPECT_EQ(drain(q), "keepnext");
  // Clear ends the cancelled state, so the boundary set below is an ordinary mark again.
  q.Mark(kRingQueueMarkClear);
  EXPECT_FALSE(q.IsAborting());
  write(q, "ab");
  q.Mark(kRingQueueMarkBoundary);
  write(q, "cd");
  EXPECT_EQ(drain(q), "abcd") << "marks without a cancel drop nothing";
}

TEST(RingQueueCancel, FlushDuringCancelClosesTheChunk) {
  RingQueue q(64, 1, 0, 4, 0, 0);
  write(q, "abc");
  q.Mark(kRingQueueMarkBoundary);
  write(q, "def");
  EXPECT_EQ(q.SetFlush(), 1);  // closes the write chunk
  write(q, "ghi");
  q.Mark(kRingQueueMarkResume);
  write(q, "jkl");
  q.SetAbortFlush();
  EXPECT_EQ(q.CanReadStart(), 0);
  // The boundary sits in the closed read chunk (never touched) and the resume point
  // equals the later boundary: nothing is dropped, and the flush closes the write chunk.
  EXPECT_EQ(drain(q, nullptr, false), "abcdefghijkl");
}

}  // namespace
