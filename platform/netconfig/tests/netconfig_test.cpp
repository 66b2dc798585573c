/*
 * Checks the interface list, the IPv4 services drawn from it and the reachability answer, both on
 * the running machine and with replaced input. Input is replaced at three points: an interface
 * source, a reachability probe and a property list named by OV_NETCONFIG_SCRIPT. All three are
 * process-wide, so the fixture clears the two functions after each of its tests, and the scripted
 * test unsets the variable at its end.
 */
#include "plat/netconfig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <cstdlib>

#include "plat/system.h"

namespace nc = plat::netconfig;

namespace {

class NetconfigTest : public testing::Test {
 protected:
  // A source left behind would also win over OV_NETCONFIG_SCRIPT, and the scripted test further
  // down would then never reach its file.
  void TearDown() override {
    nc::setInterfaceSourceForTesting({});
    nc::setReachabilityForTesting({});
  }
};

TEST_F(NetconfigTest, SystemListHoldsTheLoopbackAddress) {
  auto list = nc::interfaceAddresses();
  ASSERT_TRUE(list) << list.error().message;
  bool sawLoopback = false;
  for (const auto& a : *list) {
    ASSERT_TRUE(a.family() == AF_INET || a.family() == AF_INET6);
    EXPECT_GT(a.addressLength, 0u);
    if (a.family() == AF_INET && a.isLoopback()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a.address);
      // s_addr is in network byte order while INADDR_LOOPBACK is in host order, hence the ntohl.
      sawLoopback = sawLoopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
  }
  EXPECT_TRUE(sawLoopback);
  // Loopback is left out by its IFF_LOOPBACK flag, not by name; "lo" is what Linux calls it.
  for (const auto& s : nc::ipv4Services()) EXPECT_NE(s.interfaceName, "lo");
}

TEST_F(NetconfigTest, ServicesTakeTheFirstAddressOfUpNonLoopbackInterfaces) {
  // Five entries leave one service: lo is loopback, the second en0 repeats a name, en1 has no
  // IFF_UP, and en2 holds just an IPv6 address.
  nc::setInterfaceSourceForTesting([] {
    return plat::Result<std::vector<nc::InterfaceAddress>>(std::vector<nc::InterfaceAddress>{
        nc::makeInterfaceAddress("lo", 1, IFF_UP | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        nc::makeInterfaceAddress("en0", 2, IFF_UP | IFF_BROADCAST, "10.1.2.3", "255.255.255.0",
                                 "10.1.2.255"),
        nc::makeInterfaceAddress("en0", 2, IFF_UP | IFF_BROADCAST, "10.9.9.9", "255.0.0.0"),
        nc::makeInterfaceAddress("en1", 3, 0, "10.5.5.5"),
        nc::makeInterfaceAddress("en2", 4, IFF_UP, "fe80::5"),
    });
  });
  auto services = nc::ipv4Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].interfaceName, "en0");
  EXPECT_EQ(ntohl(services[0].address.s_addr), 0x0A010203u);
  ASSERT_TRUE(services[0].broadcast);
  EXPECT_EQ(ntohl(services[0].broadcast->s_addr), 0x0A0102FFu);
  ASSERT_TRUE(services[0].netmask);
  EXPECT_EQ(ntohl(services[0].netmask->s_addr), 0xFFFFFF00u);
}

TEST_F(NetconfigTest, ReachabilityOfLoopbackAndOfNothing) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so this also covers the port that systemReachable() fills in before
  // it connects.
  EXPECT_TRUE(nc::isReachable(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  EXPECT_FALSE(nc::isReachable(reinterpret_cast<sockaddr*>(&v4), 0));
  EXPECT_FALSE(nc::isReachable(nullptr, sizeof v4));
  // A sockaddr_un is longer than a sockaddr_in, so it is the family that gets this address
  // refused, not its length.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(nc::isReachable(reinterpret_cast<sockaddr*>(&un), sizeof un));

  // The address that was reachable above is now refused, which shows that the probe replaces the
  // system's answer and is not combined with it.
  nc::setReachabilityForTesting([](const sockaddr*, socklen_t) { return false; });
  EXPECT_FALSE(nc::isReachable(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
}

}  // namespace

namespace {

// The demo's interface list in place of the machine's; a bad list says what is wrong.
TEST(NetconfigScript, AScriptedListStandsInForTheMachinesAndABadOneIsAnError) {
  auto dir = plat::makeTempDirectory("netconfig-script");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/network.plist";
  // For a case that must fail, why is a piece of text the error message has to contain; the good
  // case does not use it.
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* why;
  } cases[] = {
      {"two interfaces",
       "<plist version=\"1.0\"><dict><key>Interfaces</key><array>"
       "<dict><key>Name</key><string>lo</string><key>Index</key><integer>1</integer><key>Loopback</key><true/>"
       "<key>Address</key><string>127.0.0.1</string><key>Netmask</key><string>255.0.0.0</string></dict>"
       "<dict><key>Name</key><string>wlan0</string><key>Index</key><integer>3</integer>"
       "<key>Address</key><string>10.0.0.4</string><key>Netmask</key><string>255.255.255.0</string></dict>"
       "</array></dict></plist>",
       true, ""},
      {"not a property list", "Interfaces = wlan0", false, "interface list"},
      {"no array", "<plist version=\"1.0\"><dict><key>Interfaces</key><string>wlan0</string></dict></plist>", false,
       "\"Interfaces\""},
      {"no address",
       "<plist version=\"1.0\"><dict><key>Interfaces</key><array><dict><key>Name</key><string>wlan0</string></dict>"
       "</array></dict></plist>",
       false, "\"Address\""},
      {"a word for an address",
       "<plist version=\"1.0\"><dict><key>Interfaces</key><array><dict><key>Name</key><string>wlan0</string>"
       "<key>Address</key><string>home</string></dict></array></dict></plist>",
       false, "not an address"},
  };
  ::setenv("OV_NETCONFIG_SCRIPT", path.c_str(), 1);
  // The variable stays set while each round rewrites the same file. This works because
  // interfaceAddresses() reads both the variable and the file afresh on each call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::writeFileAtomic(path, c.text).ok());
    auto list = nc::interfaceAddresses();
    // Has to be fatal: the lines below read either the error or the list, depending on this
    // outcome.
    ASSERT_EQ(list.ok(), c.ok);
    if (!c.ok) {
      EXPECT_NE(list.error().message.find(c.why), std::string::npos) << list.error().message;
      continue;
    }
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE((*list)[0].isLoopback());
    EXPECT_EQ((*list)[1].name, "wlan0");
    // The script gives wlan0 no "Up" key, so this checks the default.
    EXPECT_TRUE((*list)[1].isUp());
    auto services = nc::ipv4Services();
    // lo is up as well, but its "Loopback" key keeps it out of the services.
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].interfaceName, "wlan0");
  }
  ::unsetenv("OV_NETCONFIG_SCRIPT");
  (void)plat::removeTree(*dir);
}

}  // namespace
