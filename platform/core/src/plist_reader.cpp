// XML property-list reader on expat. Property lists arrive from files, plug-ins and other
// threads, so the reader takes nothing on trust: no entity declarations, no internal DTD
// subset, no external DTD loading, bounded size and depth, and every malformed value is an
// error that names its line.
#include <expat.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

#include "plat/plist.h"
#include "plat/system.h"
#include "plist_internal.h"
#include "value_internal.h"

namespace plat {
namespace detail {
namespace {

// The four XML whitespace characters, tested directly because std::isspace depends on the locale.
bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the argument's storage, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly n digits at pos, with no sign or space allowed. out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, and grouped into eras of 400 years or 146097 days. For 2001-01-01, y becomes
// 2000, era 5, yoe 0 and doy 306, so the result is 730485 + 306 - 719468 = 11323.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// '=' also gives -1; decodeBase64 deals with padding before it asks.
int8_t base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<double> parsePlistDate(std::string_view t) {
  t = trim(t);
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  int year, month, day, hour, minute, second;
  // The shortest valid form has 20 characters, so the length test comes first and makes the
  // indexes below valid, including t[19].
  if (t.size() < 20 || !digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || t[10] != 'T' || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
    return std::nullopt;
  double fraction = 0;
  size_t pos = 19;
  // Each digit is added at a tenth of the previous scale: ".25" gives 0.2 + 0.05. A dot without
  // digits is refused.
  if (t[pos] == '.') {
    double scale = 0.1;
    ++pos;
    size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraction += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // The Z must be present and last; zone offsets and trailing text are refused.
  if (pos + 1 != t.size() || t[pos] != 'Z') return std::nullopt;
  int64_t y = negative ? -int64_t{year} : year;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int monthDays = kDays[month - 1] + (month == 2 && isLeap(y) ? 1 : 0);
  // Second 60 is admitted for leap seconds and counts as the first second of the next minute.
  if (day > monthDays || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second;
  // 978307200 is 11323 days of 86400 seconds, the distance from 1970 to 2001. Earlier dates come
  // out negative, and the fraction is still added forward in time.
  return static_cast<double>(unix - 978307200) + fraction;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;    // sextets in the current group
  int padding = 0;  // '=' seen
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isXmlSpace(static_cast<char>(c))) continue;
    if (c == '=') {
      // Padding only completes a group of two or three sextets.
      if (count + padding < 2 || count + padding >= 4) return std::nullopt;
      ++padding;
      continue;
    }
    int8_t v = base64Value(c);
    // Nothing but whitespace and further padding may follow a '=', so two padded texts joined
    // together are refused.
    if (v < 0 || padding > 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      // Four sextets make 24 bits, and each cast keeps the low eight: "TWFu" gives the bytes of
      // "Man".
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      count = 0;
    }
  }
  // Padding, once begun, must fill the group: "TQ==" is accepted and "TQ=" is not.
  if (padding > 0 && count + padding != 4) return std::nullopt;
  // A last group without padding is accepted; one lone sextet holds no byte.
  if (count == 1) return std::nullopt;
  // Two sextets hold 12 bits, so the low 4 are dropped to leave one byte; three hold 18, so the
  // low 2 are dropped to leave two.
  if (count == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (count == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace detail

namespace {

enum class Tag { Plist, Array, Dict, Key, String, Integer, Real, Date, Data, True, False };

struct TagName {
  std::string_view name;
  Tag tag;
};
// Serves both directions: start() looks up tags by exact, case-sensitive name, and tagName() finds
// the name for error messages.
constexpr TagName kTags[] = {
    {"plist", Tag::Plist}, {"array", Tag::Array},     {"dict", Tag::Dict}, {"key", Tag::Key},
    {"string", Tag::String}, {"integer", Tag::Integer}, {"real", Tag::Real}, {"date", Tag::Date},
    {"data", Tag::Data},   {"true", Tag::True},       {"false", Tag::False},
};

std::string_view tagName(Tag t) {
  for (const auto& n : kTags)
    if (n.tag == t) return n.name;
  return "?";
}

// Leaves hold text and no child elements; a key counts as one.
bool isLeaf(Tag t) { return t != Tag::Plist && t != Tag::Array && t != Tag::Dict; }

// Up to 40 characters of offending text, with unprintable bytes shown as '?'.
std::string excerpt(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 40)) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  if (s.size() > 40) out += "...";
  return out;
}

// Created on first use and kept for the life of the process. It makes strtod_l read '.' as the
// decimal point whatever locale the program has set.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The special names are matched in any letter case, then the text must be a plain decimal number
// from end to end.
std::optional<double> parseReal(std::string_view text) {
  std::string_view t = detail::trim(text);
  if (t.empty() || t.size() > 512) return std::nullopt;
  std::string lower;
  for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "nan") return std::nan("");
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return HUGE_VAL;
  if (lower == "-inf" || lower == "-infinity") return -HUGE_VAL;
  // Limits the alphabet before from_chars, which by itself would also take forms such as "nan(1)".
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  // from_chars takes a leading minus but no plus, so one plus is removed here. The next test then
  // refuses "+" alone and "+-1", but lets "-1" through.
  std::string_view body = t.front() == '+' ? t.substr(1) : t;
  if (body.empty() || body.front() == '+' || body.front() == '-' ) {
    if (body.empty() || t.front() == '+') return std::nullopt;
  }
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  // The whole text must be consumed: "1.5.2" stops after 1.5 and is refused.
  if (r.ec == std::errc() && r.ptr == body.data() + body.size()) return d;
  if (r.ec == std::errc::result_out_of_range && r.ptr == body.data() + body.size()) {
    // Beyond the double range: read as the C library does (infinity or zero/denormal).
    std::string z(body);
    char* end = nullptr;
    // "1e999" becomes infinity and "1e-999" becomes zero. The copy in z supplies the terminator
    // strtod_l needs.
    double v = strtod_l(z.c_str(), &end, cLocale());
    if (end == z.c_str() + z.size()) return v;
  }
  return std::nullopt;
}

// Decimal or 0x hex, optional sign, surrounding whitespace. Values above INT64_MAX up to
// UINT64_MAX are kept as unsigned; anything beyond is an error, never a wrapped number.
bool parseInteger(std::string_view text, Value& out, std::string& why) {
  std::string_view t = detail::trim(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    // The sign is taken off here because from_chars reads no minus into an unsigned type; a second
    // sign, as in "--5", is then refused as not a number.
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The prefix counts only when something follows it; "0x" alone is read as decimal and fails at
  // the x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) {
    why = "holds no number";
    return false;
  }
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (r.ec == std::errc::result_out_of_range) {
    why = "is out of the 64-bit range";
    return false;
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    why = "is not a number";
    return false;
  }
  if (negative) {
    // The negative side reaches one further than the positive: 2^63 is allowed, since -2^63 is
    // INT64_MIN.
    if (v > uint64_t{1} << 63) {
      why = "is out of the 64-bit range";
      return false;
    }
    // Negating while still unsigned avoids overflow at 2^63: for 5, 0 - v wraps to 2^64 - 5, which
    // the cast turns into -5.
    out = Value::integer(static_cast<int64_t>(0 - v));
  } else if (v > static_cast<uint64_t>(INT64_MAX)) {
    out = detail::makeUnsignedInteger(v);
  } else {
    out = Value::integer(static_cast<int64_t>(v));
  }
  return true;
}

// Builds the value tree from expat's callbacks. start() checks the nesting and pushes a Frame,
// text() gathers a leaf's characters in text_, and end() pops the frame and passes its value to
// attach(), which stores it in the parent or in root_. The first failure is kept in error_ and
// stops the parser. A Reader serves one run() only, since neither the parser nor the result is
// reset.
class Reader {
 public:
  Reader(Mutability m, const PlistLimits& limits) : mut_(m), limits_(limits) {}
  ~Reader() {
    if (xp_) XML_ParserFree(xp_);
  }

  Result<Value> run(std::string_view xml) {
    if (xml.size() > limits_.maxBytes)
      return makeError("property list is " + std::to_string(xml.size()) + " bytes, over the limit of " +
                       std::to_string(limits_.maxBytes));
    xp_ = XML_ParserCreate(nullptr);
    if (!xp_) return makeError("out of memory creating the XML parser", ENOMEM);
    // The static callbacks get this pointer back as ud and use it to reach the object.
    XML_SetUserData(xp_, this);
    XML_SetElementHandler(xp_, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(xp_, &Reader::onText);
    XML_SetStartDoctypeDeclHandler(xp_, &Reader::onDoctype);
    XML_SetEntityDeclHandler(xp_, &Reader::onEntityDecl);
    // With an external DTD named but not loaded, expat skips an undeclared entity instead of
    // failing, and its text would silently go missing without this handler.
    XML_SetSkippedEntityHandler(xp_, &Reader::onSkippedEntity);
    // A DOCTYPE that only names an external DTD is accepted, but the DTD is never fetched.
    XML_SetParamEntityParsing(xp_, XML_PARAM_ENTITY_PARSING_NEVER);

    // expat takes an int length: feed large inputs in pieces.
    constexpr size_t kChunk = size_t{1} << 30;
    size_t pos = 0;
    // The body runs once even for empty input, so expat itself reports that there is no element.
    do {
      size_t n = std::min(kChunk, xml.size() - pos);
      bool last = pos + n == xml.size();
      if (XML_Parse(xp_, xml.data() + pos, static_cast<int>(n), last) != XML_STATUS_OK) {
        // Preferred over expat's own text, which after XML_StopParser would say only that parsing
        // was aborted.
        if (!error_.empty()) return makeError(error_);
        return makeError("line " + std::to_string(XML_GetCurrentLineNumber(xp_)) + ": " +
                         XML_ErrorString(XML_GetErrorCode(xp_)));
      }
      pos += n;
    } while (pos < xml.size());
    if (!error_.empty()) return makeError(error_);
    // Reached by well-formed input without a value, such as an empty <plist>.
    if (!haveRoot_)
      return makeError("line " + std::to_string(XML_GetCurrentLineNumber(xp_)) + ": property list holds no value");
    return std::move(root_);
  }

 private:
  // One open element. Its line is where the element began, so an error found at the closing tag
  // can still name the start.
  struct Frame {
    Tag tag;
    Value container;  // Array and Dict
    std::string key;  // Dict: the key waiting for its value
    // A separate flag because an empty key is legal and could not be told from no key by the
    // string alone.
    bool haveKey = false;
    unsigned long line = 0;
  };

  static Reader* self(void* ud) { return static_cast<Reader*>(ud); }

  // Attributes are ignored, including the version on <plist>.
  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** attrs) { self(ud)->start(name); }
  static void XMLCALL onEnd(void* ud, const XML_Char*) { self(ud)->end(); }
  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    self(ud)->text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int internalSubset) {
    if (internalSubset) self(ud)->fail("a DOCTYPE with an internal subset is not accepted");
  }
  static void XMLCALL onEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    self(ud)->fail(std::string("entity declarations are not accepted (") + name + ")");
  }
  static void XMLCALL onSkippedEntity(void* ud, const XML_Char* name, int) {
    self(ud)->fail(std::string("reference to undeclared entity &") + name + ";");
  }

  unsigned long line() const { return XML_GetCurrentLineNumber(xp_); }

  void fail(std::string message) { failAt(line(), std::move(message)); }
  void failAt(unsigned long ln, std::string message) {
    // Later failures are dropped, so the message names the first cause. expat may still deliver a
    // callback after being stopped, which is why start(), end() and text() test failed() first.
    if (!error_.empty()) return;
    error_ = "line " + std::to_string(ln) + ": " + message;
    XML_StopParser(xp_, XML_FALSE);
  }
  bool failed() const { return !error_.empty(); }

  void start(const XML_Char* name) {
    if (failed()) return;
    std::string_view n(name);
    const TagName* found = nullptr;
    for (const auto& t : kTags)
      if (t.name == n) found = &t;
    if (!found) return fail(detail::concat({"unknown tag <", excerpt(n), ">"}));
    Tag tag = found->tag;
    // Points into stack_, so it must not be used after the push_back at the end.
    Frame* parent = stack_.empty() ? nullptr : &stack_.back();
    // Keeping elements out of leaves also means that one text_ buffer is enough.
    if (parent && isLeaf(parent->tag))
      return fail(detail::concat({"<", n, "> inside <", tagName(parent->tag), ">"}));
    if (tag == Tag::Plist) {
      if (parent || haveRoot_) return fail("<plist> is only allowed as the document element");
      stack_.push_back(Frame{Tag::Plist, Value(), {}, false, line()});
      return;
    }
    if (tag == Tag::Key) {
      if (!parent || parent->tag != Tag::Dict) return fail("<key> outside a <dict>");
      if (parent->haveKey) return fail("key '" + excerpt(parent->key) + "' has no value");
    } else if (!parent || parent->tag == Tag::Plist) {
      // Catches a second value inside <plist>. A value with no <plist> around it is accepted as
      // the root.
      if (haveRoot_) return fail("more than one top-level value");
    } else if (parent->tag == Tag::Dict && !parent->haveKey) {
      return fail(detail::concat({"<", n, "> in a <dict> without a <key>"}));
    }
    Frame f{tag, Value(), {}, false, line()};
    if (tag == Tag::Array || tag == Tag::Dict) {
      // Counts open arrays and dictionaries only; end() takes the count back down.
      if (++depth_ > limits_.maxDepth)
        return fail("arrays and dictionaries nested deeper than " + std::to_string(limits_.maxDepth));
      f.container = detail::makeNode(tag == Tag::Array ? ValueKind::Array : ValueKind::Dictionary, mut_);
    }
    // Some leaves leave their text behind after conversion, so the buffer is emptied before the
    // next element.
    text_.clear();
    stack_.push_back(std::move(f));
  }

  void end() {
    if (failed() || stack_.empty()) return;
    // Taken off the stack first, so that stack_.back() is the parent when the key or value is
    // stored.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.tag) {
      case Tag::Plist: return;
      case Tag::Array:
      case Tag::Dict:
        --depth_;
        // A key still waiting when the dictionary closes is an error, reported at the line where
        // the dictionary began.
        if (f.tag == Tag::Dict && f.haveKey) return failAt(f.line, "key '" + excerpt(f.key) + "' has no value");
        return attach(std::move(f.container));
      case Tag::Key:
        // The parent is a <dict>, since start() admits a key nowhere else. Key text is kept
        // untrimmed.
        stack_.back().key = std::move(text_);
        stack_.back().haveKey = true;
        // A moved-from string has unspecified contents, so it is cleared before reuse.
        text_.clear();
        return;
      default: break;
    }
    Value v;
    if (!leafValue(f, v)) return;
    attach(std::move(v));
  }

  // Turns the gathered text into the leaf's value. Strings keep their whitespace; the other kinds
  // ignore it around their content. A false return means the failure is already recorded. Cases
  // that break share the message at the end.
  bool leafValue(const Frame& f, Value& v) {
    std::string why;
    switch (f.tag) {
      case Tag::String:
        v = detail::makeText(ValueKind::String, std::move(text_), mut_);
        text_.clear();
        return true;
      case Tag::True:
      case Tag::False:
        // <true> and <false> may hold whitespace only; anything else falls to the shared error.
        if (!detail::trim(text_).empty()) break;
        v = Value::boolean(f.tag == Tag::True);
        return true;
      case Tag::Integer:
        if (parseInteger(text_, v, why)) return true;
        failAt(f.line, "<integer> holds '" + excerpt(detail::trim(text_)) + "', which " + why);
        return false;
      case Tag::Real:
        if (auto d = parseReal(text_)) {
          v = Value::real(*d);
          return true;
        }
        break;
      case Tag::Date:
        if (auto d = detail::parsePlistDate(text_)) {
          v = Value::date(*d);
          return true;
        }
        break;
      case Tag::Data:
        if (auto bytes = detail::decodeBase64(text_)) {
          v = detail::makeText(ValueKind::Data, std::move(*bytes), mut_);
          return true;
        }
        failAt(f.line, "<data> is not valid base64");
        return false;
      default: break;
    }
    failAt(f.line, detail::concat({"<", tagName(f.tag), "> holds '", excerpt(detail::trim(text_)), "'"}));
    return false;
  }

  void attach(Value v) {
    if (stack_.empty() || stack_.back().tag == Tag::Plist) {
      root_ = std::move(v);
      haveRoot_ = true;
      return;
    }
    Frame& p = stack_.back();
    if (p.tag == Tag::Array) {
      // Filled directly through the node, without the isMutable test the C calls make, so
      // immutable containers can be built too.
      p.container.node()->array().push_back(std::move(v));
    } else {
      p.container.node()->dict().insert_or_assign(std::move(p.key), std::move(v));  // a repeated key: last wins
      // Reset so that the next value needs a key of its own; without it, start() would take the
      // old one as still waiting.
      p.key.clear();
      p.haveKey = false;
    }
  }

  void text(std::string_view s) {
    if (failed()) return;
    if (!stack_.empty() && isLeaf(stack_.back().tag)) {
      // expat may split one run of text over several calls, so the pieces are joined.
      text_.append(s);
      return;
    }
    // Whitespace between elements is layout and is ignored; other text there is an error.
    if (!detail::trim(s).empty()) fail("text '" + excerpt(detail::trim(s)) + "' outside a value");
  }

  Mutability mut_;
  PlistLimits limits_;
  XML_Parser xp_ = nullptr;
  std::vector<Frame> stack_;
  // Text of the open leaf, shared by all leaves because they cannot nest.
  std::string text_;
  size_t depth_ = 0;
  Value root_;
  bool haveRoot_ = false;
  // Doubles as the failure flag: empty means no error so far.
  std::string error_;
};

}  // namespace

// Each call has its own Reader and parser, so separate parses share no parsing state.
Result<Value> parsePlist(std::string_view xml, Mutability m, const PlistLimits& limits) {
  Reader r(m, limits);
  return r.run(xml);
}

Result<Value> readPlistFile(const std::string& path, Mutability m, const PlistLimits& limits) {
  // The same byte limit applies to the read, so an oversized file is refused before it is fully
  // loaded.
  auto bytes = readFile(path, limits.maxBytes);
  if (!bytes) return bytes.error();
  auto v = parsePlist(*bytes, m, limits);
  if (!v) return makeError(path + ": " + v.error().message, v.error().code);
  return v;
}

}  // namespace plat
