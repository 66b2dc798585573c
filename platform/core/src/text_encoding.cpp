// Mac Roman, UTF-8 and UTF-16 conversions. Our own tables so the result does not depend on
// which iconv variant the machine has (they disagree about 0xDB).
#include "plat/text_encoding.h"

#include <array>
#include <cstdint>

namespace plat {
namespace {

// Upper half of Mac Roman (0x80..0xFF) as Unicode code points. The lower half is ASCII.
// 0xDB is U+20AC (euro sign): Mac OS 8.5 and later moved it there from the old currency
// sign U+00A4, and that is what texts written by the systems we talk to contain.
// 0xF0 is the private-use character U+F8FF, as every Mac Roman table has it.
constexpr std::array<char16_t, 128> kMacRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one code point at s[i]; advances i. Rejects overlong forms, surrogates and values
// above U+10FFFF, as the UTF-8 standard does.
bool decodeUtf8(std::string_view s, size_t& i, char32_t& out) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (s.size() - i < len) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  out = c;
  i += len;
  return true;
}

// Reverse table, built once: sorted (code point, byte) pairs for the upper half.
struct ReverseEntry {
  char16_t code;
  uint8_t byte;
};
using ReverseTable = std::array<ReverseEntry, 128>;

constexpr ReverseTable makeReverse() {
  ReverseTable t{};
  for (size_t i = 0; i < 128; ++i) t[i] = {kMacRomanHigh[i], static_cast<uint8_t>(0x80 + i)};
  // Insertion sort: constexpr-friendly and run at compile time only.
  for (size_t i = 1; i < t.size(); ++i) {
    ReverseEntry e = t[i];
    size_t j = i;
    while (j > 0 && t[j - 1].code > e.code) {
      t[j] = t[j - 1];
      --j;
    }
    t[j] = e;
  }
  return t;
}
constexpr ReverseTable kReverse = makeReverse();

bool macRomanByte(char32_t c, uint8_t& out) {
  if (c < 0x80) {
    out = static_cast<uint8_t>(c);
    return true;
  }
  size_t lo = 0, hi = kReverse.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kReverse[mid].code < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < kReverse.size() && kReverse[lo].code == c) {
    out = kReverse[lo].byte;
    return true;
  }
  // Look-alikes that older tables (and glibc's) use for the same glyphs.
  switch (c) {
    case 0x2126: out = 0xBD; return true;  // ohm sign -> omega
    case 0x0394: out = 0xC6; return true;  // Greek capital delta -> increment
    case 0x03BC: out = 0xB5; return true;  // Greek small mu -> micro sign
    default: return false;
  }
}

}  // namespace

std::string macRomanToUtf8(std::string_view macRoman) {
  std::string out;
  out.reserve(macRoman.size() + macRoman.size() / 2);
  for (char ch : macRoman) {
    const auto b = static_cast<uint8_t>(ch);
    appendUtf8(out, b < 0x80 ? char32_t{b} : char32_t{kMacRomanHigh[b - 0x80]});
  }
  return out;
}

std::optional<std::string> utf8ToMacRoman(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c;
    uint8_t b;
    if (!decodeUtf8(utf8, i, c) || !macRomanByte(c, b)) return std::nullopt;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    if (!decodeUtf8(s, i, c)) return false;
  }
  return true;
}

std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndianDefault) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](size_t at, bool big) -> char16_t {
    const auto a = static_cast<uint8_t>(bytes[at]);
    const auto b = static_cast<uint8_t>(bytes[at + 1]);
    return static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
  };
  bool big = bigEndianDefault;
  size_t i = 0;
  if (bytes.size() >= 2) {
    const auto a = static_cast<uint8_t>(bytes[0]);
    const auto b = static_cast<uint8_t>(bytes[1]);
    if (a == 0xFE && b == 0xFF) {
      big = true;
      i = 2;
    } else if (a == 0xFF && b == 0xFE) {
      big = false;
      i = 2;
    }
  }
  std::string out;
  out.reserve(bytes.size() - i + (bytes.size() - i) / 2);
  while (i < bytes.size()) {
    const char16_t u = unit(i, big);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i >= bytes.size()) return std::nullopt;
      const char16_t low = unit(i, big);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      i += 2;
      appendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{low} - 0xDC00));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace plat
