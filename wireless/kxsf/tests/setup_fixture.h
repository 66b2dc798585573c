// A machine for the set-up runs: the test root with the stand-in network tool (RunnerFixture),
// the built Wi-Fi bundle over a scripted Wi-Fi world, addresses that follow the Wi-Fi (an
// address while the interface is on a network), a change source the test writes to, and the
// scripted authority as the process's. The runs go on a worker while the main thread pumps.
#pragma once

#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kxsf/airport.h"
#include "kxsf/simple_ap.h"
#include "kxsf/ssid.h"
#include "plat/netconfig.h"
#include "plat/runloop.h"
#include "plat/wifi.h"
#include "runner_fixture.h"

namespace setuptest {

using plat::Value;
namespace wifi = plat::wifi;
namespace nc = plat::netconfig;
using Reply = plat::security::ScriptedAuthority::Reply;
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr uint32_t kWPA2 = wifi::securityBit(wifi::kSecurityWPA2Personal);

// Where each request for the right was asked.
class ThreadNotingAuthority : public plat::security::ScriptedAuthority {
 public:
  plat::security::AuthStatus authenticate(const plat::security::RightRequest& r, plat::Duration d) override {
    if (&plat::RunLoop::current() != &plat::RunLoop::main()) onMain_ = false;
    return ScriptedAuthority::authenticate(r, d);
  }
  bool allOnMain() const { return onMain_; }

 private:
  std::atomic<bool> onMain_{true};
};

// Records the set-up-started calls (main thread) in order.
class RecordingDelegate : public plat::Object, public KXSFCablelessSetupDelegate {
 public:
  struct Call {
    KXSFCablelessSetupProtocol* runner;
    std::string ip, mask;
    bool onMain;
  };
  void CablelessSetupStarted(KXSFCablelessSetupProtocol* runner, const std::string& ip, const std::string& mask) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({runner, ip, mask, &plat::RunLoop::current() == &plat::RunLoop::main()});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// FollowsWifi: while the Wi-Fi backend is on a network; AfterToolJoin: once the network tool
// was asked to join a network (after the test's mark).
enum class Address { FollowsWifi, Always, Never, AfterToolJoin };

class SetupFixture : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // a change told after the monitor stopped
    plat::RunLoop::setMainToCurrent();
    auth_ = std::make_shared<ThreadNotingAuthority>();
    authority_ = auth_;
    plat::security::setDefaultAuthority(auth_);
    wifi::setKeychainPath(root_ + "/keychain.plist");
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::setBackend(backend_);
    KXSFAirPort::SetPlugInsFolderForTesting(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns");
    auto w = plat::Bundle::open(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns/KXSFCWL.bundle");
    ASSERT_TRUE(w && (*w)->load());
    resetBundle_ = reinterpret_cast<void (*)()>((*w)->symbol("KXSFCWL_ResetForTesting"));
    ASSERT_TRUE(resetBundle_);
    resetBundle_();
    addressesFollowTheWifi();
    KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting([this] {
      int p[2];
      if (::pipe(p) != 0) return -1;
      int old = changes_.exchange(p[1]);
      if (old >= 0) ::close(old);
      return p[0];
    });
  }
  void TearDown() override {
    KXSFSimpleAPAirPortSetup::CleanupSharedSimpleAPAirPortSetup();
    KXSFAirPort::CleanupSharedAirPort();
    KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting({});
    if (changes_ >= 0) ::close(changes_);
    KXSFAirPort::SetPlugInsFolderForTesting("");
    nc::setInterfaceSourceForTesting({});
    wifi::setBackend(nullptr);
    wifi::setKeychainPath("");
    plat::security::setDefaultAuthority(nullptr);
    RunnerFixture::TearDown();
    resetBundle_();
  }

  void wifiInterface(bool power, std::optional<wifi::CurrentNetwork> cur, std::vector<int> channels = {1, 6, 11, 36}) {
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = power;
    s.serviceActive = power && cur.has_value();
    s.current = std::move(cur);
    s.supportedChannels = std::move(channels);
    backend_->addInterface(s);
  }
  static wifi::CurrentNetwork network(std::string ssid, int security = wifi::kSecurityNone) {
    wifi::CurrentNetwork c;
    c.ssid = std::move(ssid);
    c.bssid = "00:11:22:aa:bb:cc";
    c.channel = 6;
    c.security = security;
    return c;
  }
  // wlan0 has an address while the Wi-Fi is on a network (or as told).
  void addressesFollowTheWifi() { addressesFollow(backend_); }
  void addressesFollow(std::shared_ptr<wifi::Backend> backend) {
    nc::setInterfaceSourceForTesting([backend, this] {
      std::vector<nc::InterfaceAddress> list;
      list.push_back(nc::makeInterfaceAddress("lo", 1, kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"));
      auto st = backend->state("wlan0");
      Address a = address_.load();
      bool has = a == Address::Always || (a == Address::FollowsWifi && st && st->serviceActive) ||
                 (a == Address::AfterToolJoin && toolJoins() > toolJoinMark_);
      if (has) list.push_back(nc::makeInterfaceAddress("wlan0", 3, kUp, "169.254.7.3", "255.255.0.0"));
      else if (st) list.push_back(nc::makeInterfaceAddress("wlan0", 3, kUp, "fe80::3"));
      return plat::Result<std::vector<nc::InterfaceAddress>>(list);
    });
  }
  int toolJoins() const {
    int n = 0;
    for (const auto& run : runs()) n += run.size() > 1 && run[1] == "-setairportnetwork";
    return n;
  }
  void markToolJoins() { toolJoinMark_ = toolJoins(); }
  // The interface state changed (as the kernel would tell).
  void tellChange() {
    ASSERT_GE(changes_.load(), 0);
    (void)::write(changes_, "x", 1);  // nobody reads once the monitor has stopped
  }

  // Runs step on a worker while this (main) thread pumps its loop; the step's answer.
  template <typename F>
  auto onWorker(F step) {
    using R = decltype(step());
    R result{};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = step();
      done = true;
      plat::RunLoop::main().post([] {});
    });
    plat::RunLoop::current().runUntil([&] { return done.load(); }, std::chrono::minutes(30));
    worker.join();
    return result;
  }
  // Clock time a call takes.
  template <typename F>
  static double seconds(F f) {
    plat::Duration t0 = plat::now();
    f();
    return std::chrono::duration<double>(plat::now() - t0).count();
  }

  std::shared_ptr<ThreadNotingAuthority> auth_;
  std::shared_ptr<wifi::ScriptedBackend> backend_;
  std::atomic<Address> address_{Address::FollowsWifi};
  std::atomic<int> changes_{-1};
  std::atomic<int> toolJoinMark_{0};
  void (*resetBundle_)() = nullptr;
};

}  // namespace setuptest
