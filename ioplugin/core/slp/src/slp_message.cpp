// The SLPv2 attribute request the probe sends and the attribute reply it accepts.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "ioplex/net/net_settings.h"
#include "ioplex/slp/slp_endpoint.h"
#include "plat/bytes.h"
#include "plat/plist.h"

namespace {

// The request's flags word, written big-endian as 20 00; the probe goes out by multicast.
constexpr uint16_t kFlagRequestMulticast = 0x2000;

// The length takes two bytes, so text must stay under 65536 bytes or the cast drops its high bits;
// the texts sent here are far shorter. An empty text is sent as 00 00 with nothing after it.
void lengthPrefixed(plat::ByteWriter& w, std::string_view text) {
  w.u16be(static_cast<uint16_t>(text.size()));
  w.text(text);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\hh" gives that byte; a broken escape makes the whole text unusable.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    // An escape takes three characters, so one cut off at the end fails here before the digits are
    // read.
    if (in.size() - i < 3) return false;
    const int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // \20 gives 2 * 16 + 0 = 32, a blank. i += 2 steps over the digits and the loop's ++i over the
    // backslash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// tolower needs the unsigned char cast: a byte above 0x7F may be a negative char, which it does
// not accept.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Read afresh at each call: the number must be the same when a reply is parsed as when its request
// was built, or the keys no longer match.
std::string enterprise() { return std::to_string(IoplexEnterpriseNumber()); }

}  // namespace

// buffer must hold kSLPMessageSize bytes. Returns the request's length, or 0 when there is nothing
// to send: no buffer, or the fields did not fit.
int SetupSLPProbeCommand(uint8_t* buffer, uint16_t xid) {
  if (!buffer) return 0;
  const std::string e = enterprise();
  const std::string url = "service:p-nd." + e;
  const std::string tags = "x-" + e + "-p-nd:*,x-" + e + "-p-ver,x-" + e + "-p-dev:*";
  plat::ByteWriter w(buffer, kSLPMessageSize);
  w.u8(2);
  w.u8(kSLPFunctionAttrRqst);
  w.u8(0), w.u16be(0);  // length, patched below
  w.u16be(kFlagRequestMulticast);
  w.u8(0), w.u16be(0);  // next extension offset
  w.u16be(xid);
  lengthPrefixed(w, "en");
  lengthPrefixed(w, "");  // previous responders
  lengthPrefixed(w, url);
  lengthPrefixed(w, "DEFAULT");
  lengthPrefixed(w, tags);
  lengthPrefixed(w, "");  // SPI
  if (w.failed()) return 0;
  const size_t n = w.size();
  // The length is known only now: its top eight bits go to offset 2 and the low sixteen to offset
  // 3, so 91 becomes 00 00 5B.
  w.patchU8(2, static_cast<uint8_t>(n >> 16));
  w.patchU16be(3, static_cast<uint16_t>(n));
  return static_cast<int>(n);
}

// SLPParser does not compare the XID, so this check is what ties a reply to its request. Twelve
// bytes reach just past the XID at bytes 10 and 11.
bool IsSLPReplyTo(const uint8_t* message, long length, uint16_t xid) {
  if (!message || length < 12) return false;
  return message[1] == kSLPFunctionAttrRply && ((message[10] << 8) | message[11]) == xid;
}

SLPParser::SLPParser(const uint8_t* message, long length, int* result) {
  const bool ok = Parse(message, length);
  if (!ok) mac_.clear(), name_.clear();
  if (result) *result = ok ? 0 : -1;
}

bool SLPParser::Parse(const uint8_t* message, long length) {
  // The fields from version to tag length take 14 bytes, so the reads below cannot run out.
  if (!message || length <= 13) {
    error_ = "reply shorter than its header";
    return false;
  }
  plat::ByteReader r(message, static_cast<size_t>(length));
  uint8_t version = 0, function = 0, lengthHigh = 0, nextHigh = 0;
  uint16_t lengthLow = 0, flags = 0, nextLow = 0, xid = 0, tagLength = 0;
  r.u8(version), r.u8(function), r.u8(lengthHigh), r.u16be(lengthLow), r.u16be(flags);
  r.u8(nextHigh), r.u16be(nextLow), r.u16be(xid), r.u16be(tagLength);
  const long declared = (long{lengthHigh} << 16) | lengthLow;
  const long next = (long{nextHigh} << 16) | nextLow;
  if (function != kSLPFunctionAttrRply) {
    error_ = "function " + std::to_string(function) + " is not an attribute reply";
    return false;
  }
  if (declared != length) {
    error_ = "length field " + std::to_string(declared) + " but " + std::to_string(length) + " bytes received";
    return false;
  }
  // 18 is the 14 bytes before the language tag plus two each for error code and list length: with
  // the tag "en" a reply needs at least 20 bytes.
  if (length < tagLength + 18 || length < next + 7) {
    error_ = "language tag or extension offset runs past the reply";
    return false;
  }
  uint16_t errorCode = 0, listLength = 0;
  r.skip(tagLength), r.u16be(errorCode), r.u16be(listLength);
  if (!r.ok()) {
    error_ = "reply ends inside its header";
    return false;
  }
  if (errorCode != 0) {
    error_ = "error code " + std::to_string(errorCode);
    return false;
  }
  std::span<const uint8_t> list;
  if (!r.bytes(listLength, list)) {
    error_ = "attribute list of " + std::to_string(listLength) + " bytes runs past the reply";
    return false;
  }
  // Only the declared list: authentication blocks after it are not attributes.
  const std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
  size_t start = 0;
  // With <= an empty list, or the text after a last comma, passes once as an empty item and is
  // skipped for want of an '='. After the last item start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (!item.empty() && item.front() == '(') item.remove_prefix(1);
    if (!item.empty() && item.back() == ')') item.remove_suffix(1);
    // Searching from index 1 keeps the key from being empty, and stopping at the first '=' leaves
    // later ones in the value: pn=a=b gives a=b.
    const size_t eq = item.find('=', 1);
    if (eq == std::string_view::npos || eq + 1 >= item.size()) continue;
    std::string key, value;
    // Splitting comes before unescaping, so an escaped comma (\2c) stays part of its value. A bad
    // escape costs this item alone.
    if (!unescape(item.substr(0, eq), key) || !unescape(item.substr(eq + 1), value)) continue;
    key = trimmed(key);
    value = trimmed(value);
    if (key.empty() || value.empty()) continue;
    TakeAttribute(key, value);
  }
  return true;
}

// The first usable value wins for each field. A refused one leaves the field empty, so a later
// attribute can still fill it.
void SLPParser::TakeAttribute(const std::string& key, const std::string& value) {
  const std::string e = enterprise();
  if (mac_.empty() && equalsNoCase(key, "x-" + e + "-p-nd:mac")) {
    // Anything but twelve hex digits is no MAC: SNMP asks the scanner instead.
    if (value.size() < static_cast<size_t>(kSLPMacDigits)) return;
    // Worked on in a copy, so a bad digit part-way leaves mac_ empty. Digits past the twelfth are
    // dropped.
    std::string mac = value.substr(0, kSLPMacDigits);
    for (char& c : mac) {
      if (hexDigit(c) < 0) return;
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    mac_ = mac;
    return;
  }
  const std::string prefix = "x-" + e + "-p-dev:";
  // The four extra characters are a one-character index and ":pn": x-1234-p-dev:1:pn matches,
  // x-1234-p-dev:12:pn is one too long.
  if (name_.empty() && key.size() == prefix.size() + 4 && equalsNoCase(key.substr(0, prefix.size()), prefix) &&
      equalsNoCase(key.substr(key.size() - 3), ":pn")) {
    if (value.size() > static_cast<size_t>(kSLPMaxName)) return;
    for (const char* generic : {"ORVEK", "Printer", "Scanner", "Fax", "Storage"})
      if (equalsNoCase(value, generic)) return;
    // "\hh" escapes can give any byte: the name is made valid text, still within its field.
    name_ = plat::cleanDisplayText(value, static_cast<size_t>(kSLPMaxName));
  }
}

// Both getters point into the parser's own strings, so the pointers end with the parser.
const char* SLPParser::GetMacAddress() { return mac_.empty() ? nullptr : mac_.c_str(); }
const char* SLPParser::GetScannerName() { return name_.empty() ? nullptr : name_.c_str(); }

// A refused reply still returns 0, with both texts empty. -1 means a null buffer, and the other
// buffer is cleared even then.
int AnalyzeSLPReadData(const uint8_t* message, long length, char* name, char* mac) {
  if (name) std::memset(name, 0, kSLPMaxName + 1);
  if (mac) std::memset(mac, 0, kSLPMacDigits + 1);
  if (!name || !mac) return -1;
  int result = -1;
  SLPParser parser(message, length, &result);
  // strncpy adds no terminator to a text that fills its field; the last zero byte from memset
  // serves as one.
  if (const char* n = parser.GetScannerName()) std::strncpy(name, n, kSLPMaxName);
  if (const char* m = parser.GetMacAddress()) std::strncpy(mac, m, kSLPMacDigits);
  return 0;
}
