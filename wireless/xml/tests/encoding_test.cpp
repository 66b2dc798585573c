/*
 * Feeds Japanese and damaged documents to the parser as UTF-8, UTF-16, Shift_JIS and EUC-JP bytes
 * and compares the resulting event traces. Well-formed input is made by converting one UTF-8
 * source with iconv, so every encoding has to give the trace of the UTF-8 form. Broken input is
 * joined from raw bytes, because iconv would refuse to produce it. The same documents are also
 * read with small buffers and short reads, which move the cut between two refills through the
 * middle of characters. One test skips the parser and checks the translation tables directly
 * against iconv.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pxp/encode_translater.h"
#include "test_support.h"

using pxptest::config;
using pxptest::convert;
using pxptest::parse;
using pxptest::Trace;

namespace {

// Turns one code into the UTF-8 bytes that a trace would hold. The cast keeps 16 bits, so only
// codes up to 0xFFFF can be passed. The result is read up to the first NUL, so it relies on the
// translator ending its output with one.
std::string utf8Of(unsigned cp) {
  unsigned short units[3] = {static_cast<unsigned short>(cp), 0, 0};
  unsigned char out[8];
  PXP_EncodeTranslater::translateUnicodetoUTF8(units, out);
  return reinterpret_cast<char*>(out);
}

// The text of the only element of a single-byte document declared in the given encoding.
std::string textIn(const char* encoding, const std::string& bytes) {
  Trace t = parse(std::string("<?xml version='1.0' encoding='") + encoding + "'?><r>" + bytes + "</r>");
  // A good run gives five events: declaration, open tag, text, close tag, end. The text is
  // therefore at index 2, and substr(2) drops its "T " mark. Anything else returns a string no
  // expected value equals, so the failure message shows the whole trace.
  if (t.lastEvent != PXP_EVENT_DOCUMENT_DONE || t.events.size() != 5) return "(failed) " + t.str();
  return t.events[2].substr(2);
}

// 0xFFFE is the expected result for bytes without a mapping, single (80, A0, FD) or paired (ED 40,
// F0 40). 5C and 7E must stay backslash and tilde.
TEST(PxpEncodings, ShiftJisSpotValues) {
  struct Case {
    std::string bytes;
    unsigned cp;
  } cases[] = {{"\x82\xA0", 0x3042}, {"\x81\x5F", 0xFF3C}, {"\x81\x60", 0x301C}, {"\x81\x61", 0x2016},
               {"\x81\x7C", 0x2212}, {"\x81\x91", 0x00A2}, {"\x81\x92", 0x00A3}, {"\x81\xCA", 0x00AC},
               {"\x87\x40", 0x2460}, {"\x87\x54", 0x2160}, {"\x87\x9B", 0x22C2}, {"\x87\x9C", 0x22C3},
               {"\xFA\x40", 0x2170}, {"\xED\x40", 0xFFFE}, {"\xB1", 0xFF71}, {"\x5C", 0x5C},
               {"\x7E", 0x7E}, {"\x80", 0xFFFE}, {"\xA0", 0xFFFE}, {"\xFD", 0xFFFE}, {"\xF0\x40", 0xFFFE}};
  for (const auto& c : cases) EXPECT_EQ(textIn("shift_jis", c.bytes), utf8Of(c.cp)) << std::hex << c.cp;
}

// Covers the three lengths a character can have after a high byte: a plain pair, 8E with one byte
// for half-width katakana, and 8F with two bytes, which gives a single 0xFFFE for all three bytes.
TEST(PxpEncodings, EucJpSpotValues) {
  struct Case {
    std::string bytes;
    unsigned cp;
  } cases[] = {{"\xA4\xA2", 0x3042}, {"\x8E\xB1", 0xFF71}, {"\x8F\xB0\xA1", 0xFFFE},
               {"\xA1\xC0", 0xFF3C}, {"\xAD\xA1", 0x2460}, {"\xA1\xA1", 0x3000}};
  for (const auto& c : cases) EXPECT_EQ(textIn("euc-jp", c.bytes), utf8Of(c.cp)) << std::hex << c.cp;
}

TEST(PxpEncodings, WholeTableAgreesWithIconv) {
  PXP_EncodeTranslater t;
  iconv_t jis = iconv_open("UCS-2BE", "EUC-JP");
  iconv_t cp932 = iconv_open("UCS-2BE", "WINDOWS-31J");
  ASSERT_NE(jis, reinterpret_cast<iconv_t>(-1));
  ASSERT_NE(cp932, reinterpret_cast<iconv_t>(-1));
  // Returns the code of one two-byte character, or -1 when iconv has no single 16-bit answer for
  // it.
  auto viaIconv = [](iconv_t cd, unsigned char b1, unsigned char b2) -> int {
    char in[2] = {static_cast<char>(b1), static_cast<char>(b2)};
    unsigned char out[8];
    char* ip = in;
    char* op = reinterpret_cast<char*>(out);
    size_t il = 2, ol = sizeof out;
    // The descriptor is shared by thousands of calls, so its state is reset first; a failed
    // conversion must not affect the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Both input bytes must be used and exactly two output bytes written, which leaves 6 of the 8
    // in ol.
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 || ol != sizeof out - 2) return -1;
    return out[0] << 8 | out[1];
  };
  int mapped = 0;
  for (int row = 1; row <= 94; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      // Row 1, cell 1 is A1 A1 and row 94, cell 94 is FE FE.
      const auto e1 = static_cast<unsigned char>(0xA0 + row), e2 = static_cast<unsigned char>(0xA0 + cell);
      // Despite the name of the method, its result is used as a Shift_JIS code: it goes into
      // shiftJIStoUnicodeChar() and is split into two bytes for iconv below. Both tables are thus
      // tested in one pass.
      unsigned short sj = t.eucJPtoUnicodeChar(static_cast<unsigned short>(e1 << 8 | e2));
      unsigned short ours = t.shiftJIStoUnicodeChar(sj);
      int want = -1;
      // Rows outside these ranges, such as 9 to 12 and 85 to 94, keep want at -1 and must come out
      // as 0xFFFE.
      if ((row >= 1 && row <= 8) || (row >= 16 && row <= 84)) {
        want = viaIconv(jis, e1, e2);
      } else if (row == 13) {
        want = viaIconv(cp932, static_cast<unsigned char>(sj >> 8), static_cast<unsigned char>(sj & 0xFF));
        // For these two codes the expected values are fixed here and override iconv's answer; the
        // Shift_JIS spot values above hold the same pair.
        if (sj == 0x879B) want = 0x22C2;
        if (sj == 0x879C) want = 0x22C3;
      }
      if (want < 0) want = 0xFFFE;
      if (ours != 0xFFFE) ++mapped;
      EXPECT_EQ(ours, want) << "row " << row << " cell " << cell;
    }
  }
  // Without this count the loop would also pass if iconv and the tables both failed on every code,
  // since each side would then give 0xFFFE.
  EXPECT_EQ(mapped, 6879 + 83);
  iconv_close(jis);
  iconv_close(cp932);
}

// One document, Japanese in names, values and text, in every encoding.
const std::string kJapanese =
    "<?xml version=\"1.0\" encoding=\"@\"?>\n"
    "<!-- 機器情報 -->\n"
    "<機器 xmlns:p=\"urn:x\" 名前=\"あいう漢字ｱ＼〜\" p:型=\"K-100\">\n"
    "  <説明>プリンター &amp; スキャナー &#x41;&#12354;</説明>\n"
    "  <![CDATA[生データ]]]>\n"
    "  <p:項目 値='１２３'/>\n"
    "</機器>\n";

// The label in the declaration and the iconv name are separate because a document labelled UTF-16
// can be in either byte order. The explicit LE and BE converters add no mark of their own, so the
// mark is made by converting U+FEFF, giving FF FE or FE FF.
std::string inEncoding(const char* declared, const char* iconvName, bool bom = false) {
  std::string doc = kJapanese;
  doc.replace(doc.find('@'), 1, declared);
  std::string bytes = convert(doc, iconvName);
  if (bom) bytes = convert("\xEF\xBB\xBF", iconvName) + bytes;
  return bytes;
}

TEST(PxpEncodings, SameEventsInEveryEncodingAndRefillSize) {
  const std::string reference = parse(inEncoding("UTF-8", "UTF-8")).str();
  // Makes sure the reference reached the end of the document. If it had failed, every other form
  // could fail in the same way and still compare equal.
  ASSERT_NE(reference.find("\n2\n"), std::string::npos) << reference;
  ASSERT_NE(reference.find("名前=あいう漢字ｱ＼〜"), std::string::npos) << reference;
  struct Form {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"utf8", inEncoding("UTF-8", "UTF-8")},
      {"utf8-bom", inEncoding("UTF-8", "UTF-8", true)},
      {"utf16le", inEncoding("UTF-16", "UTF-16LE")},
      {"utf16be", inEncoding("UTF-16", "UTF-16BE")},
      {"utf16le-bom", inEncoding("UTF-16LE", "UTF-16LE", true)},
      {"utf16be-bom", inEncoding("UTF-16BE", "UTF-16BE", true)},
      {"shift_jis", inEncoding("Shift_JIS", "SHIFT_JIS")},
      {"euc-jp", inEncoding("EUC-JP", "EUC-JP")},
  };
  std::vector<int> sizes;
  // Sizes 1 to 16 put a cut at many offsets inside characters and markup; 4096 holds the whole
  // document in one buffer.
  for (int i = 1; i <= 16; ++i) sizes.push_back(i);
  sizes.push_back(4096);
  for (const auto& f : forms) {
    for (int size : sizes) {
      // Text limits of 1 and 3 are no larger than one Japanese character, which takes 3 bytes in
      // UTF-8. run() joins the chunks again, so the trace must not change.
      for (int text : {250, 1, 3}) {
        EXPECT_EQ(parse(f.bytes, config(size, text)).str(), reference) << f.name << " size " << size;
      }
      // A stream that answers in small pieces, and the file stream's end byte.
      EXPECT_EQ(parse(f.bytes, config(size), 1, true).str(), reference) << f.name << " pieces, size " << size;
      EXPECT_EQ(parse(f.bytes, config(size), 3, true).str(), reference) << f.name << " pieces, size " << size;
    }
  }
}

// A label is accepted, in upper or lower case, only if it fits the bytes it is written in.
// Shift_JIS in UTF-16 units or after a UTF-8 mark is refused, and so is UTF-16BE in little-endian
// data.
TEST(PxpEncodings, DeclarationMatrix) {
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='uTf-8'?><a/>", true},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='Shift_JIS'?><a/>", false},
      {"\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><a/>", false},
      {"<?xml version='1.0' encoding='shift_jis'?><a/>", true},
      {"<?xml version='1.0' encoding='EUC-JP'?><a/>", true},
      {"<?xml version='1.0' encoding='UTF-16LE'?><a/>", false},
      {convert("<?xml version='1.0' encoding='UTF-8'?><a/>", "UTF-16LE"), false},
      {convert("<?xml version='1.0' encoding='UTF-16BE'?><a/>", "UTF-16LE"), false},
      {convert("<?xml version='1.0' encoding='utf-16le'?><a/>", "UTF-16LE"), true},
      {convert("<?xml version='1.0' encoding='UTF-16BE'?><a/>", "UTF-16BE"), true},
      {convert("<?xml version='1.0' encoding='SHIFT_JIS'?><a/>", "UTF-16BE"), false},
      {convert("\xEF\xBB\xBF<?xml version='1.0' encoding='Shift_JIS'?><a/>", "UTF-16LE"), false},
      {"<?xml version='1.0' encoding='EUC_JP'?><a/>", false},
  };
  for (const auto& c : cases) {
    Trace t = parse(c.doc);
    if (c.ok) {
      EXPECT_EQ(t.lastEvent, PXP_EVENT_DOCUMENT_DONE) << t.str();
    } else {
      EXPECT_EQ(t.lastEvent, PXP_EVENT_ERROR) << t.str();
      // These documents are well formed apart from the label, so the error has to be the one for
      // the character set, not a syntax error.
      EXPECT_EQ(t.error, PXP_ERR_CHARSET) << t.str();
    }
  }
  // With a byte-order mark no declaration is needed.
  EXPECT_EQ(parse("\xFF\xFE" + convert("<a>\xE3\x81\x82</a>", "UTF-16LE")).str(), "3 (null):a\nT \xE3\x81\x82\n4 (null):a\n2\n");
  EXPECT_EQ(parse("\xFE\xFF" + convert("<a>\xE3\x81\x82</a>", "UTF-16BE")).str(), "3 (null):a\nT \xE3\x81\x82\n4 (null):a\n2\n");
  // UTF-16 without a byte-order mark is recognised only by its declaration.
  EXPECT_EQ(parse(convert("<a/>", "UTF-16LE")).error, PXP_ERR_SYNTAX);
}

TEST(PxpEncodings, Utf16SurrogatesAcrossRefills) {
  // U+1F600 as D83D DE00; every refill size puts the cut somewhere else.
  const std::string doc = convert("<?xml version='1.0' encoding='UTF-16'?><r>a\xF0\x9F\x98\x80z</r>", "UTF-16BE");
  for (int size = 1; size <= 16; ++size) {
    Trace t = parse(doc, config(size));
    ASSERT_EQ(t.events.size(), 5u) << t.str();
    // The pair must come out as one four-byte sequence. Translating the halves separately would
    // give two three-byte sequences.
    EXPECT_EQ(t.events[2], "T a\xF0\x9F\x98\x80z") << size;
  }
}

// Writes units as they are, low byte first, so 0xD800 becomes 00 D8. convert() can't be used for
// this, because iconv rejects unpaired surrogates.
std::string utf16le(std::initializer_list<unsigned> units) {
  std::string s;
  for (unsigned u : units) {
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>(u >> 8);
  }
  return s;
}

TEST(PxpEncodings, Utf16UnpairedSurrogateKeepsTheNextUnit) {
  const std::string head = convert("<?xml version='1.0' encoding='UTF-16'?><r>", "UTF-16LE");
  const std::string tail = convert("</r>", "UTF-16LE");
  // A high surrogate before 'A', and a lone low surrogate: each becomes U+FFFE, 'A' stays.
  Trace t = parse(head + utf16le({0xD800, 'A', 0xDC00, 'B'}) + tail);
  ASSERT_EQ(t.events.size(), 5u) << t.str();
  // The literals are split because a hex escape takes in every hex digit after it: \xBE followed
  // directly by A or B would be read as one longer escape.
  EXPECT_EQ(t.events[2], "T \xEF\xBF\xBE" "A\xEF\xBF\xBE" "B");
}

TEST(PxpEncodings, OddRefillsKeepTheirLastByte) {
  // Refills of odd size, and a stream that answers one byte at a time, cut units in half.
  const std::string doc = inEncoding("UTF-16", "UTF-16LE");
  const std::string reference = parse(inEncoding("UTF-8", "UTF-8")).str();
  // The last argument limits each read to one byte, so a unit is cut in half whatever size the
  // parser asks for.
  for (int size : {1, 3, 5, 7, 4095}) EXPECT_EQ(parse(doc, config(size), 1).str(), reference) << size;
}

struct EncodedBadCase {
  const char* name;
  std::string doc;
  int lastEvent;
  std::string text;  // expected text of the root when the document is accepted
};
// Printed by name, so test names stay short and the same from run to run.
void PrintTo(const EncodedBadCase& c, std::ostream* os) { *os << c.name; }


class PxpBadBytesPerEncoding : public ::testing::TestWithParam<EncodedBadCase> {};

// Bad bytes have two permitted outcomes: a syntax error, or a replacement with the text around it
// kept. The text field is compared only in the second case.
TEST_P(PxpBadBytesPerEncoding, ClearErrorOrReplacementWithNothingLost) {
  const auto& c = GetParam();
  Trace t = parse(c.doc);
  EXPECT_EQ(t.lastEvent, c.lastEvent) << t.str();
  if (c.lastEvent == PXP_EVENT_ERROR) {
    EXPECT_EQ(t.error, PXP_ERR_SYNTAX) << t.str();
  } else {
    // At least three events rather than exactly five, because one accepted case has a child
    // element that adds events after the text.
    ASSERT_GE(t.events.size(), 3u) << t.str();
    EXPECT_EQ(t.events[2], "T " + c.text) << t.str();
  }
}

// Objects in one source file are initialised in order of definition, so these strings have to stay
// above the table that joins them. convert() runs before main() here, and an exception from it
// would end the program.
const std::string kFFFE = "\xEF\xBF\xBE";
const std::string kSjisHead = "<?xml version='1.0' encoding='Shift_JIS'?><r>";
const std::string kEucHead = "<?xml version='1.0' encoding='EUC-JP'?><r>";
const std::string kU16Head = convert("<?xml version='1.0' encoding='UTF-16'?><r>", "UTF-16LE");
const std::string kU16Tail = convert("</r>", "UTF-16LE");

// A lead byte before '<' is replaced alone, so the tag survives, while a complete but unmapped
// pair such as EF 40 gives one replacement for both bytes. After the root, a stray "x" is an error
// but the end byte 1A is accepted. Strings with a NUL are given their length, 7 for "a\0b</r>",
// since they would otherwise stop at the NUL.
const EncodedBadCase kEncodedBad[] = {
    {"Utf16NulUnit", kU16Head + utf16le({'a', 0, 'b'}) + kU16Tail, PXP_EVENT_ERROR, ""},
    {"Utf16Truncated", kU16Head + utf16le({'a'}), PXP_EVENT_ERROR, ""},
    {"Utf16HalfUnitAtEnd", kU16Head + utf16le({'a'}) + kU16Tail + "x", PXP_EVENT_ERROR, ""},
    {"Utf16EndByteAtEnd", kU16Head + utf16le({'a'}) + kU16Tail + "\x1A", PXP_EVENT_DOCUMENT_DONE, "a"},
    {"Utf16HighSurrogateAtEnd", kU16Head + utf16le({'a'}) + kU16Tail + utf16le({0xD800}), PXP_EVENT_ERROR, ""},
    {"SjisNulByte", kSjisHead + std::string("a\0b</r>", 7), PXP_EVENT_ERROR, ""},
    {"SjisLeadBeforeMarkup", kSjisHead + "a\x82</r>", PXP_EVENT_DOCUMENT_DONE, "a" + kFFFE},
    {"SjisUnmapped", kSjisHead + "\xEF\x40\xA0z</r>", PXP_EVENT_DOCUMENT_DONE, kFFFE + kFFFE + "z"},
    {"SjisLeadAtEnd", kSjisHead + "a</r>\x82", PXP_EVENT_ERROR, ""},
    {"EucNulByte", kEucHead + std::string("a\0b</r>", 7), PXP_EVENT_ERROR, ""},
    {"EucLeadBeforeMarkup", kEucHead + "a\xA4</r>", PXP_EVENT_DOCUMENT_DONE, "a" + kFFFE},
    {"EucX0212", kEucHead + "\x8F\xB0\xA1z</r>", PXP_EVENT_DOCUMENT_DONE, kFFFE + "z"},
    {"EucShortX0212", kEucHead + "\x8F\xB0<x/></r>", PXP_EVENT_DOCUMENT_DONE, kFFFE},
    {"EucSingleHighByte", kEucHead + "\x80\xFFz</r>", PXP_EVENT_DOCUMENT_DONE, kFFFE + kFFFE + "z"},
    {"EucTruncated", kEucHead + "\xA4\xA2", PXP_EVENT_ERROR, ""},
};

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, PxpBadBytesPerEncoding, ::testing::ValuesIn(kEncodedBad),
                         [](const ::testing::TestParamInfo<EncodedBadCase>& i) { return std::string(i.param.name); });

TEST(PxpEncodings, CutCharactersAreCompletedAcrossRefills) {
  // A Shift_JIS lead byte, an EUC-JP pair and an EUC-JP 8F sequence cut at every place.
  for (int size = 1; size <= 8; ++size) {
    // Zero to three leading letters shift the multi-byte characters against the refill boundary,
    // so each size cuts them at different places.
    for (int pad = 0; pad < 4; ++pad) {
      std::string p(static_cast<size_t>(pad), 'x');
      EXPECT_EQ(textIn("Shift_JIS", p + "\x82\xA0\x82\xA2"), p + "\xE3\x81\x82\xE3\x81\x84");
      Trace t = parse(kSjisHead + p + "\x82\xA0</r>", config(size));
      EXPECT_EQ(t.events[2], "T " + p + "\xE3\x81\x82") << size;
      // The pair A4 A2 is mapped, 8F B0 A1 becomes one replacement, and z must remain. A refill
      // that lost count inside the three bytes would leave extra replacements or swallow z.
      t = parse(kEucHead + p + "\xA4\xA2\x8F\xB0\xA1z</r>", config(size));
      EXPECT_EQ(t.events[2], "T " + p + "\xE3\x81\x82" + kFFFE + "z") << size;
    }
  }
}

}  // namespace
