// The HTML reader: text, styles, links kept and refused, and errors for bad input.
#include <gtest/gtest.h>

#include <string>

#include "plat/ui/html.h"

namespace ui = plat::ui;

namespace {

// Feeds small HTML strings to readHtml() and checks the attributed text that comes back, or the
// error. Most tests run a table of cases through one loop, with SCOPED_TRACE naming the failing
// row. Plain text is compared through string(), and styles and links through attributesAt() at a
// character position. The last test joins escapeHtml() to the reader, so that what one writes the
// other must read back unchanged.
struct TextCase {
  const char* name;
  const char* html;
  const char* text;
};

TEST(UiHtml, ReadsTheTextOfDocuments) {
  // Expected strings are UTF-8 bytes. The character reference 1114112 is hexadecimal 110000, one
  // past the last Unicode code point, so it becomes the replacement character EF BF BD. A
  // non-breaking space comes out as C2 A0 and is not collapsed like ordinary white space.
  const TextCase cases[] = {
      {"plain", "Hello", "Hello"},
      {"whitespace collapses", "  a \n\t b  ", "a b"},
      {"paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"unclosed paragraphs end at the next", "<p>One<p>Two", "One\n\nTwo"},
      {"line break", "a<br>b<br/>c", "a\nb\nc"},
      {"entities", "&amp;&lt;&gt;&quot;&#39;&#x41;&eacute;&nbsp;", "&<>\"'A\xC3\xA9\xC2\xA0"},
      {"unknown entity stays", "a &bogus; b & c", "a &bogus; b & c"},
      {"a lone < is text", "1 < 2", "1 < 2"},
      {"head, title, script and style keep their text out",
       "<html><head><title>T</title><style>p{}</style></head><body><script>var x='<p>';</script>Body</body></html>",
       "Body"},
      {"comments and declarations", "<!DOCTYPE html><!-- c -->x<?xml version='1.0'?>y", "xy"},
      {"list items", "<ul><li>one</li><li>two</li></ul>", "\xE2\x80\xA2 one\n\n\xE2\x80\xA2 two"},
      {"images give their alt text", "see <img src='x.png' alt='the picture'> here", "see the picture here"},
      {"pre keeps spaces", "<pre>a  b\n c</pre>", "a  b\n c"},
      {"stray end tags are ignored", "a</b></div>b", "ab"},
      {"upper-case tags", "<P><B>x</B></P>", "x"},
      {"numeric entity out of range", "&#1114112;", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ui::readHtml(c.html);
    // Must stop here on failure, since the next line reads the result's value.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->string(), c.text);
  }
}

TEST(UiHtml, BoldItalicUnderlineAndTheStyleSheetsFont) {
  // The style element stands after the text and its rule names p, yet the four letters, none of
  // them inside a p, are expected to take its font and size.
  auto r = ui::readHtml("<b>B</b><i>I</i><u>U</u><strong><em>X</em></strong>"
                        "<style>p { font-family: LucidaGrande; font-size:13; }</style>");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->string(), "BIUX");
  // Each styled element holds one letter, so the index picks the element: 0 is b, 1 is i, 2 is u
  // and 3 is strong with em inside.
  auto at = [&](size_t i) { return r->attributesAt(i); };
  EXPECT_TRUE(at(0).bold);
  // Italic is held as a slant of 0.2, apart from the bold flag, which is why the nested pair at
  // index 3 can carry both.
  EXPECT_EQ(at(1).obliqueness, 0.2);
  EXPECT_FALSE(at(1).bold);
  EXPECT_EQ(at(2).underline, 1);
  EXPECT_TRUE(at(3).bold);
  EXPECT_EQ(at(3).obliqueness, 0.2);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(at(i).fontFamily, "LucidaGrande");
    EXPECT_EQ(at(i).fontSize, 13);
  }
}

TEST(UiHtml, LinksAreKeptResolvedOrRefused) {
  // Relative addresses are resolved against the base: a plain name replaces its last part, a
  // leading slash replaces the whole path, and a fragment is added to the end. Script addresses
  // are refused even when capitals, a leading space or a tab inside the scheme disguise them.
  struct Case {
    const char* href;
    const char* base;
    const char* link;
  } cases[] = {
      {"https://www.orvek.com/v", "", "https://www.orvek.com/v"},
      {"HTTP://a.example/", "", "HTTP://a.example/"},
      {"mailto:help@orvek.com", "", "mailto:help@orvek.com"},
      {"other.htm", "file:///app/Resources/help.htm", "file:///app/Resources/other.htm"},
      {"/top.htm", "https://h.example/a/b.htm", "https://h.example/top.htm"},
      {"#part", "file:///r/help.htm", "file:///r/help.htm#part"},
      {"javascript:alert(1)", "", ""},
      {" JavaScript:alert(1)", "", ""},
      {"data:text/html,x", "", ""},
      {"java\tscript:x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    std::string html = std::string("<a href=\"") + c.href + "\">go</a> on";
    ui::HtmlOptions o;
    o.baseUrl = c.base;
    auto r = ui::readHtml(html, "t", o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->string(), "go on");
    EXPECT_EQ(r->attributesAt(0).link, c.link);
    // In "go on" the link covers positions 0 and 1; position 3 is the "o" of "on", which checks
    // that the link stops at its end tag.
    EXPECT_EQ(r->attributesAt(3).link, "");
  }
}

TEST(UiHtml, BadInputGetsAnErrorThatSaysWhere) {
  // Offsets count from zero and point at the "<" of the unfinished construct, except for script,
  // where byte 8 is just after the eight bytes of its start tag.
  struct Case {
    const char* name;
    std::string html;
    const char* error;
  } cases[] = {
      {"comment", "ab<!-- never", "t: byte 2: comment never ends"},
      {"tag", "x<p class='a>", "t: byte 1: attribute value never ends"},
      {"open tag", "x<p", "t: byte 1: tag never ends"},
      {"script", "<script>var a;", "t: byte 8: <script> never ends"},
      {"too deep", std::string(200, '\0'), "t: byte "},
      {"too large", std::string(50, 'a'), "t: byte 0: larger than 40 bytes"},
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<span>";
  // Replaces the filler in row 4, so rows added to the table above it would shift this index.
  cases[4].html = deep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::HtmlOptions o;
    // Lowers the limit for this row alone: its 50 bytes exceed 40, while the other rows run under
    // the default limits.
    if (std::string(c.name) == "too large") o.limits.maxBytes = 40;
    auto r = ui::readHtml(c.html, "t", o);
    ASSERT_FALSE(r.ok());
    // rfind() from position 0 can match only at the start, so this is a prefix test; the depth row
    // gives no offset or reason to compare.
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }
  auto longTag = ui::readHtml("<p " + std::string(10000, 'a') + ">", "t");
  ASSERT_FALSE(longTag.ok());
  EXPECT_NE(longTag.error().message.find("tag longer than"), std::string::npos);
}

TEST(UiHtml, EscapingMakesTextSafeToInsert) {
  EXPECT_EQ(ui::escapeHtml("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&#39;");
  // Unescaped, the quote in the address would end the href value early and the rest would be read
  // as markup.
  auto r = ui::readHtml("<a href=\"" + ui::escapeHtml("https://x.example/?a=1&b=\"><script>") + "\">v</a>");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->string(), "v");
  EXPECT_EQ(r->attributesAt(0).link, "https://x.example/?a=1&b=\"><script>");
}

}  // namespace
