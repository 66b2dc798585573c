// The SLP probe's wire formats: the attribute request byte for byte, the reply parser over a
// table of good and bad replies, and the SNMP follow-up against hand-written BER.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ioplex/net/net_settings.h"
#include "ioplex/slp/slp_endpoint.h"
#include "snmp_responder.h"

using ionet_test::BerMessage;
using ionet_test::Bytes;
using ionet_test::ParseOID;
using ionet_test::Var;

namespace {

// Sets the process-wide enterprise number for one scope and puts the old one back on the way out,
// also when an ASSERT leaves the test early. The codec reads that number for each message, so a
// test that left it changed would alter the keys expected by later ones.
class EnterpriseNumber {
 public:
  explicit EnterpriseNumber(uint32_t number) : saved_(IoplexEnterpriseNumber()) { IoplexSetEnterpriseNumber(number); }
  ~EnterpriseNumber() { IoplexSetEnterpriseNumber(saved_); }

 private:
  uint32_t saved_;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Hands over a buffer of full size and then cuts it to the length returned; a refused request
// would come back as an empty vector.
Bytes request(uint16_t xid) {
  Bytes out(kSLPMessageSize);
  const int n = SetupSLPProbeCommand(out.data(), xid);
  out.resize(static_cast<size_t>(n));
  return out;
}

// An attribute reply around the attribute list; trailing bytes follow the list.
Bytes reply(const std::string& attributes, uint16_t errorCode = 0, const Bytes& trailing = {}, uint8_t function = 7,
            uint16_t xid = 0) {
  // The fixed part is 14 bytes, with the tag length at 12 and 13. "en" follows at 14, the error
  // code at 16, the list length at 18 and the list itself at 20. Tests that damage a reply rely on
  // these offsets.
  Bytes b = {2, function, 0, 0, 0, 0x00, 0x00, 0, 0, 0, static_cast<uint8_t>(xid >> 8), static_cast<uint8_t>(xid), 0, 2};
  append(b, text("en"));
  b.push_back(static_cast<uint8_t>(errorCode >> 8)), b.push_back(static_cast<uint8_t>(errorCode));
  b.push_back(static_cast<uint8_t>(attributes.size() >> 8)), b.push_back(static_cast<uint8_t>(attributes.size()));
  append(b, text(attributes));
  append(b, trailing);
  // Patched last so that the length also counts the trailing bytes. Byte 2, the top of the 24-bit
  // length, stays 0, so a reply must stay under 65536 bytes.
  b[3] = static_cast<uint8_t>(b.size() >> 8);
  b[4] = static_cast<uint8_t>(b.size());
  return b;
}

struct Found {
  int result;
  std::string name;
  std::string mac;
};

Found parse(const Bytes& b) {
  // The parser sets 0 or -1, so a 99 left in place would show that it never wrote the result.
  int result = 99;
  SLPParser p(b.data(), static_cast<long>(b.size()), &result);
  // The texts are copied into Found while the parser still lives, since its getters return
  // pointers into it. A null pointer becomes an empty string, so the tables write "not found" as
  // "".
  return {result, p.GetScannerName() ? p.GetScannerName() : "", p.GetMacAddress() ? p.GetMacAddress() : ""};
}

// With four digits the size is 75 + 4 * 4 = 91, the 5B in the length field. The bytes are written
// out by hand, so a change in field order or byte order shows even if the parser changed along
// with it.
TEST(SLPRequest, GoldenBytesForAFourDigitEnterprise) {
  EnterpriseNumber e(1234);
  const Bytes expected = {
      0x02,              // version
      0x06,              // AttrRqst
      0x00, 0x00, 0x5B,  // length: 91
      0x20, 0x00,        // request multicast
      0x00, 0x00, 0x00,  // next extension
      0x00, 0x00,        // XID: IPv4
      0x00, 0x02, 'e', 'n',
      0x00, 0x00,  // previous responders
      0x00, 0x11, 's', 'e', 'r', 'v', 'i', 'c', 'e', ':', 'p', '-', 'n', 'd', '.', '1', '2', '3', '4',
      0x00, 0x07, 'D', 'E', 'F', 'A', 'U', 'L', 'T',
      0x00, 0x29, 'x', '-', '1', '2', '3', '4', '-', 'p', '-', 'n', 'd', ':', '*', ',',
                  'x', '-', '1', '2', '3', '4', '-', 'p', '-', 'v', 'e', 'r', ',',
                  'x', '-', '1', '2', '3', '4', '-', 'p', '-', 'd', 'e', 'v', ':', '*',
      0x00, 0x00,  // SPI
  };
  EXPECT_EQ(request(kSLPXidIPv4), expected);
  Bytes v6 = expected;
  // Byte 11 is the low byte of the XID, the one place where the IPv6 request differs from the IPv4
  // one.
  v6[11] = 0x01;
  EXPECT_EQ(request(kSLPXidIPv6), v6);
}

// The number stands once in the service URL and three times in the tag list, so each digit adds
// four bytes to the 75 that stay the same. One digit gives 79 bytes, five give 95, and the largest
// uint32_t, with ten digits, gives 115.
TEST(SLPRequest, LengthGrowsByFourPerEnterpriseDigit) {
  for (uint32_t e : {7u, 1234u, 32473u, 4294967295u}) {
    EnterpriseNumber set(e);
    const Bytes b = request(0);
    const size_t expected = 75 + 4 * std::to_string(e).size();
    EXPECT_EQ(b.size(), expected) << e;
    // Stops here on a short request, because the next check reads b[4].
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ((size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4], expected) << e;
  }
}

// The reply itself is well formed in each case, so the result is 0 throughout: an attribute that
// cannot be used is passed over and does not make the reply fail.
TEST(SLPParserTable, Attributes) {
  EnterpriseNumber e(1234);
  struct Case {
    const char* what;
    std::string attributes;
    std::string name;
    std::string mac;
  };
  // The pairs with two attributes for one field check the order rule: First beats Second, but
  // Printer and the MAC zz are refused and leave the field open for the next. The blanks case has
  // an escaped blank in front of the name, which goes only because trimming follows unescaping.
  // Doubled backslashes are C++ spelling; the reply carries one.
  const std::vector<Case> cases = {
      {"name and MAC", "(x-1234-p-dev:1:pn=Office\\20One),(x-1234-p-nd:mac=0011aabbccdd)", "Office One", "0011AABBCCDD"},
      {"keys in any case, no parentheses", "X-1234-P-DEV:1:PN=Lab,X-1234-p-ND:MAC=AABBCCDDEEFF", "Lab", "AABBCCDDEEFF"},
      {"generic names are no names", "(x-1234-p-dev:1:pn=Scanner),(x-1234-p-dev:2:pn=fax)", "", ""},
      {"a generic name does not hide a later one", "(x-1234-p-dev:1:pn=Printer),(x-1234-p-dev:2:pn=Desk)", "Desk", ""},
      {"the first name wins", "(x-1234-p-dev:1:pn=First),(x-1234-p-dev:2:pn=Second)", "First", ""},
      {"63 characters fit", "(x-1234-p-dev:1:pn=" + std::string(63, 'n') + ")", std::string(63, 'n'), ""},
      {"64 characters do not", "(x-1234-p-dev:1:pn=" + std::string(64, 'n') + ")", "", ""},
      {"index of two characters is another key", "(x-1234-p-dev:12:pn=Two)", "", ""},
      {"other maker", "(x-9999-p-dev:1:pn=Other),(x-9999-p-nd:mac=001122334455)", "", ""},
      {"bad escape drops the item", "(x-1234-p-dev:1:pn=Bad\\2),(x-1234-p-dev:2:pn=Good\\21)", "Good!", ""},
      {"escape with a bad digit", "(x-1234-p-dev:1:pn=Bad\\g1)", "", ""},
      {"blanks trimmed after unescaping", "( x-1234-p-dev:1:pn = \\20 Spaced  )", "Spaced", ""},
      {"equals first or last is no split", "(=x),(x-1234-p-dev:1:pn=),(x-1234-p-nd:mac=AABBCCDDEEFF)", "", "AABBCCDDEEFF"},
      {"value holding an equals sign", "(x-1234-p-dev:1:pn=a=b)", "a=b", ""},
      {"short MAC is unknown", "(x-1234-p-nd:mac=0011AABB)", "", ""},
      {"MAC that is not hex is unknown", "(x-1234-p-nd:mac=0011AABBCCZZ)", "", ""},
      {"long MAC keeps its first twelve", "(x-1234-p-nd:mac=0011aabbccddeeff)", "", "0011AABBCCDD"},
      {"a bad MAC does not hide a good one", "(x-1234-p-nd:mac=zz),(x-1234-p-nd:mac=001122334455)", "", "001122334455"},
      {"empty list", "", "", ""},
      {"only commas", ",,,", "", ""},
  };
  for (const Case& c : cases) {
    const Found f = parse(reply(c.attributes));
    EXPECT_EQ(f.result, 0) << c.what;
    EXPECT_EQ(f.name, c.name) << c.what;
    EXPECT_EQ(f.mac, c.mac) << c.what;
  }
}

// Each case breaks one thing in a reply that would otherwise parse, and the text looked for in
// error() shows that the intended check refused it and not an earlier one.
TEST(SLPParserTable, BadRepliesAreRefusedWithAReason) {
  EnterpriseNumber e(1234);
  const std::string good = "(x-1234-p-dev:1:pn=Desk),(x-1234-p-nd:mac=001122334455)";
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  };
  // The good list is 55 bytes, so the reply has 75 and its length field says 75. With one more
  // byte appended, 76 bytes arrive.
  Bytes longer = reply(good);
  longer.push_back(0);  // one byte more than the length field says
  Bytes listTooLong = reply(good);
  // Byte 19 is the low byte of the list length. 56 bytes are now declared where 55 are left, while
  // the total length still agrees, so the refusal comes from reading the list.
  listTooLong[19] = static_cast<uint8_t>(listTooLong[19] + 1);
  Bytes tagTooLong = reply(good);
  // A tag of 0xF0 = 240 bytes would need a reply of at least 240 + 18 = 258 bytes; this one has
  // 75.
  tagTooLong[13] = 0xF0;
  Bytes extensionPastEnd = reply(good);
  // Byte 9 is the low byte of the extension offset: 255 + 7 = 262 is past the 75 bytes received.
  extensionPastEnd[9] = 0xFF;
  const std::vector<Case> cases = {
      {"function 6", reply(good, 0, {}, 6), "function 6"},
      {"error code", reply(good, 3), "error code 3"},
      {"received more than the length", longer, "length field"},
      {"list past the end", listTooLong, "runs past the reply"},
      {"language tag past the end", tagTooLong, "language tag"},
      {"extension offset past the end", extensionPastEnd, "extension offset"},
      {"13 bytes", Bytes(13, 0), "shorter than its header"},
      {"nothing", {}, "shorter than its header"},
  };
  for (const Case& c : cases) {
    // Starts at 0, the success value, so the -1 expected below must come from the parser.
    int result = 0;
    SLPParser p(c.bytes.data(), static_cast<long>(c.bytes.size()), &result);
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_EQ(p.GetScannerName(), nullptr) << c.what;
    EXPECT_EQ(p.GetMacAddress(), nullptr) << c.what;
    EXPECT_NE(p.error().find(c.reason), std::string::npos) << c.what << ": " << p.error();
  }
}

// "\hh" escapes can give any byte: the name is made valid text within its field.
TEST(SLPParserTable, EscapedNamesAreMadeValidText) {
  EnterpriseNumber e(1234);
  struct Case {
    const char* what;
    std::string list;
    std::string name;
  };
  // In the last case 62 letters plus the three bytes of U+FFFD would make 65, so the replacement
  // is left out whole and 62 bytes remain. Cutting at 63 would leave a third of a character.
  const Case cases[] = {
      {"control bytes dropped", "(x-1234-p-dev:1:pn=Desk\\01\\00One)", "DeskOne"},
      {"a stray byte becomes U+FFFD", "(x-1234-p-dev:1:pn=Desk\\ff)", "Desk\xEF\xBF\xBD"},
      {"UTF-8 kept", "(x-1234-p-dev:1:pn=B\\c3\\bcro)", "B\xC3\xBCro"},
      {"cut on a character within 63 bytes", "(x-1234-p-dev:1:pn=" + std::string(62, 'n') + "\\ff)",
       std::string(62, 'n')},
  };
  for (const Case& c : cases) {
    const Found f = parse(reply(c.list));
    EXPECT_EQ(f.name, c.name) << c.what;
  }
}

TEST(SLPParserTable, OnlyTheDeclaredListIsRead) {
  // The trailing text starts with a comma, so a parser that read on would find a well-formed MAC
  // attribute there. reply() counts these bytes in the length field, so the reply is not refused
  // for its size.
  EnterpriseNumber e(1234);
  // An authentication block after the list must not be taken as attributes.
  const Found f = parse(reply("(x-1234-p-dev:1:pn=Desk)", 0, text(",(x-1234-p-nd:mac=001122334455)")));
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.name, "Desk");
  EXPECT_EQ(f.mac, "");
}

TEST(SLPParserTable, AnalyzeClearsAndCopies) {
  EnterpriseNumber e(1234);
  char name[kSLPMaxName + 1];
  char mac[kSLPMacDigits + 1];
  // Filled with 'x' and without a terminator, so an empty string afterwards proves that the call
  // cleared the buffers.
  std::memset(name, 'x', sizeof name);
  std::memset(mac, 'x', sizeof mac);
  const Bytes bad = reply("(x-1234-p-dev:1:pn=Desk)", 1);
  // Error code 1 makes the parser refuse the reply, yet the call returns 0: a caller learns of the
  // refusal from the empty texts.
  EXPECT_EQ(AnalyzeSLPReadData(bad.data(), static_cast<long>(bad.size()), name, mac), 0);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(mac, "");
  const Bytes good = reply("(x-1234-p-dev:1:pn=Desk),(x-1234-p-nd:mac=001122334455)");
  EXPECT_EQ(AnalyzeSLPReadData(good.data(), static_cast<long>(good.size()), name, mac), 0);
  EXPECT_STREQ(name, "Desk");
  EXPECT_STREQ(mac, "001122334455");
  // mac still holds the address from the call before; it must be cleared even though the null name
  // makes the call fail.
  EXPECT_EQ(AnalyzeSLPReadData(good.data(), static_cast<long>(good.size()), nullptr, mac), -1);
  EXPECT_STREQ(mac, "");
  EXPECT_EQ(AnalyzeSLPReadData(good.data(), static_cast<long>(good.size()), name, nullptr), -1);
}

// An empty list makes a reply of 20 bytes. The second and third checks use the same reply with XID
// 1, which belongs to the IPv6 probe alone. 11 bytes are one too few to hold the XID.
TEST(SLPParserTable, TheProbeTakesOnlyRepliesToItsOwnRequest) {
  EXPECT_TRUE(IsSLPReplyTo(reply("", 0, {}, 7, 0).data(), 20, kSLPXidIPv4));
  EXPECT_FALSE(IsSLPReplyTo(reply("", 0, {}, 7, 1).data(), 20, kSLPXidIPv4));
  EXPECT_TRUE(IsSLPReplyTo(reply("", 0, {}, 7, 1).data(), 20, kSLPXidIPv6));
  EXPECT_FALSE(IsSLPReplyTo(reply("", 0, {}, 6, 0).data(), 20, kSLPXidIPv4));
  EXPECT_FALSE(IsSLPReplyTo(reply("", 0, {}, 7, 0).data(), 11, kSLPXidIPv4));
}

// ---- SNMP follow-up ----

Bytes response(int32_t id, const std::string& oid, uint8_t type, const Bytes& value, int status = 0, int index = 0) {
  // The id goes out as the shortest BER integer. A leading zero byte is dropped unless the next
  // byte has its top bit set, where it keeps the number positive: 41 becomes 29, while 128 stays
  // 00 80.
  Bytes idBytes;
  for (int shift = 24; shift >= 0; shift -= 8) idBytes.push_back(static_cast<uint8_t>(id >> shift));
  while (idBytes.size() > 1 && idBytes[0] == 0 && !(idBytes[1] & 0x80)) idBytes.erase(idBytes.begin());
  return BerMessage("public", 0xA2, idBytes, status, index, {Var{ParseOID(oid), type, value}});
}

// Both makers draw from the same counter, so the model request gets 41 and the MAC request 42. Ids
// this small fit one byte, which lets the expected messages be written as {41} and {42}. Each asks
// with an empty value of type 0x05.
TEST(SLPSnmp, RequestsAskTheTwoObjectsWithOneCounter) {
  SNMPSetNextRequestIdForTesting(41);
  uint8_t buffer[kSLPMessageSize];
  int32_t id = 0;
  int n = SNMPPacketMaker_GetModelName(&id, buffer);
  EXPECT_EQ(id, 41);
  EXPECT_EQ(Bytes(buffer, buffer + n),
            BerMessage("public", 0xA0, {41}, 0, 0, {Var{ParseOID(kSNMPOIDHrDeviceDescr), 0x05, {}}}));
  n = SNMPPacketMaker_GetMACAddress(&id, buffer);
  EXPECT_EQ(id, 42);
  EXPECT_EQ(Bytes(buffer, buffer + n),
            BerMessage("public", 0xA0, {42}, 0, 0, {Var{ParseOID(kSNMPOIDIfPhysAddress), 0x05, {}}}));
}

// Starts two below the largest int32_t, so the next call gives the last id but one and the wrap
// falls on the third.
TEST(SLPSnmp, CounterWrapsToOne) {
  SNMPSetNextRequestIdForTesting(2147483645);
  EXPECT_EQ(SNMPGetRequestId(), 2147483645);
  EXPECT_EQ(SNMPGetRequestId(), 2147483646);
  EXPECT_EQ(SNMPGetRequestId(), 1);
  EXPECT_EQ(SNMPGetRequestId(), 2);
}

TEST(SLPSnmp, ModelNameTable) {
  const std::string model = kSNMPOIDHrDeviceDescr;
  // The values are arbitrary: the parser skips these bytes unread, so even the 0x41, a letter,
  // must not turn up in the name.
  const Bytes header = {0x01, 0xFF, 0x00, 0x20, 0x41, 0x7F};  // six bytes the model text follows
  auto value = [&](const std::string& s) {
    Bytes v = header;
    append(v, text(s));
    return v;
  };
  struct Case {
    const char* what;
    Bytes reply;
    int result;
    std::string name;
  };
  // The results keep two kinds of nothing apart: six bytes alone are a valid answer with no model
  // text (0), while a wrong id, error, object or type is no answer at all (-1). For 70 letters the
  // value is 76 bytes: six are skipped and the next 63 kept.
  const std::vector<Case> cases = {
      {"trimmed", response(7, model, 0x04, value("  Model 7 ")), 0, "Model 7"},
      {"six bytes give nothing", response(7, model, 0x04, header), 0, ""},
      {"63 characters kept", response(7, model, 0x04, value(std::string(70, 'm'))), 0, std::string(63, 'm')},
      {"control bytes dropped", response(7, model, 0x04, value("Model\x01 7\x1B")), 0, "Model 7"},
      {"a stray byte becomes U+FFFD", response(7, model, 0x04, value("Model \xFF")), 0, "Model \xEF\xBF\xBD"},
      {"cleaned text within 63 bytes", response(7, model, 0x04, value(std::string(62, 'm') + "\xFF")), 0,
       std::string(62, 'm')},
      {"other request id", response(8, model, 0x04, value("Model 7")), -1, ""},
      {"error status", response(7, model, 0x04, value("Model 7"), 2, 1), -1, ""},
      {"error index alone", response(7, model, 0x04, value("Model 7"), 0, 1), -1, ""},
      {"other object", response(7, kSNMPOIDIfPhysAddress, 0x04, value("Model 7")), -1, ""},
      {"not text", response(7, model, 0x02, {0x05}), -1, ""},
      {"not SNMP", text("Model 7"), -1, ""},
  };
  for (const Case& c : cases) {
    char out[kSLPMaxName + 1];
    // Refused replies must also leave an empty string, so the output has to be cleared before the
    // reply is decoded.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(SMNPParser_GetModelName(7, c.reply.data(), static_cast<long>(c.reply.size()), out), c.result) << c.what;
    EXPECT_EQ(std::string(out), c.name) << c.what;
  }
}

TEST(SLPSnmp, MacTable) {
  const std::string oid = kSNMPOIDIfPhysAddress;
  struct Case {
    const char* what;
    Bytes reply;
    int result;
    std::string mac;
  };
  // Five bytes count as an answer without a MAC and give 0. The "other object" case carries six
  // good bytes under the model's OID, so the OID alone makes it fail.
  const std::vector<Case> cases = {
      {"six bytes", response(9, oid, 0x04, {0x00, 0x1b, 0x63, 0xAA, 0x0f, 0xF0}), 0, "001B63AA0FF0"},
      {"longer keeps six", response(9, oid, 0x04, {1, 2, 3, 4, 5, 6, 7, 8}), 0, "010203040506"},
      {"five bytes give nothing", response(9, oid, 0x04, {1, 2, 3, 4, 5}), 0, ""},
      {"other request id", response(10, oid, 0x04, {1, 2, 3, 4, 5, 6}), -1, ""},
      {"other object", response(9, kSNMPOIDHrDeviceDescr, 0x04, {1, 2, 3, 4, 5, 6}), -1, ""},
      {"error status", response(9, oid, 0x04, {1, 2, 3, 4, 5, 6}, 5), -1, ""},
  };
  for (const Case& c : cases) {
    char out[kSLPMacDigits + 1];
    // As in the model table, the 'x' filling shows that a refused reply clears the output too.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(SMNPParser_GetMACAddress(9, c.reply.data(), static_cast<long>(c.reply.size()), out), c.result) << c.what;
    EXPECT_EQ(std::string(out), c.mac) << c.what;
  }
}

}  // namespace
