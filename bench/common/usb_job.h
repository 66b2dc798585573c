// What the USB print-job benchmarks share: a printer on the simulated bus, the USB I/O
// module stand-in (or the built-in module), a link manager and a protocol handler over
// them; a job written in pieces as a driver hands it over, and what it cost on the real
// clock. OV_BENCH_SMALL=1 shrinks the jobs for the smoke run.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/ports/handler.h"
#include "ioplex/ports/link_manager.h"
#include "plat/usb_sim.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

namespace usb_bench {

inline bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}
// smallBytes in the smoke run, 256 MiB otherwise.
inline int64_t JobBytes(int64_t smallBytes) { return Small() ? smallBytes : (256ll << 20); }
inline constexpr size_t kPiece = 256 * 1024;  // what a driver hands over per Write
inline constexpr double kPrinterRate = 40e6;  // a USB 2.0 printer

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline std::vector<uint8_t> Piece() {
  std::vector<uint8_t> v(kPiece);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

enum class HostModule { StandIn, BuiltIn };

struct RigOptions {
  long kind = 0;
  HostModule module = HostModule::StandIn;
  const char* attributes = nullptr;
  int readTimeoutMs = 0;  // 0: the stand-in's own
};

template <typename Printer>
struct Rig {
  Rig(std::shared_ptr<Printer> p, const RigOptions& o) : printer(std::move(p)) {
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    if (o.readTimeoutMs) module->setReadTimeoutMs(o.readTimeoutMs);
    if (o.attributes) attributes = plat::Value::string(o.attributes);
    const bool builtIn = o.module == HostModule::BuiltIn;
    lm = std::make_unique<IoplexHLM>(o.kind, address.node(), builtIn ? nullptr : module->context(),
                                     builtIn ? nullptr : module->table(), ovsim::RecordingErrorCallback::Callback,
                                     callback.userData(), o.attributes ? attributes.node() : nullptr, nullptr);
  }
  ~Rig() {
    if (handler) handler->Close();
    handler.reset();
    lm->Close();
    plat::usb::useBus(nullptr);
  }
  template <typename Handler>
  bool Open() {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return false;
    handler = std::make_unique<Handler>(lm.get(), &descriptor);
    return handler->Open(0) == 0;
  }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<Printer> printer;
  plat::Value address, attributes;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<IoplexHBase> handler;
};

// total bytes in pieces, each written whole (calling again after 1), then flushed;
// afterPiece(done) runs after each piece and may fail the job.
inline bool RunJob(IoplexHBase& h, const std::vector<uint8_t>& piece, int64_t total,
                   const std::function<bool(int64_t done)>& afterPiece = {}) {
  int64_t done = 0;
  while (done < total) {
    size_t offset = 0;
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), total - done));
    for (int guard = 0; offset < n && guard < 1000000; ++guard) {
      long length = static_cast<long>(n - offset);
      const int32_t w = h.Write(reinterpret_cast<const char*>(piece.data() + offset), &length);
      if (w != 0 && w != 1) return false;
      offset += static_cast<size_t>(length);
    }
    done += static_cast<int64_t>(n);
    if (afterPiece && !afterPiece(done)) return false;
  }
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t f = h.Flush(0);
    if (f == 0) return true;
    if (f != 1) return false;
  }
  return false;
}

// What the jobs of a benchmark cost together.
struct JobCost {
  double cpu = 0, wall = 0, busy = 0;

  // Runs one job, adding its CPU, wall and printer busy time: whether it succeeded, and
  // its wall seconds in *seconds.
  bool Time(const ovsim::SimUsbPrinter& printer, double* seconds, const std::function<bool()>& job) {
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = job();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    wall += *seconds;
    busy += std::chrono::duration<double>(printer.busyTime()).count();
    return ok;
  }
};

enum class Utilisation { Hidden, Shown };

// The counters every job benchmark reports; the MiB moved, for the benchmark's own.
inline double ReportJobs(benchmark::State& state, int64_t total, const JobCost& cost, Utilisation u) {
  const double mib = static_cast<double>(total) * state.iterations() / (1 << 20);
  state.SetBytesProcessed(total * state.iterations());
  state.counters["cpu_ms_per_MiB"] = 1000 * cost.cpu / mib;
  state.counters["MB_per_s"] = static_cast<double>(total) * state.iterations() / cost.wall / 1e6;
  if (u == Utilisation::Shown) state.counters["sink_utilisation"] = cost.busy / cost.wall;
  return mib;
}

}  // namespace usb_bench
