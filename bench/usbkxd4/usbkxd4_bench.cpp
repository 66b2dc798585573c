// A print job through the KXD4 handler (0x8000-byte chunks, binary status, one framed
// control exchange per 8 MiB, each taking the printer into KXD4 and out again), the link
// manager and the USB I/O module stand-in into the simulated KXD4 printer throttled to
// 40 MB/s, on the real clock: MB/s, how busy the printer is kept, the host's CPU per MiB
// and the time of one control exchange (the data queued before it drains first, as a framed
// message never overtakes print data). Beside it the plain USB handler on the same
// printer with the same chunk size. OV_BENCH_SMALL=1 shrinks the job.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usb/usb_handler.h"
#include "ioplex/usbkxd4/usb_kxd4_handler.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/kxd4_printer.h"

namespace {

bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}
int64_t JobBytes() { return Small() ? (16ll << 20) : (256ll << 20); }
constexpr size_t kPiece = 256 * 1024;
constexpr int64_t kExchangeEvery = 8 << 20;
constexpr double kPrinterRate = 40e6;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rig {
  explicit Rig(bool kxd4) : kxd4(kxd4) {
    ovsim::UsbPrinterSetup s;
    s.productID = 0x1200;
    s.deviceID = std::string("MFG:ORVEK;CMD:ESCPL2,BDC") + (kxd4 ? ",KXD4,D4" : "") + ";MDL:M;DDS:40;";
    printer = std::make_shared<ovsim::SimKxd4Printer>(s);
    printer->setKeepData(false);
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(50);
    // The plain handler on the same chunk size: attribute bit 1 on a direct link.
    attributes = plat::Value::string(kxd4 ? "04" : "06");
    lm = std::make_unique<IoplexHLM>(4, address.node(), module->context(), module->table(),
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), attributes.node(),
                                     nullptr);
  }
  ~Rig() {
    if (handler) handler->Close();
    handler.reset();
    lm->Close();
    plat::usb::useBus(nullptr);
  }
  bool Open() {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return false;
    if (kxd4) {
      handler = std::make_unique<IoplexHUSBKXD4>(lm.get(), &descriptor);
    } else {
      handler = std::make_unique<IoplexHUSB>(lm.get(), &descriptor);
    }
    return handler->Open(0) == 0;
  }
  bool Exchange() {
    const std::string command("st\x01\x00\x01", 5);
    IoplexXPrnKXD4Record w{const_cast<char*>(command.data()), static_cast<long>(command.size())};
    if (handler->IOCTL(10, reinterpret_cast<intptr_t>(&w)) != 0) return false;
    char reply[64];
    IoplexXPrnKXD4Record r{reply, sizeof reply};
    return handler->IOCTL(11, reinterpret_cast<intptr_t>(&r)) == 0 && r.length > 0;
  }
  bool kxd4;
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimKxd4Printer> printer;
  plat::Value address, attributes;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<IoplexHBase> handler;
};

bool Flush(Rig& r) {
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t f = r.handler->Flush(0);
    if (f == 0) return true;
    if (f != 1) return false;
  }
  return false;
}

bool RunJob(Rig& r, const std::vector<uint8_t>& piece, int64_t total, double* exchangeSeconds, int* exchanges) {
  int64_t done = 0, sinceExchange = 0;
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
    sinceExchange += static_cast<int64_t>(n);
    if (r.kxd4 && sinceExchange >= kExchangeEvery) {
      sinceExchange = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (!r.Exchange()) return false;
      *exchangeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++*exchanges;
    }
  }
  return Flush(r);
}

void Job(benchmark::State& state, bool kxd4) {
  std::vector<uint8_t> piece(kPiece);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131 + 7);
  const int64_t total = JobBytes();
  double cpu = 0, wall = 0, busy = 0, exchangeSeconds = 0;
  int exchanges = 0;
  for (auto _ : state) {
    Rig r(kxd4);
    if (!r.Open()) {
      state.SkipWithError("open");
      return;
    }
    r.printer->setThrottle(kPrinterRate);
    r.printer->setStatusInterval(std::chrono::seconds(1));  // in remote mode it reports on its own
    r.printer->clearRecord();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = RunJob(r, piece, total, &exchangeSeconds, &exchanges);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    wall += seconds;
    busy += std::chrono::duration<double>(r.printer->busyTime()).count();
    if (!ok || r.printer->bytesWritten() < static_cast<uint64_t>(total)) {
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
  if (kxd4 && exchanges > 0) state.counters["ms_per_control_exchange"] = 1000 * exchangeSeconds / exchanges;
}

void BM_USBKXD4Job_Throttled40MBps(benchmark::State& state) { Job(state, true); }
void BM_USBPlainJob_Throttled40MBps(benchmark::State& state) { Job(state, false); }

}  // namespace

BENCHMARK(BM_USBKXD4Job_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBPlainJob_Throttled40MBps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
