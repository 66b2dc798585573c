/*
 * Checks UDPEndpoint over the loopback interface with gtest. Two tests exchange datagrams with a
 * Responder, which answers each request from a lambda, and look at what Read lets through. The
 * others send nothing that must be answered: they check which calls are refused in which state,
 * and which address of a list Open settles on. A List owns every address list handed to Open and
 * is declared before the endpoint or outlives its use.
 */
#include "ioplex/net/udp_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "plat/clock.h"
#include "plat/netconfig.h"
#include "snmp_responder.h"

using ionet_test::Bytes;
using ionet_test::Responder;

namespace {

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// list a, then b (a is the head).
tcpip_addrlist_t* join(tcpip_addrlist_t* a, tcpip_addrlist_t* b) {
  // Overwrites a's link, so a must be a single node or its tail would be lost. The caller puts the
  // joined list into one List, through the head.
  a->next = b;
  return a;
}

TEST(UDPEndpoint, DatagramsAreCutToCapacityLessOne) {
  Responder echo(AF_INET, [](const Bytes& r) { return std::vector<Responder::Reply>{{r, false}}; });
  ASSERT_TRUE(echo.ok());
  List list(echo.AddressList());
  UDPEndpoint u;
  ASSERT_EQ(u.Open(echo.port(), list.get(), 0, 0), 0);
  const std::string msg(100, 'z');
  ASSERT_EQ(u.Write(msg.data(), static_cast<long>(msg.size()), 1000), 0);
  char buf[100];
  // len carries the capacity in and the byte count out: with 100 in, only 99 of the 100 echoed
  // bytes come back.
  long len = sizeof buf;
  tcpip_addr_t from{};
  ASSERT_EQ(u.Read(buf, &len, 2000, &from), 0);
  EXPECT_EQ(len, 99);
  EXPECT_EQ(ntohs(from.in4.sin_port), echo.port());
  tcpip_addr_t target{};
  ASSERT_EQ(u.GetTarget(&target), 0);
  EXPECT_EQ(ntohs(target.in4.sin_port), echo.port());
  EXPECT_NE(u.GetTargetPtr(), nullptr);
}

TEST(UDPEndpoint, ReadTakesOnlyTheTargetsDatagrams) {
  // The first reply comes from another port of the same host, as a spoofer would send it.
  Responder peer(AF_INET, [](const Bytes&) {
    return std::vector<Responder::Reply>{{{'b', 'a', 'd'}, true}, {{'g', 'o', 'o', 'd'}, false}};
  });
  List list(peer.AddressList());
  UDPEndpoint u;
  ASSERT_EQ(u.Open(peer.port(), list.get(), 0, 0), 0);
  ASSERT_EQ(u.Write("q", 1, 1000), 0);
  char buf[64];
  long len = sizeof buf;
  ASSERT_EQ(u.Read(buf, &len, 2000, nullptr), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "good");
  // Read left 4 in len, so the capacity is set again. Nothing more arrives from the target, so
  // this Read runs out its 200 ms, answers 60 and sets len to 0.
  len = sizeof buf;
  EXPECT_EQ(u.Read(buf, &len, 200, nullptr), 60);
  EXPECT_EQ(len, 0);
}

TEST(UDPEndpoint, ArgumentAndStateChecks) {
  UDPEndpoint u;
  char buf[8];
  long len = sizeof buf;
  EXPECT_EQ(u.Write("x", 1, 10), -1);
  EXPECT_EQ(u.Read(buf, &len, 10, nullptr), -1);
  EXPECT_EQ(u.GetTargetPtr(), nullptr);
  EXPECT_EQ(u.Open(161, nullptr, 0, 0), -1);
  tcpip_addr_t a{};
  a.in4.sin_family = AF_INET;
  a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.in4.sin_port = htons(9);
  ASSERT_EQ(u.Open2(&a), 0);
  EXPECT_EQ(u.Open2(&a), -1);  // already open
  EXPECT_EQ(u.Write(nullptr, 1, 10), -1);
  EXPECT_EQ(u.Write("x", 0, 10), -1);
  len = 0;
  EXPECT_EQ(u.Read(buf, &len, 10, nullptr), -1);
  u.Cancel();
  EXPECT_EQ(u.Write("x", 1, 10), -1);
  // Full capacity again, so that the -1 can only come from the Cancel and not from the zero length
  // tried above.
  len = sizeof buf;
  EXPECT_EQ(u.Read(buf, &len, 10, nullptr), -1);
  // Closed first, so that the refusal below is due to the null address and not to an endpoint
  // already open.
  u.Close();
  EXPECT_EQ(u.Open2(nullptr), -1);
}

class UDPOpenOrder : public testing::Test {
 protected:
  // The hook outlives a test, so it is emptied even after a failed assertion; otherwise later
  // tests would see IPv6 as unreachable.
  void TearDown() override { plat::netconfig::setReachabilityForTesting({}); }
  static tcpip_addrlist_t* v6() {
    tcpip_addr_t a{};
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_addr = in6addr_loopback;
    return CreateTCPIPAddrListFromAddr(&a);
  }
  static tcpip_addrlist_t* v4() {
    tcpip_addr_t a{};
    a.in4.sin_family = AF_INET;
    a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return CreateTCPIPAddrListFromAddr(&a);
  }
};

TEST_F(UDPOpenOrder, IPv6FirstBroadcastNeverIPv6StopAtFirstHonoured) {
  // IPv4 is the head here, so getting IPv6 below shows that Open does not simply follow list
  // order.
  List both(join(v4(), v6()));
  UDPEndpoint u;
  ASSERT_EQ(u.Open(4000, both.get(), 0, 0), 0);
  EXPECT_EQ(u.GetTargetPtr()->sa.sa_family, AF_INET6);
  EXPECT_EQ(ntohs(u.GetTargetPtr()->in6.sin6_port), 4000);
  u.Close();
  ASSERT_EQ(u.Open(4000, both.get(), 0, 1), 0);
  EXPECT_EQ(u.GetTargetPtr()->sa.sa_family, AF_INET);
  u.Close();
  List only6(v6());
  EXPECT_EQ(u.Open(4000, only6.get(), 0, 1), -1);

  // From here IPv6 counts as unreachable: with a third argument of 0 Open moves on to IPv4, with 1
  // it fails at the IPv6 address.
  plat::netconfig::setReachabilityForTesting([](const sockaddr* a, socklen_t) { return a->sa_family != AF_INET6; });
  List sixThenFour(join(v6(), v4()));
  ASSERT_EQ(u.Open(4000, sixThenFour.get(), 0, 0), 0);
  EXPECT_EQ(u.GetTargetPtr()->sa.sa_family, AF_INET);
  u.Close();
  EXPECT_EQ(u.Open(4000, sixThenFour.get(), 1, 0), -1);
}

}  // namespace
