/*
 * Checks the byte layouts of ATP packets, of the PAP replies carried in their data and of DDP
 * addresses, with no network or simulator. Most cases sit in local tables of literal bytes and
 * expected values, which a loop runs through the write or read functions; the text in each row is
 * printed with a failure. Accepted and refused sizes stand next to each other, so a limit that
 * moves by one byte shows.
 */
#include "ioplex/appletalk/atp_packet.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AtpPacketTest, HeaderFieldsRoundTrip) {
  struct Case {
    const char* what;
    ATPHeader header;
    Bytes data;
    Bytes wire;
  } cases[] = {
      {"XO request, timer 4, bitmap of 3",
       {0x64, 0x07, 0x1234, {1, 2, 0, 0}}, {},
       {0x64, 0x07, 0x12, 0x34, 1, 2, 0, 0}},
      {"last response packet with data",
       {0x90, 0x02, 0xFFFF, {9, 4, 1, 0}}, {0xAA, 0xBB},
       {0x90, 0x02, 0xFF, 0xFF, 9, 4, 1, 0, 0xAA, 0xBB}},
      {"release", {0xC0, 0x00, 0x0001, {0, 0, 0, 0}}, {}, {0xC0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Writing is compared with literal bytes and reading starts from the same bytes, so one
    // mistake made in both directions cannot cancel out.
    EXPECT_EQ(WriteATPPacket(c.header, c.data), c.wire) << c.what;
    ATPHeader h;
    std::span<const uint8_t> data;
    ASSERT_TRUE(ReadATPPacket(c.wire, h, data)) << c.what;
    EXPECT_EQ(h.control, c.header.control) << c.what;
    EXPECT_EQ(h.bitmap, c.header.bitmap) << c.what;
    EXPECT_EQ(h.tid, c.header.tid) << c.what;
    // The user bytes are a plain array; copied into vectors they compare by content and not by
    // address.
    EXPECT_EQ(Bytes(h.user, h.user + 4), Bytes(c.header.user, c.header.user + 4)) << c.what;
    EXPECT_EQ(Bytes(data.begin(), data.end()), c.data) << c.what;
  }
}

TEST(AtpPacketTest, BadPacketsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"empty", {}},
      {"7 bytes: header cut", {0x40, 0x01, 0x00, 0x01, 0, 0, 0}},
      {"579 data bytes: beyond one ATP packet", Bytes(8 + 579, 0x80)},
  };
  // The header takes 8 bytes, so 7 are refused. 8 + 579 = 587 bytes are refused for their data,
  // while 8 + 578 = 586 pass below.
  for (const Case& c : cases) {
    ATPHeader h;
    std::span<const uint8_t> data;
    std::string why;
    EXPECT_FALSE(ReadATPPacket(c.wire, h, data, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  ATPHeader h;
  std::span<const uint8_t> data;
  // The packet is a temporary that is gone after this statement, so from here on the span's size
  // may be read but not its bytes.
  EXPECT_TRUE(ReadATPPacket(Bytes(8 + 578, 0x80), h, data));
  EXPECT_EQ(data.size(), 578u);
}

TEST(PapReplyTest, OpenReplyAndStatusTextsAreBoundedByTheBytesReceived) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    uint16_t result;
    std::string status;
  } cases[] = {
      {"open, with status", {0x81, 0x08, 0x00, 0x00, 5, 'R', 'e', 'a', 'd', 'y'}, true, 0, "Ready"},
      {"busy, no status", {0x81, 0x01, 0xFF, 0xFF}, true, kPAPPrinterBusy, ""},
      {"length byte claims more than came", {0x81, 0x01, 0x00, 0x00, 200, 'O', 'K'}, true, 0, "OK"},
      {"3 bytes", {0x81, 0x01, 0x00}, false, 0, ""},
  };
  // The result comes from bytes 2 and 3, the status from the length byte at 4. A length of 200
  // with two bytes behind it gives "OK", and a reply that ends before the length byte gives an
  // empty status.
  for (const Case& c : cases) {
    PAPOpenReply r;
    ASSERT_EQ(ReadPAPOpenReply(c.data, r), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(r.socket, 0x81) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }

  struct StatusCase {
    const char* what;
    Bytes data;
    bool ok;
    Bytes text;
  } statusCases[] = {
      {"status", {0, 0, 0, 0, 4, 'i', 'd', 'l', 'e'}, true, {4, 'i', 'd', 'l', 'e'}},
      {"empty text", {0, 0, 0, 0, 0}, true, {0}},
      {"length byte too large: lowered", {0, 0, 0, 0, 9, 'b', 'u'}, true, {2, 'b', 'u'}},
      {"4 bytes only", {0, 0, 0, 0}, false, {}},
  };
  // The text keeps its length byte, corrected to what came: 9 with two bytes behind it becomes 2.
  for (const StatusCase& c : statusCases) {
    Bytes text;
    ASSERT_EQ(ReadPAPStatusReply(c.data, text), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

TEST(DdpAddressTest, NetworkIsKeptInWireOrder) {
  const _XDDPAddress a = XDDPAddressMake(0x1234, 7, 130);
  // Looks at the struct's memory itself, because the accessor would hide a network number stored
  // in host order.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(bytes[2], 7);
  EXPECT_EQ(bytes[3], 130);
  EXPECT_EQ(XDDPAddressNetwork(a), 0x1234);
  EXPECT_EQ(DDPProtocolType(kDDPTypeNBP), 2);
  EXPECT_EQ(DDPProtocolType(kDDPTypePAP), 3);
  EXPECT_EQ(DDPProtocolType(kDDPTypeSNMP), 8);
  EXPECT_EQ(DDPProtocolType(9), 0);
  EXPECT_EQ(ATPPacketDataSize(kDDPTypePAP), 512);
  EXPECT_EQ(ATPPacketDataSize(kDDPTypeZIP), 578);
}

}  // namespace
