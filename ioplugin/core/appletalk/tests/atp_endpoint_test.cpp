/*
 * Drives ATP transactions between two endpoints joined by a local hub, and checks the packets that
 * travel as well as what the calls return. The fixture's hub filter records packets of at least 8
 * bytes in seen_ and drops those that lose_ picks. Serve answers on a second thread, while the
 * test body acts as the requester or sends hand-made packets from a bare socket. mutex_ guards
 * seen_ and lose_, because the filter and the test body both use them. Two tests outside the
 * fixture check identifier wrap-around and router queries.
 */
#include "ioplex/appletalk/atp_endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/clock.h"
#include "plat/log.h"
#include "plat/ddp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first four bytes of an ATP header. In a request the second byte is a bitmap of the packets
// wanted; in a response it is the packet's sequence number, so a value of 1 there means the second
// packet.
struct Seen {
  uint8_t control;
  uint8_t bitmap;
  uint16_t tid;
};

class AtpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    plat::ddp::setHubPort(hub_.port());
    AppleTalkInitialize();
    // Every ATP packet is seen here; lose() picks the ones that never arrive.
    hub_.setFilter([this](const plat::ddp::Header&, std::span<const uint8_t> d) {
      // Packets shorter than the header go through without being recorded or offered to lose_.
      if (d.size() < 8) return true;
      // lose_ runs with this mutex held, so a predicate must not call SeenWith or Lose. A packet
      // is recorded before it is judged, so lost ones are counted too.
      std::lock_guard<std::mutex> lock(mutex_);
      const Seen s{d[0], d[1], static_cast<uint16_t>((d[2] << 8) | d[3])};
      seen_.push_back(s);
      return !(lose_ && lose_(s));
    });
    ASSERT_EQ(responder_.Open(&any_, &responderAddress_), 0);
    ASSERT_EQ(requester_.Open(&responderAddress_, nullptr), 0);
  }
  void TearDown() override {
    requester_.Close();
    // Closing the responder ends a GetRequest in which the serving thread may still be blocked, so
    // that the join below can return.
    responder_.Close();
    if (serving_.joinable()) serving_.join();
    hub_.stop();  // its filter reads this fixture's members
    AppleTalkTerminate();
    plat::ddp::setHubPort(0);
  }

  // Answers `count` requests with the given response data on a thread of its own.
  void Serve(Bytes response, int count = 1) {
    // A second call needs a join first: assigning to a std::thread that is still joinable
    // terminates the process.
    serving_ = std::thread([this, response = std::move(response), count] {
      for (int i = 0; i < count; ++i) {
        uint32_t id = 0;
        uint8_t user[4];
        uint8_t data[512];
        long length = sizeof data;
        if (responder_.GetRequest(&id, user, data, &length) != 0) return;
        ++served_;
        // The first user byte is echoed, and 0x77 marks the user bytes as the responder's own.
        const uint8_t reply[4] = {user[0], 0x77, 0, 0};
        responder_.SendResponse(id, reply, response.data(), static_cast<long>(response.size()));
      }
    });
  }

  std::vector<Seen> SeenWith(uint8_t function) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_)
      if ((s.control & kATPFunctionMask) == function) out.push_back(s);
    return out;
  }
  void Lose(std::function<bool(const Seen&)> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    lose_ = std::move(f);
  }

  plat::ddp::Hub hub_{{100, 10, false, 0, 0, {}}};
  _XDDPAddress any_ = XDDPAddressMake(0, 0, 0);
  _XDDPAddress responderAddress_{};
  ATPEndpoint responder_{kDDPTypeATP};
  ATPEndpoint requester_{kDDPTypeATP};
  std::thread serving_;
  std::atomic<int> served_{0};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::function<bool(const Seen&)> lose_;
};

// The bytes repeat every 256, which does not divide 578, so the packets start differently: offsets
// 0, 578 and 1156 hold 1, 207 and 157. A swapped or misplaced packet therefore shows when the
// whole reply is compared.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST_F(AtpTest, ALostPacketIsAskedForAgainAndOnlyItIsResent) {
  const Bytes response = Pattern(578 * 2 + 100);  // three packets
  std::atomic<int> lostOnce{0};
  // The counter is reached only for response packet 1, so its first sending is lost and the repeat
  // gets through.
  Lose([&](const Seen& s) { return (s.control & 0xC0) == kATPTResp && s.bitmap == 1 && lostOnce++ == 0; });
  Serve(response);
  const uint8_t user[4] = {5, 1, 0, 0};
  uint8_t userOut[4] = {};
  // Room for three packets makes the first bitmap 0x07; once 0 and 2 are in, the repeat asks for
  // bit 1 alone, 0x02.
  Bytes reply(578 * 3);
  long length = static_cast<long>(reply.size());
  // The re-ask waits out the time-out: long enough (on the fast clock) that packets 0 and 2
  // are in before it on a loaded machine, else the first ask is repeated whole.
  ASSERT_EQ(requester_.SendRequest(&responderAddress_, user, "hi", 2, userOut, reply.data(), &length, true, 0, 10, 3), 0);
  reply.resize(static_cast<size_t>(length));
  EXPECT_EQ(reply, response);
  EXPECT_EQ(userOut[1], 0x77);
  const auto requests = SeenWith(kATPTReq);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bitmap, 0x07);
  EXPECT_EQ(requests[1].bitmap, 0x02);
  EXPECT_EQ(requests[0].tid, requests[1].tid);
  const auto responses = SeenWith(kATPTResp);
  ASSERT_EQ(responses.size(), 4u);  // 0, 1 (lost), 2, then 1 again
  EXPECT_EQ(responses[3].bitmap, 1);
  serving_.join();
  EXPECT_EQ(served_.load(), 1);  // the repeated request was not a second transaction
  // The release ends the responder's record.
  const plat::Duration end = plat::deadlineAfter(std::chrono::seconds(5));
  while (responder_.ResponseRecordCount() != 0 && plat::now() < end) plat::sleepFor(std::chrono::milliseconds(5));
  EXPECT_EQ(responder_.ResponseRecordCount(), 0);
  EXPECT_EQ(SeenWith(kATPTRel).size(), 1u);
}

TEST_F(AtpTest, EndOfMessageOnAnEarlyPacketCompletesTheResponse) {
  const Bytes response = Pattern(578 + 10);  // two packets, EOM on the second
  Serve(response);
  uint8_t userOut[4];
  // Room for eight packets sets all eight bits of the request, 0xFF, although only 588 bytes in
  // two packets will come.
  Bytes reply(578 * 8);
  long length = static_cast<long>(reply.size());
  // The time-out only bounds a lost answer: the EOM packet ends the wait at once.
  ASSERT_EQ(requester_.SendRequest(&responderAddress_, nullptr, nullptr, 0, userOut, reply.data(), &length, false, 0, 10, 0), 0);
  reply.resize(static_cast<size_t>(length));
  EXPECT_EQ(reply, response);
  EXPECT_EQ(SeenWith(kATPTReq)[0].bitmap, 0xFF);
  EXPECT_TRUE(SeenWith(kATPTRel).empty());  // at-least-once: no release
}

TEST_F(AtpTest, ASilentPeerIsAskedRetriesPlusOneTimesThenTheRequestFails) {
  Lose([](const Seen& s) { return (s.control & 0xC0) == kATPTReq; });
  uint8_t userOut[4];
  uint8_t reply[578];
  long length = sizeof reply;
  const plat::Duration start = plat::now();
  // A time-out of 2 seconds with 2 retries gives three sends and about 3 x 2 = 6 seconds; the
  // lower bound of 5.5 leaves some slack.
  EXPECT_EQ(requester_.SendRequest(&responderAddress_, nullptr, nullptr, 0, userOut, reply, &length, true, 0, 2, 2), -1);
  const double seconds = std::chrono::duration<double>(plat::now() - start).count();
  EXPECT_EQ(SeenWith(kATPTReq).size(), 3u);
  EXPECT_GE(seconds, 5.5);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(length, 0);
}

TEST_F(AtpTest, AReplyLargerThanTheCallersAreaFails) {
  // 300 bytes fit in one packet but not in the 200-byte area, so the size of the area is what
  // makes the request fail.
  Serve(Pattern(300));
  uint8_t userOut[4];
  uint8_t reply[200];
  long length = sizeof reply;
  EXPECT_EQ(requester_.SendRequest(&responderAddress_, nullptr, nullptr, 0, userOut, reply, &length, true, 0, 1, 0), -1);
  EXPECT_EQ(length, 0);
  // Request data beyond one packet is refused before anything is sent.
  Bytes big(579);
  EXPECT_EQ(requester_.SendRequest(&responderAddress_, nullptr, big.data(), 579, userOut, reply, &length, true, 0, 1, 0), -1);
}

TEST_F(AtpTest, CancelFromAnotherThreadEndsABlockedRequest) {
  Lose([](const Seen&) { return true; });
  std::atomic<int> result{1};
  std::thread waiter([&] {
    uint8_t userOut[4];
    uint8_t reply[578];
    long length = sizeof reply;
    // Six asks of 60 seconds each would take 360, so an end within 30 shows that the cancel
    // stopped the wait and not the time-out.
    result = requester_.SendRequest(&responderAddress_, nullptr, nullptr, 0, userOut, reply, &length, true, 0, 60, 5);
  });
  while (SeenWith(kATPTReq).empty()) plat::sleepFor(std::chrono::milliseconds(1));
  const plat::Duration start = plat::now();
  requester_.Cancel();
  waiter.join();
  EXPECT_EQ(result.load(), -27);
  EXPECT_LT(std::chrono::duration<double>(plat::now() - start).count(), 30.0);
  // A waiting GetRequest ends as well, with -1.
  std::atomic<int> got{1};
  std::thread reader([&] {
    uint32_t id;
    uint8_t user[4];
    got = responder_.GetRequest(&id, user, nullptr, nullptr);
  });
  // Gives the reader time to block in GetRequest before the cancel comes.
  plat::sleepFor(std::chrono::milliseconds(20));
  responder_.Cancel();
  reader.join();
  EXPECT_EQ(got.load(), -1);
}

TEST_F(AtpTest, AnUnreleasedExactlyOnceResponseIsReleasedByItsTimer) {
  // A requester that never sends its release: a bare DDP socket.
  plat::ddp::Socket raw;
  ASSERT_TRUE(raw.open(3));
  // 0x60 is a request, 0x40, with the exactly-once bit 0x20 added; the transaction identifier is
  // 0x1234.
  const uint8_t treq[8] = {0x60, 0x01, 0x12, 0x34, 0, 0, 0, 0};  // XO, timer code 0: 30 s
  ASSERT_EQ(raw.sendTo({100, responderAddress_.node, responderAddress_.socket}, treq, 8), 8);
  uint32_t id;
  uint8_t user[4];
  ASSERT_EQ(responder_.GetRequest(&id, user, nullptr, nullptr), 0);
  const plat::Duration start = plat::now();
  // With no release coming, SendResponse returns only when the timer runs out, so the length of
  // the call measures the timer.
  EXPECT_EQ(responder_.SendResponse(id, user, "x", 1), 0);
  const double seconds = std::chrono::duration<double>(plat::now() - start).count();
  EXPECT_GE(seconds, 29.0);
  EXPECT_LT(seconds, 60.0);
  EXPECT_EQ(responder_.ResponseRecordCount(), 0);
  EXPECT_EQ(responder_.SendResponse(id, user, "x", 1), -50);  // gone
}

TEST_F(AtpTest, AFloodOfRequestsKeepsABoundedList) {
  plat::ddp::Socket raw;
  ASSERT_TRUE(raw.open(3));
  for (int i = 0; i < 100; ++i) {
    // The identifiers 0x1000 to 0x1063 all differ, so none counts as a repeat of another, and the
    // test never calls GetRequest to take one up.
    const uint8_t treq[8] = {0x40, 0x01, 0x10, static_cast<uint8_t>(i), 0, 0, 0, 0};
    ASSERT_EQ(raw.sendTo({100, responderAddress_.node, responderAddress_.socket}, treq, 8), 8);
  }
  // Both loops below share this deadline, so a stall ends in a failed check and not in a hang.
  const plat::Duration end = plat::deadlineAfter(std::chrono::seconds(5));
  while (hub_.forwarded() < 100 && plat::now() < end) plat::sleepFor(std::chrono::milliseconds(2));
  // The responder's thread may still be taking them in: wait for the cap, then make sure
  // the rest did not push past it.
  while (responder_.ResponseRecordCount() < ATPEndpoint::kMaxResponseRecords && plat::now() < end)
    plat::sleepFor(std::chrono::milliseconds(2));
  plat::sleepFor(std::chrono::milliseconds(50));
  EXPECT_EQ(responder_.ResponseRecordCount(), ATPEndpoint::kMaxResponseRecords);
}

TEST_F(AtpTest, PacketsOfNoFunctionOrCutShortAreIgnoredAndReceptionGoesOn) {
  plat::ddp::Socket raw;
  ASSERT_TRUE(raw.open(3));
  const plat::ddp::Address to{100, responderAddress_.node, responderAddress_.socket};
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"control byte of no function", {0x00, 0x01, 0x00, 0x09, 0, 0, 0, 0}},
      {"control 0x3F", {0x3F, 0x01, 0x00, 0x0A, 0, 0, 0, 0}},
      {"request cut to 5 bytes", {0x40, 0x01, 0x00, 0x0B, 0}},
      {"release of no transaction", {0xC0, 0x00, 0x00, 0x0C, 0, 0, 0, 0}},
      {"response nobody asked for", {0x90, 0x00, 0x00, 0x0D, 0, 0, 0, 0, 1, 2}},
      {"one byte", {0x40}},
  };
  plat::startLogCapture();
  for (const Case& c : cases) ASSERT_EQ(raw.sendTo(to, c.packet.data(), c.packet.size()), static_cast<ssize_t>(c.packet.size())) << c.what;
  // A real request after them is still served.
  Serve(Pattern(10));
  uint8_t userOut[4];
  uint8_t reply[578];
  long length = sizeof reply;
  ASSERT_EQ(requester_.SendRequest(&responderAddress_, nullptr, nullptr, 0, userOut, reply, &length, true, 0, 2, 2), 0);
  EXPECT_EQ(Bytes(reply, reply + length), Pattern(10));
  // The thread serves a single request, so a bad packet passed up as a request would have used it
  // up and left the real one unanswered.
  EXPECT_EQ(served_.load(), 1);
  // The two cut short are logged once each, with the reader's reason.
  const auto lines = plat::stopLogCapture();
  size_t said = 0;
  for (const auto& l : lines) said += l.find("ATP packet shorter than its 8-byte header") != std::string::npos;
  EXPECT_EQ(said, 2u) << testing::PrintToString(lines);
}

TEST(AtpIdentifiersTest, TransactionIdentifiersWrapToOneNeverZero) {
  // No hub is needed, since identifiers can be drawn from an endpoint that was never opened.
  DDPEndpoint e(kDDPTypeATP);
  const uint16_t first = e.GetATPTransactionID();
  uint16_t last = first;
  for (int i = 1; i < 65536; ++i) {
    last = e.GetATPTransactionID();
    ASSERT_NE(last, 0);
  }
  // The cycle is 65535 long: 0 is skipped.
  EXPECT_EQ(last, first);
  EXPECT_EQ(e.GetATPTransactionID(), first == 65535 ? 1 : first + 1);
  // 300 draws are more than one byte can count, so a one-byte identifier would have to wrap within
  // them.
  for (int i = 0; i < 300; ++i) ASSERT_NE(e.GetNBPID(), 0);
}

TEST(AtpRouterTest, RouterInformationWithAndWithoutARouter) {
  plat::ddp::Hub hub({100, 10, false, 0, 0, {}});
  ASSERT_TRUE(hub.start());
  plat::ddp::setHubPort(hub.port());
  // The start values differ from those expected first, so a result that is left unwritten fails
  // its check.
  uint8_t present = 9, node = 0;
  uint16_t net = 9;
  uint8_t zone[34] = {7};
  ASSERT_EQ(GetRouterInfo(&present, &net, &node, zone), 0);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(net, 0);
  EXPECT_EQ(node, 255);
  EXPECT_EQ(zone[0], 0);
  hub.setConfig({100, 10, true, 100, 1, "Sales"});
  ASSERT_EQ(GetRouterInfo(&present, &net, &node, zone), 0);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(net, 100);
  EXPECT_EQ(node, 1);
  // The zone is a counted string: zone[0] is 5 here and the text starts at zone[1], so no
  // terminator is relied on.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zone + 1), zone[0]), "Sales");
  // A caller may leave out results it does not want by passing null.
  EXPECT_EQ(GetRouterInfo(nullptr, nullptr, nullptr, nullptr), 0);
  // With the hub port cleared the query fails with -1, which differs from a network without a
  // router, where it returns 0 and present is 0.
  plat::ddp::setHubPort(0);
  EXPECT_EQ(GetRouterInfo(&present, &net, &node, zone), -1);
}

}  // namespace
