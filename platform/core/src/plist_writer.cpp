// XML property-list writer in the standard layout: the standard header, one element per
// line, tab indentation, keys in sorted order, base64 data wrapped by indentation.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "plat/plist.h"
#include "plat/system.h"
#include "plist_internal.h"
#include "value_internal.h"

namespace plat {
namespace {

// The root element opened on the last line stays open until writePlist appends its closing tag, so
// the two strings must be changed together.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Deeper trees are not readable with the reader's limits anyway; the bound keeps a
// cyclic or absurdly deep tree from exhausting the stack.
constexpr size_t kMaxWriteDepth = 1024;

// Walks a value tree depth first and appends each element straight to the caller's string. Every
// step returns false on failure after storing a message in error_, and the containers above add
// their part of the path as the recursion unwinds. After a failure the output holds a partial
// document, which the caller has to discard.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes one value with its indentation and closing newline. The indent argument is also the
  // nesting depth: array and dictionary pass indent + 1 to their children and test it against
  // kMaxWriteDepth.
  bool value(const PlatObject* o, size_t indent) {
    if (!o) return fail("a null value cannot be written to a property list");
    switch (o->kind) {
      case ValueKind::Null: return fail("a null value cannot be written to a property list");
      case ValueKind::Bool:
        tabs(indent);
        out_ += o->scalar.b ? "<true/>\n" : "<false/>\n";
        return true;
      case ValueKind::Integer: {
        // The longest results are 20 characters, a sign with 19 digits or an unsigned value of 20
        // digits, so to_chars cannot run out of room.
        char buf[24];
        // With unsignedBig set, the signed field carries the bits of a uint64_t. A stored -1 is
        // then written as 18446744073709551615.
        auto r = o->unsignedBig ? std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(o->scalar.i))
                                : std::to_chars(buf, buf + sizeof buf, o->scalar.i);
        leaf(indent, "integer", std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        return true;
      }
      case ValueKind::Real: {
        char buf[40];
        leaf(indent, "real", formatReal(o->scalar.d, buf, sizeof buf));
        return true;
      }
      case ValueKind::Date: {
        char buf[32];
        size_t n = detail::formatPlistDate(o->scalar.d, buf);
        if (n == 0) return fail("date " + std::to_string(o->scalar.d) + " is out of the writable range");
        leaf(indent, "date", std::string_view(buf, n));
        return true;
      }
      // String content goes through escaped, which appends to the output itself, so the tags are
      // written by hand here. leaf does no escaping and is kept for text generated by the writer,
      // such as numbers and dates.
      case ValueKind::String:
        tabs(indent);
        out_ += "<string>";
        if (!escaped(o->text())) return false;
        out_ += "</string>\n";
        return true;
      // Property lists have no element for UUIDs, so the 36-character text form is written as an
      // ordinary string.
      case ValueKind::UUID: {
        char buf[37];
        detail::formatUuid(o->scalar.uuid, buf);
        leaf(indent, "string", std::string_view(buf, 36));
        return true;
      }
      case ValueKind::Data:
        tabs(indent);
        out_ += "<data>\n";
        // Receives the same indent as the tags, so the encoded lines start level with them until
        // the cap on indentation applies.
        detail::appendBase64Lines(out_, o->text(), indent);
        tabs(indent);
        out_ += "</data>\n";
        return true;
      case ValueKind::Array: return array(o, indent);
      case ValueKind::Dictionary: return dictionary(o, indent);
    }
    return fail("unknown value kind");
  }

  const std::string& error() const { return error_; }

 private:
  bool array(const PlatObject* o, size_t indent) {
    // Containers at indent 0 to 1023 pass, so 1024 nested levels can be written and the next one
    // fails. Scalars need no such test because they do not recurse.
    if (indent >= kMaxWriteDepth) return fail("values nested deeper than " + std::to_string(kMaxWriteDepth));
    tabs(indent);
    if (o->array().empty()) {
      out_ += "<array/>\n";
      return true;
    }
    out_ += "<array>\n";
    for (size_t i = 0; i < o->array().size(); ++i) {
      if (!value(o->array()[i].node(), indent + 1)) {
        // Puts the index in front of whatever the child reported. A bad string at index 2 under
        // the key a first gives "[2]: text is not valid UTF-8", then dictionary turns it into
        // "/a[2]: text is not valid UTF-8". The colon is added just once, by the innermost
        // container.
        error_ = detail::concat({"[", std::to_string(i), "]", nested() ? "" : ": ", error_});
        return false;
      }
    }
    tabs(indent);
    out_ += "</array>\n";
    return true;
  }

  bool dictionary(const PlatObject* o, size_t indent) {
    if (indent >= kMaxWriteDepth) return fail("values nested deeper than " + std::to_string(kMaxWriteDepth));
    tabs(indent);
    if (o->dict().empty()) {
      out_ += "<dict/>\n";
      return true;
    }
    out_ += "<dict>\n";
    // Key order in the output is the iteration order of the dictionary; nothing is sorted here.
    for (const auto& [key, child] : o->dict()) {
      tabs(indent + 1);
      out_ += "<key>";
      // A key that cannot be written is left out of the path, since its text would put the
      // offending bytes into the message. The error then names just the enclosing containers.
      if (!escaped(key)) return false;
      out_ += "</key>\n";
      if (!value(child.node(), indent + 1)) {
        error_ = detail::concat({"/", key, nested() ? "" : ": ", error_});
        return false;
      }
    }
    tabs(indent);
    out_ += "</dict>\n";
    return true;
  }

  void tabs(size_t n) { out_.append(n, '\t'); }
  // The error already starts with a path ("[2]..." or "/key...").
  bool nested() const { return error_.starts_with("[") || error_.starts_with("/"); }

  // Appends text unescaped, so callers must pass text without markup characters.
  void leaf(size_t indent, std::string_view tag, std::string_view text) {
    tabs(indent);
    out_ += '<';
    out_ += tag;
    out_ += '>';
    out_ += text;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }

  // The result points either at a literal or into buf, so it must be used while buf is still
  // alive.
  static std::string_view formatReal(double d, char* buf, size_t cap) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    // Covers negative zero as well, which compares equal to 0 and so loses its sign. Without this
    // case to_chars would give a bare "0".
    if (d == 0) return "0.0";
    // As the standard writer does (%.17g: enough digits to read back exactly), without the locale.
    auto r = std::to_chars(buf, buf + cap, d, std::chars_format::general, 17);
    return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
  }

  // Text with & < > escaped. CR is written as a reference, since XML readers turn a raw
  // CR into LF. Characters XML 1.0 cannot carry at all are an error, not silent loss.
  bool escaped(std::string_view s) {
    if (!detail::isValidUtf8(s)) return fail("text is not valid UTF-8");
    // Marks the first byte not yet copied. Ordinary text is appended in whole runs, and a run ends
    // only where a replacement is needed: for "a<b" the loop appends "a" and "&lt;", and the code
    // after it appends "b".
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      const char* rep = nullptr;
      switch (c) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '\r': rep = "&#13;"; break;
        case '\t':
        case '\n': continue;
        default:
          // Tab and LF were let through and CR was replaced above, so what reaches this test is a
          // control character with no valid form in XML 1.0, even as a reference.
          if (c < 0x20) return fail("text holds control character " + std::to_string(c) + ", which XML cannot carry");
          // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are not XML characters either.
          if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
              static_cast<unsigned char>(s[i + 2]) >= 0xBE)
            return fail("text holds U+FFFE or U+FFFF, which XML cannot carry");
          continue;
      }
      out_.append(s.data() + start, i - start);
      out_ += rep;
      start = i + 1;
    }
    out_.append(s.data() + start, s.size() - start);
    return true;
  }

  // Returns false so that callers can store the message and leave in one statement.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string& out_;
  std::string error_;
};

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day falls last, so month
  // lengths follow one formula. Day 0 becomes 719468, which is day 135080 of era 4, then year 369
  // of that era and day 306 of the March year, or 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative values are
  // shifted first to round down; otherwise doe would be negative and wrap as unsigned.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the previous March, so they belong to the next
  // calendar year.
  y += (m <= 2);
}

}  // namespace

namespace detail {

// 978307200 s from the Unix epoch to 2001-01-01.
constexpr int64_t kEpoch2001 = 978307200;

// Returns the number of characters written, or 0 when the time has no writable form. Fractions are
// floored, so -0.5 gives 2000-12-31T23:59:59Z and 0 gives 2001-01-01T00:00:00Z. The magnitude test
// comes before the cast because converting an out-of-range double to an integer is undefined.
size_t formatPlistDate(double secondsSince2001, char out[32]) {
  // Years -9999..9999 keep the four-digit form; anything else (or NaN) cannot be written.
  if (!std::isfinite(secondsSince2001) || std::fabs(secondsSince2001) > 1e12) return 0;
  auto t = static_cast<int64_t>(std::floor(secondsSince2001)) + kEpoch2001;
  // Rounds down for times before 1970 too, which keeps secs within 0 to 86399. For t = -1 this
  // gives day -1 and second 86399, or 23:59:59 on 1969-12-31.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  if (y < -9999 || y > 9999) return 0;
  int n = std::snprintf(out, 32, "%s%04lld-%02u-%02uT%02u:%02u:%02uZ", y < 0 ? "-" : "",
                        static_cast<long long>(y < 0 ? -y : y), mo, d, static_cast<unsigned>(secs / 3600),
                        static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Encodes three bytes to four characters and starts a new line when one is full. Empty input adds
// nothing, so the data tags then enclose no lines.
void appendBase64Lines(std::string& out, std::string_view bytes, size_t indent) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Lines of 76 characters, less 8 for each level of indentation, indentation capped at 8.
  if (indent > 8) indent = 8;
  // Ranges from 76 down to 12 and is always a multiple of 4, so a group of four ends exactly at
  // the limit and line never holds more than 76 characters. At indent 1 a line has 68 characters,
  // which encode 51 bytes.
  const size_t lineLength = 76 - 8 * indent;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  char line[80];
  size_t pos = 0;
  auto flush = [&] {
    out.append(indent, '\t');
    out.append(line, pos);
    out += '\n';
    pos = 0;
  };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    line[pos++] = kTable[v >> 18];
    line[pos++] = kTable[(v >> 12) & 63];
    line[pos++] = kTable[(v >> 6) & 63];
    line[pos++] = kTable[v & 63];
    if (pos >= lineLength) flush();
  }
  // One byte left over fills two characters and two bytes fill three; padding completes the group.
  // The single byte "M" (77) gives indexes 19 and 16, so "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    line[pos++] = kTable[v >> 18];
    line[pos++] = kTable[(v >> 12) & 63];
    line[pos++] = '=';
    line[pos++] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    line[pos++] = kTable[v >> 18];
    line[pos++] = kTable[(v >> 12) & 63];
    line[pos++] = kTable[(v >> 6) & 63];
    line[pos++] = '=';
  }
  // The last line may be short. When the input ended exactly on a full line, pos is 0 and no blank
  // line is added.
  if (pos > 0) flush();
}

}  // namespace detail

// Returns the whole document or an error; the partial text of a failed walk is dropped with out.
Result<std::string> writePlist(const Value& v) {
  std::string out;
  out.reserve(kHeader.size() + 64);
  out += kHeader;
  Writer w(out);
  if (!w.value(v.node(), 0)) return makeError("cannot write property list: " + w.error());
  out += "</plist>\n";
  return out;
}

// Serialization finishes before the file is touched, so a value that cannot be written leaves the
// existing file as it was.
Status writePlistFile(const std::string& path, const Value& v) {
  auto xml = writePlist(v);
  if (!xml) return xml.error();
  return writeFileAtomic(path, *xml);
}

}  // namespace plat

namespace plat {
namespace {

// One character at s[i]: its code point and length, or length 0 when the byte there does not
// begin a valid UTF-8 character (overlong forms, surrogates and values above U+10FFFF included).
size_t nextChar(std::string_view s, size_t i, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

// Includes tab and line feed along with DEL, the C1 controls and the Unicode line and paragraph
// separators, so text that passes stays on one line.
bool droppedFromDisplay(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

// Dropped characters use none of the byte budget, while each undecodable byte costs the three
// bytes of U+FFFD. The result is accepted by isCleanDisplayText.
std::string cleanDisplayText(std::string_view text, size_t maxBytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = nextChar(text, i, c);
    std::string_view piece;
    if (n == 0) {
      piece = kReplacement;
      // Advances by a single byte so that decoding can resume at the next one, which may begin a
      // valid character.
      i += 1;
    } else {
      piece = text.substr(i, n);
      i += n;
      if (droppedFromDisplay(c)) continue;
    }
    // Stops at the first character that does not fit instead of splitting it. With a limit of 4,
    // "ab" followed by a three-byte character yields "ab".
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

// Applies the same character test as cleanDisplayText without a length limit. Empty text passes,
// and so does U+FFFD.
bool isCleanDisplayText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = nextChar(text, i, c);
    if (n == 0 || droppedFromDisplay(c)) return false;
    i += n;
  }
  return true;
}

// Refuses the control characters and noncharacters that Writer::escaped refuses, so text can be
// checked before it is put in a tree. DEL and the C1 controls pass here, unlike in the display
// checks.
bool isPlistText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t n = nextChar(text, i, c);
    if (n == 0) return false;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) return false;
    i += n;
  }
  return true;
}

}  // namespace plat
