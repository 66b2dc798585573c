// A print job through the IEEE 1284.4 handler (data channel, credit flow, batched USB
// writes), the link manager and the USB I/O module stand-in into the simulated printer,
// throttled to 40 MB/s, on the real clock: how busy the printer is kept, the host's CPU
// per MiB and the credit round trips per MiB. Beside it the plain USB handler on the same
// printer. OV_BENCH_SMALL=1 shrinks the job.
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
#include "ioplex/usbd4/usb_d4_handlers.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

namespace {

bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}
int64_t JobBytes() { return Small() ? (8ll << 20) : (256ll << 20); }
constexpr size_t kPiece = 256 * 1024;
constexpr double kPrinterRate = 40e6;
constexpr uint8_t kDataSocket = 0x40;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rig {
  explicit Rig(bool d4) : d4(d4) {
    ovsim::UsbPrinterSetup s;
    s.productID = 0x1200;
    s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;";
    printer = std::make_shared<ovsim::SimUsbPrinter>(s);
    printer->setKeepData(false);
    printer->d4().SetKeepData(false);
    printer->setD4Mode(d4);
    if (!d4) printer->pushStatus("04");
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    if (d4) module->setReadTimeoutMs(50);  // the 1284.4 link reads only for replies it waits for
    lm = std::make_unique<IoplexHLM>(d4 ? 1 : 0, address.node(), module->context(), module->table(),
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), nullptr, nullptr);
  }
  ~Rig() {
    if (handler) handler->Close();
    handler.reset();
    lm->Close();
    plat::usb::useBus(nullptr);
  }
  bool Open() {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return false;
    if (d4) {
      handler = std::make_unique<IoplexHUSBD4>(lm.get(), &descriptor);
    } else {
      handler = std::make_unique<IoplexHUSB>(lm.get(), &descriptor);
    }
    return handler->Open(0) == 0;
  }
  bool d4;
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimUsbPrinter> printer;
  plat::Value address;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<IoplexHBase> handler;
};

bool RunJob(Rig& r, const std::vector<uint8_t>& piece, int64_t total) {
  int64_t done = 0;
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
  }
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t f = r.handler->Flush(0);
    if (f == 0) return true;
    if (f != 1) return false;
  }
  return false;
}

void Job(benchmark::State& state, bool d4) {
  std::vector<uint8_t> piece(kPiece);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131 + 7);
  const int64_t total = JobBytes();
  double cpu = 0, wall = 0, busy = 0, roundTrips = 0;
  for (auto _ : state) {
    Rig r(d4);
    if (!r.Open()) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(kPrinterRate);
    // The plain handler's status checks wait for a printer in remote mode to report.
    if (!d4) r.printer->setStatusEvery(8 << 20);
    r.printer->clearRecord();
    const int requests0 = r.printer->d4().CreditRequests();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = RunJob(r, piece, total);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    wall += seconds;
    busy += std::chrono::duration<double>(r.printer->busyTime()).count();
    roundTrips += r.printer->d4().CreditRequests() - requests0;
    const uint64_t arrived = d4 ? r.printer->d4().BytesReceived(kDataSocket) : r.printer->bytesWritten();
    if (!ok || arrived < static_cast<uint64_t>(total)) {
      state.SkipWithError("job incomplete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double mib = static_cast<double>(total) * state.iterations() / (1 << 20);
  state.SetBytesProcessed(total * state.iterations());
  state.counters["cpu_ms_per_MiB"] = 1000 * cpu / mib;
  state.counters["MB_per_s"] = static_cast<double>(total) * state.iterations() / wall / 1e6;
  state.counters["sink_utilisation"] = busy / wall;
  if (d4) state.counters["credit_round_trips_per_MiB"] = roundTrips / mib;
}

void BM_USBD4Job_Throttled40MBps(benchmark::State& state) { Job(state, true); }
void BM_USBPlainJob_Throttled40MBps(benchmark::State& state) { Job(state, false); }

}  // namespace

BENCHMARK(BM_USBD4Job_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBPlainJob_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
