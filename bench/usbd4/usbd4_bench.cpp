// A print job through the IEEE 1284.4 handler (data channel, credit flow, batched USB
// writes), the link manager and the USB I/O module stand-in into the simulated printer,
// throttled to 40 MB/s, on the real clock: how busy the printer is kept, the host's CPU
// per MiB and the credit round trips per MiB. Beside it the plain USB handler on the same
// printer. Then the end of a job: short jobs one after another, each ended by Flush, and
// the time from the last Write to the Flush that answers 0 (the last partial chunk has to
// reach the worker at once, not at the flush's second post 60 ticks later).
// OV_BENCH_SMALL=1 shrinks the jobs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "ioplex/usb/usb_handler.h"
#include "ioplex/usbd4/usb_d4_handlers.h"
#include "usb_job.h"

namespace {

using namespace usb_bench;

int64_t JobBytes() { return usb_bench::JobBytes(8ll << 20); }
constexpr uint8_t kDataSocket = 0x40;

std::shared_ptr<ovsim::SimUsbPrinter> Printer(bool d4) {
  ovsim::UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;";
  auto printer = std::make_shared<ovsim::SimUsbPrinter>(s);
  printer->setKeepData(false);
  printer->d4().SetKeepData(false);
  printer->setD4Mode(d4);
  if (!d4) printer->pushStatus("04");
  return printer;
}

void Job(benchmark::State& state, bool d4) {
  const auto piece = Piece();
  const int64_t total = JobBytes();
  JobCost cost;
  double roundTrips = 0;
  for (auto _ : state) {
    // The 1284.4 link reads only for replies it waits for.
    Rig<ovsim::SimUsbPrinter> r(Printer(d4), {.kind = d4 ? 1 : 0, .readTimeoutMs = d4 ? 50 : 0});
    if (!(d4 ? r.Open<IoplexHUSBD4>() : r.Open<IoplexHUSB>())) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(kPrinterRate);
    // The plain handler's status checks wait for a printer in remote mode to report.
    if (!d4) r.printer->setStatusEvery(8 << 20);
    r.printer->clearRecord();
    const int requests0 = r.printer->d4().CreditRequests();
    double seconds = 0;
    const bool ok = cost.Time(*r.printer, &seconds, [&] { return RunJob(*r.handler, piece, total); });
    roundTrips += r.printer->d4().CreditRequests() - requests0;
    const uint64_t arrived = d4 ? r.printer->d4().BytesReceived(kDataSocket) : r.printer->bytesWritten();
    if (!ok || arrived < static_cast<uint64_t>(total)) {
      state.SkipWithError("job incomplete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double mib = ReportJobs(state, total, cost, Utilisation::Shown);
  if (d4) state.counters["credit_round_trips_per_MiB"] = roundTrips / mib;
}

void BM_USBD4JobEnd_ShortJobs(benchmark::State& state) {
  const auto piece = Piece();
  const int jobs = Small() ? 20 : 200;
  double endSeconds = 0, longest = 0;
  uint32_t resignals = 0;
  for (auto _ : state) {
    Rig<ovsim::SimUsbPrinter> r(Printer(true), {.kind = 1, .readTimeoutMs = 50});
    if (!r.Open<IoplexHUSBD4>()) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(kPrinterRate);
    auto* d4 = static_cast<IoplexHUSBD4*>(r.handler.get());
    const auto start = std::chrono::steady_clock::now();
    for (int job = 0; job < jobs; ++job) {
      const long size = 6000 + (job % 7) * 1111;  // never a whole number of chunks
      long n = size;
      if (d4->Write(reinterpret_cast<const char*>(piece.data()), &n) != 0 || n != size) {
        state.SkipWithError("write");
        return;
      }
      const auto t0 = std::chrono::steady_clock::now();
      int32_t f = 1;
      for (int guard = 0; guard < 100000 && f == 1; ++guard) f = d4->Flush(0);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (f != 0) {
        state.SkipWithError("flush");
        return;
      }
      endSeconds += s;
      longest = std::max(longest, s);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    resignals += d4->FlushResignals();
  }
  const double count = static_cast<double>(jobs) * static_cast<double>(state.iterations());
  state.counters["end_of_job_ms"] = 1000 * endSeconds / count;
  state.counters["longest_end_of_job_ms"] = 1000 * longest;
  state.counters["flush_second_posts"] = resignals;
}

void BM_USBD4Job_Throttled40MBps(benchmark::State& state) { Job(state, true); }
void BM_USBPlainJob_Throttled40MBps(benchmark::State& state) { Job(state, false); }

}  // namespace

BENCHMARK(BM_USBD4Job_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBPlainJob_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBD4JobEnd_ShortJobs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
