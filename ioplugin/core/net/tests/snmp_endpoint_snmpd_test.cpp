// SNMPEndpoint against net-snmp's snmpd on a loopback port, on the real clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/udp_check_connection.h"
#include "plat/log.h"
#include "snmp_responder.h"

using namespace ionet_test;

namespace {

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// One agent serves the whole suite, since starting it for each test would be slow, while list and
// endpoint are new for each test. What a test writes into the agent can therefore outlast it.
class SnmpdTest : public testing::Test {
 protected:
  // The community given here is the one the set test must switch to before the agent accepts a
  // write.
  static void SetUpTestSuite() { agent_ = new Snmpd("rw-community-7"); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  // A failed ASSERT here skips the test body, but TearDown still runs, so Close can meet an
  // endpoint that was never opened.
  void SetUp() override {
    ASSERT_TRUE(agent_->ready()) << agent_->error();
    IoplexSetServicePort(kIoplexSNMPPort, agent_->port());
    list_.reset(CreateTCPIPAddrListFromAddrString("127.0.0.1", nullptr, 1, SOCK_DGRAM, IPPROTO_UDP, 0));
    ASSERT_EQ(endpoint_.Open(list_.get(), 0), 0);
  }
  void TearDown() override {
    endpoint_.Close();
    IoplexSetServicePort(kIoplexSNMPPort, 0);
    // Port and write community live outside the fixture; both go back to their defaults so that no
    // test depends on which one ran before it.
    IoplexSetSNMPWriteCommunity("qirta");
  }
  static Snmpd* agent_;
  List list_;
  SNMPEndpoint endpoint_;
};
Snmpd* SnmpdTest::agent_ = nullptr;

TEST_F(SnmpdTest, DeviceIDStatusAndQuery) {
  char id[64];
  long len = sizeof id;
  ASSERT_EQ(endpoint_.DeviceID(id, &len), 0);
  EXPECT_EQ(len, 22);
  EXPECT_EQ(id[0], 0x00);
  EXPECT_EQ(id[1], 0x16);
  EXPECT_EQ(std::string(id + 2, 20), "MFG:ORVEK;MDL:PX-10;");
  char status[256] = {};
  ASSERT_EQ(endpoint_.Status(status), 0);
  EXPECT_STREQ(status, "@BDC ST\r\nST:01;\f");
  EXPECT_EQ(endpoint_.Query(), 0);
  // A device ID that does not fit: nothing is handed out.
  char small[8];
  // The successful call left 22 here, so the capacity has to be set again to match the smaller
  // buffer.
  len = sizeof small;
  EXPECT_EQ(endpoint_.DeviceID(small, &len), -1);
  EXPECT_EQ(len, 0);
}

TEST_F(SnmpdTest, TunnelledCommandsAndTheirReplies) {
  struct Case {
    std::string command;
    int expect;
    std::string reply;
  };
  // The second command holds 0xC8, a byte above 127, to show that binary commands survive the trip
  // through the object identifier. Its lengths are explicit so that the bytes are taken as they
  // stand.
  for (const Case& c : {Case{"ST", 0, "OK:ST"}, Case{std::string("\x01\xC8", 2), 0, std::string("OK:\x01\xC8", 5)},
                        Case{"e1", -1, ""}, Case{"one", -1, ""}}) {
    uint8_t reply[64];
    // The 0x55 fill makes the later check mean something: a zero in the first byte must have been
    // written by the call.
    std::memset(reply, 0x55, sizeof reply);
    ControlElement el{reinterpret_cast<const uint8_t*>(c.command.data()), static_cast<int64_t>(c.command.size()),
                      reply, sizeof reply};
    EXPECT_EQ(endpoint_.TunnelCommand(&el, false, 2, 1000), c.expect) << c.command;
    // For the failing commands the expected text is empty, so this also requires replyLength to
    // come back as 0.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(el.replyLength)), c.reply);
    if (c.expect != 0) {
      EXPECT_EQ(reply[0], 0);  // the caller's reply is cleared
    }
  }
}

TEST_F(SnmpdTest, RawMessagesAndCheckedRequests) {
  // A raw GetNext through BiDCommunicate, with and without request-id matching.
  SNMPPacket p;
  ASSERT_EQ(p.SetpacketTable(777, kSNMPGetNextRequest, IoplexSNMPDeviceIDOID().c_str()), 0);
  char msg[512];
  int n = 0;
  ASSERT_EQ(p.Encode(msg, &n, 0, sizeof msg), 0);
  // The encoded bytes stay in msg, so both rounds send the same message although p is overwritten
  // by decoding the reply.
  for (unsigned char match : {0, 1}) {
    uint8_t reply[512];
    ControlElement el{reinterpret_cast<uint8_t*>(msg), n, reply, sizeof reply};
    ASSERT_EQ(endpoint_.BiDCommunicate(match, &el, 2, 1000), 0);
    ASSERT_EQ(p.Decode(reinterpret_cast<char*>(reply), static_cast<int>(el.replyLength), 0), 0);
    // The id chosen by the caller comes back unchanged: BiDCommunicate sends the message as it is
    // and puts in no id of its own.
    EXPECT_EQ(p.GetPack()->requestId, 777);
    uint8_t tiny[4];
    ControlElement small{reinterpret_cast<uint8_t*>(msg), n, tiny, sizeof tiny};
    // A reply larger than the buffer fails the call in both modes instead of being cut to four
    // bytes.
    EXPECT_EQ(endpoint_.BiDCommunicate(match, &small, 2, 1000), -1);
  }
  // The object after .5 is another one: -1001 with matching; a missing object: noSuchName.
  EXPECT_EQ(endpoint_.SendAndReplyDataWithOIDs(kSNMPGetNextRequest, IoplexSNMPStatus5OID().c_str(), 0, 2, 1000,
                                               nullptr, 1, 1, nullptr),
            -1001);
  // Nothing is at this object, so the agent answers with an error status, and the status check
  // turns it into -1000.
  EXPECT_EQ(endpoint_.SendAndReplyDataWithOIDs(kSNMPGetRequest, (IoplexSNMPOIDPrefix() + ".1.7").c_str(), 0, 2,
                                               1000, nullptr, 1, 1, nullptr),
            -1000);
  IoplexsnmpBindingValueInfo out{};
  ASSERT_EQ(endpoint_.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1.0", 0, 2, 1000, nullptr, 1, 1, &out),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.value), static_cast<size_t>(out.valueLength)),
            "ionet test agent");
}

TEST_F(SnmpdTest, SetRequestsUseTheWriteCommunitySetting) {
  const std::string object = IoplexSNMPOIDPrefix() + ".1.9.1.0";
  IoplexsnmpBindingValueInfo v{};
  v.valueType = kSNMPTypeOctetString;
  // Five bytes without a terminator; the value is counted, not a C string.
  v.valueLength = 5;
  std::memcpy(v.value, "fresh", 5);
  plat::startLogCapture();
  // The default community is not the agent's: snmpd stays silent.
  EXPECT_EQ(endpoint_.SendAndReplyDataWithOIDs(kSNMPSetRequest, object.c_str(), 0, 1, 300, &v, 1, 1, nullptr), 60);
  IoplexSetSNMPWriteCommunity("rw-community-7");
  EXPECT_EQ(endpoint_.SendAndReplyDataWithOIDs(kSNMPSetRequest, object.c_str(), 0, 2, 1000, &v, 1, 1, nullptr), 0);
  // The capture spans the refused and the accepted write, so the community must not show up in the
  // log on either path.
  for (const auto& line : plat::stopLogCapture()) EXPECT_EQ(line.find("rw-community-7"), std::string::npos);
  IoplexsnmpBindingValueInfo out{};
  // Reading the object back proves that the agent stored the value, not just that it acknowledged
  // the request.
  ASSERT_EQ(endpoint_.SendAndReplyDataWithOIDs(kSNMPGetRequest, object.c_str(), 0, 2, 1000, nullptr, 1, 1, &out),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.value), static_cast<size_t>(out.valueLength)), "fresh");
}

TEST_F(SnmpdTest, ReachabilityProbeFindsTheAgent) {
  UDPCheckConnection probe(0, 0);  // IPv6 preferred; only IPv4 is offered
  ASSERT_EQ(probe.Open(list_.get()), 0);
  probe.Write();
  tcpip_addrlist_t* found = nullptr;
  int finished = 0;
  // At most 100 rounds of up to 100 ms, so a silent agent fails the test after about 10 s instead
  // of hanging it.
  for (int i = 0; i < 100 && finished == 0; ++i) {
    // Built anew in each round, because a select call may change the time it is given.
    timeval tv{0, 100000};
    const int s = probe.Select(&tv);
    if (s == 0) probe.Read();
    probe.Write();
    finished = probe.IsFinished2();
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(probe.IsFinished(&found), 1);  // nothing waits any more: the other family's answer
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->address.sa.sa_family, AF_INET);
  EXPECT_EQ(ntohs(found->address.in4.sin_port), agent_->port());
  // The list handed out belongs to the caller. The only early return above is for a null pointer,
  // so nothing is leaked.
  ReleaseTCPIPAddrList(found);
}

}  // namespace
