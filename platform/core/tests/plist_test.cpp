/*
 * Checks the property list writer and reader against exact XML text, against each other and
 * against a large table of malformed input. Values are built in memory, written to XML and parsed
 * back, or XML is wrapped in the standard header and parsed. Small helpers report an unexpected
 * failure and return an empty result, so a test can go on. Failures are recognised by a fragment
 * of their message, which often includes a line number. The last test takes the same path through
 * a real file.
 */
#include "plat/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plat/system.h"

using plat::Mutability;
using plat::parsePlist;
using plat::Value;
using plat::ValueKind;
using plat::writePlist;

namespace {

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string doc(const std::string& body) { return kHead + body + "</plist>\n"; }

// On failure the caller gets a default Value, which the writer treats as null, so the comparisons
// that follow fail without reading a missing result.
Value parseOk(const std::string& xml, Mutability m = Mutability::Immutable) {
  auto r = parsePlist(xml, m);
  EXPECT_TRUE(r) << r.error().message << "\n" << xml;
  return r ? *r : Value();
}

std::string writeOk(const Value& v) {
  auto r = writePlist(v);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

// Gives repeatable binary data: 3, 10, 17 and so on, wrapping at 256. As 7 is odd, 256 bytes pass
// before a value repeats, and many of them are not text.
std::string bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 7 + 3);
  return s;
}

TEST(PlistWriter, StandardLayout) {
  Value d = Value::dictionary();
  // Keys are set with b before a, while the expected text has them sorted, so output does not
  // depend on insertion order. Empty containers shrink to one tag, but an empty string keeps its
  // pair of tags.
  d.set("b", Value::array({Value::integer(-1), Value::real(0.5), Value::dictionary(), Value::array()}));
  d.set("a", Value::boolean(true));
  d.set("c & <d>", Value::string("x < y & z > w \"q\" 'r'"));
  d.set("e", Value::boolean(false));
  // Dates count seconds from the start of 2001 in UTC, so zero is that very moment.
  d.set("f", Value::date(0));
  d.set("g", Value::data(std::string_view("hello")));
  d.set("h", Value::string(""));
  EXPECT_EQ(writeOk(d), doc("<dict>\n"
                            "\t<key>a</key>\n"
                            "\t<true/>\n"
                            "\t<key>b</key>\n"
                            "\t<array>\n"
                            "\t\t<integer>-1</integer>\n"
                            "\t\t<real>0.5</real>\n"
                            "\t\t<dict/>\n"
                            "\t\t<array/>\n"
                            "\t</array>\n"
                            "\t<key>c &amp; &lt;d&gt;</key>\n"
                            "\t<string>x &lt; y &amp; z &gt; w \"q\" 'r'</string>\n"
                            "\t<key>e</key>\n"
                            "\t<false/>\n"
                            "\t<key>f</key>\n"
                            "\t<date>2001-01-01T00:00:00Z</date>\n"
                            "\t<key>g</key>\n"
                            "\t<data>\n"
                            "\taGVsbG8=\n"
                            "\t</data>\n"
                            "\t<key>h</key>\n"
                            "\t<string></string>\n"
                            "</dict>\n"));
  EXPECT_EQ(writeOk(Value::string("top")), doc("<string>top</string>\n"));
}

TEST(PlistWriter, DataLinesShortenWithIndentation) {
  // 76 characters a line at the top, 8 fewer for each level, never under 12.
  struct Case {
    size_t depth;
    size_t lineLength;
  };
  // Each level takes 8 characters from 76: depth 2 gives 60 and depth 8 gives 12. Depth 10 would
  // come to -4, so the minimum of 12 applies. All these lengths are multiples of 4, so a line
  // never splits a base64 group.
  for (Case c : {Case{0, 76}, Case{1, 68}, Case{2, 60}, Case{8, 12}, Case{10, 12}}) {
    Value v = Value::data(bytes(200));
    // Each wrapping array adds one level of indentation around the same 200 bytes.
    for (size_t i = 0; i < c.depth; ++i) v = Value::array({v});
    std::string xml = writeOk(v);
    // Base64 lines stop gaining tabs at 8, whereas the closing tag is still indented to the full
    // depth. At depth 10 the two therefore differ.
    const size_t tabs = std::min<size_t>(c.depth, 8);
    size_t start = xml.find("<data>\n");
    ASSERT_NE(start, std::string::npos);
    // Skips the 7 characters of the opening tag and its newline, so reading starts at the first
    // line of base64.
    size_t pos = start + 7;
    std::vector<std::string> lines;
    for (;;) {
      size_t eol = xml.find('\n', pos);
      std::string line = xml.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.find("</data>") != std::string::npos) {
        EXPECT_EQ(line, std::string(c.depth, '\t') + "</data>");
        break;
      }
      ASSERT_EQ(line.substr(0, tabs), std::string(tabs, '\t')) << c.depth;
      lines.push_back(line.substr(tabs));
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      // At depth 0, 268 characters make three full lines of 76 and a last one of 40. At depth 8
      // they make 22 lines of 12 and one of 4.
      if (i + 1 < lines.size()) {
        EXPECT_EQ(lines[i].size(), c.lineLength) << c.depth;  // every line but the last is full
      } else {
        EXPECT_LE(lines[i].size(), c.lineLength) << c.depth;
      }
      joined += lines[i];
    }
    // 200 bytes make 67 groups of three, the last one padded, and 67 * 4 = 268. A lost or repeated
    // piece would change the sum.
    EXPECT_EQ(joined.size(), 268u);  // 200 bytes in base64
  }
  // Exactly one line's worth ends without an empty line; no bytes, no lines.
  EXPECT_EQ(writeOk(Value::data(bytes(57))).find("=\n"), std::string::npos);
  EXPECT_EQ(writeOk(Value::data(std::string_view())), doc("<data>\n</data>\n"));
}

TEST(PlistWriter, NumbersAndDates) {
  struct Case {
    Value v;
    const char* xml;
  };
  // Reals are written with up to 17 significant digits, enough to restore any double, so 0.1 shows
  // its rounding. Dates are rounded down to whole seconds: 0.999 stays at midnight and -0.5 falls
  // in the last second of the previous day. The last row goes back from the start of year 1 over
  // year 0, a leap year of 366 days, and then 365 more.
  const Case cases[] = {
      {Value::integer(INT64_MIN), "<integer>-9223372036854775808</integer>\n"},
      {Value::integer(7, plat::IntWidth::W8), "<integer>7</integer>\n"},
      {Value::real(1.0), "<real>1</real>\n"},
      {Value::real(0.1), "<real>0.10000000000000001</real>\n"},
      {Value::real(0), "<real>0.0</real>\n"},
      {Value::real(-1e300), "<real>-1.0000000000000001e+300</real>\n"},
      {Value::real(NAN), "<real>nan</real>\n"},
      {Value::real(INFINITY), "<real>+infinity</real>\n"},
      {Value::real(-INFINITY), "<real>-infinity</real>\n"},
      {Value::date(-978307200), "<date>1970-01-01T00:00:00Z</date>\n"},
      {Value::date(0.999), "<date>2001-01-01T00:00:00Z</date>\n"},
      {Value::date(-0.5), "<date>2000-12-31T23:59:59Z</date>\n"},
      {Value::date(99999999), "<date>2004-03-03T09:46:39Z</date>\n"},
      {Value::date(-63113904000.0 - 86400.0 * (366 + 365)), "<date>-0001-01-01T00:00:00Z</date>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeOk(c.v), doc(c.xml));
    // Only the kind is compared, because the values need not survive: writing drops the fraction
    // of a date, and NaN is not equal to itself.
    Value back = parseOk(writeOk(c.v));
    EXPECT_EQ(back.kind(), c.v.kind() == ValueKind::Date ? ValueKind::Date : c.v.kind()) << c.xml;
  }
}

TEST(PlistWriter, WhatCannotBeWritten) {
  struct Case {
    const char* name;
    Value v;
    const char* message;
  };
  Value nested = Value::dictionary();
  // The integer has index 0 and the null index 1, which gives the path /list[1] expected in the
  // message.
  nested.set("list", Value::array({Value::integer(1), Value()}));
  Value tooDeep = Value::integer(1);
  // The writer has a nesting limit of its own, and 1100 arrays are over it. It has to return an
  // error here instead of writing on.
  for (int i = 0; i < 1100; ++i) tooDeep = Value::array({tooDeep});
  // "\xc3(" is a lead byte without its continuation byte. 1e13 seconds is more than 300,000 years,
  // too far away for the date format.
  const Case cases[] = {
      {"null", Value(), "null"},
      {"nested null", nested, "/list[1]: a null value"},
      {"bad utf-8", Value::string("\xc3("), "UTF-8"},
      {"bad utf-8 key", Value::dictionary({{"\xff", Value::integer(1)}}), "UTF-8"},
      {"control character", Value::string("bell\x07"), "control character 7"},
      {"U+FFFF", Value::string("\xef\xbf\xbf"), "U+FFFF"},
      {"date NaN", Value::date(NAN), "date"},
      {"date far away", Value::date(1e13), "date"},
      {"too deep", tooDeep, "nested deeper"},
  };
  for (const auto& c : cases) {
    // The value is at fault, not the call, so each failure comes back as a result whose message
    // says what was wrong.
    auto r = writePlist(c.v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
  }
}

// Every kind through XML and back, immutable and mutable.
TEST(Plist, RoundTripOfEveryKind) {
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Value d = Value::dictionary();
  d.set("bool", Value::boolean(true));
  d.set("false", Value::boolean(false));
  d.set("int", Value::integer(-123456789012345));
  d.set("small", Value::integer(12, plat::IntWidth::W16));
  d.set("real", Value::real(3.141592653589793));
  // The smallest positive double is the hardest to keep: too few digits or a flush to zero would
  // lose it.
  d.set("tiny", Value::real(5e-324));
  // An XML parser turns a literal carriage return into a newline, so the writer has to use a
  // character reference for this one to survive. The last two characters take three and four bytes
  // in UTF-8.
  d.set("string", Value::string("tab\tnewline\ncr\r amp& lt< gt> \xe2\x82\xac \xf0\x9f\x96\xa8"));
  d.set("data", Value::data(bytes(300)));
  d.set("date", Value::date(-12345678));
  d.set("uuid", Value::uuid(uuid));
  d.set("array", Value::array({Value::string("a"), Value::array(), Value::dictionary()}));
  d.set("MANUFACTURER:", Value::dictionary({{"k", Value::string("v")}}));
  // An empty key is still a key and must not be mistaken for a missing one.
  d.set("", Value::string("empty key"));
  for (Mutability m : {Mutability::Immutable, Mutability::Mutable}) {
    Value back = parseOk(writeOk(d), m);
    EXPECT_EQ(back, d.deepCopy(m));
    // The format has no UUID element, so the value comes back as upper-case text. The sixteenth
    // byte, decimal 16, appears as 10.
    EXPECT_EQ(back.get("uuid").str(), "01020304-0506-0708-090A-0B0C0D0E0F10");
    EXPECT_EQ(back.get("string").str(), d.get("string").str());
    // The requested mutability has to reach nested containers and plain strings and data, not just
    // the outermost dictionary.
    EXPECT_EQ(back.isMutable(), m == Mutability::Mutable);
    EXPECT_EQ(back.get("array").isMutable(), m == Mutability::Mutable);
    EXPECT_EQ(back.get("string").isMutable(), m == Mutability::Mutable);
    EXPECT_EQ(back.get("data").isMutable(), m == Mutability::Mutable);
    // Writing the parsed value again must give identical bytes, so repeated load and save cycles
    // do not alter a file.
    EXPECT_EQ(writeOk(back), writeOk(d));
  }
}

TEST(PlistReader, IntegerForms) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Surrounding white space is ignored, and a sign may stand before a hexadecimal prefix, so
  // "-0x10" is -16. A leading zero does not mean octal. The last two rows are the ends of the
  // signed range.
  const Case good[] = {
      {"0", 0},       {"-0", 0},          {"  42\n ", 42},
      {"+7", 7},      {"0x1F", 31},       {"0X1f", 31},
      {"-0x10", -16}, {"007", 7},         {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : good) {
    Value v = parseOk(doc(std::string("<integer>") + c.text + "</integer>\n"));
    EXPECT_EQ(v.asInteger(), c.value) << c.text;
  }
  // Above INT64_MAX: kept and written back as unsigned, never wrapped to a negative number.
  Value big = parseOk(doc("<integer>18446744073709551615</integer>\n"));
  EXPECT_EQ(big.kind(), ValueKind::Integer);
  // A double cannot hold this number exactly. The literal and the conversion both round to 2^64,
  // so they compare equal.
  EXPECT_EQ(big.asReal(), 18446744073709551615.0);
  // As 64-bit patterns this number and -1 are the same, so equality has to take the sign into
  // account.
  EXPECT_NE(big, Value::integer(-1));
  EXPECT_EQ(writeOk(big), doc("<integer>18446744073709551615</integer>\n"));
}

TEST(PlistReader, RealDateAndDataForms) {
  struct RealCase {
    const char* text;
    double value;
  };
  // A number too large becomes infinity and one too small becomes 0; neither is an error. " 3 "
  // and "12" look like integers, but the tag decides the kind, so they stay reals.
  for (RealCase c : {RealCase{"1.5", 1.5}, {"-2e3", -2000}, {"+0.25", 0.25}, {".5", 0.5}, {" 3 ", 3},
                     {"+infinity", INFINITY}, {"-infinity", -INFINITY}, {"inf", INFINITY}, {"1e400", INFINITY},
                     {"1e-400", 0}, {"12", 12}}) {
    Value v = parseOk(doc(std::string("<real>") + c.text + "</real>\n"));
    EXPECT_EQ(v.kind(), ValueKind::Real) << c.text;
    EXPECT_EQ(v.asReal(), c.value) << c.text;
  }
  // NaN compares unequal even to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(*parseOk(doc("<real>NaN</real>\n")).asReal()));

  struct DateCase {
    const char* text;
    double value;
  };
  // 978307200 is the number of seconds from 1970 to 2001, so subtracting it turns a Unix time into
  // this scale. The last row is one second short of 24 years, 8766 days * 86400 - 1 = 757382399.
  for (DateCase c : {DateCase{"2001-01-01T00:00:00Z", 0}, {"1970-01-01T00:00:00Z", -978307200},
                     {"2000-02-29T12:00:00Z", -978307200 + 951825600.0}, {"2001-01-01T00:00:00.5Z", 0.5},
                     {"2024-12-31T23:59:59Z", 757382399}}) {
    Value v = parseOk(doc(std::string("<date>") + c.text + "</date>\n"));
    EXPECT_EQ(v.asDate(), c.value) << c.text;
  }

  struct DataCase {
    const char* text;
    std::string value;
  };
  // White space may stand anywhere between the characters. Padding may be left out altogether, so
  // "AQ" gives the same byte as "AQ==", but partly missing padding is refused in the table of bad
  // input.
  for (const DataCase& c : {DataCase{"AAEC", std::string("\x00\x01\x02", 3)},
                            {"\n\t AA\n EC \t\n", std::string("\x00\x01\x02", 3)},
                            {"AQ==", "\x01"},
                            {"AQ", "\x01"},
                            {"AQI=", "\x01\x02"},
                            {"", ""},
                            {"aGVs\nbG8=", "hello"}}) {
    Value v = parseOk(doc(std::string("<data>") + c.text + "</data>\n"));
    EXPECT_EQ(v.str(), c.value) << c.text;
  }
}

TEST(PlistReader, LenientWhereTheFormatAllows) {
  // A bare value without <plist>, comments, CDATA, character references, a repeated key.
  EXPECT_EQ(parseOk("<dict><key>a</key><integer>1</integer></dict>").get("a").asInteger(), 1);
  // The string arrives as a CDATA section followed by three references, and the reader has to join
  // them. &#x41; is A, and the markup inside CDATA stays plain text.
  Value v = parseOk(doc("<!-- note --><dict>\n"
                        "\t<key>k</key><string><![CDATA[<raw> & ]]>&#x41;&amp;&lt;</string>\n"
                        "\t<key>k2</key><true></true>\n"
                        "\t<key>k2</key><false/>\n"
                        "</dict>\n"));
  EXPECT_EQ(v.get("k").str(), "<raw> & A&<");
  EXPECT_EQ(v.get("k2").asBool(), false);  // last wins
  // The repeated key replaces the earlier entry, so the size is 2 and not 3.
  EXPECT_EQ(v.size(), 2u);
  // Other encodings expat knows are read into UTF-8.
  Value latin = parseOk("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><string>caf\xe9</string>");
  EXPECT_EQ(latin.str(), "caf\xc3\xa9");
  // FF FE is the byte order mark of little-endian UTF-16. There is no XML declaration, so the mark
  // alone tells the parser the encoding, and each ASCII letter is followed by a zero byte.
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("<string>hi</string>")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(parseOk(utf16).str(), "hi");
}

// Bad input of every kind: an error naming the line, never a crash.
TEST(PlistReader, BadInputTable) {
  // 300 levels are just past the reader's default of 256. The 200000 dictionaries below show that
  // parsing stops at the limit and does not use stack or memory for the rest. Neither text closes
  // its tags, so the depth error must come before the one for a cut document.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<array>";
  std::string veryDeep;
  for (int i = 0; i < 200000; ++i) veryDeep += "<dict><key>k</key>";
  std::string laughs = "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  // Each entity from b to k names the previous one ten times, so ten levels would expand k to
  // 10^10 copies of a. The reader refuses the internal subset itself, before any expansion.
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>\n<plist><string>&k;</string></plist>";
  struct Case {
    const char* name;
    std::string xml;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "line 1"},
      {"no value", doc(""), "no value"},
      {"truncated", doc("<dict><key>a</key><string>x</str"), "line"},
      {"not UTF-8", doc("<string>caf\xe9</string>\n"), "line 4"},
      {"mismatched tags", doc("<array>\n<string>x</array>\n"), "line 5: mismatched tag"},
      {"deeply nested", doc(deep), "nested deeper than 256"},
      {"very deeply nested", doc(veryDeep), "nested deeper than 256"},
      {"billion laughs", laughs, "internal subset"},
      {"external entity",
       "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
       "internal subset"},
      {"parameter entity", "<!DOCTYPE plist [<!ENTITY % p SYSTEM \"http://127.0.0.1/x.dtd\"> %p;]><plist/>",
       "internal subset"},
      {"undeclared entity behind an external DTD", doc("<string>&passwd;</string>\n"), "undeclared entity &passwd;"},
      {"undeclared entity", "<string>&nope;</string>", "undefined entity"},
      {"unknown tag", doc("<dict>\n<foo/></dict>\n"), "line 5: unknown tag <foo>"},
      {"two top-level values", doc("<true/><false/>"), "more than one"},
      {"key outside dict", doc("<array><key>a</key></array>"), "<key> outside a <dict>"},
      {"value without key", doc("<dict><string>a</string></dict>"), "without a <key>"},
      {"key without value", doc("<dict>\n<key>a</key>\n</dict>"), "line 4: key 'a' has no value"},
      {"two keys", doc("<dict><key>a</key><key>b</key></dict>"), "key 'a' has no value"},
      {"nested leaf", doc("<string><integer>1</integer></string>"), "<integer> inside <string>"},
      {"text in array", doc("<array>loose</array>"), "text 'loose' outside a value"},
      {"nested plist", doc("<plist/>"), "document element"},
      {"text in true", doc("<true>yes</true>"), "<true> holds 'yes'"},
      {"integer word", doc("\n<integer>x</integer>"), "line 5: <integer> holds 'x'"},
      {"integer empty", doc("<integer></integer>"), "holds no number"},
      {"integer fraction", doc("<integer>1.5</integer>"), "not a number"},
      {"integer trailing", doc("<integer>12abc</integer>"), "not a number"},
      {"integer inner space", doc("<integer>1 2</integer>"), "not a number"},
      {"integer hex digit", doc("<integer>0xfg</integer>"), "not a number"},
      {"integer bare 0x", doc("<integer>0x</integer>"), "not a number"},
      {"integer double sign", doc("<integer>--1</integer>"), "not a number"},
      {"integer above UINT64_MAX", doc("<integer>18446744073709551616</integer>"), "out of the 64-bit range"},
      {"integer below INT64_MIN", doc("<integer>-9223372036854775809</integer>"), "out of the 64-bit range"},
      {"real word", doc("<real>abc</real>"), "<real> holds 'abc'"},
      {"real two points", doc("<real>1.2.3</real>"), "<real>"},
      {"real exponent", doc("<real>1e</real>"), "<real>"},
      {"real hex", doc("<real>0x10</real>"), "<real>"},
      {"real signs", doc("<real>+-1</real>"), "<real>"},
      {"real empty", doc("<real/>"), "<real>"},
      {"date month", doc("<date>2001-13-01T00:00:00Z</date>"), "<date>"},
      {"date not leap", doc("<date>2001-02-29T00:00:00Z</date>"), "<date>"},
      {"date no time", doc("<date>2001-01-01</date>"), "<date>"},
      {"date no zone", doc("<date>2001-01-01T00:00:00</date>"), "<date>"},
      {"date offset", doc("<date>2001-01-01T00:00:00+01:00</date>"), "<date>"},
      {"date hour", doc("<date>2001-01-01T25:00:00Z</date>"), "<date>"},
      {"date word", doc("<date>yesterday</date>"), "<date> holds 'yesterday'"},
      {"base64 one sextet", doc("<data>A</data>"), "base64"},
      {"base64 short padding", doc("<data>AQ=</data>"), "base64"},
      {"base64 long padding", doc("<data>A===</data>"), "base64"},
      {"base64 after padding", doc("<data>AQ==AQ==</data>"), "base64"},
      {"base64 bad characters", doc("<data>!!!!</data>"), "base64"},
      {"base64 text after padding", doc("<data>AQ=x</data>"), "base64"},
  };
  for (const auto& c : cases) {
    auto r = parsePlist(c.xml);
    // This has to be an ASSERT, because the next lines read the error, which a successful result
    // does not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
    // Apart from the fragment for its own row, each message must mention a line, whatever layer
    // found the problem.
    EXPECT_NE(r.error().message.find("line"), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST(PlistReader, Limits) {
  // The 200 letters alone exceed the limit of 100 bytes used below, while the default limits
  // accept the document.
  std::string xml = doc("<array><array><string>" + std::string(200, 'x') + "</string></array></array>\n");
  EXPECT_TRUE(parsePlist(xml));
  auto big = parsePlist(xml, Mutability::Immutable, {.maxBytes = 100});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("over the limit of 100"), std::string::npos) << big.error().message;
  // Only containers count towards the depth: two arrays pass with a limit of 2 although a string
  // lies inside them. With a limit of 1 the second array is refused.
  EXPECT_TRUE(parsePlist(xml, Mutability::Immutable, {.maxDepth = 2}));
  auto deep = parsePlist(xml, Mutability::Immutable, {.maxDepth = 1});
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("nested deeper than 1"), std::string::npos) << deep.error().message;
}

TEST(PlistReader, EveryTruncationIsAnError) {
  Value d = Value::dictionary();
  // 90 bytes become 120 base64 characters, more than one line, so some cuts fall between data
  // lines, where the text so far is still valid base64.
  d.set("Address", Value::data(bytes(90)));
  d.set("list", Value::array({Value::integer(1), Value::real(2.5), Value::date(3), Value::boolean(true)}));
  d.set("name", Value::string("x & y"));
  std::string xml = writeOk(d);
  // The position just after the last '>' leaves out only the final newline, which is not needed.
  // Any shorter text lacks at least part of the closing tag.
  const size_t complete = xml.rfind('>') + 1;
  // The loop starts at 0, so the empty text is covered too, and a reader that returned a partial
  // value at any cut would be caught.
  for (size_t n = 0; n < complete; ++n) EXPECT_FALSE(parsePlist(xml.substr(0, n))) << n;
  EXPECT_EQ(parseOk(xml.substr(0, complete)), d);
}

TEST(PlistFile, WriteAndReadBack) {
  auto dir = plat::makeTempDirectory("plist-test");
  ASSERT_TRUE(dir) << dir.error().message;
  const std::string path = *dir + "/a.plist";
  Value d = Value::dictionary({{"Location", Value::string("Office")}});
  ASSERT_TRUE(plat::writePlistFile(path, d));
  auto back = plat::readPlistFile(path, Mutability::Mutable);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
  EXPECT_TRUE(back->isMutable());
  // A null has no form in the format, so this write must fail without having touched the file
  // already at the path.
  EXPECT_FALSE(plat::writePlistFile(path, Value()));
  EXPECT_EQ(*plat::readPlistFile(path), d);  // a failed write leaves the old file
  auto missing = plat::readPlistFile(*dir + "/missing.plist");
  EXPECT_FALSE(missing);
  // The byte limit applies to files as it does to text in memory; even the header is longer than
  // 10 bytes.
  auto tooBig = plat::readPlistFile(path, Mutability::Immutable, {.maxBytes = 10});
  EXPECT_FALSE(tooBig);
  EXPECT_TRUE(plat::removeTree(*dir));
}

}  // namespace
