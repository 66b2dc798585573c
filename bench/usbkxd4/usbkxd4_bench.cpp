// A print job through the KXD4 handler (0x8000-byte chunks, binary status, one framed
// control exchange per 8 MiB, each taking the printer into KXD4 and out again), the link
// manager and the USB I/O module stand-in into the simulated KXD4 printer throttled to
// 40 MB/s, on the real clock: MB/s, how busy the printer is kept, the host's CPU per MiB
// and the time of one control exchange beside the time the print data queued before it
// needs at the printer's speed (the message goes into the queue behind that data, so it
// cannot overtake it; what an exchange takes beyond the drain is the printer's idle time).
// Beside it the plain USB handler on the same printer with the same chunk size.
// OV_BENCH_SMALL=1 shrinks the job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ioplex/io_procs.h"
#include "ioplex/usb/usb_handler.h"
#include "ioplex/usbkxd4/usb_kxd4_handler.h"
#include "usb_job.h"
#include "usb_printer/kxd4_printer.h"

namespace {

using namespace usb_bench;

int64_t JobBytes() { return usb_bench::JobBytes(16ll << 20); }
constexpr int64_t kExchangeEvery = 8 << 20;

std::shared_ptr<ovsim::SimKxd4Printer> Printer(bool kxd4) {
  ovsim::UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = std::string("MFG:ORVEK;CMD:ESCPL2,BDC") + (kxd4 ? ",KXD4,D4" : "") + ";MDL:M;DDS:40;";
  auto printer = std::make_shared<ovsim::SimKxd4Printer>(s);
  printer->setKeepData(false);
  return printer;
}

// One framed status exchange on the print interface.
bool Exchange(IoplexHBase& handler) {
  const std::string command("st\x01\x00\x01", 5);
  IoplexXPrnKXD4Record w{const_cast<char*>(command.data()), static_cast<long>(command.size())};
  if (handler.IOCTL(10, reinterpret_cast<intptr_t>(&w)) != 0) return false;
  char reply[64];
  IoplexXPrnKXD4Record r{reply, sizeof reply};
  return handler.IOCTL(11, reinterpret_cast<intptr_t>(&r)) == 0 && r.length > 0;
}

void Job(benchmark::State& state, bool kxd4) {
  const auto piece = Piece();
  const int64_t total = JobBytes();
  JobCost cost;
  double exchangeSeconds = 0, drainSeconds = 0;
  int exchanges = 0;
  for (auto _ : state) {
    // The plain handler on the same chunk size: attribute bit 1 on a direct link.
    Rig<ovsim::SimKxd4Printer> r(Printer(kxd4), {.kind = 4, .attributes = kxd4 ? "04" : "06", .readTimeoutMs = 50});
    if (!(kxd4 ? r.Open<IoplexHUSBKXD4>() : r.Open<IoplexHUSB>())) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(kPrinterRate);
    r.printer->setStatusInterval(std::chrono::seconds(1));  // in remote mode it reports on its own
    r.printer->clearRecord();
    int64_t lastExchange = 0;
    const auto exchange = [&](int64_t done) {
      if (!kxd4 || done - lastExchange < kExchangeEvery) return true;
      lastExchange = done;
      const auto t0 = std::chrono::steady_clock::now();
      const int64_t atPrinter = static_cast<int64_t>(r.printer->bytesWritten());
      drainSeconds += static_cast<double>(std::max<int64_t>(0, done - atPrinter)) / kPrinterRate;
      if (!Exchange(*r.handler)) return false;
      exchangeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++exchanges;
      return true;
    };
    double seconds = 0;
    const bool ok = cost.Time(*r.printer, &seconds, [&] { return RunJob(*r.handler, piece, total, exchange); });
    if (!ok || r.printer->bytesWritten() < static_cast<uint64_t>(total)) {
      state.SkipWithError("job incomplete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  ReportJobs(state, total, cost, Utilisation::Shown);
  if (kxd4 && exchanges > 0) {
    state.counters["ms_per_control_exchange"] = 1000 * exchangeSeconds / exchanges;
    state.counters["queued_drain_ms_per_exchange"] = 1000 * drainSeconds / exchanges;
  }
}

void BM_USBKXD4Job_Throttled40MBps(benchmark::State& state) { Job(state, true); }
void BM_USBPlainJob_Throttled40MBps(benchmark::State& state) { Job(state, false); }

}  // namespace

BENCHMARK(BM_USBKXD4Job_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBPlainJob_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
