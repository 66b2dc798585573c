// A print job through the USB protocol handler, the link manager and the USB I/O module
// stand-in (or the built-in module) into the simulated USB printer, on the real clock. Throttled to 40 MB/s (a
// USB 2.0 printer): how busy the printer is kept and the host's CPU per MiB.
// Unthrottled: the rate, as a regression figure. Status: how long a Status call takes
// while the printer sends a reply every 1 MiB. OV_BENCH_SMALL=1 shrinks the job.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usb/usb_handler.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

namespace {

bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}
int64_t JobBytes() { return Small() ? (4ll << 20) : (256ll << 20); }
constexpr size_t kPiece = 256 * 1024;
constexpr double kPrinterRate = 40e6;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rig {
  // builtIn: no host procs, the built-in USB module over the USB port.
  explicit Rig(bool builtIn = false) {
    ovsim::UsbPrinterSetup s;
    s.productID = 0x1200;
    s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;";
    printer = std::make_shared<ovsim::SimUsbPrinter>(s);
    printer->setKeepData(false);
    printer->pushStatus("04");
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    lm = std::make_unique<IoplexHLM>(0, address.node(), builtIn ? nullptr : module->context(),
                                     builtIn ? nullptr : module->table(), ovsim::RecordingErrorCallback::Callback,
                                     callback.userData(), nullptr, nullptr);
  }
  ~Rig() {
    if (handler) handler->Close();
    handler.reset();
    lm->Close();
    plat::usb::useBus(nullptr);
  }
  bool Open() {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return false;
    handler = std::make_unique<IoplexHUSB>(lm.get(), &descriptor);
    return handler->Open(0) == 0;
  }
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimUsbPrinter> printer;
  plat::Value address;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<IoplexHUSB> handler;
};

std::vector<uint8_t> Piece() {
  std::vector<uint8_t> v(kPiece);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// One job; every MiB a Status call when asked, its duration noted.
bool RunJob(Rig& r, const std::vector<uint8_t>& piece, int64_t total, bool askStatus, std::vector<double>* statusMs) {
  int64_t done = 0, nextStatus = 1 << 20;
  while (done < total) {
    size_t offset = 0;
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), total - done));
    for (int guard = 0; offset < n && guard < 1000000; ++guard) {
      long length = static_cast<long>(n - offset);
      const int32_t w = r.handler->Write(reinterpret_cast<const char*>(piece.data() + offset), &length);
      if (w != 0 && w != 1) return false;
      offset += static_cast<size_t>(length);
    }
    done += static_cast<int64_t>(n);
    if (askStatus && done >= nextStatus) {
      nextStatus += 1 << 20;
      char status[256];
      const auto t0 = std::chrono::steady_clock::now();
      if (r.handler->Status(status) != 0) return false;
      statusMs->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t f = r.handler->Flush(0);
    if (f == 0) return true;
    if (f != 1) return false;
  }
  return false;
}

void Job(benchmark::State& state, double throttle, bool status, bool builtIn = false) {
  const auto piece = Piece();
  const int64_t total = JobBytes();
  double cpu = 0, wall = 0, busy = 0;
  std::vector<double> statusMs;
  for (auto _ : state) {
    Rig r(builtIn);
    if (!r.Open()) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(throttle);
    // A printer in remote status mode reports now and then; the status checks wait for it.
    r.printer->setStatusEvery(status ? (1 << 20) : (8 << 20));
    r.printer->clearRecord();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = RunJob(r, piece, total, status, &statusMs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    wall += seconds;
    busy += std::chrono::duration<double>(r.printer->busyTime()).count();
    if (!ok || r.printer->bytesWritten() < static_cast<uint64_t>(total)) {  // the preamble goes first
      state.SkipWithError("job incomplete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double mib = static_cast<double>(total) * state.iterations() / (1 << 20);
  state.SetBytesProcessed(total * state.iterations());
  state.counters["cpu_ms_per_MiB"] = 1000 * cpu / mib;
  state.counters["MB_per_s"] = static_cast<double>(total) * state.iterations() / wall / 1e6;
  if (throttle > 0) state.counters["sink_utilisation"] = busy / wall;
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
