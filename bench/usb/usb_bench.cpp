// A print job through the USB protocol handler, the link manager and the USB I/O module
// stand-in (or the built-in module) into the simulated USB printer, on the real clock. Throttled to 40 MB/s (a
// USB 2.0 printer): how busy the printer is kept and the host's CPU per MiB.
// Unthrottled: the rate, as a regression figure. Status: how long a Status call takes
// while the printer sends a reply every 1 MiB. OV_BENCH_SMALL=1 shrinks the job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "ioplex/usb/usb_handler.h"
#include "usb_job.h"

namespace {

using namespace usb_bench;

int64_t JobBytes() { return usb_bench::JobBytes(4ll << 20); }

std::shared_ptr<ovsim::SimUsbPrinter> Printer() {
  ovsim::UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;";
  auto printer = std::make_shared<ovsim::SimUsbPrinter>(s);
  printer->setKeepData(false);
  printer->pushStatus("04");
  return printer;
}

void Job(benchmark::State& state, double throttle, bool status, bool builtIn = false) {
  const auto piece = Piece();
  const int64_t total = JobBytes();
  JobCost cost;
  std::vector<double> statusMs;
  for (auto _ : state) {
    // builtIn: no host procs, the built-in USB module over the USB port.
    Rig<ovsim::SimUsbPrinter> r(Printer(), {.kind = 0, .module = builtIn ? HostModule::BuiltIn : HostModule::StandIn});
    if (!r.Open<IoplexHUSB>()) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(throttle);
    // A printer in remote status mode reports now and then; the status checks wait for it.
    r.printer->setStatusEvery(status ? (1 << 20) : (8 << 20));
    r.printer->clearRecord();
    // Every MiB a Status call when asked, its duration noted.
    int64_t nextStatus = 1 << 20;
    const auto askStatus = [&](int64_t done) {
      if (!status || done < nextStatus) return true;
      nextStatus += 1 << 20;
      char text[256];
      const auto t0 = std::chrono::steady_clock::now();
      if (r.handler->Status(text) != 0) return false;
      statusMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      return true;
    };
    double seconds = 0;
    const bool ok = cost.Time(*r.printer, &seconds, [&] { return RunJob(*r.handler, piece, total, askStatus); });
    if (!ok || r.printer->bytesWritten() < static_cast<uint64_t>(total)) {  // the preamble goes first
      state.SkipWithError("job incomplete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  ReportJobs(state, total, cost, throttle > 0 ? Utilisation::Shown : Utilisation::Hidden);
  if (!statusMs.empty()) {
    std::sort(statusMs.begin(), statusMs.end());
    double sum = 0;
    for (double v : statusMs) sum += v;
    state.counters["status_ms_mean"] = sum / static_cast<double>(statusMs.size());
    state.counters["status_ms_max"] = statusMs.back();
  }
}

void BM_USBJob_Throttled40MBps(benchmark::State& state) { Job(state, kPrinterRate, false); }
void BM_USBJob_Unthrottled(benchmark::State& state) { Job(state, 0, false); }
void BM_USBJob_StatusEveryMiB(benchmark::State& state) { Job(state, kPrinterRate, true); }
void BM_USBJob_BuiltInModule_Unthrottled(benchmark::State& state) { Job(state, 0, false, true); }

}  // namespace

BENCHMARK(BM_USBJob_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBJob_Unthrottled)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBJob_StatusEveryMiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBJob_BuiltInModule_Unthrottled)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
