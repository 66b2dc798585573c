// The RTF reader and attributed strings.
#include <gtest/gtest.h>

#include "plat/ui/text.h"
#include "plat/ui/text_view.h"
#include "ui_test_support.h"

namespace ui = plat::ui;

namespace {

// One accepted document: the RTF source and the exact UTF-8 text it must yield. In C++ source each
// RTF backslash is written twice.
struct GoodCase {
  const char* name;
  const char* rtf;
  const char* text;
};

TEST(UiRtf, ReadsTextOfGoodDocuments) {
  const GoodCase cases[] = {
      {"plain", "{\\rtf1\\ansi Hello}", "Hello"},
      {"paragraphs and line breaks", "{\\rtf1 One\\par Two\\line Three\\par}", "One\nTwo\nThree\n"},
      {"raw newlines are not text", "{\\rtf1 One\r\nTwo}", "OneTwo"},
      {"escaped braces and backslash", "{\\rtf1 a\\{b\\}c\\\\d}", "a{b}c\\d"},
      {"hex in code page 1252", "{\\rtf1\\ansi caf\\'e9 \\'80}", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"hex in Mac Roman", "{\\rtf1\\mac caf\\'8e}", "caf\xC3\xA9"},
      {"unicode with fallback skipped", "{\\rtf1 \\u8364?x \\uc2\\u233 ab!}", "\xE2\x82\xAC" "x \xC3\xA9!"},
      {"negative unicode", "{\\rtf1 \\u-3913?}", "\xEF\x82\xB7"},
      {"surrogate pair", "{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
      {"skipped destinations", "{\\rtf1{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}"
                               "{\\*\\generator Writer;}{\\info{\\title T}}{\\stylesheet{\\s0 Normal;}}Body}", "Body"},
      {"unknown ignorable destination", "{\\rtf1 a{\\*\\unknowndest zzz}b}", "ab"},
      {"special characters", "{\\rtf1 \\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote\\~}",
       "\xE2\x80\x94\xE2\x80\x93\xE2\x80\xA2\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xC2\xA0"},
      {"table rows and cells", "{\\rtf1\\trowd\\cellx1000\\cellx2000 A1\\cell B1\\cell\\row\\trowd A2\\cell B2\\cell\\row}",
       "A1\tB1\nA2\tB2\n"},
      {"trailing newline after the document", "{\\rtf1 x}\r\n", "x"},
      {"word delimiter space is eaten", "{\\rtf1\\b bold\\b0  plain}", "bold plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ui::readRtf(c.rtf);
    // Fatal, because the next line reads the value; a failing document therefore also ends the
    // loop.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->string(), c.text);
  }
}

// Each letter from A to G carries its own formatting, so the index of a letter picks the control
// word under test.
TEST(UiRtf, KeepsBoldItalicUnderlineFontSizeAndColour) {
  auto r = ui::readRtf(
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\froman Times;}}"
      "{\\colortbl;\\red0\\green0\\blue255;}"
      "\\fs24 A{\\b B}{\\i C}{\\ul D}{\\f1\\fs32 E}{\\cf1 F}\\plain G}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->string(), "ABCDEFG");
  auto at = [&](size_t i) { return r->attributesAt(i); };
  EXPECT_EQ(at(0).fontFamily, "Helvetica");
  // \fs counts half points: \fs24 is 12 points and \fs32 is 16.
  EXPECT_EQ(at(0).fontSize, 12);
  EXPECT_FALSE(at(0).bold);
  EXPECT_TRUE(at(1).bold);
  // Italic is kept as a slant of 0.2, not as a flag like bold.
  EXPECT_EQ(at(2).obliqueness, 0.2);
  EXPECT_EQ(at(3).underline, 1);
  EXPECT_EQ(at(4).fontFamily, "Times");
  EXPECT_EQ(at(4).fontSize, 16);
  ASSERT_TRUE(at(5).color.has_value());
  // The colour table opens with an empty entry before its first semicolon, so \cf1 means the
  // second entry, pure blue.
  EXPECT_EQ(*at(5).color, ui::kBlueColor);
  EXPECT_FALSE(at(6).color.has_value());
  // Groups restore what they changed.
  EXPECT_FALSE(at(2).bold);
}

// One rejected document. The source is a std::string because some cases build theirs by
// repetition; message is a fragment of the expected error, not the whole of it.
struct BadCase {
  const char* name;
  std::string rtf;
  const char* message;
};

TEST(UiRtf, ReportsMalformedDocumentsWithSourceAndOffset) {
  // Offsets count from 0. In the unclosed group, "{\rtf1 " takes bytes 0 to 6 and "{\b x}" bytes 7
  // to 12, so the error falls on byte 13, the end of the input. In the extra brace case, byte 8
  // closes the document and byte 9 is the surplus brace.
  const BadCase cases[] = {
      {"not RTF", "Hello", "License.rtf: byte 0: does not start with {\\rtf"},
      {"empty", "", "does not start with {\\rtf"},
      {"unclosed group", "{\\rtf1 {\\b x}", "byte 13: group not closed"},
      {"extra closing brace", "{\\rtf1 x}}", "byte 9: text after the end"},
      {"bad hex escape", "{\\rtf1 \\'zz}", "byte 7: \\' needs two hex digits"},
      {"hex escape cut short", "{\\rtf1 \\'4", "\\' needs two hex digits"},
      {"backslash at the end", "{\\rtf1 x\\", "document ends inside a control word"},
      {"control word too long", "{\\rtf1 \\" + std::string(40, 'a') + "}", "control word longer than 32 letters"},
      {"number too long", "{\\rtf1 \\fs12345678901}", "number too long in \\fs"},
      {"minus without number", "{\\rtf1 \\fs-x}", "'-' without a number"},
      {"nested too deep", "{\\rtf1 " + std::string(100, '{') + std::string(100, '}') + "}", "nested deeper than 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ui::readRtf(c.rtf, "License.rtf");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind("License.rtf: ", 0), 0u);
  }
  ui::RtfLimits small;
  // The document is well formed, but its 17 bytes exceed the limit of 8.
  small.maxBytes = 8;
  EXPECT_FALSE(ui::readRtf("{\\rtf1 long text}", "x", small).ok());
}

TEST_F(UiTest, TextViewKeepsItsContentWhenTheRtfIsBad) {
  ui::TextView view;
  ASSERT_TRUE(view.setRtf("{\\rtf1 Licence}", "License.rtf").ok());
  // The closing brace is missing, so this load fails after an earlier one has succeeded on the
  // same view.
  auto bad = view.setRtf("{\\rtf1 broken", "French.rtf");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("French.rtf"), std::string::npos);
  EXPECT_EQ(view.string(), "Licence");
}

TEST(UiAttributedString, RunsCoverTheTextThroughEdits) {
  ui::TextAttributes base;
  base.fontFamily = "LucidaGrande";
  base.fontSize = 13;
  ui::AttributedString s("Hello brave world", base);
  // Ranges are location and length. Bold covers 6 to 10 ("brave") and the slant 8 to 14, so index
  // 9 has both and index 12 only the slant.
  s.addBold({6, 5});
  s.setObliqueness({8, 7}, 0.2);
  s.setLink({0, 5}, "https://example.com/");
  // The invariant of the runs: the first starts at 0, each next one starts where the last ended,
  // and the final one ends at the text's length, with no gap or overlap.
  auto check = [&] {
    size_t at = 0;
    for (const auto& r : s.runs()) {
      EXPECT_EQ(r.range.location, at);
      at = r.range.end();
    }
    EXPECT_EQ(at, s.length());
  };
  check();
  EXPECT_TRUE(s.attributesAt(6).bold);
  EXPECT_EQ(s.attributesAt(9).obliqueness, 0.2);
  EXPECT_TRUE(s.attributesAt(9).bold);
  EXPECT_FALSE(s.attributesAt(12).bold);
  EXPECT_EQ(s.attributesAt(0).link, "https://example.com/");
  EXPECT_EQ(s.attributesAt(5).fontFamily, "LucidaGrande");
  // Replacing a range with the same characters keeps later ranges valid.
  ui::TextAttributes bold = base;
  bold.fontFamily = "System";
  bold.bold = true;
  ui::AttributedString link("brave", bold);
  s.replace({6, 5}, link);
  EXPECT_EQ(s.string(), "Hello brave world");
  EXPECT_EQ(s.attributesAt(6).fontFamily, "System");
  check();
  // An empty replacement deletes: "Hello " goes, and later text moves down by six.
  s.replace({0, 6}, ui::AttributedString());
  EXPECT_EQ(s.string(), "brave world");
  check();
  // Out-of-range edits are clipped, not errors.
  s.addBold({100, 5});
  // The text is now 11 characters long, so this range shrinks to 8 to 10, and index 10 is the last
  // character it reaches.
  s.addBold({8, 100});
  EXPECT_TRUE(s.attributesAt(10).bold);
  check();
}

}  // namespace
