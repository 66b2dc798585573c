#include "ov/wizard/markup.h"

#include <gtest/gtest.h>

using ov::MarkupForm;
using plat::ui::AttributedString;
using plat::ui::TextRange;

namespace {

struct Span {
  size_t from, to;
  bool bold;
  bool oblique;
  std::string link;
};

void expectSpans(const AttributedString& a, const std::vector<Span>& spans, const std::string& what) {
  for (const auto& s : spans)
    for (size_t i = s.from; i < s.to; ++i) {
      auto at = a.attributesAt(i);
      EXPECT_EQ(at.bold, s.bold) << what << " at " << i;
      EXPECT_EQ(at.obliqueness != 0, s.oblique) << what << " at " << i;
      EXPECT_EQ(at.link, s.link) << what << " at " << i;
    }
}

TEST(Markup, FormattingTable) {
  struct Case {
    const char* in;
    MarkupForm form;
    const char* text;
    std::vector<Span> spans;
  } cases[] = {
      {"Press <b>Continue</b> now.", MarkupForm::Base, "Press Continue now.",
       {{0, 6, false, false, ""}, {6, 14, true, false, ""}, {14, 19, false, false, ""}}},
      // A tag right after a removed tag and right before the next one.
      {"<b>ab</b>, <b>cd</b>", MarkupForm::Base, "ab, cd",
       {{0, 2, true, false, ""}, {2, 4, false, false, ""}, {4, 6, true, false, ""}}},
      // Italic tags first in the text: the bold run's positions move left.
      {"<i>x</i><b>y</b>", MarkupForm::Base, "xy", {{0, 1, false, true, ""}, {1, 2, true, false, ""}}},
      {"<b>a<i>b</i>c</b>", MarkupForm::Base, "abc",
       {{0, 1, true, false, ""}, {1, 2, true, true, ""}, {2, 3, true, false, ""}}},
      {"Upper <B>case</B>", MarkupForm::Base, "Upper <B>case</B>", {}},
      {"See <a href='https://example.org/h'>help</a>.", MarkupForm::Links, "See help.",
       {{0, 4, false, false, ""}, {4, 8, true, false, "https://example.org/h"}, {8, 9, false, false, ""}}},
      {"<i>x</i> <a href='http://a/'>l</a>", MarkupForm::Links, "x l",
       {{0, 1, false, true, ""}, {2, 3, true, false, "http://a/"}}},
      // Positions count the bytes of the UTF-8 text.
      {"\xc3\xa9t\xc3\xa9 <b>\xc3\xa0</b>", MarkupForm::Base, "\xc3\xa9t\xc3\xa9 \xc3\xa0",
       {{0, 6, false, false, ""}, {6, 8, true, false, ""}}},
      // An address that is not a URL: plain text.
      {"<a href='not a url'>here</a>", MarkupForm::Links, "here", {{0, 4, false, false, ""}}},
  };
  for (const auto& c : cases) {
    std::string problem = "unset";
    auto a = ov::searchForFormattingAttributes(c.in, c.form, &problem);
    EXPECT_EQ(a.string(), c.text) << c.in;
    expectSpans(a, c.spans, c.in);
    if (!c.spans.empty()) {
      EXPECT_EQ(a.attributesAt(0).fontSize, 13) << c.in;
    }
    EXPECT_EQ(problem, "") << c.in;
  }
}

TEST(Markup, BaseFontEverywhereAndLinkLook) {
  auto a = ov::searchForFormattingAttributes("x <b>y</b>", MarkupForm::Base);
  for (const auto& run : a.runs()) {
    EXPECT_EQ(run.attributes.fontFamily, ov::kMarkupFontFamily);
    EXPECT_EQ(run.attributes.fontSize, 13);
  }
  auto l = ov::searchForFormattingAttributes("<a href='https://e.org/'>go</a>", MarkupForm::Links);
  auto at = l.attributesAt(0);
  EXPECT_EQ(at.link, "https://e.org/");
  EXPECT_EQ(at.color, plat::ui::kBlueColor);
  EXPECT_EQ(at.underline, 1);
  EXPECT_TRUE(at.bold);
  EXPECT_EQ(at.fontFamily, ov::kLinkFontFamily);
}

TEST(Markup, NoTagsBaseHasNoAttributesLinkFormHasTheFont) {
  auto base = ov::searchForFormattingAttributes("plain", MarkupForm::Base);
  EXPECT_EQ(base, AttributedString("plain"));
  auto link = ov::searchForFormattingAttributes("plain", MarkupForm::Links);
  EXPECT_EQ(link.string(), "plain");
  EXPECT_EQ(link.attributesAt(0).fontFamily, ov::kMarkupFontFamily);
}

// Incomplete or misshapen markup keeps every character of the text (less the removed tags),
// comes back plain and says why.
TEST(Markup, BadMarkupGivesThePlainFormAndAReason) {
  struct Case {
    const char* in;
    MarkupForm form;
    const char* text;
    const char* why;
  } cases[] = {
      {"an <b>open tag", MarkupForm::Base, "an open tag", "no partner"},
      {"an <b>open tag", MarkupForm::Links, "an open tag", "no partner"},
      {"<a href='x head only", MarkupForm::Links, "<a href='x head only", ""},
      {"<a href='http://x/'>no close", MarkupForm::Links, "no close", "no partner"},
      // Three loose ends of three kinds make a multiple of three but no run.
      {"<b>a<i>b<a href='http://x/'>c", MarkupForm::Links, "abc", "not (start, end, kind)"},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto a = ov::searchForFormattingAttributes(c.in, c.form, &problem);
    EXPECT_EQ(a.string(), c.text) << c.in;
    for (size_t i = 0; i < a.length(); ++i) {
      EXPECT_FALSE(a.attributesAt(i).bold) << c.in;
      EXPECT_EQ(a.attributesAt(i).obliqueness, 0) << c.in;
    }
    if (c.form == MarkupForm::Base) {
      EXPECT_EQ(a, AttributedString(c.text)) << c.in;
    }
    if (*c.why) {
      EXPECT_NE(problem.find(c.why), std::string::npos) << c.in << ": " << problem;
    }
  }
}

TEST(Markup, ApplyRefusesRecordsOutOfShape) {
  AttributedString s("abc");
  struct Case {
    ov::MarkupRecords r;
  } cases[] = {
      {{size_t{2}, size_t{1}, std::string("bold")}},        // ends before it starts
      {{size_t{0}, size_t{9}, std::string("bold")}},        // past the text
      {{size_t{0}, std::string("bold"), size_t{1}}},        // kind in the wrong place
  };
  for (const auto& c : cases) {
    auto a = ov::applyFormatToString(s, c.r, MarkupForm::Base);
    EXPECT_EQ(a.string(), "abc");
    EXPECT_FALSE(a.attributesAt(0).bold);
  }
}

TEST(Markup, TagsOfOneKindDoNotNest) {
  // The first opening pairs with the first closing; the inner "<b>" is plain text then.
  auto a = ov::searchForFormattingAttributes("<b>a<b>b</b>c</b>", MarkupForm::Base);
  EXPECT_EQ(a.string(), "a<b>bc</b>");
  expectSpans(a, {{0, 5, true, false, ""}, {5, 10, false, false, ""}}, "nested");
}

}  // namespace
