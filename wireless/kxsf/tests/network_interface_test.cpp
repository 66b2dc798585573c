/*
 * Checks the list of network interfaces, the admin flags of an AirPort configuration and the
 * interface state monitor by replacing what they read: the address source, the Wi-Fi backend, the
 * system root and the change descriptor. These replacements are shared by the whole process, so
 * the fixtures install them in SetUp and undo them in TearDown; one left behind would change the
 * tests that follow. Two tests, on the loopback address and on the kernel's address events, have
 * no fixture and depend on the real system being in place again.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "kxsf/network_interface.h"
#include "plat/netconfig.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/wifi.h"

namespace {

namespace nc = plat::netconfig;
using plat::Value;

// Both flags are set together, so these tests do not tell which of the two the library needs. An
// entry with flags 0 gets no service.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Two powered Wi-Fi interfaces, kxw0 with a configuration and kxw1 without; the addresses are left
// to each test. No test gives kxw1 an address, which shows that the list takes Wi-Fi interfaces
// from the backend as well.
class NetworkServices : public ::testing::Test {
 protected:
  void SetUp() override {
    wifi_ = std::make_shared<plat::wifi::ScriptedBackend>();
    plat::wifi::InterfaceState w;
    w.name = "kxw0";
    w.powerOn = true;
    w.configuration = Value::dictionary({{"RequireAdmin", Value::boolean(true)}});
    wifi_->addInterface(w);
    // The same state is filled in again, so the power stays on and only the name and configuration
    // differ.
    w.name = "kxw1";
    w.configuration = Value();
    wifi_->addInterface(w);
    plat::wifi::setBackend(wifi_);
  }
  void TearDown() override {
    nc::setInterfaceSourceForTesting({});
    plat::wifi::setBackend(nullptr);
  }
  void setAddresses(std::vector<nc::InterfaceAddress> list) {
    // The list is captured by value because the source is called after this method has returned.
    nc::setInterfaceSourceForTesting([list] { return plat::Result<std::vector<nc::InterfaceAddress>>(list); });
  }
  std::shared_ptr<plat::wifi::ScriptedBackend> wifi_;
};

// A Wi-Fi stack that manages the devices, as NetworkManager does.
class ManagingBackend : public plat::wifi::ScriptedBackend {
 public:
  // The first flag marks a Wi-Fi device and the second a wired one. With neither set, as for kxb0,
  // the type comes out as "Other".
  std::optional<std::vector<plat::wifi::ManagedDevice>> managedDevices() override {
    return std::vector<plat::wifi::ManagedDevice>{{"kxw0", true, false}, {"kxe0", false, true}, {"kxb0", false, false}};
  }
};

TEST_F(NetworkServices, TheWifiStacksManagedDevicesDecideWhatIsWired) {
  auto managing = std::make_shared<ManagingBackend>();
  plat::wifi::InterfaceState w;
  w.name = "kxw0";
  w.powerOn = true;
  managing->addInterface(w);
  plat::wifi::setBackend(managing);
  setAddresses({
      nc::makeInterfaceAddress("kxe0", 2, kUp, "192.168.7.2", "255.255.255.0"),
      nc::makeInterfaceAddress("kxb0", 3, kUp, "10.2.0.1", "255.255.255.0"),   // a managed bridge
      nc::makeInterfaceAddress("kxv0", 4, kUp, "10.3.0.1", "255.255.255.0"),   // not managed at all
      nc::makeInterfaceAddress("kxw0", 6, kUp, "192.168.8.3", "255.255.255.0"),
  });
  auto list = KXSFNetworkInterface::NetworkInterfaces();
  ASSERT_TRUE(list);
  std::vector<std::string> seen;
  for (const auto& n : *list) seen.push_back(n->BSDName() + " " + n->Type());
  // kxv0 is up and has an address and mask, but the stack does not name it, so it is left out. The
  // stack names kxw0 first and it still comes last here, so the order is not that of the managed
  // devices.
  EXPECT_EQ(seen, (std::vector<std::string>{"kxe0 Ethernet", "kxb0 Other", "kxw0 IEEE80211"}));
}

TEST_F(NetworkServices, SnapshotOfEnabledServices) {
  setAddresses({
      nc::makeInterfaceAddress("lo", 1, kUp | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
      nc::makeInterfaceAddress("kxe0", 2, kUp, "192.168.7.2", "255.255.255.0"),
      nc::makeInterfaceAddress("kxe1", 3, 0, "10.0.0.2", "255.0.0.0"),        // down: no service
      nc::makeInterfaceAddress("kxe2", 4, kUp, "fe80::5"),                     // no IPv4
      nc::makeInterfaceAddress("kxe3", 5, kUp, "10.1.0.2"),                    // no mask
      nc::makeInterfaceAddress("kxw0", 6, kUp, "192.168.8.3", "255.255.255.0"),
  });
  auto list = KXSFNetworkInterface::NetworkInterfaces();
  ASSERT_TRUE(list);
  std::vector<std::string> names, types;
  for (const auto& n : *list) {
    names.push_back(n->BSDName());
    types.push_back(n->Type());
  }
  // A missing IPv4 address or mask does not remove an interface: kxe2 and kxe3 stay in the list.
  // The loopback and the interface that is down are dropped, and kxw1, which has no address entry,
  // follows at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"kxe0", "kxe2", "kxe3", "kxw0", "kxw1"}));
  EXPECT_EQ(types, (std::vector<std::string>{"Ethernet", "Ethernet", "Ethernet", "IEEE80211", "IEEE80211"}));

  const auto& eth = *(*list)[0];
  EXPECT_TRUE(eth.IsNetworkEnabled());
  EXPECT_EQ(eth.IPAddress(), "192.168.7.2");
  EXPECT_EQ(eth.SubnetMask(), "255.255.255.0");
  EXPECT_FALSE((*list)[1]->IsNetworkEnabled());
  EXPECT_EQ((*list)[1]->IPAddress(), "");
  EXPECT_FALSE((*list)[2]->IsNetworkEnabled());
  EXPECT_EQ((*list)[2]->IPAddress(), "10.1.0.2");
  EXPECT_TRUE((*list)[3]->IsNetworkEnabled());
  EXPECT_EQ((*list)[3]->Configuration().get("RequireAdmin"), Value::boolean(true));
  EXPECT_FALSE((*list)[4]->IsNetworkEnabled());
}

// The enabled flag is settled when the object is made. RefreshIP reads the source again and
// empties the address when there is none, but leaves the flag, so a caller who wants the present
// state needs a new list.
TEST_F(NetworkServices, EnabledFlagStaysWhileAddressesRefresh) {
  setAddresses({nc::makeInterfaceAddress("kxw0", 6, kUp, "192.168.8.3", "255.255.255.0")});
  auto list = KXSFNetworkInterface::NetworkInterfaces();
  ASSERT_TRUE(list);
  auto wifi = (*list)[0];
  setAddresses({});
  EXPECT_FALSE(wifi->RefreshIP());
  EXPECT_EQ(wifi->IPAddress(), "");
  EXPECT_TRUE(wifi->IsNetworkEnabled());
}

TEST_F(NetworkServices, NoListWhenTheSystemGivesNone) {
  // The source fails here, which is different from succeeding with an empty list. The result then
  // holds no list, so callers must test it before they use it.
  nc::setInterfaceSourceForTesting([] { return plat::Result<std::vector<nc::InterfaceAddress>>(plat::makeError("no")); });
  EXPECT_FALSE(KXSFNetworkInterface::NetworkInterfaces());
}

TEST(NetworkServiceAddress, LoopbackOfTheRealSystem) {
  // An object made from a name alone has read its address by the end of construction; no RefreshIP
  // is needed first.
  KXSFNetworkInterface lo("lo");
  EXPECT_TRUE(lo.IsNetworkEnabled());
  EXPECT_EQ(lo.IPAddress(), "127.0.0.1");
  EXPECT_EQ(lo.SubnetMask(), "255.0.0.0");
  KXSFNetworkInterface none("kxnone9");
  EXPECT_FALSE(none.RefreshIP());
}

class AirPortConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = plat::makeTempDirectory("kxsf-conf");
    ASSERT_TRUE(d);
    root_ = *d;
    old_ = plat::systemRoot();
    plat::setSystemRoot(root_);
  }
  void TearDown() override {
    plat::setSystemRoot(old_);
    (void)plat::removeTree(root_);
  }
  void writePrefs(const std::string& text) {
    std::string path = plat::resolvePath(kKXSFAirPortPreferencesPath);
    ASSERT_TRUE(plat::makeDirectories(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(plat::writeFileAtomic(path, text));
  }
  std::string root_, old_;
};

// The power key is true in every file, so a row that expects no power flag shows that the file is
// not asked for it.
std::string prefs(bool ibss, bool change) {
  auto b = [](bool v) { return v ? "<true/>" : "<false/>"; };
  return std::string("<plist version=\"1.0\"><dict><key>Require Admin for IBSS creation</key>") + b(ibss) +
         "<key>Require Admin for network change</key>" + b(change) +
         "<key>Require Admin for power toggle</key><true/></dict></plist>";
}

TEST_F(AirPortConfiguration, FlagsTable) {
  struct Case {
    const char* name;
    Value configuration;
    std::string prefsFile;  // empty: none
    bool ibss, change, power;
  };
  auto T = Value::boolean(true);
  auto F = Value::boolean(false);
  // The file counts only when no flag in the dictionary is true. In "each key" the file sets the
  // network change flag, yet the result is false because the dictionary already holds two true
  // flags. In the row with RequireAdminNetworkChange false, the file is used and the flag becomes
  // true.
  const Case cases[] = {
      {"nothing", Value(), "", false, false, false},
      {"each key", Value::dictionary({{"RequireAdminIBSS", T}, {"RequireAdminPowerToggle", T}}), prefs(true, true),
       true, false, true},
      {"RequireAdmin sets all, file unread", Value::dictionary({{"RequireAdmin", T}}), prefs(false, false), true, true,
       true},
      {"false values count as absent", Value::dictionary({{"RequireAdminNetworkChange", F}}), prefs(false, true),
       false, true, false},
      {"file only, never power", Value::dictionary(), prefs(true, true), true, true, false},
      {"garbage file", Value::dictionary(), "<plist><dict>", false, false, false},
      {"a number is not a flag", Value::dictionary({{"RequireAdmin", Value::integer(1)}}), "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)plat::removeTree(plat::resolvePath(kKXSFAirPortPreferencesPath));
    // The previous row's file is gone by now, so a row with an empty string really runs without
    // one.
    if (!c.prefsFile.empty()) writePrefs(c.prefsFile);
    KXSFAirPortConfiguration conf(c.configuration);
    EXPECT_EQ(conf.IsRequireAdminForIBSSCreation(), c.ibss);
    EXPECT_EQ(conf.IsRequireAdminForNetworkChange(), c.change);
    EXPECT_EQ(conf.IsRequireAdminForPowerToggle(), c.power);
  }
}

struct CountingDelegate : KXSFNetworkInterfaceStateMonitorDelegate {
  int calls = 0;
  KXSFNetworkInterfaceStateMonitor* last = nullptr;
  void NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor* m) override {
    ++calls;
    last = m;
  }
};

// The monitor gets the read end of a pipe in place of a kernel descriptor, and the test makes a
// change by writing a byte to the other end.
class InterfaceStateMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting([this] {
      int p[2];
      if (::pipe(p) != 0) return -1;
      // Each start asks for a new pipe and overwrites this member, so a test that starts twice
      // closes the old write end itself in between.
      writeEnd_ = p[1];
      return p[0];
    });
  }
  void TearDown() override {
    // The source captures this fixture, so it must be gone before the fixture is.
    KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting({});
    if (writeEnd_ >= 0) ::close(writeEnd_);
  }
  // One change, then the loop runs until the delegate heard of it (a bounded wait: a fixed
  // 20 ms could pass on a loaded machine before the loop looked at the descriptor), and a
  // little longer, so a second call for the same change would show.
  void change(const CountingDelegate& d) {
    const int before = d.calls;
    ASSERT_EQ(::write(writeEnd_, "x", 1), 1);
    plat::RunLoop::current().runUntil([&] { return d.calls > before; }, std::chrono::seconds(10));
    plat::RunLoop::current().runFor(std::chrono::milliseconds(20));
  }
  int writeEnd_ = -1;
};

TEST_F(InterfaceStateMonitor, StartsOnceAndAgainAfterStop) {
  KXSFNetworkInterfaceStateMonitor m;
  // A refused start leaves the monitor stopped, so the next one with a real loop succeeds.
  EXPECT_FALSE(m.StartMonitoringWithRunLoop(nullptr));
  EXPECT_TRUE(m.StartMonitoringWithRunLoop(&plat::RunLoop::current()));
  EXPECT_TRUE(m.IsMonitoring());
  EXPECT_FALSE(m.StartMonitoringWithRunLoop(&plat::RunLoop::current()));
  EXPECT_TRUE(m.StopMonitoring());
  EXPECT_FALSE(m.IsMonitoring());
  EXPECT_FALSE(m.StopMonitoring());
  ::close(writeEnd_);
  EXPECT_TRUE(m.StartMonitoringWithRunLoop(&plat::RunLoop::current()));
}

TEST_F(InterfaceStateMonitor, EachChangeReachesTheDelegateOnce) {
  KXSFNetworkInterfaceStateMonitor m;
  CountingDelegate d;
  m.SetDelegate(&d);
  ASSERT_TRUE(m.StartMonitoringWithRunLoop(&plat::RunLoop::current()));
  change(d);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.last, &m);
  change(d);
  EXPECT_EQ(d.calls, 2);
  m.StopMonitoring();
  // Nothing is written after the stop; this run shows only that stopping brings no late call.
  plat::RunLoop::current().runFor(std::chrono::milliseconds(5));
  EXPECT_EQ(d.calls, 2);
}

TEST(InterfaceStateMonitorKernel, StartsOnTheKernelsAddressEvents) {
  KXSFNetworkInterfaceStateMonitor m;
  EXPECT_TRUE(m.StartMonitoringWithRunLoop(&plat::RunLoop::current()));
  EXPECT_TRUE(m.StopMonitoring());
}

}  // namespace
