// A producer and a consumer thread move data through the queue as a handler would.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/ring_queue.h"
#include "ioplex/ticks.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces the thread sanitizer through __has_feature, GCC through the macro tested below.
// The check is nested because a compiler without __has_feature could not parse it in a combined
// condition.
#define IOCORE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define IOCORE_TSAN 1
#endif

namespace {

#ifdef IOCORE_TSAN
// The sanitizer slows each memory access, so 16 MiB are moved instead of 100.
constexpr int64_t kTotal = 16ll << 20;
#else
constexpr int64_t kTotal = 100ll << 20;
#endif

// i * 131 alone repeats every 256 bytes. The i >> 13 part changes every 8 KiB, so pieces swapped
// at that distance are noticed too.
uint8_t patternAt(int64_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 13)); }

void moveThrough(RingQueue& q, int64_t total) {
  ASSERT_EQ(q.InitCheck(), 0);
  std::atomic<bool> producerDone{false};
  std::atomic<int64_t> mismatches{0};
  // Plain variables are enough here: received and sumOut belong to the consumer until the join,
  // and sumIn is used by the producing thread alone.
  int64_t received = 0;
  uint64_t sumIn = 0, sumOut = 0;

  std::thread consumer([&] {
    uint32_t delay = 1;
    for (int64_t guard = 0; guard < 50000000; ++guard) {
      const int state = q.CanReadStart();
      if (state == 0) {
        uint8_t* data = nullptr;
        int64_t len = 0;
        q.ReadStart(&data, &len);
        for (int64_t i = q.HeaderRoom(); i < len; ++i) {
          if (data[i] != patternAt(received)) ++mismatches;
          sumOut += data[i];
          ++received;
        }
        q.ReadEnd();
        delay = 1;
        continue;
      }
      if (state == 1 && producerDone.load()) break;
      OVSleepTimeIncrease(&delay, 2);
    }
  });

  uint8_t piece[70000];
  int64_t sent = 0, size = 1;
  uint32_t delay = 1;
  for (int64_t guard = 0; guard < 50000000 && sent < total; ++guard) {
    // The result lies between 1 and 69997, so it fits piece. It starts 8, 57, 400, 2801, 19608,
    // 67260.
    size = size * 7 % 69997 + 1;  // sizes wander across chunk boundaries
    const int64_t n = std::min(size, total - sent);
    for (int64_t i = 0; i < n; ++i) piece[i] = patternAt(sent + i);
    int64_t done = 0;
    while (done < n) {
      // Write may take part of the piece. Only accepted bytes enter the sum, and the rest is
      // offered again, after a growing sleep if the ring was full.
      const int64_t accepted = q.Write(piece + done, n - done);
      for (int64_t i = 0; i < accepted; ++i) sumIn += piece[done + i];
      done += accepted;
      if (accepted == 0) OVSleepTimeIncrease(&delay, 2);
      else delay = 1;
    }
    sent += n;
  }
  // Close the last chunk once the ring has room for it.
  for (int guard = 0; guard < 100000 && q.SetFlush() == 0; ++guard) OVSleep(1);
  producerDone = true;
  consumer.join();
  EXPECT_EQ(sent, total);
  EXPECT_EQ(received, total);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(sumIn, sumOut);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(RingQueueThreads, PageChunksWithHeaderRoom) {
  // Header room and offset are both 4, so the data behind the header room starts on a page
  // boundary.
  RingQueue q(65536, 4096, 4, 8, 4, 4096);
  moveThrough(q, kTotal);
}

TEST(RingQueueThreads, SmallChunksFullRing) {
  // Three chunks hold 12287 bytes while pieces reach 69997, so a large piece cannot go in at once
  // and the producer has to wait for the reader.
  RingQueue q(4096, 1, 0, 3, 0, 0);
  moveThrough(q, kTotal / 8);
}

}  // namespace

namespace {

// The offset >> 8 part shifts the values by one every 256 bytes, where offset * 13 alone would
// repeat.
uint8_t pageByte(int page, int64_t offset) { return static_cast<uint8_t>(page * 7 + offset * 13 + (offset >> 8)); }
// Lengths run from 1000 to 8999, so a page may be smaller than a 4096-byte chunk or span several.
// The product is unsigned and may wrap.
int64_t pageLength(int page) { return 1000 + (page * 2654435761u) % 8000; }

// A cancel while the write thread is sending: what arrives is whole pages from the start,
// then what follows the resume mark; nothing torn, nothing reordered.
TEST(RingQueueThreads, CancelWhileSending) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    RingQueue q(4096, 1, 0, 6, 0, 0);
    ASSERT_EQ(q.InitCheck(), 0);
    std::atomic<bool> done{false};
    std::vector<uint8_t> received;
    std::thread consumer([&] {
      uint32_t delay = 1;
      for (int64_t guard = 0; guard < 20000000; ++guard) {
        const int state = q.CanReadStart();
        if (state == 0) {
          uint8_t* data = nullptr;
          int64_t len = 0;
          q.ReadStart(&data, &len);
          received.insert(received.end(), data, data + len);
          q.ReadEnd();
          delay = 1;
        } else if (state == 1 && done.load()) {
          break;
        } else {
          OVSleepTimeIncrease(&delay, 2);
        }
      }
    });
    // While the queue discards, Write reports everything as taken, so this loop also ends for
    // pages that are dropped.
    auto writeAll = [&](const uint8_t* p, int64_t n) {
      uint32_t delay = 1;
      for (int guard = 0; guard < 1000000 && n > 0; ++guard) {
        const int64_t k = q.Write(p, n);
        p += k;
        n -= k;
        if (k == 0) OVSleepTimeIncrease(&delay, 2);
      }
    };
    std::vector<uint8_t> page;
    // The eight rounds cancel at pages 40, 45 and so on up to 75, so pages follow the cancel in
    // each round.
    const int cancelPage = 40 + round * 5;
    for (int p = 0; p < 80; ++p) {
      page.resize(static_cast<size_t>(pageLength(p)));
      for (size_t i = 0; i < page.size(); ++i) page[i] = pageByte(p, static_cast<int64_t>(i));
      if (p == cancelPage) {
        writeAll(page.data(), static_cast<int64_t>(page.size() / 2));
        // The cancel falls in the middle of a page, after the boundary that closed the page before
        // it.
        q.SetAbortFlush();
        writeAll(page.data() + page.size() / 2, static_cast<int64_t>(page.size() - page.size() / 2));
      } else {
        writeAll(page.data(), static_cast<int64_t>(page.size()));
      }
      q.Mark(kRingQueueMarkBoundary);
    }
    // Ends the discarding; without it the trailer would be swallowed like the pages after the
    // cancel.
    q.Mark(kRingQueueMarkResume);
    const std::string trailer = "end of job";
    writeAll(reinterpret_cast<const uint8_t*>(trailer.data()), static_cast<int64_t>(trailer.size()));
    for (int guard = 0; guard < 100000 && q.SetFlush() == 0; ++guard) OVSleep(1);
    done = true;
    consumer.join();

    size_t at = 0;
    int pages = 0;
    for (; pages < 80; ++pages) {
      const int64_t n = pageLength(pages);
      // The trailer has 10 bytes and a page at least 1000, so a rest of 10 cannot be a page.
      if (received.size() - at == trailer.size()) break;
      bool whole = received.size() - at >= static_cast<size_t>(n);
      for (int64_t i = 0; whole && i < n; ++i) whole = received[at + i] == pageByte(pages, i);
      if (!whole) break;
      at += static_cast<size_t>(n);
    }
    EXPECT_GE(pages, 1);
    // The cancelled page may still arrive, but then whole: with cancelPage 40, pages 0 to 40 make
    // at most 41.
    EXPECT_LE(pages, cancelPage + 1) << "pages after the cancel were dropped";
    EXPECT_EQ(std::string(received.begin() + static_cast<long>(at), received.end()), trailer)
        << "after " << pages << " whole pages";
  }
}

}  // namespace
