/*
 * Feeds literal text to plat::parseStrings and checks either the table it returns or the error it
 * reports. Text that must parse goes through parseOk, which prints the parser's message and the
 * text on failure, while text that must fail goes straight to parseStrings and is matched on part
 * of the message. The utf16 helper widens ASCII text so the same content can be tried in both byte
 * orders. The last test goes through a real file in a temporary directory. The tests share no
 * state and can run in any order.
 */
#include "plat/strings_file.h"

#include <gtest/gtest.h>

#include <string>

#include "plat/system.h"

using plat::parseStrings;
using plat::StringTable;
using namespace std::string_literals;

namespace {

// The check is non-fatal. On an error the caller gets an empty table and its own comparisons run
// on. The streamed r.error() is evaluated only when the check fails, so it is not reached on a
// good result.
StringTable parseOk(std::string_view text) {
  auto r = parseStrings(text);
  EXPECT_TRUE(r) << r.error().message << "\n" << text;
  return r ? *r : StringTable();
}

// Only right for ASCII, because each char simply gains a zero byte: 'A' becomes 00 41 in
// big-endian order and 41 00 in little-endian order. The braces build a two-character string, so
// the zero is kept as data and does not end it.
std::string utf16(std::string_view ascii, bool bigEndian, bool bom) {
  std::string out;
  if (bom) out = bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

TEST(StringsFile, PairsCommentsAndForms) {
  StringTable t = parseOk(
      "/* Installer strings\n"
      "   across lines */\n"
      "\"Continue\" = \"Continue\";\n"
      "// a line comment = \"not read\";\n"
      "\"Quit\"=\"Quit now\"; \"Back\" = \"Go back\" ;\n"
      "Bare_key.1 = bare-value/2:3$+;\n"
      "\"Only key\";\n"
      "\"Empty\" = \"\";\n"
      "\"Dup\" = \"first\";\n"
      "\"Dup\" = \"second\";\n"
      "\"slash/in key\" = \"a // not a comment /* nor this */\";\n");
  // A repeated key keeps its last value, a key without '=' stands for itself, and comment marks
  // inside quotes are plain text. The line comment holds something shaped like a value, which must
  // leave no entry behind.
  const StringTable want = {
      {"Continue", "Continue"}, {"Quit", "Quit now"},        {"Back", "Go back"},
      {"Bare_key.1", "bare-value/2:3$+"},                    {"Only key", "Only key"},
      {"Empty", ""},           {"Dup", "second"},            {"slash/in key", "a // not a comment /* nor this */"},
  };
  EXPECT_EQ(t, want);
  EXPECT_TRUE(parseOk("").empty());
  // The second comment is ended by the end of the text and not by a newline, which must still
  // count as a complete comment.
  EXPECT_TRUE(parseOk("  /* only a comment */ \n// and another").empty());
}

TEST(StringsFile, Escapes) {
  // The C++ literal doubles each backslash, so the parser sees \U00e9 or \n as two or more
  // characters and has to decode them itself. The last entry instead carries raw UTF-8 bytes and a
  // real newline inside the quotes, and both must come through as they are.
  StringTable t = parseOk(
      "\"q\" = \"say \\\"hi\\\"\";\n"
      "\"b\" = \"back\\\\slash\";\n"
      "\"c\" = \"n\\nt\\tr\\r\";\n"
      "\"u\" = \"\\U00e9\\u20AC\";\n"
      "\"pair\" = \"\\UD83D\\UDDA8\";\n"
      "\"o\" = \"\\101\\7\";\n"
      "\"apos\" = \"it\\'s\";\n"
      "\"raw\" = \"caf\xc3\xa9 line\nbreak\";\n");
  EXPECT_EQ(t["q"], "say \"hi\"");
  EXPECT_EQ(t["b"], "back\\slash");
  EXPECT_EQ(t["c"], "n\nt\tr\r");
  EXPECT_EQ(t["u"], "\xc3\xa9\xe2\x82\xac");
  // The two escapes form one character: D83D gives 3D and DDA8 gives 1A8, so 10000 + (3D << 10) +
  // 1A8 = 1F5A8 in hex, written as four UTF-8 bytes.
  EXPECT_EQ(t["pair"], "\xf0\x9f\x96\xa8");
  // An octal escape may be shorter than three digits: \101 is 65, the letter A, and \7 ends at the
  // closing quote.
  EXPECT_EQ(t["o"], "A\x07");
  EXPECT_EQ(t["apos"], "it's");
  EXPECT_EQ(t["raw"], "caf\xc3\xa9 line\nbreak");
}

TEST(StringsFile, Encodings) {
  const std::string text = "\"Key\" = \"Value\";\n";
  const StringTable want = {{"Key", "Value"}};
  EXPECT_EQ(parseOk(text), want);
  EXPECT_EQ(parseOk("\xef\xbb\xbf" + text), want);
  EXPECT_EQ(parseOk(utf16(text, false, true)), want);
  EXPECT_EQ(parseOk(utf16(text, true, true)), want);
  // With no byte order mark the order has to be worked out from the content. The text starts with
  // a quote, so the first two bytes are 22 00 here and 00 22 in the next check.
  EXPECT_EQ(parseOk(utf16(text, false, false)), want);
  EXPECT_EQ(parseOk(utf16(text, true, false)), want);
  // A character outside the BMP in UTF-16: a surrogate pair in the file.
  std::string le = "\xff\xfe";
  // The ASCII parts are widened by hand because the utf16 helper would put a zero after each byte
  // of the surrogate pair and so break it.
  for (char c : std::string("\"p\" = \"")) le += std::string{c, '\0'};
  le += "\x3d\xd8\xa8\xdd";  // U+1F5A8
  for (char c : std::string("\";")) le += std::string{c, '\0'};
  EXPECT_EQ(parseOk(le).at("p"), "\xf0\x9f\x96\xa8");
}

TEST(StringsFile, XmlPropertyListForm) {
  StringTable t = parseOk(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleName</key><string>Installer</string></dict></plist>\n");
  EXPECT_EQ(t.at("CFBundleName"), "Installer");
  // The root of the XML form must be a dictionary, and the next check shows that an integer as a
  // value is refused as well.
  EXPECT_FALSE(parseStrings("<plist><array/></plist>"));
  EXPECT_FALSE(parseStrings("<plist><dict><key>n</key><integer>1</integer></dict></plist>"));
}

// Bad input: an error with the line, never a crash, never a partial table.
TEST(StringsFile, BadInputTable) {
  // The message field is only a part of the expected text, searched for anywhere in the error, so
  // some cases leave out the line number.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // The ten characters take 20 bytes, the mark adds 2 and the extra byte makes 23, so the last
  // 16-bit unit is incomplete.
  std::string oddUtf16 = utf16("\"a\" = \"b\";", false, true) + "x";
  // The s suffix keeps the embedded zero bytes, where a plain literal would be cut at the first
  // one. The text ends in D83D with no second half after it.
  std::string loneSurrogate = "\xff\xfe\"\0a\0\"\0;\0\x3d\xd8"s;
  const Case cases[] = {
      {"unterminated string", "\"a\" = \"b\";\n\"c\" = \"open\n;\n", "line 2: unterminated string"},
      {"unterminated key", "\n\n\"never closed", "line 3: unterminated string"},
      {"unterminated comment", "\"a\" = \"b\";\n/* open\n\n", "line 2: unterminated comment"},
      {"missing =", "\"a\" \"b\";", "line 1: missing '=' or ';' after key 'a'"},
      {"missing ;", "\"a\" = \"b\"\n\"c\" = \"d\";", "line 2: missing ';' after the value of 'a'"},
      {"missing ; at end", "\"a\" = \"b\"", "missing ';'"},
      {"missing value", "\"a\" = ;", "line 1: unexpected ';' where a value after '=' should be"},
      {"value at end", "\"a\" =", "missing a value"},
      {"bad escape", "\n\"a\" = \"\\q\";", "line 2: bad escape '\\q'"},
      {"short \\U", "\"a\" = \"\\U12\";", "needs four hex digits"},
      {"bad hex \\U", "\"a\" = \"\\U12G4\";", "needs four hex digits"},
      {"lone high surrogate", "\"a\" = \"\\UD83Dx\";", "unpaired surrogate"},
      {"lone low surrogate", "\"a\" = \"\\UDDA8\";", "unpaired surrogate"},
      {"high then not low", "\"a\" = \"\\UD83D\\U0041\";", "unpaired surrogate"},
      {"octal beyond ASCII", "\"a\" = \"\\377\";", "octal"},
      {"stray character", "\"a\" = \"b\";\n{", "line 2: unexpected '{'"},
      {"non-ASCII bare word", "caf\xc3\xa9 = \"x\";", "after key 'caf' (found byte 195)"},
      {"not UTF-8", "\"a\" = \"b\";\n\"c\" = \"\xff\";", "line 2: text is not valid UTF-8"},
      {"odd UTF-16", oddUtf16, "odd number of bytes"},
      {"unpaired UTF-16", loneSurrogate, "unpaired UTF-16 surrogate"},
      {"binary plist", "bplist00\x01\x02", "binary"},
      {"bad XML form", "<plist><dict><key>a</key></dict></plist>", "has no value"},
      {"oversized", std::string((16u << 20) + 1, ' '), "over the limit"},
  };
  for (const auto& c : cases) {
    auto r = parseStrings(c.text);
    // Fatal on purpose, since the next line reads r.error(), which needs a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST(StringsFile, EveryTruncationParsesOrFailsCleanly) {
  const std::string text = "/* c */ \"a\" = \"x\\U00e9\\\"\"; b = c; \"d\";\n";
  // Runs from the empty prefix up to and including the whole text. A cut may fall inside a
  // comment, an escape or a string, or right after a complete entry, where parsing can succeed
  // with up to three entries.
  for (size_t n = 0; n <= text.size(); ++n) {
    auto r = parseStrings(text.substr(0, n));
    if (r) {
      EXPECT_LE(r->size(), 3u);
    } else {
      EXPECT_EQ(r.error().message.rfind("line 1: ", 0), 0u) << n << ": " << r.error().message;
    }
  }
}

TEST(StringsFile, ReadFile) {
  auto dir = plat::makeTempDirectory("strings-test");
  ASSERT_TRUE(dir) << dir.error().message;
  const std::string path = *dir + "/Localizable.strings";
  // Stored as UTF-16 with a mark, so the check also shows that encoding detection applies to file
  // contents.
  ASSERT_TRUE(plat::writeFileAtomic(path, utf16("\"Hello\" = \"Bonjour\";\n", false, true)));
  auto t = plat::readStringsFile(path);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->at("Hello"), "Bonjour");
  // Replaces the good file with an entry that lacks its ';'. The error must then carry the file
  // name in front of the parser's line number.
  ASSERT_TRUE(plat::writeFileAtomic(path, "\"Hello\" = oops"));
  auto bad = plat::readStringsFile(path);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Localizable.strings: line 1"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(plat::readStringsFile(*dir + "/missing.strings"));
  EXPECT_TRUE(plat::removeTree(*dir));
}

}  // namespace
