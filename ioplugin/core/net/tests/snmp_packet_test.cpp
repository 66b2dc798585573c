/*
 * Checks the SNMP message codec and its helpers on byte buffers alone, without a socket. A request
 * is set up in a packet, optionally given raw tail bytes, then encoded and compared with bytes
 * that separate BER helpers build, so an error shared by encoder and decoder cannot hide. Decoding
 * runs the other way, from hand-built messages into the same packet, whose earlier content it
 * replaces. The OID text, request-id and tunnel helpers get their own tables of good and bad
 * input. The write community is a setting outside the packet, so the test that changes it also
 * puts it back.
 */
#include "ioplex/net/snmp_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "snmp_responder.h"

using ionet_test::BerMessage;
using ionet_test::BerTLV;
using ionet_test::Bytes;
using ionet_test::ParseOID;
using ionet_test::Var;

namespace {

// The helper returns a value, so it can only EXPECT. When encoding fails, n stays 0 and the result
// is empty.
Bytes encode(SNMPPacket& p, int capacity = 512, unsigned char bare = 0) {
  std::vector<char> out(static_cast<size_t>(capacity));
  int n = 0;
  EXPECT_EQ(p.Encode(out.data(), &n, bare, capacity), 0);
  return Bytes(out.begin(), out.begin() + n);
}

// Callers pass whole fields, tag and length included, so a longer value that merely contains the
// text does not match.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A nonzero bare means the bytes start at the PDU tag, without the outer sequence, version and
// community.
int decode(SNMPPacket& p, const Bytes& b, unsigned char bare = 0) {
  return p.Decode(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), bare);
}

// ---- encoding ----

TEST(SNMPPacketEncode, GetAsksForInstanceOneGetNextForTheTextItself) {
  SNMPPacket p;
  ASSERT_EQ(p.SetpacketTable(20, kSNMPGetRequest, "1.3.6.1.2.1.1.1"), 0);
  // A Get has .1 added to the text it is given, while a GetNext sends the text unchanged because
  // the agent looks for what follows it.
  EXPECT_EQ(encode(p), BerMessage("public", 0xA0, {20}, 0, 0, {Var{ParseOID("1.3.6.1.2.1.1.1.1"), 0x05, {}}}));
  ASSERT_EQ(p.SetpacketTable(20, kSNMPGetNextRequest, "1.3.6.1.2.1.1.1"), 0);
  EXPECT_EQ(encode(p), BerMessage("public", 0xA1, {20}, 0, 0, {Var{ParseOID("1.3.6.1.2.1.1.1"), 0x05, {}}}));
}

TEST(SNMPPacketEncode, BarePDUStartsAtTheTag) {
  SNMPPacket p;
  ASSERT_EQ(p.SetpacketTable(10, kSNMPGetNextRequest, "1.3.6.1.4.1"), 0);
  const Bytes whole = encode(p);
  const Bytes bare = encode(p, 512, 1);
  // An empty result would make the comparison with the tail below succeed for nothing.
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(bare[0], 0xA1);
  // The bare form must equal the end of the whole message, so the PDU is encoded the same way with
  // or without its header.
  EXPECT_TRUE(std::equal(bare.begin(), bare.end(), whole.end() - static_cast<long>(bare.size())));
}

TEST(SNMPPacketEncode, WriteCommunityOnlyOnSetRequests) {
  IoplexSetSNMPWriteCommunity("w-secret");
  SNMPPacket p;
  const std::string w = "w-secret", pub = "public";
  ASSERT_EQ(p.SetpacketTable(1, kSNMPSetRequest, "1.3.6.1"), 0);
  EXPECT_TRUE(contains(encode(p), BerTLV(0x04, Bytes(w.begin(), w.end()))));
  ASSERT_EQ(p.SetpacketTable(1, kSNMPGetRequest, "1.3.6.1"), 0);
  EXPECT_TRUE(contains(encode(p), BerTLV(0x04, Bytes(pub.begin(), pub.end()))));
  // Changing the setting also restores the default for the tests that follow.
  IoplexSetSNMPWriteCommunity("qirta");
  ASSERT_EQ(p.SetpacketTable(1, kSNMPSetRequest, "1.3.6.1"), 0);
  EXPECT_TRUE(contains(encode(p), Bytes{0x04, 0x05, 'q', 'i', 'r', 't', 'a'}));
}

TEST(SNMPPacketEncode, RawTailBytesBecomeSubIdentifiers) {
  SNMPPacket p;
  ASSERT_EQ(p.SetpacketTable(1, kSNMPGetRequest, "1.3.6.1"), 0);
  // 0xC8 is negative where char is signed; the packet has to read it as 200. Encoded in base 128
  // that is 1 * 128 + 72, hence 81 48.
  const char tail[] = {0x41, static_cast<char>(0xC8)};
  ASSERT_EQ(p.AppendBindObjIdentifier(2, tail), 0);
  // 1.3.6.1 + .1 + 0x41 + 0xC8 -> 2B 06 01 01 41 81 48
  EXPECT_TRUE(contains(encode(p), Bytes{0x06, 0x07, 0x2B, 0x06, 0x01, 0x01, 0x41, 0x81, 0x48}));
  // A new request clears the tail.
  ASSERT_EQ(p.SetpacketTable(1, kSNMPGetRequest, "1.3.6.1"), 0);
  // The null value 05 00 follows the instance .1 directly, which leaves no room for old tail
  // bytes.
  EXPECT_TRUE(contains(encode(p), Bytes{0x06, 0x04, 0x2B, 0x06, 0x01, 0x01, 0x05, 0x00}));
}

TEST(SNMPPacketEncode, ValuesAndLengths) {
  // expect holds only the value field. It comes last in the message, so the test compares it with
  // the end of the output.
  struct Case {
    int32_t type;
    std::vector<uint8_t> value;
    Bytes expect;
  };
  // Integers are handed over as the four bytes of a native int32, not in network order.
  auto integer = [](int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  Bytes s200(200, 'a'), s300(300, 'b');
  // Lengths of 128 and more take the long form: 200 is 81 C8, and 300, which is 0x012C, is 82 01
  // 2C.
  Bytes e200{0x04, 0x81, 0xC8};
  e200.insert(e200.end(), s200.begin(), s200.end());
  Bytes e300{0x04, 0x82, 0x01, 0x2C};
  e300.insert(e300.end(), s300.begin(), s300.end());
  // Integers use the fewest bytes that keep the sign. 200 is C8, which alone would read as -56, so
  // a 00 goes in front; 127 needs none. 8388608 is 80 00 00 and grows to four bytes for the same
  // reason.
  const std::vector<Case> cases = {
      {kSNMPTypeInteger, integer(200), {0x02, 0x02, 0x00, 0xC8}},
      {kSNMPTypeInteger, integer(-1), {0x02, 0x01, 0xFF}},
      {kSNMPTypeInteger, integer(127), {0x02, 0x01, 0x7F}},
      {kSNMPTypeInteger, integer(-129), {0x02, 0x02, 0xFF, 0x7F}},
      {kSNMPTypeInteger, integer(8388608), {0x02, 0x04, 0x00, 0x80, 0x00, 0x00}},
      {kSNMPTypeOctetString, {'h', 'i'}, {0x04, 0x02, 'h', 'i'}},
      {kSNMPTypeOctetString, s200, e200},
      {kSNMPTypeOctetString, s300, e300},
      {kSNMPTypeNull, {}, {0x05, 0x00}},
  };
  for (const auto& c : cases) {
    IoplexsnmpBindingValueInfo v{};
    v.valueType = c.type;
    v.valueLength = static_cast<int32_t>(c.value.size());
    if (!c.value.empty()) std::memcpy(v.value, c.value.data(), c.value.size());
    SNMPPacket p;
    ASSERT_EQ(p.SetPacketTableWithOIDs(7, kSNMPSetRequest, "1.3.6.1.4", 0, &v), 0);
    const Bytes out = encode(p, 1024);
    ASSERT_GE(out.size(), c.expect.size());
    EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), out.end() - static_cast<long>(c.expect.size())))
        << "type " << c.type << " size " << c.value.size();
    // The whole message decodes back to the same value.
    ASSERT_EQ(decode(p, out), 0);
    EXPECT_EQ(p.GetBinding(0)->valueType, c.type);
  }
}

TEST(SNMPPacketEncode, RefusesWhatDoesNotFit) {
  SNMPPacket p;
  IoplexsnmpBindingValueInfo v{};
  v.valueType = kSNMPTypeOctetString;
  // The largest value the table accepts. Setting it succeeds, and only encoding into 512 bytes
  // fails.
  v.valueLength = kSNMPValueArea;
  ASSERT_EQ(p.SetPacketTableWithOIDs(1, kSNMPSetRequest, "1.3.6.1", 0, &v), 0);
  char out[512];
  int n = 1234;
  EXPECT_EQ(p.Encode(out, &n, 0, sizeof out), -1);
  // A failed Encode leaves the caller's length as it was, so the return value has to be checked
  // before n is used.
  EXPECT_EQ(n, 1234);
  v.valueLength = kSNMPValueArea + 1;
  EXPECT_EQ(p.SetPacketTableWithOIDs(1, kSNMPSetRequest, "1.3.6.1", 0, &v), -1);
  // A type the codec does not know is refused when the table is set, before any encoding.
  v.valueType = 0x41;
  v.valueLength = 1;
  EXPECT_EQ(p.SetPacketTableWithOIDs(1, kSNMPSetRequest, "1.3.6.1", 0, &v), -1);
  // The tail holds at most 256 bytes.
  ASSERT_EQ(p.SetpacketTable(1, kSNMPGetRequest, "1.3.6.1"), 0);
  std::vector<char> tail(256, 0x7F);
  EXPECT_EQ(p.AppendBindObjIdentifier(256, tail.data()), 0);
  // The limit covers the sum of all appends: 256 bytes are in, so one more is too many.
  EXPECT_EQ(p.AppendBindObjIdentifier(1, tail.data()), -1);
  // 513 sub-identifiers are refused.
  std::string big = "1";
  for (int i = 0; i < 512; ++i) big += ".1";
  // GetNext adds no instance, so the count that is refused is exactly the 513 in the text.
  EXPECT_EQ(p.SetpacketTable(1, kSNMPGetNextRequest, big.c_str()), -1);
  EXPECT_EQ(p.SetpacketTable(1, kSNMPGetNextRequest, nullptr), -1);
}

TEST(SNMPPacketEncode, TunnelRequestForm) {
  SNMPPacket p;
  const uint8_t command[] = {'s', 't', 0x01, 0xC8};
  char out[512];
  int n = 0;
  ASSERT_EQ(SNMPTunnelBuildRequest(&p, 18, command, sizeof command, out, &n, sizeof out), 0);
  std::vector<uint32_t> oid = ParseOID(IoplexSNMPTunnelOID() + ".1");
  // Each command byte becomes one sub-identifier after the .1, so 0xC8 is the number 200 here and
  // takes two bytes only once encoded.
  oid.insert(oid.end(), {'s', 't', 0x01, 0xC8});
  EXPECT_EQ(Bytes(out, out + n), BerMessage("public", 0xA0, {18}, 0, 0, {Var{oid, 0x05, {}}}));
  std::vector<uint8_t> tooLong(257, 'x');
  // A command of 257 bytes is one more than the tail can hold.
  EXPECT_EQ(SNMPTunnelBuildRequest(&p, 18, tooLong.data(), 257, out, &n, sizeof out), -1);
}

// ---- OID text ----

TEST(SNMPOIDText, Parsing) {
  // An extra of 0 adds nothing, any other value here is appended as a last sub-identifier. Bad
  // text gives a count of 0, the size of the empty expect.
  struct Case {
    const char* text;
    int extra;
    std::vector<int> expect;  // empty: bad
  };
  // Blanks around separators and one trailing dot are tolerated, a blank between two digits is
  // not. At least two numbers are needed, so "5" is bad. 4294967295 fits in 32 bits and shows as
  // -1 in an int; one more is refused.
  const std::vector<Case> cases = {
      {"1.3.6.1", 0, {1, 3, 6, 1}},
      {"1.2.2. 1.1", 0, {1, 2, 2, 1, 1}},
      {" 1 , 2 ,3", 0, {1, 2, 3}},
      {"1.2.", 0, {1, 2}},
      {"1.3", 7, {1, 3, 7}},
      {"4294967295.1", 0, {-1, 1}},
      {"1.2 3", 0, {}},
      {"5", 0, {}},
      {"", 0, {}},
      {".1.2", 0, {}},
      {"1..2", 0, {}},
      {"1.x", 0, {}},
      {"4294967296.1", 0, {}},
  };
  for (const auto& c : cases) {
    int out[kSNMPMaxSubIDs];
    const int n = SNMPStrToOID(c.text, c.extra, out);
    EXPECT_EQ(n, static_cast<int>(c.expect.size())) << c.text;
    // Both bounds are checked so that a wrong count cannot read past either array.
    for (int i = 0; i < n && i < static_cast<int>(c.expect.size()); ++i) EXPECT_EQ(out[i], c.expect[i]) << c.text;
  }
  std::string full = "1";
  for (int i = 1; i < 512; ++i) full += ".1";
  int out[kSNMPMaxSubIDs];
  EXPECT_EQ(SNMPStrToOID(full.c_str(), 0, out), 512);
  // 512 sub-identifiers fill the array. The extra one would be the 513th, and the whole text is
  // then refused instead of being cut.
  EXPECT_EQ(SNMPStrToOID(full.c_str(), 9, out), 0);
}

TEST(SNMPOIDText, CompareWithSubIdentifiers) {
  const int five[] = {1, 3, 6, 1, 4};
  const int one[] = {1};
  EXPECT_TRUE(CompareOIDStrAndOID("1.3.6", five, 5));
  EXPECT_TRUE(CompareOIDStrAndOID("1.3.6.1.4", five, 5));
  // The text counts as a match when its numbers are a prefix of the array; blanks in it do not
  // matter.
  EXPECT_TRUE(CompareOIDStrAndOID("1.3. 6", five, 5));
  EXPECT_FALSE(CompareOIDStrAndOID("1.3.6.1.4.1", five, 5));
  // Compared as characters, "13" would begin with the 1 of the array; the comparison has to go
  // number by number.
  EXPECT_FALSE(CompareOIDStrAndOID("13", one, 1));
  EXPECT_FALSE(CompareOIDStrAndOID("1.3.7", five, 5));
  EXPECT_FALSE(CompareOIDStrAndOID("", five, 5));
  EXPECT_FALSE(CompareOIDStrAndOID("1.3", five, 0));
  EXPECT_FALSE(CompareOIDStrAndOID(nullptr, five, 5));
}

// ---- request ids ----

TEST(SNMPRequestID, LocateAndCompare) {
  const Bytes a = BerMessage("public", 0xA2, {0x02, 0x00}, 0, 0, {});
  const Bytes b = BerMessage("public", 0xA2, {0x00, 0x02, 0x00}, 0, 0, {});
  const Bytes c = BerMessage("public", 0xA2, {0x02, 0x00}, 5, 0, {});
  // The result points at the id's length byte, with the content after it, so two ids can be
  // compared without decoding either message.
  auto at = [](const Bytes& m, unsigned char bare = 0) {
    return SNMPPacket_GetRequestID(reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()), bare);
  };
  ASSERT_NE(at(a), nullptr);
  EXPECT_EQ(at(a)[0], 2);
  // Message c differs in its error status only, which must not affect the comparison.
  EXPECT_EQ(SNMPPacket_CompareRequestID(at(a), at(c)), 0);
  EXPECT_EQ(SNMPPacket_CompareRequestID(at(a), at(b)), 1);  // same value, other length
  EXPECT_EQ(SNMPPacket_CompareRequestID(at(a), nullptr), -1);
  const uint8_t zero[] = {0};
  // A length byte of zero is no usable id and gives -1 like a null pointer, not the 1 of two
  // differing ids.
  EXPECT_EQ(SNMPPacket_CompareRequestID(at(a), zero), -1);
  // Truncated inside the id, or not a message.
  const Bytes cut(a.begin(), a.begin() + 14);
  EXPECT_EQ(at(cut), nullptr);
  EXPECT_EQ(at(Bytes{0x04, 0x00}), nullptr);
  // Bare: from the PDU tag on.
  const Bytes pdu(a.begin() + 13, a.end());
  // The PDU starts at offset 13: 2 bytes of outer tag and length, 3 of version, 8 of community.
  ASSERT_EQ(pdu[0], 0xA2);
  EXPECT_EQ(SNMPPacket_CompareRequestID(at(pdu, 1), at(a)), 0);
}

// ---- decoding ----

TEST(SNMPPacketDecode, EveryValueType) {
  std::vector<Var> vars = {
      Var{ParseOID("1.3.6.1.2.1.1.1.0"), 0x04, {'a', 'b', 'c'}},
      Var{ParseOID("1.3.6.1.2.1.1.3.0"), 0x02, {0xFF, 0x38}},              // -200
      Var{ParseOID("1.3.6.1.2.1.1.7.0"), 0x02, {0x01, 0x00, 0x00, 0x00, 0x05}},  // low 32 bits: 5
      Var{ParseOID("1.3.6.1.2.1.1.9.0"), 0x05, {}},
      Var{ParseOID("1.3.6.1.2.1.1.2.0"), 0x06, ionet_test::BerOID(ParseOID("1.3.6.1.4.1.200000"))},
  };
  SNMPPacket p;
  ASSERT_EQ(decode(p, BerMessage("community-x", 0xA2, {0x02, 0x01}, 0, 0, vars)), 0);
  const IoplexsnmpPack* pack = p.GetPack();
  EXPECT_EQ(pack->tag, 0xA2);
  // The id bytes 02 01 are read big-endian: 2 * 256 + 1 is 513, or 0x201.
  EXPECT_EQ(pack->requestId, 0x201);
  EXPECT_STREQ(pack->community, "community-x");
  ASSERT_EQ(pack->count, 5);
  EXPECT_STREQ(p.GetBinding(0)->text, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(p.GetBinding(0)->valueLength, 3);
  EXPECT_EQ(std::memcmp(p.GetBinding(0)->value.bytes, "abc", 3), 0);
  EXPECT_EQ(p.GetBinding(1)->value.integer, -200);
  // For an integer valueLength is 1, although this one took two bytes in the message: it does not
  // count encoded bytes.
  EXPECT_EQ(p.GetBinding(1)->valueLength, 1);
  EXPECT_EQ(p.GetBinding(2)->value.integer, 5);
  EXPECT_EQ(p.GetBinding(3)->valueType, kSNMPTypeNull);
  EXPECT_EQ(p.GetBinding(3)->valueLength, 0);
  const IoplexsnmpBindingObjectValue& o = p.GetBinding(4)->value.object;
  ASSERT_EQ(o.count, 7);
  // 200000 needs three bytes in base 128, so this covers a sub-identifier spread over several
  // bytes.
  EXPECT_EQ(o.subids[6], 200000);
  // Asking past the last binding gives null, so a caller can loop until then without knowing the
  // count.
  EXPECT_EQ(p.GetBinding(5), nullptr);
}

TEST(SNMPPacketDecode, TenBindingsLongLengthsAndBarePDU) {
  std::vector<Var> vars;
  // Ten bindings are the most a message may have. Each gets its own letter, so the last must read
  // 'j', 'a' + 9.
  for (int i = 0; i < 10; ++i) vars.push_back(ionet_test::StringVar("1.3.6.1.4.1.9." + std::to_string(i), std::string(40, 'a' + i)));
  const Bytes msg = BerMessage("public", 0xA2, {0x7F}, 0, 0, vars);
  ASSERT_GT(msg.size(), 256u);  // the outer lengths take 0x82 forms
  SNMPPacket p;
  ASSERT_EQ(decode(p, msg), 0);
  ASSERT_EQ(p.GetPack()->count, 10);
  EXPECT_STREQ(p.GetBinding(9)->text, "1.3.6.1.4.1.9.9");
  EXPECT_EQ(p.GetBinding(9)->value.bytes[0], 'j');
  // The outer length takes three bytes here, 82 and two more, so the PDU starts at 15 and not at
  // 13.
  ASSERT_EQ(decode(p, Bytes(msg.begin() + 15, msg.end()), 1), 0);  // 30 82 xx xx 02 01 00 04 06 public
  EXPECT_EQ(p.GetPack()->count, 10);
  EXPECT_EQ(p.GetPack()->requestId, 0x7F);
}

TEST(SNMPPacketDecode, BadInputIsRefusedAndLeavesNothing) {
  auto withString = [](size_t n) {
    return BerMessage("public", 0xA2, {1}, 0, 0, {ionet_test::StringVar("1.3.6.1", std::string(n, 'x'))});
  };
  std::vector<Var> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(Var{ParseOID("1.3.6.1." + std::to_string(i)), 0x05, {}});
  std::vector<uint32_t> longOid(513, 1);
  longOid[0] = 1;
  longOid[1] = 3;
  Bytes huge = withString(300);
  // The padding puts the total at 1025 bytes, and the expected message shows that the size is
  // refused before any field is read.
  huge.resize(1025, 0);
  const Bytes good = BerMessage("public", 0xA2, {1}, 0, 0, {ionet_test::StringVar("1.3.6.1", "ok")});
  Bytes overlong = good;
  overlong[1] = 0x7F;  // the message says it is longer than what came
  Bytes overlongString = good;
  // The message ends in 04 02 'o' 'k', so the third byte from the end is the string's length; 0x20
  // claims 32 bytes where two are left.
  overlongString[overlongString.size() - 3] = 0x20;  // the string's length
  Bytes lengthField = good;
  lengthField[1] = 0x84;  // four length bytes: beyond any message
  Bytes counter = BerMessage("public", 0xA2, {1}, 0, 0, {Var{ParseOID("1.3.6.1"), 0x41, {1}}});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* says;  // what lastError() names
  };
  const std::vector<Case> cases = {
      {"512-byte string", withString(512), "binding 1 value: string of 512 bytes or more"},
      {"11 bindings", BerMessage("public", 0xA2, {1}, 0, 0, eleven), "more than 10 bindings"},
      {"513 sub-identifiers", BerMessage("public", 0xA2, {1}, 0, 0, {Var{longOid, 0x05, {}}}),
       "binding 1 name: malformed object identifier"},
      {"1025 bytes", huge, "1025 bytes, above the bound"},
      {"outer length beyond the data", overlong, "message: length beyond the data"},
      {"string length beyond its binding", overlongString, "binding 1 value: length beyond the data"},
      {"length field too large", lengthField, "message: length above the message bound"},
      {"unsupported value type", counter, "binding 1 value: type 0x41 is not understood"},
      {"empty", {}, "message: the message ends inside a field"},
      {"not a sequence", Bytes{0x04, 0x00}, "message: unexpected tag"},
  };
  for (const auto& c : cases) {
    SNMPPacket p;
    // A good message is decoded first, so the zero count afterwards proves that a failure clears
    // the old bindings, and the empty lastError shows that the reason comes from the bad input.
    ASSERT_EQ(decode(p, good), 0);
    EXPECT_EQ(p.lastError(), "");
    EXPECT_EQ(decode(p, c.bytes), -1) << c.name;
    EXPECT_EQ(p.GetPack()->count, 0) << c.name;
    EXPECT_EQ(p.GetBinding(0), nullptr) << c.name;
    EXPECT_NE(p.lastError().find(c.says), std::string::npos) << c.name << ": " << p.lastError();
  }
  // A sub-identifier of seven bytes is bad; of five it is read.
  SNMPPacket p;
  // Bindings with a hand-made OID: 30 L 06 L oid 05 00
  auto withOid = [](const Bytes& oid) {
    Bytes binding = BerTLV(0x06, oid);
    binding.insert(binding.end(), {0x05, 0x00});
    Bytes pdu = BerTLV(0x02, {1});
    for (const Bytes& part : {BerTLV(0x02, {0}), BerTLV(0x02, {0}), BerTLV(0x30, BerTLV(0x30, binding))})
      pdu.insert(pdu.end(), part.begin(), part.end());
    Bytes msg = BerTLV(0x02, {0});
    Bytes comm = BerTLV(0x04, {'p'});
    msg.insert(msg.end(), comm.begin(), comm.end());
    Bytes pp = BerTLV(0xA2, pdu);
    msg.insert(msg.end(), pp.begin(), pp.end());
    return BerTLV(0x30, msg);
  };
  EXPECT_EQ(decode(p, withOid({0x2B, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01})), -1);
  EXPECT_EQ(decode(p, withOid({0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F})), 0);
  // 2B unpacks to 1.3, so the long number lands at index 2. 8F FF FF FF 7F has all 32 bits set,
  // which is -1 in an int.
  EXPECT_EQ(p.GetBinding(0)->subids[2], -1);
  // A leading 80 carries no bits and changes nothing, whereas 88 in the next line carries a bit
  // that does not fit in 32.
  EXPECT_EQ(decode(p, withOid({0x2B, 0x80, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F})), 0);  // six, first byte 0x80
  EXPECT_EQ(decode(p, withOid({0x2B, 0x88, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F})), -1);  // six, bit 3 set
}

TEST(SNMPPacketDecode, EveryTruncationFails) {
  std::vector<Var> vars;
  for (int i = 0; i < 3; ++i) vars.push_back(ionet_test::StringVar("1.3.6.1.4.1." + std::to_string(i), "value"));
  const Bytes msg = BerMessage("public", 0xA2, {0x02, 0x00}, 0, 0, vars);
  SNMPPacket p;
  // Each shorter prefix must fail, down to no bytes at all, since the outer length promises more
  // than has come. The full message at the end shows that only the cut is to blame.
  for (size_t n = 0; n < msg.size(); ++n)
    EXPECT_EQ(decode(p, Bytes(msg.begin(), msg.begin() + static_cast<long>(n))), -1) << n;
  EXPECT_EQ(decode(p, msg), 0);
}

TEST(SNMPTunnelReply, StatusNibbleLengthAndOID) {
  const std::string oid = IoplexSNMPTunnelOID() + ".1.65";
  // Returns a std::string because the values hold zero bytes, which must count towards the length.
  auto reply = [&](const std::string& value, const std::string& at, int status = 0) {
    const Bytes m = BerMessage("public", 0xA2, {18}, status, 0, {ionet_test::StringVar(at, value)});
    return std::string(m.begin(), m.end());
  };
  struct Case {
    std::string message;
    int expect;
    std::string out;
  };
  // The first value byte is a status of which only the low nibble counts: 0x10 passes and 0x01
  // fails. A status byte with nothing after it is a failure too, as are a foreign object, an error
  // status and a reply larger than the four bytes of out.
  const std::vector<Case> cases = {
      {reply(std::string("\x00", 1) + "OK", oid), 0, "OK"},
      {reply(std::string("\x10", 1) + "OK", oid), 0, "OK"},
      {reply(std::string("\x01", 1) + "OK", oid), -1, ""},
      {reply(std::string("\x00", 1), oid), -1, ""},
      {reply(std::string("\x00", 1) + "OK", "1.3.6.1.2.1.1.1"), -1, ""},
      {reply(std::string("\x00", 1) + "OK", oid, 2), -1, ""},
      {reply(std::string("\x00", 1) + "TOO-LONG", oid), -1, ""},
      {"garbage", -1, ""},
  };
  for (const auto& c : cases) {
    SNMPPacket p;
    // Filled with 9s so that the zero expected after a failure must have been written by the call.
    uint8_t out[4] = {9, 9, 9, 9};
    // Capacity on the way in, reply size on the way out; after a failure it must be 0, as the
    // empty expected text demands.
    int64_t len = sizeof out;
    EXPECT_EQ(SNMPTunnelParseReply(&p, c.message.data(), static_cast<long>(c.message.size()), out, &len), c.expect);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), c.out);
    if (c.expect != 0) {
      EXPECT_EQ(out[0], 0);  // cleared
    }
  }
  const std::string busy = "@BDC ST\r\nST:BUSY;\f";
  EXPECT_TRUE(SNMPTunnelIsBusy(reinterpret_cast<const uint8_t*>(busy.data()), static_cast<int64_t>(busy.size())));
  // One byte short, without the closing form feed, is no longer the busy reply. The text here has
  // no status byte in front, since parsing has removed it by then.
  EXPECT_FALSE(SNMPTunnelIsBusy(reinterpret_cast<const uint8_t*>(busy.data()), static_cast<int64_t>(busy.size() - 1)));
}

}  // namespace
