/*
 * Builds the text line that reports one FireWire, AppleTalk or TCP/IP printer and writes it out. A
 * builder first converts and checks its parts, then joins a device class, a URI and quoted fields
 * into a line ending in a newline; if a needed part cannot be expressed, it returns an empty
 * string. WriteDeviceLine ignores empty strings, so the print functions pass a builder's result
 * straight on. FireWire and AppleTalk lines carry Mac Roman text, TCP/IP lines UTF-8. One mutex
 * guards both the replaceable sink and the output, so lines from several threads do not mix.
 */
#include "ioplex/backend/device_lines.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>

#include "plat/text_encoding.h"

namespace {

constexpr size_t kShortText = 63;
constexpr size_t kNBPName = 127;
constexpr size_t kLongText = 255;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A URI part with each blank as %20; nullopt when the part could change the line's shape.
std::optional<std::string> uriPart(std::string_view text) {
  // An empty part would leave two slashes together and blur which path segment is which.
  if (text.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Quotes, backslashes and control characters are refused rather than escaped, so the caller
    // drops the whole line.
    if (isControl(c) || c == '"' || c == '\\') return std::nullopt;
    if (c == ' ')
      out += "%20";
    else
      out += ch;
  }
  return out;
}

// One code point of valid UTF-8 at text[i] and its length.
size_t utf8Char(std::string_view text, size_t i, char32_t& c) {
  // The lead byte gives the length, and each further byte adds six bits: E2 80 A8 starts as 2,
  // becomes 0x80, then 0x2028, the line separator.
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  // Keeps the reads below inside the text if a sequence is cut short at its end.
  if (len > text.size() - i) len = text.size() - i;
  c = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return len;
}

bool isUnicodeControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// A quoted field of UTF-8 text (checked valid before): also the C1 controls and the line and
// paragraph separators become blanks, since a reader may take them as line ends.
std::string quotedUtf8(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = utf8Char(text, i, c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isUnicodeControl(c)) {
      out += ' ';
    } else {
      // Copies the original bytes of the code point, so non-ASCII text passes unchanged.
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// The bytewise form for Mac Roman text. Bytes 0x80 to 0x9F are letters there, so unlike in
// quotedUtf8 they must not become blanks.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (isControl(c)) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// The limit counts bytes after the conversion: an accented letter that takes two bytes in UTF-8
// counts as one here.
std::optional<std::string> macRoman(std::string_view utf8, size_t limit) {
  if (utf8.empty()) return std::nullopt;
  auto text = plat::utf8ToMacRoman(utf8);
  if (!text || text->size() > limit) return std::nullopt;
  return text;
}

// Text over the limit is refused, not shortened, since a cut could split a character.
std::optional<std::string> utf8(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit || !plat::isValidUtf8(text)) return std::nullopt;
  return std::string(text);
}

std::mutex sinkLock;
// Built on first use; callers hold sinkLock while they read or replace it.
DeviceLineSink& sink() {
  static DeviceLineSink s;
  return s;
}

}  // namespace

std::string FireWireDeviceLine(std::string_view model, uint64_t guid) {
  const auto m = macRoman(model, kShortText);
  if (!m) return {};
  const auto path = uriPart(*m);
  if (!path) return {};
  // The largest 64-bit number has 20 decimal digits, so 24 bytes hold it with its terminator.
  char number[24];
  std::snprintf(number, sizeof number, "%" PRIu64, guid);
  return std::string("direct orvekfirewire://") + kBackendMake + "/" + *path + "?guid=" + number + " " +
         quoted(std::string(kBackendMake) + " " + *m) + " " + quoted(*m + " (FW)") + "\n";
}

std::string AppleTalkDeviceLine(std::string_view model, std::string_view nbpName) {
  const auto m = macRoman(model, kShortText);
  const auto name = macRoman(nbpName, kNBPName);
  if (!m || !name) return {};
  // object:type@zone; the zone follows the last '@' (object names may hold one).
  const size_t colon = name->find(':');
  // "Office@2:TYPE@Sales" has its colon at 8 and last '@' at 13, giving object "Office@2", type
  // "TYPE" and zone "Sales". Without a zone, "Office@2:TYPE" has its last '@' before the colon and
  // is refused.
  const size_t at = name->rfind('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return {};
  const std::string object = name->substr(0, colon);
  const std::string type = name->substr(colon + 1, at - colon - 1);
  const std::string zone = name->substr(at + 1);
  // The limit on the whole name still lets a single part be too long, so each is measured again.
  if (object.size() > kShortText || type.size() > kShortText || zone.size() > kShortText) return {};
  const auto z = uriPart(zone), o = uriPart(object), t = uriPart(type);
  if (!z || !o || !t) return {};
  return "network orvekpap://" + *z + "/" + *o + "/" + *t + " " + quoted(std::string(kBackendMake) + " " + *m) +
         " " + quoted(object + " (AT)") + "\n";
}

std::string TCPIPDeviceLine(std::string_view model, std::string_view target, std::string_view shortName, int type,
                            std::string_view location) {
  const auto m = utf8(model, kShortText);
  const auto t = utf8(target, kLongText);
  const auto s = utf8(shortName, kLongText);
  // A NUL would end the URI early in every reader: no URI can be made from such a name.
  if (!m || !t || !s || t->find('\0') != std::string::npos) return {};
  const std::string host = EscapeDeviceURIHostName(*t);
  const std::string head = "network orvektcpip://" + host + "/" + std::to_string(type) + " " +
                           quotedUtf8(std::string(kBackendMake) + " " + *m) + " ";
  // These types show the short name alone, the others put the model before it: model "X1" and
  // short name "Lobby" give "Lobby (IP)" for type 2 but "X1 Lobby (IP)" for type 0.
  if (type == 2 || type == 3) {
    std::string line = head + quotedUtf8(*s + " (IP)");
    // The location does not name the printer: one that cannot be written is left out alone.
    if (type == 3 && !location.empty()) {
      // Fields are told apart by position, so an empty one holds the place before the location.
      if (const auto l = utf8(location, kLongText)) line += " " + quotedUtf8("") + " " + quotedUtf8(*l);
    }
    return line + "\n";
  }
  return head + quotedUtf8(*m + " " + *s + " (IP)") + "\n";
}

// Works on single bytes, so a UTF-8 "é" becomes %C3%A9, a blank %20 and a slash %2F. A '%' in the
// name becomes %25, so decoding gives back the exact name.
std::string EscapeDeviceURIHostName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    const bool subDelim = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                          c == '+' || c == ',' || c == ';' || c == '=';
    if (unreserved || subDelim) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// An empty sink brings back writing to stdout.
void SetDeviceLineSinkForTesting(DeviceLineSink s) {
  std::lock_guard<std::mutex> g(sinkLock);
  sink() = std::move(s);
}

void WriteDeviceLine(const std::string& line) {
  if (line.empty()) return;
  std::lock_guard<std::mutex> g(sinkLock);
  if (sink()) {
    // The sink runs with the lock held, so it must not call WriteDeviceLine or replace the sink
    // itself: the mutex is not recursive.
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush a reader would not see a printer
  // as soon as it is found.
  std::fflush(stdout);
}

void BackendBrowserPrintDevice_FireWire(std::string_view model, uint64_t guid) {
  WriteDeviceLine(FireWireDeviceLine(model, guid));
}
void BackendBrowserPrintDevice_AppleTalk(std::string_view model, std::string_view nbpName) {
  WriteDeviceLine(AppleTalkDeviceLine(model, nbpName));
}
void BackendBrowserPrintDevice_TCPIP(std::string_view model, std::string_view target, std::string_view shortName,
                                     int type, std::string_view location) {
  WriteDeviceLine(TCPIPDeviceLine(model, target, shortName, type, location));
}
