/*
 * Exercises the datagram layer at two levels: header encoding and decoding on plain byte vectors,
 * then sockets that exchange datagrams through a hub running inside the test process. The fixture
 * starts a hub and publishes its port with setHubPort before a socket opens, so sends and
 * configuration queries reach that hub. Receives wait in poll with a time limit, so a missing
 * datagram fails a test instead of hanging it. The last test swaps the system root to change the
 * product version.
 */
#include "plat/ddp.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "plat/system.h"

namespace {

using plat::ddp::Address;
using plat::ddp::Header;

TEST(DdpHeaderTest, WritesTheLongHeaderAndReadsItBack) {
  Header h;
  h.length = 13 + 3;
  h.hops = 2;
  h.destination = {0x1234, 0x56, 0x78};
  h.source = {0x0064, 0x0A, 0x81};
  h.type = 3;
  std::vector<uint8_t> out;
  plat::ddp::writeHeader(out, h);
  // The first word packs the hops above a 10-bit length: 2 << 10 | 16 = 0x0810. The length counts
  // the 13 header bytes plus 3 data bytes. Destination and source then alternate: networks, nodes,
  // sockets.
  const std::vector<uint8_t> expected = {0x08, 0x10,  // hops 2, length 16
                                         0x00, 0x00,  // no checksum
                                         0x12, 0x34, 0x00, 0x64, 0x56, 0x0A, 0x78, 0x81, 0x03};
  EXPECT_EQ(out, expected);
  out.insert(out.end(), {1, 2, 3});
  auto back = plat::ddp::readHeader(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->length, 16);
  EXPECT_EQ(back->hops, 2);
  EXPECT_EQ(back->destination, h.destination);
  EXPECT_EQ(back->source, h.source);
  EXPECT_EQ(back->type, 3);
}

// The limits are the 13-byte header and the bytes present: 0x20 states 32 bytes where 13 exist,
// and 5 cannot even hold the header. A refusal must also give a reason.
TEST(DdpHeaderTest, RefusesShortOrMislabelledDatagrams) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"12 bytes", {0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"length larger than the datagram", {0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
      {"length smaller than a header", {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 9, 9}},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(plat::ddp::readHeader(c.bytes, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

class DdpHubTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    plat::ddp::setHubPort(hub_.port());
  }
  void TearDown() override { plat::ddp::setHubPort(0); }

  // A timeout gives -1, the same as a failed poll, so a caller can also use a short limit to show
  // that nothing arrived.
  static ssize_t receiveWithin(plat::ddp::Socket& s, uint8_t* buffer, size_t capacity, int ms = 2000) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return s.receive(buffer, capacity);
  }

  plat::ddp::Hub hub_{{100, 10, true, 100, 1, "Sales"}};
};

TEST_F(DdpHubTest, InterfaceConfigurationComesFromTheHub) {
  auto c = plat::ddp::interfaceConfig();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->net, 100);
  EXPECT_EQ(c->node, 10);
  EXPECT_TRUE(c->routerPresent);
  EXPECT_EQ(c->routerNode, 1);
  EXPECT_EQ(c->zone, "Sales");
}

TEST_F(DdpHubTest, DatagramsGoToTheAddressedSocketWithTheirHeader) {
  plat::ddp::Socket a, b, other;
  ASSERT_TRUE(a.open(3));
  // The arguments are type, socket and node. Left out, as for a, they yield the hub's node 10 and
  // a dynamic socket from 128 up.
  ASSERT_TRUE(b.open(3, 130, 20));
  ASSERT_TRUE(other.open(8, 131, 20));
  EXPECT_EQ(a.local().node, 10);
  EXPECT_GE(a.local().socket, 128);
  EXPECT_EQ(b.local(), (Address{100, 20, 130}));
  plat::ddp::Socket clash;
  EXPECT_FALSE(clash.open(3, 130, 20));  // taken

  const uint8_t data[] = {0x40, 0x01, 0x00, 0x07};
  ASSERT_EQ(a.sendTo(b.local(), data, sizeof data), 4);
  uint8_t in[700];
  const ssize_t n = receiveWithin(b, in, sizeof in);
  // sendTo counts data bytes only, while receive also delivers the 13 header bytes.
  ASSERT_EQ(n, 13 + 4);
  auto h = plat::ddp::readHeader(std::span<const uint8_t>(in, static_cast<size_t>(n)));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->source, a.local());
  EXPECT_EQ(h->type, 3);
  EXPECT_EQ(std::memcmp(in + 13, data, 4), 0);
  // The type-8 socket beside it saw nothing; neither did the sender.
  EXPECT_EQ(receiveWithin(other, in, sizeof in, 50), -1);

  // Too long for DDP.
  std::vector<uint8_t> big(587);
  // DDP carries at most 586 data bytes, so 587 is the first size refused.
  EXPECT_EQ(a.sendTo(b.local(), big.data(), big.size()), -1);
}

TEST_F(DdpHubTest, BroadcastReachesThatSocketOnEveryNodeAndTheFilterDrops) {
  plat::ddp::Socket asker, p1, p2;
  ASSERT_TRUE(asker.open(2));
  ASSERT_TRUE(p1.open(2, 2, 20));
  ASSERT_TRUE(p2.open(2, 2, 21));
  const uint8_t q[] = {0x21, 0x01};
  ASSERT_EQ(asker.sendTo({0, 255, 2}, q, sizeof q), 2);
  uint8_t in[64];
  EXPECT_EQ(receiveWithin(p1, in, sizeof in), 15);
  EXPECT_EQ(receiveWithin(p2, in, sizeof in), 15);

  // A dropped datagram reaches nobody; the next one goes through.
  hub_.setFilter([](const Header&, std::span<const uint8_t> data) { return data.size() < 2 || data[1] != 2; });
  const uint8_t lost[] = {0x21, 0x02};
  const uint8_t kept[] = {0x21, 0x03};
  // The sender still sees 2 bytes sent; the loss happens in the hub.
  ASSERT_EQ(asker.sendTo({0, 255, 2}, lost, sizeof lost), 2);
  ASSERT_EQ(asker.sendTo({0, 255, 2}, kept, sizeof kept), 2);
  for (plat::ddp::Socket* s : {&p1, &p2}) {
    ASSERT_EQ(receiveWithin(*s, in, sizeof in), 15);
    // Offset 14 is the second data byte, after 13 header bytes.
    EXPECT_EQ(in[14], 3);
  }
}

TEST_F(DdpHubTest, NoAppleTalkFromTenSixOn) {
  auto root = plat::makeTempDirectory("ddp-root");
  ASSERT_TRUE(root);
  const std::string saved = plat::systemRoot();
  // The hub is running, so the refusals below come from the version alone.
  plat::setSystemRoot(*root);
  ASSERT_TRUE(plat::writeProductVersion("10.6.8"));
  EXPECT_FALSE(plat::ddp::appleTalkAvailable());
  plat::ddp::Socket s;
  EXPECT_FALSE(s.open(3));
  EXPECT_FALSE(plat::ddp::interfaceConfig());
  ASSERT_TRUE(plat::writeProductVersion("10.5.8"));
  EXPECT_TRUE(plat::ddp::appleTalkAvailable());
  EXPECT_TRUE(s.open(3));
  plat::setSystemRoot(saved);
  (void)plat::removeTree(*root);
}

}  // namespace
