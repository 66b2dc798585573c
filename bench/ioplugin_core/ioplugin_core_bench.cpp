// Write queue: a consumer thread only takes and releases chunks, so the numbers show what
// the queue itself costs next to copying the same bytes into a cycled region of the same
// size. Status replies: removal from 64 KiB reads holding 0, 1 and 50 replies.
// OV_BENCH_SMALL=1 shrinks the sizes for the smoke run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/ring_queue.h"
#include "ioplex/status_reply.h"

namespace {

// Unset, empty and exactly "0" mean full size; "1", "yes" or even "00" shrink the run.
bool small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}

// Both totals, 4 MiB and 256 MiB, are whole multiples of the two chunk sizes, so the copy loop
// ends on exactly this many bytes and the throughput figure holds.
int64_t streamBytes() { return small() ? (4ll << 20) : (256ll << 20); }
constexpr int64_t kQueueBytes = 1 << 20;  // both shapes: 1 MiB of chunks

void BM_RingQueue(benchmark::State& state) {
  const int64_t chunk = state.range(0);
  const int64_t count = kQueueBytes / chunk;
  const int64_t total = streamBytes();
  std::vector<uint8_t> piece(static_cast<size_t>(chunk), 0x5A);
  for (auto _ : state) {
    // The queue and its consumer are built anew in each pass, so their setup is part of the
    // measured time. A 4096-byte chunk gives a count of 256, a 65536-byte one gives 16.
    RingQueue q(chunk, 4096, 0, count, 0, 0);
    if (q.InitCheck() != 0) {
      state.SkipWithError("queue");
      return;
    }
    std::atomic<bool> done{false};
    std::thread consumer([&] {
      for (;;) {
        if (q.CanReadStart() == 0) {
          uint8_t* data;
          int64_t len;
          q.ReadStart(&data, &len);
          benchmark::DoNotOptimize(data);
          q.ReadEnd();
        } else if (done.load(std::memory_order_acquire) && q.CanReadStart() == 1) {
          // CanReadStart is asked again after done is seen. A chunk that became readable between
          // the first call and the load of done is then still taken instead of being left behind.
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
    int64_t sent = 0;
    while (sent < total) {
      // piece is always passed from its start, whatever was accepted before; its bytes are all
      // 0x5A, so the position makes no difference.
      const int64_t n = q.Write(piece.data(), chunk);
      if (n == 0) std::this_thread::yield();
      sent += n;
    }
    while (q.SetFlush() == 0) std::this_thread::yield();
    // Stored only after SetFlush stops returning 0, so the consumer cannot leave before the last
    // chunk is handed over. The join must come before q goes out of scope, since the thread uses
    // it by reference.
    done.store(true, std::memory_order_release);
    consumer.join();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_RingQueue)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyIntoCycledRegion(benchmark::State& state) {
  const int64_t chunk = state.range(0);
  const int64_t total = streamBytes();
  std::vector<uint8_t> region(static_cast<size_t>(kQueueBytes));
  std::vector<uint8_t> piece(static_cast<size_t>(chunk), 0x5A);
  for (auto _ : state) {
    int64_t at = 0;
    for (int64_t sent = 0; sent < total; sent += chunk) {
      std::memcpy(region.data() + at, piece.data(), static_cast<size_t>(chunk));
      // The region is a whole number of chunks, so no copy runs past its end: with 65536 bytes, at
      // returns to 0 after 16 copies.
      at = (at + chunk) % kQueueBytes;
    }
    benchmark::DoNotOptimize(region.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_CopyIntoCycledRegion)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<uint8_t> readWithReplies(int replies) {
  constexpr size_t kRead = 64 * 1024;
  const std::string reply = "@BDC ST\r\nST:00;CA:01;WR:0101;CC:0012;\f";
  std::vector<uint8_t> data(kRead, 0x1B);
  if (replies > 0) {
    // Replies are evenly spaced, each 7 bytes into its step. For 50 the step is 1310, so the last
    // 38-byte reply starts at 64197 and ends at 64235, inside the 65536 bytes.
    const size_t step = kRead / static_cast<size_t>(replies);
    for (int i = 0; i < replies; ++i) std::memcpy(data.data() + i * step + 7, reply.data(), reply.size());
  }
  return data;
}

void BM_StatusRepliesInRead(benchmark::State& state) {
  const std::vector<uint8_t> input = readWithReplies(static_cast<int>(state.range(0)));
  std::vector<uint8_t> work(input.size());
  uint8_t status[kStatusBufferSize];
  PrinterStatusResult result;
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), input.size());  // the call changes its input
    // Passed by address and so set again in every pass.
    int64_t length = static_cast<int64_t>(work.size()), carried = 0;
    const int rc = AnalyzeReadDataAndStatus(work.data(), &length, status, &result, 0, 0, {}, &carried);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_StatusRepliesInRead)->Arg(0)->Arg(1)->Arg(50);

// The status benchmark copies its input inside the timed loop; this measures that copy alone, to
// be set against it.
void BM_CopyOf64KiBRead(benchmark::State& state) {
  const std::vector<uint8_t> input = readWithReplies(0);
  std::vector<uint8_t> work(input.size());
  for (auto _ : state) {
    std::memcpy(work.data(), input.data(), input.size());
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_CopyOf64KiBRead);

}  // namespace

BENCHMARK_MAIN();
