// URI pieces and Bonjour names of printer addresses.
#include <cstring>

#include "ioplex/address.h"

using plat::Value;
using plat::ValueKind;

namespace {

bool isString(const Value& v) { return v.kind() == ValueKind::String; }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives -1 for a character that is not a hex digit, which lets RemovePercentEscapes keep a
// malformed escape as text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position is meaning: entry i stands for bit 1 << i, from 1 for "_printer._tcp." to 32 for
// "_scanner._tcp.". Inserting or reordering entries changes every mask, and the first five must
// stay the printer types.
constexpr std::string_view kServiceTypes[] = {"_printer._tcp.", "_riousbprint._tcp.", "_pdl-datastream._tcp.",
                                              "_ipp._tcp.", "_ipps._tcp.", "_scanner._tcp."};

}  // namespace

// Decodes in one pass and never rescans its output, so "%2541" becomes "%41" and not "A".
// Incomplete or invalid escapes such as "100%" or "%zz" are copied unchanged.
std::string RemovePercentEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Returns what lies between "://" and the next slash, or the end if there is none. Port, brackets
// and escapes stay in for the callers to take apart; without "://" the result is empty.
std::string GetTCPIPTargetString(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  const size_t slash = rest.find('/');
  return std::string(rest.substr(0, slash));
}

Value CreateSubAndEscapeString(const Value& string, int64_t start, int64_t length) {
  if (!isString(string) || start < 0 || length < 0) return {};
  const std::string_view s = string.str();
  // The sum is done in unsigned 64 bits, where two non-negative int64 values can't overflow. Start
  // and length count raw characters, before decoding, so the result may be shorter than length.
  if (static_cast<uint64_t>(start) + static_cast<uint64_t>(length) > s.size()) return {};
  return Value::string(RemovePercentEscapes(s.substr(static_cast<size_t>(start), static_cast<size_t>(length))),
                       plat::Mutability::Mutable);
}

Value CreateTCPIPHostNameFromPMPrinterURI(const Value& uri) {
  if (!isString(uri)) return {};
  const std::string target = GetTCPIPTargetString(uri.str());
  // Handles the form with a zone: "[v1.ADDR+en0]" gives "ADDR%en0". It must precede the plain
  // bracket test, which would return "v1.ADDR+en0". The split at "+" comes before decoding, so an
  // escaped plus is not taken for the separator.
  if (startsWith(target, "[v1.")) {
    const size_t close = target.rfind(']');
    if (close == std::string::npos) return {};
    const std::string_view inside = std::string_view(target).substr(4, close - 4);
    const size_t plus = inside.find('+');
    if (plus == std::string_view::npos || plus == 0 || plus + 1 >= inside.size()) return {};
    return Value::string(RemovePercentEscapes(inside.substr(0, plus)) + "%" +
                         RemovePercentEscapes(inside.substr(plus + 1)));
  }
  if (startsWith(target, "[")) {
    const size_t close = target.rfind(']');
    // A close position of 1 means "[]", which has no host.
    if (close == std::string::npos || close <= 1) return {};
    return Value::string(RemovePercentEscapes(std::string_view(target).substr(1, close - 1)));
  }
  // Cut at the first colon before decoding, so an escaped colon stays part of the host name.
  const std::string host = RemovePercentEscapes(std::string_view(target).substr(0, target.find(':')));
  if (host.empty()) return {};
  return Value::string(host);
}

Value CreateTCPIPPortNumberFromPMPrinterURI(const Value& uri) {
  if (!isString(uri)) return {};
  std::string target = GetTCPIPTargetString(uri.str());
  // Skips the bracketed part, whose own colons would otherwise be mistaken for the one before the
  // port.
  if (startsWith(target, "[")) {
    const size_t close = target.rfind(']');
    if (close == std::string::npos) return {};
    target = target.substr(close + 1);
  }
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return {};
  const std::string port = target.substr(colon + 1);
  // Five digits at most keep v at or below 99999, so the loop can't overflow and the later check
  // against 65535 is reliable.
  if (port.empty() || port.size() > 5) return {};
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return {};
  // Returns the digits as written, so leading zeros as in "00080" are kept.
  return Value::string(port);
}

uint32_t GetBonjourServiceTypeKey(std::string_view serviceType) {
  for (size_t i = 0; i < std::size(kServiceTypes); ++i)
    if (serviceType == kServiceTypes[i]) return 1u << i;
  return 0;
}

// Only a single known bit matches; 0 or a combination such as 3 gives an empty view.
std::string_view BonjourServiceTypeText(uint32_t bit) {
  for (size_t i = 0; i < std::size(kServiceTypes); ++i)
    if (bit == 1u << i) return kServiceTypes[i];
  return {};
}

// An empty result means either a different scheme or no printer service type in the URI. The view
// points to a literal, so it does not depend on the lifetime of uri.
std::string_view GetHeader_AppleRendezvousTargetName(std::string_view uri) {
  std::string_view header;
  if (startsWith(uri, "mdns://"))
    header = "mdns://";
  else if (startsWith(uri, "dnssd://"))
    header = "dnssd://";
  else
    return {};
  for (size_t i = 0; i < 5; ++i)  // the printer types, not the scanner's
    if (uri.find(kServiceTypes[i]) != std::string_view::npos) return header;
  return {};
}

Value CreateAppleRendezvousTargetName(const IoplexAddress& address) {
  std::string_view uri = address.get(kIoplexAddressURITrumpKey).str();
  std::string_view header = GetHeader_AppleRendezvousTargetName(uri);
  // The plain URI is tried only if the trump URI has no usable header. uri and header must change
  // together, since the header's length is cut from uri below.
  if (header.empty()) {
    uri = address.get(kIoplexAddressURIKey).str();
    header = GetHeader_AppleRendezvousTargetName(uri);
  }
  if (header.empty()) return {};
  std::string_view rest = uri.substr(header.size());
  rest = rest.substr(0, rest.find('/'));
  return Value::string(RemovePercentEscapes(rest));
}

bool SeparateRendezvousNameWithServiceType(const Value& fullName, std::string_view serviceType, Value* instance,
                                           Value* domain) {
  if (instance) *instance = {};
  if (domain) *domain = {};
  if (!isString(fullName) || serviceType.empty()) return false;
  const std::string_view name = fullName.str();
  const size_t at = name.find(serviceType);
  // Both sides must be non-empty: at least one character plus the separator before the type, and a
  // domain after it. "X._ipp._tcp.local." has at 2 and splits into "X" and "local.".
  if (at == std::string_view::npos || at <= 1 || at + serviceType.size() >= name.size()) return false;
  if (instance) *instance = Value::string(name.substr(0, at - 1));  // without the separating "."
  if (domain) *domain = Value::string(name.substr(at + serviceType.size()));
  return true;
}

uint32_t SeparateRendezvousName(const Value& fullName, uint32_t typeMask, Value* instance, Value* type,
                                Value* domain) {
  if (instance) *instance = {};
  if (type) *type = {};
  if (domain) *domain = {};
  // Types are tried from the lowest bit up and the first that splits the name wins. Each failed
  // try clears instance and domain again, so a return of 0 leaves all outputs null.
  for (size_t i = 0; i < std::size(kServiceTypes); ++i) {
    const uint32_t bit = 1u << i;
    if (!(typeMask & bit)) continue;
    if (SeparateRendezvousNameWithServiceType(fullName, kServiceTypes[i], instance, domain)) {
      if (type) *type = Value::string(kServiceTypes[i]);
      return bit;
    }
  }
  return 0;
}

// Puts together what SeparateRendezvousName took apart. Only one dot is added, because the type
// texts already end in one: "X", "_ipp._tcp." and "local." give "X._ipp._tcp.local.".
Value CreateBonjourName(const Value& instance, const Value& type, const Value& domain) {
  if (!isString(instance) || !isString(type) || !isString(domain)) return {};
  std::string out(instance.str());
  out += ".";
  out += type.str();
  out += domain.str();
  return Value::string(out);
}

Value CreateAppleTalkEntityNameWithORVEKFormat(const Value& target) {
  if (!isString(target)) return {};
  const std::string_view t = target.str();
  const size_t colon = t.find(':');
  // No colon gives null, while a leading colon gives an empty string, so callers can tell the two
  // apart.
  if (colon == std::string_view::npos) return {};
  return Value::string(t.substr(0, colon));
}
