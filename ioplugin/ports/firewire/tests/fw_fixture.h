// Shared by the FireWire tests: a simulated bus installed for the test, a system root with
// a chosen OS version, and bounded waits on the process clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "firewire_printer/printers.h"
#include "ioplex/firewire/match_port.h"
#include "ioplex/os_version.h"
#include "plat/clock.h"
#include "plat/firewire_sim.h"
#include "plat/system.h"

namespace fwtest {

// Points the process-wide system root at a fresh directory for its lifetime. Keep one alive at a
// time: the destructor sets the root to "/", not to whatever was set before.
class OSVersionRoot {
 public:
  explicit OSVersionRoot(const char* version) {
    static std::atomic<int> n{0};
    root_ = std::filesystem::temp_directory_path() /
            ("fw-os-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(root_);
    plat::setSystemRoot(root_.string());
    if (!plat::writeProductVersion(version)) ADD_FAILURE() << "cannot write the system version";
    ResetOSVersionCacheForTesting();
  }
  ~OSVersionRoot() {
    plat::setSystemRoot("/");
    ResetOSVersionCacheForTesting();
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

// Tests the condition before the deadline, so one that already holds returns true without a sleep.
// A timeout only returns false; the caller has to assert on it.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const plat::Duration end = plat::deadlineAfter(limit);
  while (!cond()) {
    if (plat::now() > end) return false;
    plat::sleepFor(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The product alone repeats every 256 bytes; i / 251 breaks that, so misplaced blocks show up.
  // Byte 0 is 0, while byte 256 is 0 + 1 = 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  return v;
}

class Bus {
 public:
  Bus() { plat::firewire::useBus(bus); }
  ~Bus() { plat::firewire::useBus(nullptr); }
  std::shared_ptr<plat::firewire::SimBus> bus = std::make_shared<plat::firewire::SimBus>();
  static simfw::FwPrinterOptions Options(uint64_t guid = 0x0011AA0000000001ull) {
    simfw::FwPrinterOptions o;
    o.guid = guid;
    o.companyID = OVFWCompanyID();
    return o;
  }
  // Asks the installed bus, not the member, so the index follows whichever bus was installed last.
  OVFWService Lun(size_t i) const { return plat::firewire::bus().services("IOFireWireSBP2LUN").at(i); }
};

// A thread that runs one call and keeps its result.
class Call {
 public:
  template <typename F>
  explicit Call(F f) : thread_([this, f] { result_ = f(); done_ = true; }) {}
  ~Call() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  int32_t join() {
    thread_.join();
    return result_.load();
  }

 private:
  std::atomic<int32_t> result_{0};
  std::atomic<bool> done_{false};
  // Declared last so that both atomics are initialised before the thread can write to them.
  std::thread thread_;
};

}  // namespace fwtest
