// SNMPEndpoint against scripted responders: what snmpd cannot be made to do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "snmp_responder.h"

using namespace ionet_test;

namespace {

// Lists are handed back through ReleaseTCPIPAddrList, so a plain unique_ptr, which would call
// delete, cannot hold them.
struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// 20 characters; with a two-byte length in front it becomes the 22 bytes that DeviceID hands out.
const std::string kDeviceID = "MFG:ORVEK;MDL:PX-10;";

// The id is passed in rather than taken from the request, so a test can answer with an id that was
// never asked for.
Bytes deviceIdReply(const Bytes& request, const Bytes& id, const std::string& oid) {
  (void)request;
  return BerMessage("public", 0xA2, id, 0, 0, {StringVar(oid, kDeviceID)});
}

class SNMPEndpointFixture : public testing::Test {
 protected:
  // The ASSERT leaves only this helper when opening fails; the test body goes on with the failure
  // recorded. The list stays in list_, which outlives the endpoints, as they are locals of the
  // test bodies.
  void Open(Responder& r, SNMPEndpoint& e) {
    IoplexSetServicePort(kIoplexSNMPPort, r.port());
    list_.reset(r.AddressList());
    ASSERT_EQ(e.Open(list_.get(), 0), 0);
  }
  // The port is a setting outside the fixture, so it is put back to 0 or the next test would
  // inherit a responder that is gone.
  void TearDown() override { IoplexSetServicePort(kIoplexSNMPPort, 0); }
  List list_;
};

TEST_F(SNMPEndpointFixture, RequestIDsRunFrom512AndWrap) {
  SNMPEndpoint e;
  EXPECT_EQ(e.GetRequestID(), 512);
  EXPECT_EQ(e.GetRequestID(), 513);
  int last = 0;
  // Two ids are already used, so this draws the remaining 65022, 514 to 65535; the next draw must
  // start again at 512 and not at 0.
  for (int i = 514; i <= 65535; ++i) last = e.GetRequestID();
  EXPECT_EQ(last, 65535);
  EXPECT_EQ(e.GetRequestID(), 512);
}

TEST_F(SNMPEndpointFixture, TriesAndTimeOutDefaults) {
  SNMPEndpoint plain, extra(10);
  EXPECT_EQ(plain.ExchangeTries(0, 0), 6);
  // The constructor's count holds only while the call passes zeros; explicit tries and time-out
  // replace it, as the next two lines show.
  EXPECT_EQ(extra.ExchangeTries(0, 0), 10);
  EXPECT_EQ(extra.ExchangeTries(2, 3000), 6);
  EXPECT_EQ(extra.ExchangeTries(1, 7000), 3);

  // An empty reply list means the request is received and counted but never answered.
  Responder silent(AF_INET, [](const Bytes&) { return std::vector<Responder::Reply>{}; });
  SNMPEndpoint e(10);
  Open(silent, e);
  const auto start = plat::now();
  // The 60 is the result of an exchange that nobody answered, not a duration. With zeros for tries
  // and time-out, the ten tries of the constructor apply.
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 0, 0, nullptr, 1, 1, nullptr), 60);
  const double took = std::chrono::duration<double>(plat::now() - start).count();
  EXPECT_EQ(silent.requests(), 10);
  // Ten unanswered sends at about 3 s each come to 30 s; the bound leaves one second of slack.
  EXPECT_GE(took, 29.0);
  EXPECT_LT(took, 60.0);
}

TEST_F(SNMPEndpointFixture, ForeignIdsAndForeignSendersAreIgnored) {
  Responder r(AF_INET, [](const Bytes& req) {
    const Bytes id = RequestIdOf(req);
    Bytes other = id;
    // Flipping the lowest bit keeps the id's length, so 02 00 would become 02 01 and only the
    // value tells the two apart.
    other.back() ^= 1;
    return std::vector<Responder::Reply>{
        {deviceIdReply(req, other, IoplexSNMPDeviceIDOID() + ".1"), false},  // a late reply
        {deviceIdReply(req, id, IoplexSNMPDeviceIDOID() + ".1"), true},      // from another port
        {deviceIdReply(req, id, IoplexSNMPDeviceIDOID() + ".1"), false},
    };
  });
  SNMPEndpoint e;
  Open(r, e);
  char buf[64];
  // The length goes in as the buffer's capacity and comes back as the bytes written.
  long len = sizeof buf;
  ASSERT_EQ(e.DeviceID(buf, &len), 0);
  EXPECT_EQ(len, 22);
  EXPECT_EQ(buf[0], 0x00);
  // The two-byte big-endian prefix counts itself: 0x0016 is 22, that is 2 + 20.
  EXPECT_EQ(buf[1], 0x16);
  EXPECT_EQ(std::string(buf + 2, 20), kDeviceID);
  // Still one request: datagrams that are passed over must not trigger a resend.
  EXPECT_EQ(r.requests(), 1);
}

// One try of 500 ms is 25 real milliseconds on this clock, which a loaded machine can miss;
// the exchanges that are answered get room.
constexpr int kAnsweredTryMs = 5000;

TEST_F(SNMPEndpointFixture, ReplyChecks) {
  // Atomic because the test thread is blocked inside the exchange while the handler reads it, so
  // the handler has to run on another thread.
  std::atomic<int> mode{0};
  Responder r(AF_INET, [&](const Bytes& req) {
    const Bytes id = RequestIdOf(req);
    switch (mode.load()) {
      // This reply is wrong twice, with error status 2 and an object outside the one asked for.
      // That -1000 comes back and not -1001 shows that the status is judged first.
      case 0: return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, id, 2, 1, {StringVar("1.3.6.1.9", "x")}), false}};
      case 1: return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, id, 0, 0, {StringVar("1.3.6.1.9.1", "x")}), false}};
      default: return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, id, 0, 0, {StringVar("1.3.6.1.2.1.1.1.0", "descr")}), false}};
    }
  });
  SNMPEndpoint e;
  Open(r, e);
  IoplexsnmpBindingValueInfo out{};
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, nullptr, 1, 1, &out), -1000);
  // With both check flags off the same reply passes, so a caller that clears them must look at the
  // status itself.
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, nullptr, 0, 0, &out), 0);
  mode = 1;
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, nullptr, 1, 1, &out), -1001);
  // Only the last flag is cleared here, and the foreign object is accepted: that flag governs the
  // object check, the one before it the error status.
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, nullptr, 1, 0, &out), 0);
  // The object read refuses an object outside the one asked for.
  char status[256];
  EXPECT_EQ(e.Status(status), -1);
  mode = 2;
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, nullptr, 1, 1, &out), 0);
  EXPECT_EQ(out.valueType, kSNMPTypeOctetString);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.value), static_cast<size_t>(out.valueLength)), "descr");
  // The pack holds the decoded reply after the exchange. Its name ends in .0, which the request
  // text lacks, so the object check is a prefix match.
  EXPECT_STREQ(e.GetSNMPPack()->bindings[0]->text, "1.3.6.1.2.1.1.1.0");
  // A request that does not fit the send buffer is refused before anything is sent.
  const int before = r.requests();
  IoplexsnmpBindingValueInfo big{};
  big.valueType = kSNMPTypeOctetString;
  big.valueLength = 600;
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPSetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, &big, 1, 1, nullptr), -1);
  EXPECT_EQ(r.requests(), before);
  char small[2];
  long len = sizeof small;
  EXPECT_EQ(e.DeviceID(small, &len), -1);
}

// A reply of the asked id that the codec cannot read fails the exchange, and the log names
// the reason once.
TEST_F(SNMPEndpointFixture, AnUnreadableReplyIsLoggedOnceWithItsReason) {
  Responder r(AF_INET, [&](const Bytes& req) {
    return std::vector<Responder::Reply>{
        {BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {Var{ParseOID("1.3.6.1.2.1.1.1"), 0x41, {7}}}), false}};
  });
  SNMPEndpoint e;
  Open(r, e);
  IoplexsnmpBindingValueInfo out{};
  plat::startLogCapture();
  // The id matches, so the reply is taken and then fails to decode: -1 at once, not the 60 of a
  // missing answer.
  EXPECT_EQ(e.SendAndReplyDataWithOIDs(kSNMPGetRequest, "1.3.6.1.2.1.1.1", 0, 1, kAnsweredTryMs, nullptr, 1, 1, &out), -1);
  const auto lines = plat::stopLogCapture();
  size_t said = 0;
  for (const auto& l : lines) said += l.find("SNMP: reply not understood: binding 1 value: type 0x41") != std::string::npos;
  EXPECT_EQ(said, 1u) << testing::PrintToString(lines);
}

TEST_F(SNMPEndpointFixture, CancelFromAnotherThreadEndsTheExchange) {
  Responder silent(AF_INET, [](const Bytes&) { return std::vector<Responder::Reply>{}; });
  SNMPEndpoint e;
  Open(silent, e);
  std::thread canceller([&] {
    plat::sleepFor(std::chrono::seconds(2));
    e.Cancel();
  });
  const auto start = plat::now();
  char buf[64];
  long len = sizeof buf;
  // A cancelled exchange gives -1, unlike one that runs out of tries. These are EXPECTs because an
  // early return would destroy the thread unjoined and end the process.
  EXPECT_EQ(e.DeviceID(buf, &len), -1);
  // Well below the 18 s or so that six unanswered tries of about 3 s would take.
  EXPECT_LT(std::chrono::duration<double>(plat::now() - start).count(), 12.0);
  canceller.join();
}

TEST_F(SNMPEndpointFixture, TunnelBusyRepliesAreResentForUpTo30Seconds) {
  std::atomic<int> busyLeft{2};
  Responder r(AF_INET, [&](const Bytes& req) {
    // The length is given because a lone "\x00" read as a C string would be empty. The byte is a
    // status that TunnelCommand strips from the reply.
    std::string value("\x00", 1);
    // fetch_sub yields the old value: 2 and 1 give busy, 0 gives ready, hence three requests
    // below.
    value += busyLeft.fetch_sub(1) > 0 ? "@BDC ST\r\nST:BUSY;\f" : "@BDC ST\r\nST:00;\f";
    // Answer at the OID asked for.
    SNMPPacket p;
    p.Decode(reinterpret_cast<const char*>(req.data()), static_cast<int>(req.size()), 0);
    return std::vector<Responder::Reply>{
        {BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {StringVar(p.GetBinding(0)->text, value)}), false}};
  });
  SNMPEndpoint e;
  Open(r, e);
  const uint8_t command[] = {'s', 't', 0x01};
  uint8_t reply[64];
  ControlElement el{command, sizeof command, reply, sizeof reply};
  ASSERT_EQ(e.TunnelCommand(&el, true, 1, kAnsweredTryMs), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(el.replyLength)), "@BDC ST\r\nST:00;\f");
  EXPECT_EQ(r.requests(), 3);
  // The command's bytes travel in the OID.
  SNMPPacket p;
  const Bytes first = r.received()[0];
  ASSERT_EQ(p.Decode(reinterpret_cast<const char*>(first.data()), static_cast<int>(first.size()), 0), 0);
  EXPECT_EQ(std::string(p.GetBinding(0)->text), IoplexSNMPTunnelOID() + ".1.115.116.1");

  busyLeft = 1;
  // The last call left 16 here, the size of the ready reply; the 18-byte busy reply would not fit
  // unless the capacity is set again.
  el.replyLength = sizeof reply;
  ASSERT_EQ(e.TunnelCommand(&el, false, 1, kAnsweredTryMs), 0);
  EXPECT_TRUE(SNMPTunnelIsBusy(reply, el.replyLength));

  // Busy for ever: after 30 s the last busy reply is delivered.
  busyLeft = 1 << 30;
  el.replyLength = sizeof reply;
  const uint32_t start = XTickCount();
  const int before = r.requests();
  ASSERT_EQ(e.TunnelCommand(&el, true, 1, kAnsweredTryMs), 0);
  EXPECT_TRUE(SNMPTunnelIsBusy(reply, el.replyLength));
  // Unsigned subtraction stays right even if the tick counter wraps in between.
  const uint32_t took = XTickCount() - start;
  // 1800 ticks for 30 s means 60 ticks to the second; the upper bound allows 50 s.
  EXPECT_GE(took, 1800u);
  EXPECT_LT(took, 3000u);
  const int sent = r.requests() - before;
  // 15 to 32 sends in 30 s means a pause of roughly one to two seconds between busy replies.
  EXPECT_GE(sent, 15);
  EXPECT_LE(sent, 32);
}

}  // namespace
