// The pipe packet codec: header bytes, payload bounds, a stream split anywhere, and request
// payloads built and read back.
#include "ioplex/dnssd/packet.h"

#include <gtest/gtest.h>

#include "ioplex/cf_helpers.h"

using plat::Value;

namespace {

// Checks the pipe packet codec from both ends: bytes are built, compared with literal arrays, then
// read back. A packet is a 12-byte header of result, command and payload length, followed by the
// payload. Refusal shows as an empty vector from the builders, false plus an error text from the
// header decoder, and a Malformed status from the stream reader. The request tests cover the
// payloads themselves, which carry their own fixed fields ahead of a name or a property list.
TEST(DNSHelperPacket, HeaderIsThreeBigEndianWords) {
  const uint8_t payload[] = {0, 0, 0, 1};
  const std::vector<uint8_t> p = EncodeDNSHelperPacket(-1, 0x01020304, payload);
  const std::vector<uint8_t> want = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 0, 0, 0, 4, 0, 0, 0, 1};
  EXPECT_EQ(p, want);
  _DNSHelperPacketHeader h{};
  ASSERT_TRUE(DecodeDNSHelperHeader(p, &h, nullptr));
  EXPECT_EQ(h.result, -1);
  EXPECT_EQ(h.command, 0x01020304u);
  EXPECT_EQ(h.length, 4u);
}

TEST(DNSHelperPacket, PayloadBound) {
  std::vector<uint8_t> big(kDNSHelperMaxPayload, 0xAB);
  // The largest packet is exactly 65536 bytes, header included; one more payload byte makes the
  // encoder return nothing.
  EXPECT_EQ(EncodeDNSHelperPacket(0, 4, big).size(), 12u + 65524u);
  big.push_back(0);
  EXPECT_TRUE(EncodeDNSHelperPacket(0, 4, big).empty());

  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    const char* error;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0xFF, 0xF4}, true, ""},                             // 65524
      {{0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0xFF, 0xF5}, false, "payload length 65525 above 65524"},  // one more
      {{0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0x00, 0x00, 0x00}, false, "payload length 2147483648 above 65524"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00}, false, "packet header shorter than 12 bytes"},
  };
  // A null header pointer lets a caller validate without keeping the fields, and the error text
  // stays empty on success.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(DecodeDNSHelperHeader(c.bytes, nullptr, &error), c.ok);
    EXPECT_EQ(error, c.error);
  }
}

TEST(DNSHelperPacket, StreamReaderTakesAnySplit) {
  std::vector<uint8_t> stream;
  for (uint32_t cmd : {1u, 1001u, 4u}) {
    // Payload sizes come out as 1, 0 and 4, so a packet without payload sits between two that have
    // one. The stream is 13 + 12 + 16 = 41 bytes.
    std::vector<uint8_t> payload(cmd % 7, static_cast<uint8_t>(cmd));
    auto p = EncodeDNSHelperPacket(0, cmd, payload);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  for (size_t piece : {1u, 5u, 12u, 13u, 100u}) {
    DNSHelperPacketReader reader;
    std::vector<uint32_t> seen;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Feed(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)));
      _DNSHelperPacket p;
      // One feed can complete several packets, as the 100-byte piece does with all three, so the
      // reader is drained before the next feed.
      while (reader.Next(&p) == DNSHelperPacketReader::Status::Packet) {
        seen.push_back(p.header.command);
        EXPECT_EQ(p.payload.size(), p.header.command % 7);
      }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1001, 4})) << piece;
  }
  DNSHelperPacketReader bad;
  // The length word 0x00010000 is 65536, which the header alone is enough to reject.
  const std::vector<uint8_t> oversized = {0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0};
  bad.Feed(oversized);
  EXPECT_EQ(bad.Next(nullptr), DNSHelperPacketReader::Status::Malformed);
  EXPECT_EQ(bad.Error(), "payload length 65536 above 65524");
  // A well-formed packet does not revive the reader: once framing is lost, it stays Malformed.
  bad.Feed(EncodeDNSHelperPacket(0, 1, {}));
  EXPECT_EQ(bad.Next(nullptr), DNSHelperPacketReader::Status::Malformed);
}

TEST(DNSHelperPacket, NameRequests) {
  // The name field is sized by its UTF-8 bytes, so names beyond ASCII go through.
  const std::vector<uint8_t> p = BuildNameScoutNameRequest(0x02, 5000, "Büro");
  // Flags and time-out are four bytes each, 5000 being 0x1388, and a zero byte ends the name.
  const std::vector<uint8_t> want = {0, 0, 0, 2, 0, 0, 0x13, 0x88, 'B', 0xC3, 0xBC, 'r', 'o', 0};
  EXPECT_EQ(p, want);
  NameScoutNameRequest r;
  ASSERT_TRUE(ParseNameScoutNameRequest(p, &r, nullptr));
  EXPECT_EQ(r.flags, 2);
  EXPECT_EQ(r.timeoutMs, 5000);
  EXPECT_EQ(r.name, "Büro");
  EXPECT_TRUE(BuildNameScoutNameRequest(1, 0, "").empty());
  // Eight fixed bytes and the terminator leave room for 65515 name bytes: 65516 gives 65525, one
  // too many, while 65515 fills the bound exactly.
  EXPECT_TRUE(BuildNameScoutNameRequest(1, 0, std::string(65524 - 8, 'a')).empty());
  EXPECT_FALSE(BuildNameScoutNameRequest(1, 0, std::string(65524 - 9, 'a')).empty());
}

TEST(DNSHelperPacket, ReverseRequests) {
  Value ips = Value::array();
  ips.append(Value::string("192.0.2.7"));
  NameScoutReverseRequest r;
  ASSERT_TRUE(ParseNameScoutReverseRequest(BuildNameScoutReverseRequest(2, 10, ips, Value::string("q1")), &r, nullptr));
  EXPECT_TRUE(r.addresses == ips);
  EXPECT_EQ(r.queueName.str(), "q1");
  // Without a queue name the dictionary has no "rp".
  const std::vector<uint8_t> bare = BuildNameScoutReverseRequest(1, 10, ips, Value());
  // The property list starts at byte 12 of the request, so the fixed fields are skipped before
  // parsing.
  const Value dict = CreatePropertyListWithData(Value::data(std::span<const uint8_t>(bare).subspan(12)),
                                                plat::Mutability::Immutable);
  EXPECT_EQ(dict.entries().size(), 1u);
  EXPECT_TRUE(dict.get("ipArray") == ips);
}

}  // namespace
