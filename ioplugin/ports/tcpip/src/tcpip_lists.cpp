// The typed-in host check and the merge of discovery lists.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "ioplex/tcpip/tcpip_port.h"

using plat::Value;
using plat::ValueKind;

namespace {
// Discovery entries and typed-in host text are sorted here without any network access. A character
// scan picks the host-name or dotted-address parser, whose verdict becomes the type code. The list
// merge relies on the address comparison to drop KXPC entries whose printers another list already
// holds. Nothing is kept between calls.
constexpr size_t kMaxHostText = 256;
constexpr size_t kMaxLabel = 63;
constexpr int kHostName = 4;
constexpr int kDottedIPv4 = 2000;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidHostName(const char* text, size_t length) {
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && text[end] != '.') ++end;
    const size_t label = end - start;
    if (label == 0 || label > kMaxLabel) return false;
    // Each label must start with a letter, so "px-200.lan" passes while "1-2" and "px.2nd" fail.
    if (!IsLetter(text[start]) || text[end - 1] == '-') return false;
    if (end == length) return true;
    start = end + 1;  // a "." ends the text: accepted as the root
  }
  return length > 0;
}

bool ValidDotted(const char* text, size_t length) {
  int parts = 0;
  size_t i = 0;
  // Running on at i == length lets a trailing dot fail: "1.2.3." enters once more and finds no
  // digits.
  while (i <= length) {
    size_t digits = 0;
    int value = 0;
    while (i < length && IsDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
      // Stopping at the fourth digit also keeps value from overflowing on long input.
      if (digits > 3) return false;
    }
    if (digits == 0 || value > 254) return false;
    ++parts;
    if (i == length) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return false;
}
}  // namespace

int CheckTCPIPAddressType(const char* text) {
  if (!text) return 0;
  const size_t length = strnlen(text, kMaxHostText);
  if (length == 0 || length >= kMaxHostText) return 0;
  bool name = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // One letter or hyphen rules out the dotted form for the whole text.
    if (IsLetter(c) || c == '-') name = true;
    else if (!IsDigit(c) && c != '.') return 0;
  }
  if (name) return ValidHostName(text, length) ? kHostName : 0;
  return ValidDotted(text, length) ? kDottedIPv4 : 0;
}

bool IsContainIPinArray(const Value& list, const Value& ips) {
  if (list.kind() != ValueKind::Array || ips.kind() != ValueKind::Array) return false;
  for (const Value& entry : list.items()) {
    const Value known = entry.get("IPList");
    if (known.kind() != ValueKind::Array) continue;
    for (const Value& a : known.items())
      for (const Value& b : ips.items())
        if (a.kind() == ValueKind::String && b.kind() == ValueKind::String && a.size() == b.size() &&
            strncasecmp(std::string(a.str()).c_str(), std::string(b.str()).c_str(), a.size()) == 0)
          return true;
  }
  return false;
}

// The third list only filters; its entries never reach the result.
Value CreateDNSSDandKXPCaddressFilter(const Value& bonjour, const Value& kxpc, const Value& third, bool wholeEntries) {
  if (bonjour.isNull() && kxpc.isNull() && third.isNull()) return {};
  Value out = Value::array(plat::Mutability::Mutable);
  auto take = [&](const Value& entry) {
    if (wholeEntries) {
      if (entry.kind() == ValueKind::Dictionary) out.append(entry.deepCopy(plat::Mutability::Mutable));
      return;
    }
    const Value address = entry.get("IoplexAddress");
    if (!address.isNull()) out.append(address);
  };
  if (bonjour.kind() == ValueKind::Array)
    for (const Value& e : bonjour.items()) take(e);
  if (kxpc.kind() == ValueKind::Array)
    for (const Value& e : kxpc.items()) {
      const Value ips = e.get("IPList");
      // Without an address array duplicates can't be detected, so the entry is left out; an empty
      // array matches nothing and stays.
      if (ips.kind() != ValueKind::Array) continue;
      if (IsContainIPinArray(bonjour, ips) || IsContainIPinArray(third, ips)) continue;
      take(e);
    }
  if (out.size() == 0) return {};
  return out;
}
