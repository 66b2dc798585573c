// Run loop costs: a cross-thread post and its delivery, and a timer firing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "plat/runloop.h"

namespace {

void BM_PostFromAnotherThread(benchmark::State& state) {
  plat::RunLoop& loop = plat::RunLoop::current();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    int64_t delivered = 0;
    std::thread poster([&] {
      for (int64_t i = 0; i < batch; ++i) loop.post([&] { ++delivered; });
    });
    loop.runUntil([&] { return delivered == batch; }, std::chrono::seconds(60));
    poster.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostFromAnotherThread)->Arg(1000)->Arg(100000);

void BM_TimerFiring(benchmark::State& state) {
  plat::RunLoop& loop = plat::RunLoop::current();
  for (auto _ : state) {
    int fired = 0;
    // A period of 1 ns: due on every pass, so this measures dispatch, not waiting.
    auto id = loop.addTimer(plat::Duration::zero(), [&] { ++fired; }, std::chrono::nanoseconds(1));
    loop.runUntil([&] { return fired == 1000; }, std::chrono::seconds(60));
    loop.cancelTimer(id);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimerFiring);

}  // namespace

BENCHMARK_MAIN();
