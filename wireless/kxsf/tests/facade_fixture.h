// A test host for the KXSF bundle: loads it by path as the printer setup section does,
// creates "KXSF" by name, and scripts the machine it runs on (system version, network
// services, Wi-Fi, stored passwords).
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>

#include <set>

#include "kxsf/kxsf.h"
#include "plat/bundle.h"
#include "plat/netconfig.h"
#include "plat/object.h"
#include "plat/system.h"
#include "plat/wifi.h"

namespace kxsftest {

using plat::Value;
namespace wifi = plat::wifi;
namespace nc = plat::netconfig;

constexpr uint32_t kWPA2 = wifi::securityBit(wifi::kSecurityWPA2Personal);
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// A set allows a test to compare the exact keys of an answer, so an unexpected extra key fails as
// well as a missing one.
inline std::set<std::string> keys(const Value& d) {
  std::set<std::string> out;
  for (const auto& [k, v] : d.entries()) out.insert(k);
  return out;
}
// A missing or non-integer code becomes 99, which none of the tests expects, so it cannot pass for
// a real result.
inline int code(const Value& d) { return static_cast<int>(d.get("ReturnCode").asInteger().value_or(99)); }
// An absent key also reads as false; a test that must tell absent from false has to use contains
// or keys.
inline bool yes(const Value& v) { return v.asBool().value_or(false); }

// Works on two levels: the bundles are loaded once for the suite, while the scripted machine is
// built and taken down around each test. Tests adjust the machine first and then call facade().
class Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = plat::Bundle::open(KXSF_BUNDLE_PATH);
    ASSERT_TRUE(b) << b.error().message;
    ASSERT_TRUE((*b)->load());
    kxsf_ = *b;
    auto w = plat::Bundle::open(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns/KXSFCWL.bundle");
    ASSERT_TRUE(w && (*w)->load());
    cwl_ = *w;
    // The symbols arrive untyped, so these casts must agree with the signatures of the exported
    // functions.
    resetLibrary_ = reinterpret_cast<void (*)(const char*)>(kxsf_->symbol("KXSF_ResetForTesting"));
    resetBundle_ = reinterpret_cast<void (*)()>(cwl_->symbol("KXSFCWL_ResetForTesting"));
    ASSERT_TRUE(resetLibrary_ && resetBundle_);
  }

  void SetUp() override {
    auto d = plat::makeTempDirectory("kxsf-host");
    ASSERT_TRUE(d);
    root_ = *d;
    oldRoot_ = plat::systemRoot();
    plat::setSystemRoot(root_);
    wifi::setKeychainPath(root_ + "/keychain.plist");
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::setBackend(backend_);
    // Comes after the system root is replaced, so the version is written into the temporary tree.
    runsOn("10.14.6");
    wifiInterface(true, current("home"));
    addresses(true, false);
  }

  void TearDown() override {
    facades_.clear();  // releasing a facade resets the library
    nc::setInterfaceSourceForTesting({});
    wifi::setBackend(nullptr);
    wifi::setKeychainPath("");
    resetLibrary_(nullptr);
    resetBundle_();
    plat::setSystemRoot(oldRoot_);
    (void)plat::removeTree(root_);
  }

  void runsOn(const char* version) {
    ASSERT_TRUE(plat::writeProductVersion(version));
    resetLibrary_(nullptr);
    resetBundle_();
  }
  // The library looks for its Wi-Fi bundle in an empty folder.
  void withoutWifiBundle() {
    // Call this after runsOn, which resets the library with a null folder in place of this one.
    ASSERT_TRUE(plat::makeDirectories(root_ + "/empty-plugins"));
    resetLibrary_((root_ + "/empty-plugins").c_str());
  }
  static wifi::CurrentNetwork current(std::string ssid, int security = wifi::kSecurityWPA2Personal, int channel = 6,
                                      std::string bssid = "00:11:22:aa:bb:cc") {
    wifi::CurrentNetwork c;
    c.ssid = std::move(ssid);
    c.bssid = std::move(bssid);
    c.channel = channel;
    c.security = security;
    return c;
  }
  void wifiInterface(bool power, std::optional<wifi::CurrentNetwork> cur, std::string name = "wlan0",
                     std::vector<int> channels = {1, 6, 11, 36}) {
    wifi::InterfaceState s;
    s.name = std::move(name);
    s.powerOn = power;
    // The service counts as active only when the radio is on and a network is joined; either alone
    // is not enough.
    s.serviceActive = power && cur.has_value();
    s.current = std::move(cur);
    s.supportedChannels = std::move(channels);
    backend_->addInterface(s);
  }
  // Which services hold an IPv4 address and mask: the Wi-Fi interface, an Ethernet one.
  void addresses(bool wifiAddressed, bool ethernetAddressed) {
    std::vector<nc::InterfaceAddress> list;
    list.push_back(nc::makeInterfaceAddress("lo", 1, kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"));
    // Ethernet is listed in both cases. Without an address to count it carries only an IPv6 one,
    // so tests cover a port that exists but has no IPv4 service.
    list.push_back(ethernetAddressed ? nc::makeInterfaceAddress("kxe0", 2, kUp, "192.168.7.2", "255.255.255.0")
                                     : nc::makeInterfaceAddress("kxe0", 2, kUp, "fe80::2"));
    if (wifiAddressed) list.push_back(nc::makeInterfaceAddress("wlan0", 3, kUp, "192.168.8.3", "255.255.255.0"));
    // The list is captured by value because the source is called after this function returns.
    nc::setInterfaceSourceForTesting([list] { return plat::Result<std::vector<nc::InterfaceAddress>>(list); });
  }

  // A new facade, as the printer setup section makes before each probe.
  KXSFIFProtocol& facade() {
    auto object = plat::ClassRegistry::create("KXSF");
    EXPECT_TRUE(object);
    // The fixture keeps ownership, so the returned reference stays valid until releaseFacades() or
    // TearDown.
    facades_.push_back(object);
    auto* f = dynamic_cast<KXSFIFProtocol*>(object.get());
    EXPECT_TRUE(f);
    return *f;
  }
  // References obtained from facade() must not be used after this call.
  void releaseFacades() { facades_.clear(); }

  // Static because SetUpTestSuite fills them before any fixture object exists; inline allows the
  // definitions to stay in the header.
  static inline std::shared_ptr<plat::Bundle> kxsf_, cwl_;
  static inline void (*resetLibrary_)(const char*) = nullptr;
  static inline void (*resetBundle_)() = nullptr;
  std::string root_, oldRoot_;
  std::shared_ptr<wifi::ScriptedBackend> backend_;
  std::vector<std::shared_ptr<plat::Object>> facades_;
};

}  // namespace kxsftest
