// .strings files: "key" = "value"; pairs in UTF-8 or UTF-16 (with a BOM, or recognisable
// from the zero bytes of its first character). A file that is an XML property list holding
// a dictionary of strings is read as one too.
#include "plat/strings_file.h"

#include <cstdint>

#include "plat/plist.h"
#include "plat/system.h"
#include "value_internal.h"

namespace plat {
namespace {

// Localization tables are small; this keeps a stray large file from being taken whole.
constexpr size_t kMaxStringsBytes = 16u << 20;

// Expects a code point up to U+10FFFF that is not a surrogate; both callers join or refuse
// surrogates first. 0xE9 takes the two-byte branch and gives C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Error errorAt(size_t line, const std::string& message) {
  return makeError("line " + std::to_string(line) + ": " + message);
}

// UTF-16 to UTF-8, with the line of the first bad unit in the error.
Result<std::string> decodeUtf16(std::string_view b, bool bigEndian) {
  // Checked up front because unit reads two bytes at a time and would run past the end on an odd
  // length.
  if (b.size() % 2) return makeError("UTF-16 text has an odd number of bytes");
  std::string out;
  out.reserve(b.size());
  size_t line = 1;
  auto unit = [&](size_t i) -> uint32_t {
    auto hi = static_cast<unsigned char>(b[i]), lo = static_cast<unsigned char>(b[i + 1]);
    return bigEndian ? (uint32_t{hi} << 8 | lo) : (uint32_t{lo} << 8 | hi);
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit has no partner; the 0 used in its place fails the range
      // test below and is reported as unpaired.
      uint32_t lo = i + 3 < b.size() ? unit(i + 2) : 0;
      if (lo < 0xDC00 || lo > 0xDFFF) return errorAt(line, "unpaired UTF-16 surrogate");
      // Each half supplies ten bits above 0x10000. D83D DE00 gives 0x10000 + 0xF400 + 0x200, or
      // U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low half, on top of the step made by the loop.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return errorAt(line, "unpaired UTF-16 surrogate");
    }
    if (u == '\n') ++line;
    appendUtf8(out, u);
  }
  return out;
}

// Chooses the encoding by BOM first, then by which of the first two bytes is zero: a leading quote
// is 22 00 in little endian and 00 22 in big endian. Anything else must be valid UTF-8. Input
// under two bytes goes straight to the UTF-8 check.
Result<std::string> toUtf8(std::string_view b) {
  // Captures b by reference, so after a UTF-8 BOM is removed the indexes count from the text
  // behind it.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) b.remove_prefix(3);
  else if (b.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return decodeUtf16(b.substr(2), false);
  else if (b.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return decodeUtf16(b.substr(2), true);
  else if (b.size() >= 2 && byte(0) == 0 && byte(1) != 0) return decodeUtf16(b, true);
  else if (b.size() >= 2 && byte(0) != 0 && byte(1) == 0) return decodeUtf16(b, false);
  if (!detail::isValidUtf8(b)) {
    // Name the line of the first bad byte.
    size_t good = 0;
    for (size_t n = b.size(); good < n;) {
      size_t len = 1;
      auto c = byte(good);
      // The lead byte gives the expected length, and the check on that slice decides whether it is
      // a whole character. A stray continuation byte keeps length 1 and fails by itself, and a
      // character cut off at the end fails because substr returns fewer bytes.
      if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (!detail::isValidUtf8(b.substr(good, len))) break;
      good += len;
    }
    size_t line = 1;
    for (size_t i = 0; i < good; ++i) line += b[i] == '\n';
    return errorAt(line, "text is not valid UTF-8");
  }
  return std::string(b);
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Returns -1 for anything that is not a hex digit, which hex4 relies on to stop.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader for pairs, with pos_ as the single cursor and line_ kept in step with
// it for messages. The helpers return false after setError, and run turns the stored error into
// its result. It holds a view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Starts from the initial cursor, so a parser serves for one call. The first error ends the
  // parse and no partial table is returned. Empty text, or text with just whitespace and comments,
  // gives an empty table.
  Result<StringTable> run() {
    StringTable table;
    std::string key, value;
    for (;;) {
      if (!skipSpace()) return error();
      // End of text is accepted here alone, between pairs; at any later point in a pair it is an
      // error.
      if (pos_ == s_.size()) return table;
      if (!readString(key, "a key")) return error();
      if (!skipSpace()) return error();
      if (pos_ < s_.size() && s_[pos_] == ';') {
        ++pos_;
        table.insert_or_assign(key, key);  // "key"; stands for "key" = "key";
        continue;
      }
      // The end test has to come first, since s_[pos_] is not valid once the text is used up.
      if (pos_ == s_.size() || s_[pos_] != '=')
        return fail("missing '=' or ';' after key '" + shown(key) + "'" + found());
      ++pos_;
      if (!skipSpace()) return error();
      if (!readString(value, "a value after '='")) return error();
      if (!skipSpace()) return error();
      if (pos_ == s_.size() || s_[pos_] != ';')
        return fail("missing ';' after the value of '" + shown(key) + "'" + found());
      ++pos_;
      table.insert_or_assign(std::move(key), std::move(value));  // a repeated key: last wins
      key.clear();
      value.clear();
    }
  }

 private:
  // Limits a key quoted in a message to 40 bytes and replaces control characters, so a long or
  // multi-line key cannot swamp the message.
  static std::string shown(std::string_view k) {
    std::string out;
    for (char c : k.substr(0, 40)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (k.size() > 40) out += "...";
    return out;
  }

  Error error() const { return errorAt(errorLine_, message_); }
  Error fail(std::string message) {
    setError(line_, std::move(message));
    return error();
  }
  // Takes the line as an argument because it may differ from the current one: an unterminated
  // comment or string is reported where it began.
  bool setError(size_t line, std::string message) {
    errorLine_ = line;
    message_ = std::move(message);
    return false;
  }

  // Whitespace and comments; false on an unterminated comment.
  bool skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t start = line_;
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return setError(start, "unterminated comment");
        // Newlines inside the comment are skipped by the jump to its end, so they are counted here
        // to keep later error lines right.
        for (size_t i = pos_; i < end; ++i) line_ += s_[i] == '\n';
        pos_ = end + 2;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        size_t end = s_.find('\n', pos_);
        // Stops on the newline rather than after it, so that the next pass of the loop counts the
        // line.
        pos_ = end == std::string_view::npos ? s_.size() : end;
      } else {
        break;
      }
    }
    return true;
  }

  // The character at the position, as an error message shows it.
  std::string describeHere() const {
    auto c = static_cast<unsigned char>(s_[pos_]);
    return c < 0x20 || c >= 0x80 ? "byte " + std::to_string(c) : std::string("'") + static_cast<char>(c) + "'";
  }
  // Checks for the end before calling describeHere, which reads the character at pos_ without a
  // test of its own.
  std::string found() const { return pos_ < s_.size() ? " (found " + describeHere() + ")" : " (found the end)"; }

  // Reads a quoted string or a bare word into out, replacing its old content. The what text must
  // fit both messages, as in "missing a key" and "unexpected ';' where a key should be".
  // Whitespace must already have been skipped.
  bool readString(std::string& out, const char* what) {
    out.clear();
    if (pos_ == s_.size()) return setError(line_, std::string("missing ") + what);
    char c = s_[pos_];
    if (c == '"') return readQuoted(out);
    if (!isWordChar(c)) return setError(line_, "unexpected " + describeHere() + " where " + what + " should be");
    size_t start = pos_;
    while (pos_ < s_.size() && isWordChar(s_[pos_])) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads four hex digits without moving the cursor; callers advance once they accept the result.
  // v is meaningful only when this returns true.
  bool hex4(size_t at, uint32_t& v) const {
    if (at + 4 > s_.size()) return false;
    v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      int h = hexValue(s_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. Ordinary text is
  // copied in runs up to the next quote, backslash or newline, and raw newlines are allowed in a
  // string. A missing end is reported at the starting line, a bad escape at the line it is on.
  bool readQuoted(std::string& out) {
    size_t startLine = line_;
    ++pos_;
    for (;;) {
      size_t next = s_.find_first_of("\"\\\n", pos_);
      if (next == std::string_view::npos) return setError(startLine, "unterminated string");
      out.append(s_.substr(pos_, next - pos_));
      pos_ = next;
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\n') {
        ++line_;
        out += '\n';
        continue;
      }
      // A backslash as the final character has nothing to escape, and reading on would pass the
      // end.
      if (pos_ == s_.size()) return setError(startLine, "unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '\'': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'U':
        case 'u': {
          uint32_t cp;
          if (!hex4(pos_, cp)) return setError(line_, std::string("\\") + e + " needs four hex digits");
          pos_ += 4;
          // A low half may only follow a high half, which consumes it below, so one met here
          // stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return setError(line_, "unpaired surrogate in \\U escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Set by hex4, which therefore has to run before the range tests on it. The cursor is
            // at the second backslash at this point, so the digits are at pos_ + 2.
            uint32_t lo;
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || (s_[pos_ + 1] != 'U' && s_[pos_ + 1] != 'u') ||
                !hex4(pos_ + 2, lo) || lo < 0xDC00 || lo > 0xDFFF)
              return setError(line_, "unpaired surrogate in \\U escape");
            // Passes the second backslash, its letter and four digits. \UD83D\UDE00 becomes the
            // one character U+1F600.
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            // Takes up to two more digits, so an escape has one to three: \101 is 1, then 8, then
            // 65, the letter A. A fourth digit is ordinary text.
            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
              v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
            // A value of 0x80 or more appended as a single byte would break the UTF-8 of the
            // result.
            if (v >= 0x80) return setError(line_, "octal escape above 177 has no meaning in Unicode text");
            out += static_cast<char>(v);
            break;
          }
          if (e == '\n') return setError(line_, "bad escape: backslash at the end of a line");
          return setError(line_, std::string("bad escape '\\") +
                                     (static_cast<unsigned char>(e) < 0x20 || static_cast<unsigned char>(e) >= 0x80
                                          ? std::string("?")
                                          : std::string(1, e)) +
                                     "'");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t errorLine_ = 0;
  std::string message_;
};

// No .strings pair can begin with '<', since it is neither a quote, a word character nor the start
// of a comment, so this test does not take a valid table for XML.
bool looksLikeXml(std::string_view t) {
  size_t i = t.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && t[i] == '<';
}

// Accepts a flat dictionary of strings; one value of another kind fails the whole table and its
// key is named in the error.
Result<StringTable> fromPlist(std::string_view xml) {
  auto v = parsePlist(xml);
  if (!v) return v.error();
  if (v->kind() != ValueKind::Dictionary) return makeError("property list of strings is not a dictionary");
  StringTable table;
  for (const auto& [k, val] : v->entries()) {
    if (val.kind() != ValueKind::String) return makeError("value of '" + k + "' is not a string");
    // The hint affects speed alone, since a wrong one still inserts in the right place. Values are
    // copied because the parsed tree ends with this function.
    table.emplace_hint(table.end(), k, std::string(val.str()));
  }
  return table;
}

}  // namespace

// Checks the size before any decoding, then refuses the binary form by its signature, which would
// otherwise be taken for text. The XML test runs on decoded text, so UTF-16 property lists are
// recognised too.
Result<StringTable> parseStrings(std::string_view bytes) {
  if (bytes.size() > kMaxStringsBytes)
    return makeError(".strings text is " + std::to_string(bytes.size()) + " bytes, over the limit of " +
                     std::to_string(kMaxStringsBytes));
  if (bytes.starts_with("bplist")) return makeError("binary property lists are not read as .strings");
  auto text = toUtf8(bytes);
  if (!text) return text.error();
  if (looksLikeXml(*text)) return fromPlist(*text);
  return Parser(*text).run();
}

Result<StringTable> readStringsFile(const std::string& path) {
  // Passes the limit to the read as well, so an oversized file is stopped before parseStrings sees
  // it.
  auto bytes = readFile(path, kMaxStringsBytes);
  if (!bytes) return bytes.error();
  auto table = parseStrings(*bytes);
  // Adds the path to parse errors, which know just a line, and keeps the original code for callers
  // that test it.
  if (!table) return makeError(path + ": " + table.error().message, table.error().code);
  return table;
}

}  // namespace plat
