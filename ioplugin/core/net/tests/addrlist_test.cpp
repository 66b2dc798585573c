/*
 * Exercises the address list helpers: building lists from resolver answers, text and single
 * addresses, comparing them, and listing the machine's own interfaces. Address lists sit in a
 * unique_ptr that calls the library's release function, while local interface lists are released
 * by hand. The LocalLists fixture swaps the interface source for a fixed table, so its results do
 * not depend on the host. That source, the system root and the OS version cache are process-wide,
 * so TearDown resets them after each of its tests.
 */
#include "ioplex/net/addrlist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>

#include "ioplex/os_version.h"
#include "plat/netconfig.h"
#include "plat/system.h"

namespace nc = plat::netconfig;

namespace {

// unique_ptr does not call its deleter on null, so a failed creation simply gives an empty List.
struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// Walks the next links from the head, so one comparison checks both the order and the number of
// entries. A null list gives an empty vector.
std::vector<int> families(const tcpip_addrlist_t* l) {
  std::vector<int> out;
  for (; l; l = l->next) out.push_back(l->address.sa.sa_family);
  return out;
}

TEST(AddrList, ResolverAnswersArePrependedSoIPv6OfAnIPv4ThenIPv6AnswerComesFirst) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  // The second node is built before the first because first.ai_next points to it. Both live on the
  // stack, so freeaddrinfo must not be called on them.
  addrinfo second{};
  second.ai_family = AF_INET6;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  second.ai_addrlen = sizeof v6;
  addrinfo first{};
  first.ai_family = AF_INET;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  first.ai_addrlen = sizeof v4;
  first.ai_next = &second;
  // Filter 0 keeps both families. The IPv4 entry goes in first and the IPv6 entry is then put in
  // front of it, which turns the answer's order around.
  List all(CreateTCPIPAddrListFromAddrInfo(&first, 0));
  EXPECT_EQ(families(all.get()), (std::vector<int>{AF_INET6, AF_INET}));
  // The length belongs to the head entry alone, here the IPv6 one.
  EXPECT_EQ(all->length, sizeof v6);
  List v4only(CreateTCPIPAddrListFromAddrInfo(&first, 1));
  EXPECT_EQ(families(v4only.get()), (std::vector<int>{AF_INET}));
}

TEST(AddrList, FromNamesAndNumbers) {
  List six(CreateTCPIPAddrListFromAddrString("::1", "161", 0, SOCK_DGRAM, IPPROTO_UDP, 0));
  ASSERT_TRUE(six);
  EXPECT_EQ(families(six.get()), (std::vector<int>{AF_INET6}));
  EXPECT_EQ(ntohs(six->address.in6.sin6_port), 161);
  // An IPv6 literal is refused under both 1 and 2. The result is null, so there is nothing to
  // release.
  EXPECT_FALSE(CreateTCPIPAddrListFromAddrString("::1", "161", 1, SOCK_DGRAM, IPPROTO_UDP, 0));
  EXPECT_FALSE(CreateTCPIPAddrListFromAddrString("::1", "161", 2, SOCK_DGRAM, IPPROTO_UDP, 0));
  List name(CreateTCPIPAddrListFromAddrString("localhost", "9100", 1, SOCK_STREAM, IPPROTO_TCP, 0));
  ASSERT_TRUE(name);
  // A resolver may give several entries for localhost, so the whole list is walked to show that 1
  // let no IPv6 entry through.
  for (const tcpip_addrlist_t* l = name.get(); l; l = l->next) EXPECT_EQ(l->address.sa.sa_family, AF_INET);
  List v4(CreateTCPIPAddrListFromAddrString("127.0.0.1", nullptr, 2, SOCK_DGRAM, 0, 0));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_FALSE(CreateTCPIPAddrListFromAddrString(nullptr, nullptr, 0, SOCK_DGRAM, 0, 0));
  // The .invalid domain is reserved and does not resolve, so this tests a failed lookup.
  EXPECT_FALSE(CreateTCPIPAddrListFromAddrString("no-such-host.invalid", "161", 1, SOCK_DGRAM, 0, 0));
}

TEST(AddrList, SameAddressNeedsTheSameScopeForIPv6) {
  // The returned List is a temporary that lives until the end of the full expression, which keeps
  // the pointer from get() valid during each comparison below.
  auto make6 = [](const char* text, uint32_t scope) {
    tcpip_addr_t a{};
    a.in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.in6.sin6_addr);
    a.in6.sin6_scope_id = scope;
    return List(CreateTCPIPAddrListFromAddr(&a));
  };
  auto make4 = [](const char* text) {
    tcpip_addr_t a{};
    a.in4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.in4.sin_addr);
    return List(CreateTCPIPAddrListFromAddr(&a));
  };
  // A link-local address means something only together with its interface: fe80::5 on interface 1
  // and on interface 2 can be different hosts.
  EXPECT_FALSE(IsContainSameTCPIPAddr(make6("fe80::5", 1).get(), make6("fe80::5", 2).get()));
  EXPECT_TRUE(IsContainSameTCPIPAddr(make6("fe80::5", 1).get(), make6("fe80::5", 1).get()));
  EXPECT_FALSE(IsContainSameTCPIPAddr(make6("fe80::5", 1).get(), make6("fe80::6", 1).get()));
  EXPECT_TRUE(IsContainSameTCPIPAddr(make4("10.0.0.1").get(), make4("10.0.0.1").get()));
  // An IPv4-mapped IPv6 address does not match the plain IPv4 address it carries.
  EXPECT_FALSE(IsContainSameTCPIPAddr(make4("10.0.0.1").get(), make6("::ffff:10.0.0.1", 0).get()));
  EXPECT_FALSE(IsContainSameTCPIPAddr(nullptr, make4("10.0.0.1").get()));
}

TEST(AddrList, LoopbackAddresses) {
  struct Case {
    const char* text;
    bool loopback;
  };
  for (const Case& c : {Case{"127.1.2.3", true}, Case{"127.0.0.1", true}, Case{"128.0.0.1", false},
                        Case{"::1", true}, Case{"fe80::1", true}, Case{"fe80::2", false},
                        Case{"10.0.0.1", false}}) {
    tcpip_addr_t a{};
    // inet_pton returns 1 only for text it can parse, so the parser that accepts the text decides
    // the family.
    if (inet_pton(AF_INET, c.text, &a.in4.sin_addr) == 1) a.in4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, c.text, &a.in6.sin6_addr) == 1) a.in6.sin6_family = AF_INET6;
    EXPECT_EQ(IsLoopbackIPAddress(&a.sa), c.loopback) << c.text;
  }
  EXPECT_FALSE(IsLoopbackIPAddress(nullptr));
}

TEST(AddrList, TargetIPv4FromPrinterAddress) {
  sockaddr_in out{};
  // With 0 the text must be a numeric IPv4 address; with 1 a name is looked up as well. Mode 2 is
  // refused even for a good address.
  EXPECT_EQ(GetTargetIPv4FromPrinterAddress(0, "localhost", &out), -1);
  EXPECT_EQ(GetTargetIPv4FromPrinterAddress(1, "localhost", &out), 0);
  EXPECT_EQ(out.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(GetTargetIPv4FromPrinterAddress(0, "127.0.0.2", &out), 0);
  EXPECT_EQ(out.sin_addr.s_addr, htonl(0x7F000002));
  EXPECT_EQ(GetTargetIPv4FromPrinterAddress(2, "127.0.0.1", &out), -1);
  EXPECT_EQ(GetTargetIPv4FromPrinterAddress(1, "", &out), -1);
  EXPECT_EQ(GetTargetIPv4FromPrinterAddress(0, "::1", &out), -1);
}

class LocalLists : public testing::Test {
 protected:
  void SetUp() override {
    // The table mixes loopback, broadcast and point-to-point entries, plus two link-local
    // addresses on en0, so each filter has something to keep and something to leave out.
    nc::setInterfaceSourceForTesting([] {
      return plat::Result<std::vector<nc::InterfaceAddress>>(std::vector<nc::InterfaceAddress>{
          nc::makeInterfaceAddress("lo", 1, IFF_UP | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
          nc::makeInterfaceAddress("lo", 1, IFF_UP | IFF_LOOPBACK, "::1"),
          nc::makeInterfaceAddress("en0", 2, IFF_UP | IFF_BROADCAST, "10.1.2.3", "255.255.255.0", "10.1.2.255"),
          nc::makeInterfaceAddress("en0", 2, IFF_UP, "fe80::1"),
          nc::makeInterfaceAddress("en0", 2, IFF_UP, "fe80::5"),
          nc::makeInterfaceAddress("tun0", 3, IFF_UP, "10.8.0.2", "255.255.255.255"),
      });
    });
  }
  void TearDown() override {
    nc::setInterfaceSourceForTesting({});
    plat::setSystemRoot("/");
    // Reset after the root is back, so that a version cached from a test's temporary root is not
    // used by later tests.
    ResetOSVersionCacheForTesting();
  }
};

TEST_F(LocalLists, IPv4EntriesByWhatWasAsked) {
  plat::Value services = CreateArrayOfLocalIPv4();
  // Six interface addresses give two services, en0 and tun0: loopback and IPv6 entries are left
  // out.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services.at(0).get("InterfaceName").str(), "en0");

  // The argument is a set of bits. Here 3 fills in the broadcast address and leaves the netmask 0,
  // while 1 | 4 below fills in the netmask.
  _LocalIPList* withBroadcast = CreateLocalIPv4AddressList(3);
  ASSERT_NE(withBroadcast, nullptr);
  EXPECT_STREQ(withBroadcast->interfaceName, "en0");
  EXPECT_EQ(withBroadcast->address, 0x0A010203u);
  EXPECT_EQ(withBroadcast->broadcast, 0x0A0102FFu);
  EXPECT_EQ(withBroadcast->netmask, 0u);
  EXPECT_EQ(withBroadcast->next, nullptr);  // tun0 has no broadcast address
  ReleaseLocalIPAddressList(withBroadcast);

  _LocalIPList* plain = CreateLocalIPv4AddressList(1 | 4);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(plain->next, nullptr);
  // Without a request for broadcast addresses, tun0 is no longer dropped for lacking one.
  EXPECT_STREQ(plain->next->interfaceName, "tun0");
  EXPECT_EQ(plain->next->netmask, 0xFFFFFFFFu);
  ReleaseLocalIPAddressList(plain);
}

TEST_F(LocalLists, IPv6EntriesLeaveLoopbackOutAndNeedOS105) {
  _LocalIPList* list = CreateLocalIPv6AddressList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->family, 1);
  // ::1 and en0's fe80::1 are both treated as loopback, which leaves fe80::5 as the only entry.
  EXPECT_STREQ(list->text, "fe80::5");
  EXPECT_EQ(list->interfaceIndex, 2u);
  EXPECT_EQ(list->next, nullptr);
  ReleaseLocalIPAddressList(list);

  auto root = plat::makeTempDirectory("ionet-root");
  ASSERT_TRUE(root);
  // The root is switched before the version is written, and the cache is dropped afterwards;
  // otherwise the version read by the first half of the test could still answer. 10.4.11 is below
  // 10.5, so no list is made.
  plat::setSystemRoot(*root);
  ASSERT_TRUE(plat::writeProductVersion("10.4.11"));
  ResetOSVersionCacheForTesting();
  EXPECT_EQ(CreateLocalIPv6AddressList(), nullptr);
  (void)plat::removeTree(*root);
}

}  // namespace
