/*
 * Turns a plain printer URI (lpd, socket or riousbprint) into a Bonjour URI that carries the
 * printer's advertised name. The scheme table gives the lookup flag and default port,
 * SeparateUriAppleTCPIP_IPandPort cuts the URI into host, port and queue, and
 * ConvertPrinterURIToBonjour hands these to a reverse lookup and escapes the name that comes back.
 * The lookup is a parameter; the shorter overload supplies one built on mDNSClient. Output buffers
 * must hold kBackendURIBufferSize bytes.
 */
#include "ioplex/backend/uri_conversion.h"

#include <cstring>
#include <string>

#include "ioplex/address.h"
#include "ioplex/backend/device_lines.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/os_version.h"
#include "plat/log.h"
#include "plat/text_encoding.h"

namespace {

constexpr int32_t kBonjourURIVersion = 100600;

// Decodes %20 and nothing else: "My%20Mac%2F" becomes "My Mac%2F". compare() stops at the end of
// the text, so a trailing "%2" is copied as it is.
std::string unescapeBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool put(char* out, std::string_view text) {
  // The limit includes the terminating NUL, and longer text is refused before out is touched.
  if (text.size() >= kBackendURIBufferSize) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

struct Scheme {
  std::string_view name;
  int flag;
  std::string_view defaultPort;  // empty: a queue name is required instead
};
constexpr Scheme kSchemes[] = {
    {"lpd", static_cast<int>(kBonjourLPR), "515"},
    {"socket", static_cast<int>(kBonjourRaw), "9100"},
    {"riousbprint", static_cast<int>(kBonjourUSBSharing), "10000"},
};

const Scheme* schemeOf(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return nullptr;
  for (const Scheme& s : kSchemes)
    if (uri.substr(0, colon) == s.name) return &s;
  return nullptr;
}

}  // namespace

// An empty port or queue is not a failure, but an empty host is. The host may already be written
// when the port or queue proves too long, so the outputs count only after true.
bool SeparateUriAppleTCPIP_IPandPort(const char* uri, char* host, char* port, char* queue) {
  if (!uri || !host || !port || !queue) return false;
  host[0] = port[0] = queue[0] = '\0';
  const std::string_view text(uri);
  const Scheme* scheme = schemeOf(text);
  if (!scheme) return false;
  size_t at = scheme->name.size() + 1;
  // schemeOf found the colon right after the name, so at is never past the end and compare()
  // cannot throw.
  if (text.compare(at, 2, "//") != 0) return false;
  at += 2;
  std::string_view hostText, portText;
  const bool bracketed = at < text.size() && text[at] == '[';
  if (bracketed) {
    size_t begin = at + 1;
    if (text.compare(begin, 3, "v1.") == 0) begin += 3;
    const size_t close = text.find(']', begin);
    if (close == std::string_view::npos) return false;
    hostText = text.substr(begin, close - begin);
    at = close + 1;
    if (at < text.size() && text[at] == ':') {
      const size_t slash = text.find('/', at + 1);
      portText = text.substr(at + 1, slash == std::string_view::npos ? std::string_view::npos : slash - at - 1);
      at = slash == std::string_view::npos ? text.size() : slash;
    }
  } else {
    const size_t end = text.find_first_of(":/", at);
    hostText = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end;
    if (at < text.size() && text[at] == ':') {
      const size_t slash = text.find('/', at + 1);
      portText = text.substr(at + 1, slash == std::string_view::npos ? std::string_view::npos : slash - at - 1);
      at = slash == std::string_view::npos ? text.size() : slash;
    }
  }
  std::string h = unescapeBlanks(hostText);
  if (h.empty()) return false;
  if (const size_t plus = h.find('+'); bracketed && plus != std::string::npos) h[plus] = '%';
  if (!put(host, h) || !put(port, unescapeBlanks(portText))) return false;
  if (scheme->name == "riousbprint" && at < text.size() && text[at] == '/') {
    const size_t next = text.find('/', at + 1);
    const std::string_view q =
        text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (!put(queue, unescapeBlanks(q))) return false;
  }
  return true;
}

// Returns 0 with a URI in destination, or -1. The two buffers must not overlap, because
// destination is emptied before source is read.
int ConvertPrinterURIToBonjour(const char* source, char* destination, int timeoutMs,
                               const ReverseBonjourLookup& lookup) {
  if (!source || !destination) return -1;
  destination[0] = '\0';
  const Scheme* scheme = schemeOf(source);
  if (!scheme) return -1;
  std::string host(kBackendURIBufferSize, '\0'), port(kBackendURIBufferSize, '\0'),
      queue(kBackendURIBufferSize, '\0');
  if (!SeparateUriAppleTCPIP_IPandPort(source, host.data(), port.data(), queue.data())) return -1;
  const bool sharing = scheme->flag == static_cast<int>(kBonjourUSBSharing);
  // A shared USB printer is identified by its queue, so host and port alone are not enough here.
  if (sharing && queue[0] == '\0') return -1;
  if (port[0] == '\0') std::strcpy(port.data(), std::string(scheme->defaultPort).c_str());
  const plat::Value name =
      lookup ? lookup(scheme->flag, host.c_str(), port.c_str(), sharing ? queue.c_str() : nullptr, timeoutMs)
             : plat::Value();
  if (name.kind() == plat::ValueKind::String && !name.str().empty()) {
    const std::string_view text = name.str();
    if (text.size() > kBackendURIBufferSize - 1 || !plat::isValidUtf8(text) ||
        text.find('\0') != std::string_view::npos)
      return -1;
    // The printing system's dnssd backend refuses a host part with other bytes than a
    // reg-name allows: the name is escaped as the device lines escape it.
    const std::string uri =
        std::string(OSVersion() >= kBonjourURIVersion ? "dnssd://" : "mdns://") + EscapeDeviceURIHostName(text);
    if (!put(destination, uri)) {
      plat::logError("backend: a Bonjour URI does not fit its buffer");
      return -1;
    }
    return 0;
  }
  // Without a name from the lookup, lpd and socket URIs are passed on unchanged, while a shared
  // printer's URI is a failure.
  if (sharing) return -1;
  // A source that would have to be cut is refused: a shortened URI names another printer.
  return put(destination, source) ? 0 : -1;
}

int ConvertPrinterURIToBonjour(const char* source, char* destination, int timeoutMs) {
  return ConvertPrinterURIToBonjour(
      source, destination, timeoutMs,
      [](int flag, const char* host, const char* port, const char* queue, int ms) {
        mDNSClient client(nullptr);
        return client.ReverseBonjourName(flag, host, port, queue, ms);
      });
}
