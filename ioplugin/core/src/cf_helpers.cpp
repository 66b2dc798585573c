// Strings, hexadecimal, device IDs, part lists, length-prefixed strings, percent escaping.
#include "ioplex/cf_helpers.h"

#include <cstring>

using plat::Value;
using plat::ValueKind;

namespace {

bool isString(const Value& v) { return v.kind() == ValueKind::String; }

// Folds whatever magnitude the comparison gives into -1, 0 or 1, so callers can test for exact
// values.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// A range clipped to the string; false when it does not lie inside.
bool clip(std::string_view s, IoplexRange r) {
  // Nothing is shortened: for a 5-byte string {2,3} passes, {2,4} is refused whole, and the empty
  // range {5,0} at the very end is accepted.
  return r.location >= 0 && r.length >= 0 && r.location + r.length <= static_cast<int64_t>(s.size());
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

// Total for mixed kinds: a is tested first, so a non-string sorts before a string, and two
// non-strings give -1 rather than 0. An equality test on two nulls therefore fails.
int SafeCFStringCompare(const Value& a, const Value& b, uint32_t options) {
  if (!isString(a)) return -1;
  if (!isString(b)) return 1;
  return sign((options & kIoplexCompareCaseInsensitive) ? plat::compareStringsCaseInsensitive(a.str(), b.str())
                                                         : plat::compareStrings(a.str(), b.str()));
}

int SafeCFStrCmp(const Value& a, const Value& b) { return SafeCFStringCompare(a, b, 0); }
int SafeCFStrCaseCmp(const Value& a, const Value& b) {
  return SafeCFStringCompare(a, b, kIoplexCompareCaseInsensitive);
}

// Parts that are not strings are skipped, so a null in the middle still lets the later parts
// through.
void CFStringAppend3Item(Value& mutableString, const Value& a, const Value& b, const Value& c) {
  if (!isString(mutableString)) return;
  for (const Value* part : {&a, &b, &c})
    if (isString(*part)) mutableString.appendString(part->str());
}

Value CFStringCreateMutableAppend3Item(const Value& a, const Value& b, const Value& c) {
  // Null means that no part was a string. An empty string counts as a part, so three empty strings
  // give an empty string, not null.
  if (!isString(a) && !isString(b) && !isString(c)) return {};
  Value out = Value::string("", plat::Mutability::Mutable);
  CFStringAppend3Item(out, a, b, c);
  return out;
}

// Cuts the range off at the first separator inside it and keeps its start. In "a;b;c" with ";" and
// {2,3}, the text looked at is "b;c", the separator is at 1, and the result is {2,1}. Without a
// separator the range comes back whole.
IoplexRange DeliminateSubstring(const Value& string, std::string_view separator, IoplexRange range) {
  if (!isString(string)) return kIoplexRangeNotFound;
  const std::string_view s = string.str();
  if (!clip(s, range)) return kIoplexRangeNotFound;
  const std::string_view inside = s.substr(static_cast<size_t>(range.location), static_cast<size_t>(range.length));
  // An empty separator would be found at offset 0 and shrink the range to nothing, so it is
  // treated as absent.
  if (separator.empty()) return range;
  const size_t at = inside.find(separator);
  if (at == std::string_view::npos) return range;
  // The offset was found relative to the range's start, so it is directly the new length.
  return IoplexRange{range.location, static_cast<int64_t>(at)};
}

// Splits on one character and keeps empty parts between separators: "a, b,,c" with ',' and
// skipBlanks 1 gives "a", "b", "" and "c". Blanks are dropped in front of a part but stay at its
// end.
Value CreateDevidePartsListWithSeparater1Charactor(const Value& string, char separator, int skipBlanks) {
  if (!isString(string)) return {};
  const std::string_view s = string.str();
  Value list = Value::array(plat::Mutability::Mutable);
  size_t start = 0;
  while (start < s.size()) {
    size_t from = start;
    if (skipBlanks == 1)
      while (from < s.size() && s[from] == ' ') ++from;
    // The search begins after the skipped blanks, so a blank used as separator does not end a part
    // that has just had its blanks removed.
    const size_t end = s.find(separator, from);
    const size_t stop = end == std::string_view::npos ? s.size() : end;
    list.append(Value::string(s.substr(from, stop - from)));
    if (end == std::string_view::npos) break;
    start = end + 1;  // nothing is added after a trailing separator
  }
  // An empty input never enters the loop, and the caller gets null instead of an empty list.
  if (list.size() == 0) return {};
  return list;
}

Value CreateDevidePartsList(const Value& string, int skipBlanks) {
  return CreateDevidePartsListWithSeparater1Charactor(string, ',', skipBlanks);
}

// Compares whole comma-separated parts, not substrings, and reports where the part stands in the
// text: "CD" in "AB,CD" gives {3,2}. Blanks after a part belong to it and prevent a match.
IoplexRange SearchPartsListWithOneKey(const Value& list, const Value& key, int skipBlanks) {
  if (!isString(list) || !isString(key)) return kIoplexRangeNotFound;
  const std::string_view s = list.str();
  const std::string_view k = key.str();
  size_t start = 0;
  // Equality is allowed so that the empty part after a trailing comma is looked at too: an empty
  // key in "a," gives {2,0}.
  while (start <= s.size()) {
    size_t from = start;
    if (skipBlanks == 1)
      while (from < s.size() && s[from] == ' ') ++from;
    const size_t end = s.find(',', from);
    const size_t stop = end == std::string_view::npos ? s.size() : end;
    if (s.substr(from, stop - from) == k) return IoplexRange{static_cast<int64_t>(from), static_cast<int64_t>(k.size())};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kIoplexRangeNotFound;
}

// Returns the offset of the first match, or -1 for no match and for unusable arguments. It jumps
// with memchr to candidates for the first byte, then compares the whole pattern there.
int64_t SearchStringInString(const uint8_t* buffer, int64_t length, const uint8_t* pattern, int64_t patternLength) {
  if (!buffer || !pattern || patternLength < 1 || length < patternLength) return -1;
  const uint8_t first = pattern[0];
  const int64_t last = length - patternLength;
  for (int64_t i = 0; i <= last; ++i) {
    // The count covers just the starts where the pattern still fits. With length 10 and pattern
    // length 3 the last start is 7, so the memcmp below cannot read past the buffer.
    const void* hit = std::memchr(buffer + i, first, static_cast<size_t>(last - i + 1));
    if (!hit) return -1;
    i = static_cast<const uint8_t*>(hit) - buffer;
    if (std::memcmp(buffer + i, pattern, static_cast<size_t>(patternLength)) == 0) return i;
  }
  return -1;
}

// Matches the key at the start of a field, so the mark between key and value must be part of the
// key: "MFG:" in "MFG:X;MDL:Y;" gives {0,4}. The range covers the key, not the value.
IoplexRange DeviceIDSearchValueList(const Value& deviceID, const Value& key) {
  if (!isString(deviceID) || !isString(key) || key.size() == 0) return kIoplexRangeNotFound;
  const std::string_view id = deviceID.str();
  const std::string_view k = key.str();
  size_t pos = 0;
  while (pos < id.size()) {
    if (id[pos] == ' ') {
      ++pos;
      continue;
    }
    // The key must be followed by at least one character.
    if (id.size() - pos > k.size() && id.compare(pos, k.size(), k) == 0)
      return IoplexRange{static_cast<int64_t>(pos), static_cast<int64_t>(k.size())};
    // A field that does not match is left through its semicolon, so key text inside a value is not
    // mistaken for a field.
    const size_t semi = id.find(';', pos);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return kIoplexRangeNotFound;
}

// The value runs from the end of the key to the next semicolon or the end of the text. For "MDL:"
// in "MFG:X;MDL:Y;" the key is {6,4}, the semicolon is at 11, and the result is "Y".
Value DeviceIDCreateValueList(const Value& deviceID, const Value& key, const Value& alternativeKey) {
  IoplexRange r = DeviceIDSearchValueList(deviceID, key);
  // The second key is tried when the first is not found, but not when the first is found with an
  // empty value.
  if (r.location < 0) r = DeviceIDSearchValueList(deviceID, alternativeKey);
  if (r.location < 0) return {};
  const std::string_view id = deviceID.str();
  const size_t from = static_cast<size_t>(r.location + r.length);
  const size_t semi = id.find(';', from);
  const std::string_view value = id.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
  if (value.empty()) return {};
  return Value::string(value);
}

// Returns 0 for bad input as well as for the text "0", so callers cannot tell the two apart. A
// "0x" prefix is bad input, because x is no hex digit.
uint32_t HexCFStringToUInt(const Value& string) {
  if (!isString(string)) return 0;
  const std::string_view s = string.str();
  // Eight digits fill the 32 bits; a ninth would push the top digit out.
  if (s.empty() || s.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    v = v << 4 | d;
  }
  return v;
}

Value CreateHexCFStringFromUInt(uint32_t value) {
  char full[9];
  UInt32ToFullHexStr(value, full);
  // Drops leading zeros, so 0x1F goes from "0000001F" to "1F". The look at the following character
  // keeps the last digit, which makes 0 come out as "0".
  const char* p = full;
  while (*p == '0' && p[1] != 0) ++p;
  return Value::string(p);
}

// Works from the lowest four bits backwards, so the digits land in reading order and the result
// has a fixed width of eight.
void UInt32ToFullHexStr(uint32_t value, char (&out)[9]) {
  for (int i = 7; i >= 0; --i) {
    out[i] = kUpperHex[value & 0xF];
    value >>= 4;
  }
  out[8] = 0;
}

bool IsAsciiHex(int ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// The longest result, "-2147483648", has 11 characters and fills the 12-byte array together with
// its terminator.
void ccInt32toString(int32_t value, char (&out)[12]) {
  char digits[11];
  int n = 0;
  // Widened before the sign change, since the lowest int32_t has no positive counterpart in 32
  // bits.
  int64_t v = value;
  const bool negative = v < 0;
  if (negative) v = -v;
  // The body runs once even for zero, which yields the digit "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  int o = 0;
  if (negative) out[o++] = '-';
  while (n > 0) out[o++] = digits[--n];
  out[o] = 0;
}

// Packs decimal digits one to four bits, so "1.23" gives 0x123 and "10.25" gives 0x1025. Other
// shapes give 0.
uint32_t ConvertHexVersionFromCFString(const Value& string) {
  if (!isString(string)) return 0;
  const std::string_view s = string.str();
  if (s.size() != 4 && s.size() != 5) return 0;
  if (s[s.size() - 3] != '.') return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == s.size() - 3) continue;
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v << 4 | static_cast<uint32_t>(s[i] - '0');
  }
  return v;
}

// Returns 1 for equal, unlike strcmp, and 0 for a null argument. The length byte is compared along
// with the text, so bytes must be readable for prefixed[0] + 1 bytes.
int ppstrcmp(const uint8_t* prefixed, const uint8_t* bytes) {
  if (!prefixed || !bytes) return 0;
  return std::memcmp(prefixed, bytes, static_cast<size_t>(prefixed[0]) + 1) == 0 ? 1 : 0;
}

// Out needs room for the length byte and the text; the two may overlap.
void ppstrcpy(uint8_t* out, const uint8_t* prefixed) {
  if (!out || !prefixed) return;
  std::memmove(out, prefixed, static_cast<size_t>(prefixed[0]) + 1);
}

int ppstrcat(uint8_t* prefixed, const uint8_t* more) {
  if (!prefixed || !more) return -1;
  const unsigned sum = static_cast<unsigned>(prefixed[0]) + more[0];
  // A sum above 255 would wrap the length byte and run past the 256-byte string.
  if (sum > 255) return -1;
  // The append position comes from the old length byte, so the bytes must move before that byte is
  // updated.
  std::memmove(prefixed + 1 + prefixed[0], more + 1, more[0]);
  prefixed[0] = static_cast<uint8_t>(sum);
  return 0;
}

// The result has a length byte in front and no terminator.
void ppInt32toString(int32_t value, uint8_t (&out)[256]) {
  char text[12];
  ccInt32toString(value, text);
  const size_t n = std::strlen(text);
  out[0] = static_cast<uint8_t>(n);
  std::memcpy(out + 1, text, n);
}

// The escape set is the default characters plus extra, minus keep, so keep wins where both name a
// character. A '%' in the input becomes "%25" unless keep holds it, so text that is already
// escaped gets escaped again.
Value CreatePercentEscapeStringForDeviceURI(const Value& string, const Value& keep, const Value& extra) {
  if (!isString(string)) return {};
  std::string escapeSet = " \"#%<>[\\]^`{|}\x7F";
  if (isString(extra))
    for (char c : extra.str())
      if (escapeSet.find(c) == std::string::npos) escapeSet.push_back(c);
  if (isString(keep)) {
    std::string kept;
    for (char c : escapeSet)
      if (keep.str().find(c) == std::string_view::npos) kept.push_back(c);
    escapeSet = kept;
  }
  const std::string_view s = string.str();
  if (s.empty() || escapeSet.empty()) return Value::string(s);
  std::string out;
  // An escaped byte takes three characters, which bounds the output size.
  out.reserve(s.size() * 3);
  // The unsigned type keeps the shift by four in the range 0 to 15 for bytes from 0x80 up, such as
  // 0xC3, which becomes "%C3".
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || escapeSet.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return Value::string(out);
}
