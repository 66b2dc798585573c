/*
 * Exercises SNMP carried in DDP datagrams, with a small printer thread on the simulated network as
 * the other end. A test gives the printer a handler that turns a request into replies, opens the
 * endpoint to node 20 and calls it; the recorded requests then show what was sent and how often.
 * The handler runs on the printer's thread, so state it changes has to be atomic or locked. What
 * it captures by reference is declared before the printer, whose destructor joins the thread while
 * those variables still exist.
 */
#include "ioplex/appletalk/snmp_ddp_endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/ddp.h"
#include "snmp_responder.h"

namespace {

using ionet_test::Bytes;

// A printer's SNMP socket 8 on node 20, answering as the handler says.
class DdpSnmpPrinter {
 public:
  using Handler = std::function<std::vector<Bytes>(const Bytes& request)>;
  explicit DdpSnmpPrinter(Handler handler) : handler_(std::move(handler)) {
    ok_ = static_cast<bool>(socket_.open(8, 8, 20));
    // Started last, and only if the socket opened, because Run uses the socket and the other
    // members at once.
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~DdpSnmpPrinter() {
    // Run looks at the flag at least every 10 ms while idle, so the join is short.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<Bytes> requests() {
    // Returns a copy made under the lock, since the printer thread may be adding a request at that
    // moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    uint8_t buffer[700];
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = socket_.receive(buffer, sizeof buffer);
      // Anything shorter than a header would make the range of the request below run backwards.
      if (n < static_cast<ssize_t>(plat::ddp::kHeaderSize)) continue;
      auto h = plat::ddp::readHeader(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
      if (!h) continue;
      const Bytes request(buffer + plat::ddp::kHeaderSize, buffer + n);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply goes out, so a test that has its answer also finds the request
        // here.
        requests_.push_back(request);
      }
      // An empty result means the printer stays silent, which is how the tests provoke timeouts.
      for (const Bytes& reply : handler_(request)) socket_.sendTo(h->source, reply.data(), reply.size());
    }
  }
  Handler handler_;
  plat::ddp::Socket socket_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  // Declared last, so the members the thread uses are built before it.
  std::thread thread_;
};

// Copies the identifier from the request, without which the endpoint would ignore the reply. 0xA2
// is the tag of an SNMP response.
Bytes Reply(const Bytes& request, const std::string& oid, const std::string& text) {
  return ionet_test::BerMessage("public", 0xA2, ionet_test::RequestIdOf(request), 0, 0,
                                {ionet_test::StringVar(oid, text)});
}

class SnmpDdpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    plat::ddp::setHubPort(hub_.port());
    AppleTalkInitialize();
  }
  void TearDown() override {
    // Closed while AppleTalk is still initialized; the endpoint object itself outlives TearDown.
    endpoint_.Close();
    AppleTalkTerminate();
    plat::ddp::setHubPort(0);
  }
  void OpenTo(uint8_t socket = 130) {
    const _XDDPAddress printer = XDDPAddressMake(100, 20, socket);  // any socket: 8 is used
    ASSERT_EQ(endpoint_.Open(&printer, nullptr), 0);
  }
  plat::ddp::Hub hub_{{100, 10, false, 0, 0, {}}};
  SNMPDDPEndpoint endpoint_;
};

TEST_F(SnmpDdpTest, DeviceIDGetsItsLengthPrefixAndTheFirstRequestIsOne) {
  const std::string id(40, 'D');
  DdpSnmpPrinter printer([&](const Bytes& r) { return std::vector<Bytes>{Reply(r, IoplexSNMPDeviceIDOID(), id)}; });
  ASSERT_TRUE(printer.ok());
  OpenTo();
  char buffer[256];
  long length = sizeof buffer;
  ASSERT_EQ(endpoint_.DeviceID(buffer, &length), 0);
  // The prefix is two bytes, high byte first, and counts itself: 40 + 2 = 42 = 0x2A.
  EXPECT_EQ(length, 42);
  EXPECT_EQ(static_cast<uint8_t>(buffer[0]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(buffer[1]), 0x2A);
  EXPECT_EQ(std::string(buffer + 2, 40), id);
  ASSERT_FALSE(printer.requests().empty());
  EXPECT_EQ(ionet_test::RequestIdOf(printer.requests()[0]), Bytes{1});
  // Room for the prefix but for none of the text, which is an error and not a shortened answer.
  length = 2;
  EXPECT_EQ(endpoint_.DeviceID(buffer, &length), -1);
}

TEST_F(SnmpDdpTest, AReplyWithAnotherRequestIdentifierIsIgnoredAndTheRequestTriedAgain) {
  std::atomic<int> calls{0};
  DdpSnmpPrinter printer([&](const Bytes& r) {
    // The first request gets a reply with a foreign identifier and the second a proper one, hence
    // two requests in the end.
    if (calls++ == 0) {
      Bytes wrong = ionet_test::BerMessage("public", 0xA2, {0x7F}, 0, 0,
                                           {ionet_test::StringVar(IoplexSNMPStatusOID(), "wrong")});
      return std::vector<Bytes>{wrong};
    }
    return std::vector<Bytes>{Reply(r, IoplexSNMPStatusOID(), "@PJL READY")};
  });
  OpenTo();
  char status[256] = {};
  ASSERT_EQ(endpoint_.Status(status), 0);
  EXPECT_STREQ(status, "@PJL READY");
  EXPECT_EQ(printer.requests().size(), 2u);
}

TEST_F(SnmpDdpTest, AValueOfAnotherObjectIsNotTaken) {
  // A printer without the device ID answers the GetNext with whatever follows it.
  DdpSnmpPrinter printer([&](const Bytes& r) {
    return std::vector<Bytes>{Reply(r, "1.3.6.1.2.1.43.5.1.1.17.1", "serial")};
  });
  OpenTo();
  char buffer[64];
  long length = sizeof buffer;
  EXPECT_EQ(endpoint_.DeviceID(buffer, &length), -1);
  EXPECT_EQ(length, 0);
}

TEST_F(SnmpDdpTest, RawExchangesAndTheirLimits) {
  // These bytes are no SNMP message, so the exchange below must hand them over without parsing
  // them.
  const Bytes big(300, 0x42);
  DdpSnmpPrinter printer([&](const Bytes&) { return std::vector<Bytes>{big}; });
  OpenTo();
  uint8_t command[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  uint8_t reply[100];
  ControlElement e{command, sizeof command, reply, sizeof reply};
  // Answered tries get 5 s: one second is 50 real milliseconds on this clock, which a
  // loaded machine can miss.
  EXPECT_EQ(endpoint_.BiDCommunicate(0, &e, 1, 5000), 0);
  // A reply of 300 bytes for a buffer of 100 still counts as a successful exchange; the length of
  // 0 is what tells the caller.
  EXPECT_EQ(e.replyLength, 0);  // did not fit
  uint8_t roomy[400];
  e = {command, sizeof command, roomy, sizeof roomy};
  EXPECT_EQ(endpoint_.BiDCommunicate(0, &e, 1, 5000), 0);
  EXPECT_EQ(e.replyLength, 300);
  // A command of 513 bytes is too long and one of 0 bytes too short; both are refused.
  Bytes tooLong(513, 0x30);
  e = {tooLong.data(), 513, roomy, sizeof roomy};
  EXPECT_EQ(endpoint_.BiDCommunicate(0, &e, 1, 1000), -1);
  e = {command, 0, roomy, sizeof roomy};
  EXPECT_EQ(endpoint_.BiDCommunicate(0, &e, 1, 1000), -1);
}

TEST_F(SnmpDdpTest, ASilentPrinterFailsAfterItsTries) {
  DdpSnmpPrinter printer([](const Bytes&) { return std::vector<Bytes>{}; });
  OpenTo();
  uint8_t command[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  uint8_t reply[100];
  ControlElement e{command, sizeof command, reply, sizeof reply};
  EXPECT_EQ(endpoint_.BiDCommunicate(0, &e, 3, 500), -1);
  // Each try sends the request again, so three tries leave three requests at the printer.
  EXPECT_EQ(printer.requests().size(), 3u);
}

// Needs no network: identifiers are handed out before any Open, and null addresses are refused.
TEST(SnmpDdpIdentifiersTest, RequestIdentifiersStartAtOne) {
  SNMPDDPEndpoint e;
  EXPECT_EQ(e.GetRequestID(), 1);
  EXPECT_EQ(e.GetRequestID(), 2);
  EXPECT_EQ(e.Open(nullptr, nullptr), -1);
  EXPECT_EQ(e.SetupTargetAddress(nullptr), -50);
}

}  // namespace

namespace {

// A Close from another thread while a Status waits for a printer that never answers: the
// Status is woken and has left the exchange before the reply lock and socket go.
TEST_F(SnmpDdpTest, CloseFromAnotherThreadWaitsForAStatusInside) {
  DdpSnmpPrinter printer([](const Bytes&) { return std::vector<Bytes>{}; });
  ASSERT_TRUE(printer.ok());
  OpenTo();
  std::atomic<int> result{1};
  std::thread asker([&] {
    char status[256];
    result = endpoint_.Status(status);
  });
  // Once the printer has the request, the Status is surely inside its exchange. The limit of 2000
  // rounds keeps a lost request from hanging the test.
  for (int i = 0; i < 2000 && printer.requests().empty(); ++i) OVSleep(1);
  endpoint_.Close();
  asker.join();
  EXPECT_EQ(result.load(), -1);
  char status[256];
  EXPECT_EQ(endpoint_.Status(status), -1);  // closed: no exchange at all
}

}  // namespace
