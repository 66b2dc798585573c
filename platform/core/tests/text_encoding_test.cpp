/*
 * Checks the conversions between MacRoman, UTF-8 and UTF-16, and the UTF-8 validator. Conversions
 * that can fail return an optional, so the tables expect nullopt for input with no exact result.
 * The exhaustive tests build their input in loops and use isValidUtf8 to judge the output, while
 * small tables pin down single characters and malformed sequences.
 */
#include "plat/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using plat::isValidUtf8;
using plat::macRomanToUtf8;
using plat::utf16ToUtf8;
using plat::utf8ToMacRoman;

TEST(MacRomanTest, AllBytesRoundTripThroughUtf8) {
  std::string all;
  // The counter is an int because a char could not count up to 256.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = macRomanToUtf8(all);
  EXPECT_TRUE(isValidUtf8(utf8));
  const auto back = utf8ToMacRoman(utf8);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  // Each byte alone too, so two table entries sharing a code point would show.
  std::vector<std::string> seen;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string u = macRomanToUtf8(one);
    // The way back can give only one byte for a code point, so two bytes that share one would fail
    // here for at least one of them.
    EXPECT_EQ(utf8ToMacRoman(u), one) << b;
    if (b >= 0x80) {
      // Compares each upper byte's text with those already seen, which names the clashing byte
      // directly. The lower half is left out of this check.
      for (const std::string& s : seen) EXPECT_NE(s, u) << b;
      seen.push_back(u);
    }
  }
}

TEST(MacRomanTest, KnownCharacters) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0xDB, "\u20AC"},  // euro sign, not the old currency sign
      {0x80, "\u00C4"}, {0x8E, "\u00E9"}, {0xA5, "\u2022"}, {0xAA, "\u2122"},
      {0xBD, "\u03A9"}, {0xC6, "\u2206"}, {0xCA, "\u00A0"}, {0xD2, "\u201C"},
      {0xDE, "\uFB01"}, {0xF0, "\uF8FF"}, {0xF5, "\u0131"}, {0xFF, "\u02C7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(macRomanToUtf8(std::string(1, static_cast<char>(c.byte))), c.utf8);
  }
  EXPECT_EQ(macRomanToUtf8("Caf\x8E"), "Caf\u00E9");
}

TEST(MacRomanTest, CharactersWithoutAMacRomanFormFail) {
  // The first three are valid characters with no slot in the table, the last three are malformed
  // UTF-8. "ok\xC3" shows that a good start is not returned on its own: the whole call fails.
  const char* cases[] = {
      "\u00A4",           // currency sign: its old slot now holds the euro
      "\u4E2D",           // CJK
      "\U0001F600",       // outside the BMP
      "ok\xC3",           // truncated UTF-8
      "\xC0\xAF",         // overlong
      "\xED\xA0\x80",     // encoded surrogate
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(utf8ToMacRoman(c));
  }
}

TEST(MacRomanTest, LookAlikesOfOlderTablesAreAccepted) {
  // This is one-way: the ohm sign goes to BD, but BD decodes to the Greek capital omega U+03A9.
  // Likewise U+0394 goes to C6, which decodes to U+2206.
  EXPECT_EQ(utf8ToMacRoman("\u2126"), "\xBD");
  EXPECT_EQ(utf8ToMacRoman("\u0394"), "\xC6");
  EXPECT_EQ(utf8ToMacRoman("\u03BC"), "\xB5");
}

TEST(Utf8Test, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The length 10 is given so that the zero byte counts as text: three letters, the zero and six
  // more. The character U+10FFFF is the highest one allowed, and F4 90 80 80 would be the next.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {std::string("nul\0inside", 10), true},
      {"\u00E9\u20AC\U0010FFFF", true},
      {"\xC2", false},               // truncated
      {"\xE2\x82", false},           // truncated
      {"\x80", false},               // lone continuation
      {"\xC1\xBF", false},           // overlong 2-byte
      {"\xE0\x80\xAF", false},       // overlong 3-byte
      {"\xF0\x80\x80\xAF", false},   // overlong 4-byte
      {"\xED\xBF\xBF", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {"a\xC3(b", false},            // bad continuation
  };
  for (const Case& c : cases) {
    // PrintToString shows broken bytes and embedded zeros readably, where streaming the raw text
    // could garble the trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

TEST(Utf16Test, ByteOrderAndSurrogates) {
  // bigDefault matters only when the bytes have no mark. The two cases with a mark and text pass
  // the opposite default, to show that the mark wins.
  struct Case {
    const char* name;
    std::string bytes;
    bool bigDefault;
    std::optional<std::string> want;
  };
  using namespace std::string_literals;
  // The s suffix keeps zero bytes, and literals are split as in "\x00" "A" because a hex escape
  // would otherwise take the A as another digit. D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600
  // in hex.
  const std::vector<Case> cases = {
      {"empty", "", true, ""s},
      {"BOM only", "\xFE\xFF"s, false, ""s},
      {"BE BOM", "\xFE\xFF\x00" "A\x00\xE9"s, false, "A\u00E9"s},
      {"LE BOM", "\xFF\xFE" "A\x00\xAC\x20"s, true, "A\u20AC"s},
      {"no BOM, big default", "\x00" "A\x20\xAC"s, true, "A\u20AC"s},
      {"no BOM, little default", "A\x00\xAC\x20"s, false, "A\u20AC"s},
      {"pair", "\xD8\x3D\xDE\x00"s, true, "\U0001F600"s},
      {"pair LE", "\xFF\xFE\x3D\xD8\x00\xDE"s, true, "\U0001F600"s},
      {"odd length", "\x00" "A\x00"s, true, std::nullopt},
      {"lone high at end", "\x00" "A\xD8\x3D"s, true, std::nullopt},
      {"high then non-low", "\xD8\x3D\x00" "A"s, true, std::nullopt},
      {"lone low", "\xDE\x00"s, true, std::nullopt},
      {"nul kept", "\x00\x00\x00" "B"s, true, "\0B"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16ToUtf8(c.bytes, c.bigDefault), c.want);
  }
}

TEST(Utf16Test, EveryBmpCharacterComesOutAsValidUtf8) {
  std::string be;
  for (uint32_t u = 0; u < 0x10000; ++u) {
    // Surrogates are not characters, and a lone one would make the whole conversion fail.
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    if (u == 0xFEFF && be.empty()) continue;  // would read as a BOM
    be.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u & 0xFF));
  }
  // No default order is passed and the bytes stand high byte first, so the function's own default
  // must be big-endian.
  const auto out = utf16ToUtf8(be);
  ASSERT_TRUE(out);
  EXPECT_TRUE(isValidUtf8(*out));
}

}  // namespace
