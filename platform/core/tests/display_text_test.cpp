// The one rule for text from devices and the network, and its agreement with the writer.
#include <gtest/gtest.h>

#include <string>

#include "plat/plist.h"
#include "plat/value.h"

namespace {

using plat::cleanDisplayText;

// Both texts are std::string so that a row can hold an embedded NUL. Such rows pass an explicit
// byte length, because a plain literal would end at the NUL.
struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(DisplayText, OneRuleForEveryBadCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "PX-100 Office", "PX-100 Office"},
      {"German and Japanese letters stay", "B\xC3\xBCro \xE3\x83\x97\xE3\x83\xAA", "B\xC3\xBCro \xE3\x83\x97\xE3\x83\xAA"},
      {"C0 controls are dropped", std::string("PX\x01-1\t0\n0\r", 10), "PX-100"},
      {"a trailing NUL is dropped", std::string("MDL:PX-100;\0", 12), "MDL:PX-100;"},
      {"DEL and C1 controls are dropped", "A\x7F" "B\xC2\x80" "C\xC2\x9F" "D", "ABCD"},
      {"line and paragraph separators are dropped", "A\xE2\x80\xA8" "B\xE2\x80\xA9" "C", "ABC"},
      {"non-characters XML cannot hold are dropped", "A\xEF\xBF\xBE" "B\xEF\xBF\xBF", "AB"},
      {"a stray byte becomes U+FFFD", "A\xFF" "B", "A" + fffd + "B"},
      {"a lone continuation byte becomes U+FFFD", "\x80", fffd},
      {"a cut character gives one U+FFFD per byte", "A\xE3\x83", "A" + fffd + fffd},
      {"an overlong form is not accepted", "\xC0\xAF", fffd + fffd},
      {"an encoded surrogate is not accepted", "\xED\xA0\x80", fffd + fffd + fffd},
      {"empty stays empty", "", ""},
  };
  for (const Case& c : cases) {
    const std::string got = cleanDisplayText(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_TRUE(plat::isCleanDisplayText(got)) << c.what;
    // The check has to accept exactly those inputs that cleaning leaves alone. "A\xFF" "B" fails
    // it because the byte turns into U+FFFD, while the German and Japanese row passes.
    EXPECT_EQ(plat::isCleanDisplayText(c.in), c.in == c.out) << c.what;
    // U+FFFD is itself acceptable text, so a second pass must neither drop it nor replace its
    // three bytes again.
    EXPECT_EQ(cleanDisplayText(got), got) << c.what << ": the rule is stable";
    EXPECT_TRUE(plat::writePlist(plat::Value::string(got))) << c.what << ": cleaned text always writes";
  }
}

TEST(DisplayText, CapCutsOnACharacterBoundary) {
  // "ü" is two bytes: a cap that would split it leaves it out.
  EXPECT_EQ(cleanDisplayText("ab\xC3\xBC", 3), "ab");
  // Two letters plus both bytes of the third character come to exactly 4, so the cap is inclusive.
  EXPECT_EQ(cleanDisplayText("ab\xC3\xBC", 4), "ab\xC3\xBC");
  // The cap counts what is kept, not what was dropped.
  EXPECT_EQ(cleanDisplayText(std::string("\x01\x02\x03" "abc", 6), 3), "abc");
  // With one-byte characters there is no boundary to respect, so the result fills the cap
  // completely.
  EXPECT_EQ(cleanDisplayText(std::string(300, 'x'), 63).size(), 63u);
}

// Identifying strings are checked, not changed: the check says exactly what the writer takes.
TEST(DisplayText, PlistTextAgreesWithTheWriter) {
  // The rows carry no expected verdict, since the writer decides below. The NUL row needs its
  // length of 1, or it would be a second empty string.
  const std::string texts[] = {
      "Office PX",         "tab\there",        "new\nline",       "cr\rhere",         "quote\" back\\slash",
      "B\xC3\xBCro",       std::string("\0", 1), "\x01",           "\x1F",             "\x7F",
      "\xC2\x85",          "\xE2\x80\xA8",     "\xEF\xBF\xBE",    "\xFF",             "\xE3\x83",
      "\xED\xA0\x80",      "",
  };
  for (const std::string& t : texts) {
    const bool writes = static_cast<bool>(plat::writePlist(plat::Value::string(t)));
    // The bytes may not be printable, so a failure shows the size and first byte. Going through
    // uint8_t prints 0xFF as 255, not as a negative number.
    EXPECT_EQ(plat::isPlistText(t), writes) << "text of " << t.size() << " bytes, first "
                                            << (t.empty() ? 0 : static_cast<int>(static_cast<uint8_t>(t[0])));
  }
}

}  // namespace
