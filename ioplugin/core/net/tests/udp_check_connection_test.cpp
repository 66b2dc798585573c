/*
 * Checks how UDPCheckConnection finds a device over IPv4 and IPv6 against scripted loopback peers.
 * A test starts a peer for each family on one shared port, opens the connection on a list of both
 * addresses and lets drive() run the write, select and read cycle to an outcome. The result, the
 * family chosen, the ticks taken and the requests the peers counted are then compared. The SNMP
 * port is a process-wide setting, so two sets of peers must not be alive at once.
 */
#include "ioplex/net/udp_check_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "snmp_responder.h"

using namespace ionet_test;

namespace {

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// The reply repeats the id of the request it answers, so that what a test varies is the OID and
// the sending port.
Responder::Handler answerWith(const std::string& oid, bool fromOtherPort = false) {
  return [oid, fromOtherPort](const Bytes& req) {
    return std::vector<Responder::Reply>{
        {BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {StringVar(oid, "MFG:ORVEK;")}), fromOtherPort}};
  };
}

Responder::Handler silence() {
  return [](const Bytes&) { return std::vector<Responder::Reply>{}; };
}

// Both families on one port (the SNMP port setting is one number).
struct Peers {
  // Declared before the responders because members are initialised in declaration order and both
  // constructors are given this port.
  uint16_t port = FreeUdpPort();
  Responder v4, v6;
  Peers(Responder::Handler h4, Responder::Handler h6) : v4(AF_INET, std::move(h4), port), v6(AF_INET6, std::move(h6), port) {
    IoplexSetServicePort(kIoplexSNMPPort, port);
  }
  // Puts the shared port setting back to 0, so that a later test does not aim at a port whose
  // peers are gone.
  ~Peers() { IoplexSetServicePort(kIoplexSNMPPort, 0); }
  List list() {
    tcpip_addrlist_t* a = v4.AddressList();
    a->next = v6.AddressList();
    return List(a);
  }
};

// A silent peer's request count once it holds `expected`: the connection may give up on its
// last try before the responder's thread has read that request (bounded wait, real time).
int countedRequests(const Responder& r, int expected) {
  // Waits for about two seconds at most and returns the real count, so surplus requests still fail
  // the comparison.
  for (int i = 0; i < 2000 && r.requests() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return r.requests();
}

// The driving loop of the device port; answer of IsFinished (or IsFinished2) and the ticks taken.
struct Outcome {
  int result = 0;
  int family = 0;
  uint32_t ticks = 0;
};

// Runs up to 2000 rounds of at most 0.1 s waiting each. Select returning 0 leads to a read, 60 is
// a plain time-out, and anything else ends the loop with the last result.
Outcome drive(UDPCheckConnection& c, bool second) {
  Outcome o;
  const uint32_t start = XTickCount();
  EXPECT_EQ(c.Write(), 0);
  for (int i = 0; i < 2000; ++i) {
    timeval tv{0, 100000};
    const int s = c.Select(&tv);
    if (s == 0) c.Read();
    else if (s != 60) break;
    // Called in every round whether or not something arrived; the connection decides when a resend
    // is due, which the request counts in the tests confirm.
    c.Write();
    if (second) {
      o.result = c.IsFinished2();
      if (o.result != 0) break;
    } else {
      tcpip_addrlist_t* found = nullptr;
      o.result = c.IsFinished(&found);
      if (o.result == 1) {
        // The family is copied out before the list is released, as the caller owns it. A finished
        // search may also return no list, which leaves family at 0.
        o.family = found ? found->address.sa.sa_family : 0;
        ReleaseTCPIPAddrList(found);
        break;
      }
    }
  }
  // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
  o.ticks = XTickCount() - start;
  return o;
}

TEST(UDPCheckConnection, ThePreferredFamilyWinsAtOnce) {
  const std::string oid = IoplexSNMPDeviceIDOID() + ".1";
  Peers peers(answerWith(oid), answerWith(oid));
  ASSERT_TRUE(peers.v4.ok() && peers.v6.ok());
  List list = peers.list();
  // The second argument selects the preferred family: 1 for IPv4, 0 for IPv6. Both peers answer
  // here, so the preference alone decides.
  UDPCheckConnection v4(0, 1), v6(0, 0);
  ASSERT_EQ(v4.Open(list.get()), 0);
  ASSERT_EQ(v6.Open(list.get()), 0);
  Outcome a = drive(v4, false), b = drive(v6, false);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.family, AF_INET);
  EXPECT_LT(a.ticks, 170u);  // before the first resend
  EXPECT_EQ(b.family, AF_INET6);
}

// The preferred IPv4 peer stays silent, so the IPv6 answer is held back for one interval of 180
// ticks in case IPv4 still replies. The upper bound of 1000 lies below the 6 x 180 = 1080 ticks
// that waiting for IPv4 to give up would take.
TEST(UDPCheckConnection, TheOtherFamilyIsTakenOneIntervalAfterItAnswered) {
  Peers peers(silence(), answerWith(IoplexSNMPDeviceIDOID() + ".1"));
  ASSERT_TRUE(peers.v4.ok() && peers.v6.ok());
  List list = peers.list();
  UDPCheckConnection c(0, 1);
  ASSERT_EQ(c.Open(list.get()), 0);
  const Outcome o = drive(c, false);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.family, AF_INET6);
  EXPECT_GE(o.ticks, 180u);
  EXPECT_LT(o.ticks, 1000u);  // well before the IPv4 target gives up (6 x 180)
}

// The peer answers with sysDescr instead of the device ID. IsFinished2 reports 2 for this after
// the second such answer, hence exactly two requests.
TEST(UDPCheckConnection, AnotherKindOfDeviceAnsweringTwiceIsReported) {
  Peers peers(answerWith("1.3.6.1.2.1.1.1.0"), silence());
  ASSERT_TRUE(peers.v4.ok() && peers.v6.ok());
  List list = peers.list();
  UDPCheckConnection c(0, 1);
  ASSERT_EQ(c.Open(list.get()), 0);
  const Outcome o = drive(c, true);
  EXPECT_EQ(o.result, 2);
  EXPECT_EQ(peers.v4.requests(), 2);
}

TEST(UDPCheckConnection, ExtraSecondsAddTriesAndSilenceGivesUp) {
  Peers peers(silence(), silence());
  ASSERT_TRUE(peers.v4.ok() && peers.v6.ok());
  List list = peers.list();
  // Six extra seconds raise the tries for each address from 6 to 8.
  UDPCheckConnection c(6, 1);
  ASSERT_EQ(c.Open(list.get()), 0);
  const Outcome o = drive(c, true);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(countedRequests(peers.v4, 8), 8);
  EXPECT_EQ(countedRequests(peers.v6, 8), 8);
  // The pointer starts as a non-null dummy to prove that IsFinished overwrites it. After giving
  // up, IsFinished returns 1 with a null list, where IsFinished2 returns -1.
  tcpip_addrlist_t* found = reinterpret_cast<tcpip_addrlist_t*>(1);
  EXPECT_EQ(c.IsFinished(&found), 1);
  EXPECT_EQ(found, nullptr);
}

TEST(UDPCheckConnection, AReplyFromAnotherPortIsIgnored) {
  // Id and OID are right and just the source port differs, so the reply must be dropped for that
  // reason and both tries count as unanswered.
  Peers peers(answerWith(IoplexSNMPDeviceIDOID() + ".1", true), silence());
  ASSERT_TRUE(peers.v4.ok() && peers.v6.ok());
  List list = peers.list();
  UDPCheckConnection c(0, 1);
  // A short interval of 30 and two tries keep the wait for the failure brief.
  c.SetWriteIntervalAndTryCount(30, 2);
  ASSERT_EQ(c.Open(list.get()), 0);
  const Outcome o = drive(c, true);
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(countedRequests(peers.v4, 2), 2);
}

// A null list makes Open fail, and IsFinished2 then reports failure at once without a round of the
// driving loop.
TEST(UDPCheckConnection, OpenNeedsAReachableAddress) {
  UDPCheckConnection c(0, 1);
  EXPECT_EQ(c.Open(nullptr), -1);
  EXPECT_EQ(c.IsFinished2(), -1);
}

}  // namespace
