// SNMP over DDP against net-snmp's snmpd: a bridge on the printer's DDP socket 8 carries
// each datagram to snmpd on a loopback UDP port and its reply back. Real clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ioplex/appletalk/snmp_ddp_endpoint.h"
#include "ioplex/net/snmp_endpoint.h"
#include "plat/ddp.h"
#include "snmp_responder.h"

namespace {

// Serves one request at a time on its own thread: a datagram from the DDP side goes out by UDP,
// and the next is not read until the answer has come or the wait is over. The sender's address
// from the DDP header is where the answer goes back to.
class DdpToUdpBridge {
 public:
  explicit DdpToUdpBridge(uint16_t udpPort) : port_(udpPort) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The DDP socket is opened only if the UDP socket exists, and the thread starts only if both
    // do.
    ok_ = udp_ >= 0 && static_cast<bool>(ddp_.open(8, 8, 20));
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~DdpToUdpBridge() {
    stop_ = true;
    // The thread must have ended before the UDP socket is closed, as Run may still be using it.
    if (thread_.joinable()) thread_.join();
    if (udp_ >= 0) ::close(udp_);
  }
  bool ok() const { return ok_; }
  int carried() const { return carried_.load(); }

 private:
  void Run() {
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(port_);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t buffer[700];
    while (!stop_) {
      pollfd p{ddp_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ddp_.receive(buffer, sizeof buffer);
      // Shorter datagrams have no full header, and the size passed on below would wrap around.
      if (n < static_cast<ssize_t>(plat::ddp::kHeaderSize)) continue;
      auto h = plat::ddp::readHeader(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
      if (!h) continue;
      ::sendto(udp_, buffer + plat::ddp::kHeaderSize, static_cast<size_t>(n) - plat::ddp::kHeaderSize, 0,
               reinterpret_cast<sockaddr*>(&agent), sizeof agent);
      pollfd u{udp_, POLLIN, 0};
      // With no answer in 2 s the request is dropped, and it is left to the endpoint to try again.
      if (::poll(&u, 1, 2000) <= 0) continue;
      // One byte more than a datagram may carry: recv cuts a longer reply to the buffer without an
      // error, so the extra byte is what reveals it.
      uint8_t reply[plat::ddp::kMaxData + 1];
      const ssize_t m = ::recv(udp_, reply, sizeof reply, 0);
      if (m <= 0 || m > static_cast<ssize_t>(plat::ddp::kMaxData)) continue;  // too long for one datagram
      ++carried_;  // counted before the reply goes, so a test that has it sees the count
      ddp_.sendTo(h->source, reply, static_cast<size_t>(m));
    }
  }
  uint16_t port_;
  int udp_ = -1;
  plat::ddp::Socket ddp_;
  std::atomic<bool> stop_{false};
  std::atomic<int> carried_{0};
  bool ok_ = false;
  // Declared last, so the sockets and flags exist before the thread starts.
  std::thread thread_;
};

// One snmpd serves the whole suite, while each test gets its own hub, bridge and endpoint.
class SnmpdOverDdp : public testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new ionet_test::Snmpd(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    // Checked here because the suite's set-up merely creates the agent; if it is not ready, the
    // test stops with its error text.
    ASSERT_TRUE(agent_->ready()) << agent_->error();
    ASSERT_TRUE(hub_.start());
    plat::ddp::setHubPort(hub_.port());
    AppleTalkInitialize();
    bridge_ = std::make_unique<DdpToUdpBridge>(agent_->port());
    ASSERT_TRUE(bridge_->ok());
    const _XDDPAddress printer = XDDPAddressMake(100, 20, 130);
    ASSERT_EQ(endpoint_.Open(&printer, nullptr), 0);
  }
  void TearDown() override {
    endpoint_.Close();
    // The bridge's thread is joined while the network is still up, after the endpoint has stopped
    // asking.
    bridge_.reset();
    AppleTalkTerminate();
    plat::ddp::setHubPort(0);
  }
  static ionet_test::Snmpd* agent_;
  plat::ddp::Hub hub_{{100, 10, false, 0, 0, {}}};
  std::unique_ptr<DdpToUdpBridge> bridge_;
  SNMPDDPEndpoint endpoint_;
};
ionet_test::Snmpd* SnmpdOverDdp::agent_ = nullptr;

TEST_F(SnmpdOverDdp, DeviceIDStatusAndTheTunnel) {
  char id[64];
  long length = sizeof id;
  ASSERT_EQ(endpoint_.DeviceID(id, &length), 0);
  // The identifier has 20 characters, and its length prefix adds 2.
  EXPECT_EQ(length, 22);
  EXPECT_EQ(std::string(id + 2, 20), "MFG:ORVEK;MDL:PX-10;");
  char status[256] = {};
  ASSERT_EQ(endpoint_.Status(status), 0);
  EXPECT_STREQ(status, "@BDC ST\r\nST:01;\f");
  // A printer command through the tunnel, as a raw exchange matched by request identifier.
  SNMPPacket packet;
  const uint8_t command[] = {'S', 'T'};
  char message[512];
  int messageLength = 0;
  // The same packet object is used to build the request and later to parse the reply, so it has to
  // live through the exchange.
  ASSERT_EQ(SNMPTunnelBuildRequest(&packet, endpoint_.GetRequestID(), command, sizeof command, message,
                                   &messageLength, sizeof message), 0);
  uint8_t raw[512];
  // The reply buffer is separate from the message, so the request stays intact for a second try.
  ControlElement e{reinterpret_cast<const uint8_t*>(message), messageLength, raw, sizeof raw};
  ASSERT_EQ(endpoint_.BiDCommunicate(1, &e, 2, 1000), 0);
  uint8_t reply[64];
  // Goes in as the room in the buffer and comes back as the length of the printer's answer.
  int64_t replyLength = sizeof reply;
  ASSERT_EQ(SNMPTunnelParseReply(&packet, reinterpret_cast<const char*>(raw), static_cast<long>(e.replyLength), reply,
                                 &replyLength), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(replyLength)), "OK:ST");
  // Device ID, status and tunnel command make three exchanges; a repeated try can add more.
  EXPECT_GE(bridge_->carried(), 3);
}

}  // namespace
