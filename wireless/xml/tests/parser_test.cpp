/*
 * Runs PXP_Parser over small documents and checks the events, names, attributes and error codes it
 * reports. Each run follows the order initialize(), setInput(), then next() until the end or an
 * error. Where only the content matters, tests compare a string trace in which chunks are joined;
 * where chunk borders or accessor results matter, they call next() themselves. Tables of malformed
 * and oversized documents are paired with tests that accept the largest permitted sizes. The
 * lifecycle tests check that a failed step leaves the parser answering with errors and that
 * initialize() makes it usable again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

using pxptest::config;
using pxptest::MemoryStream;
using pxptest::parse;
using pxptest::Trace;

namespace {

std::string events(const Trace& t) { return t.str(); }

// An empty element still gives an open and a close event, so callers need no special case for it.
TEST(PxpEvents, EmptyElementRootThenDoneForever) {
  PXP_Parser p;
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  ASSERT_TRUE(p.initialize(c));
  MemoryStream s("<a/>");
  ASSERT_TRUE(p.setInput(&s));
  EXPECT_EQ(p.next(), PXP_EVENT_OPEN_TAG);
  EXPECT_STREQ(p.getLocalName(), "a");
  EXPECT_EQ(p.getAttributeCount(), 0);
  EXPECT_EQ(p.next(), PXP_EVENT_CLOSE_TAG);
  EXPECT_STREQ(p.getLocalName(), "a");
  // 0 means an open tag without attributes; -1 means that the current event has no attribute list
  // at all.
  EXPECT_EQ(p.getAttributeCount(), -1);
  // The end of the document is a lasting state: further calls repeat the event and set no error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.next(), PXP_EVENT_DOCUMENT_DONE);
  EXPECT_EQ(p.getErrorCode(), 0);
}

TEST(PxpEvents, DeclarationRootTextAndWhiteSpace) {
  EXPECT_EQ(events(parse("<?xml version=\"1.0\"?>\n\n<r>hi</r>\n  ")), "1\n3 (null):r\nT hi\n4 (null):r\n2\n");
  // White space inside the root is text; in the prolog and epilog it is no event.
  EXPECT_EQ(events(parse(" \t\r\n<r> <a/>\r\n</r> \n")),
            "3 (null):r\nT  \n3 (null):a\n4 (null):a\nT \n\n4 (null):r\n2\n");
}

// Reads the events directly because the trace would join the chunks. With the default limit of
// 250, 600 bytes arrive as 250, 250 and 100.
TEST(PxpEvents, TextIsDeliveredInChunksOfTheBufferSize) {
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  PXP_Parser p;
  ASSERT_TRUE(p.initialize(c));
  MemoryStream s("<r>" + std::string(600, 'x') + "</r>");
  ASSERT_TRUE(p.setInput(&s));
  ASSERT_EQ(p.next(), PXP_EVENT_OPEN_TAG);
  std::vector<int> sizes;
  while (p.next() == PXP_EVENT_TEXT) sizes.push_back(p.getTextLength());
  EXPECT_EQ(sizes, (std::vector<int>{250, 250, 100}));
}

TEST(PxpEvents, ChunksEndOnWholeUtf8Characters) {
  // "é" (C3 A9) straddles the limit of 4 in text, CDATA and comments alike.
  for (std::string doc : {"<r>abc\xC3\xA9z</r>", "<r><![CDATA[abc\xC3\xA9z]]></r>", "<r><!--abc\xC3\xA9z--></r>"}) {
    PXP_Parser p;
    PXP_ConfigData c = config(4096, 4);
    ASSERT_TRUE(p.initialize(c));
    MemoryStream s(doc);
    ASSERT_TRUE(p.setInput(&s));
    ASSERT_EQ(p.next(), PXP_EVENT_OPEN_TAG);
    int e = p.next();
    ASSERT_TRUE(e == PXP_EVENT_TEXT || e == PXP_EVENT_CDATA || e == PXP_EVENT_COMMENT) << doc;
    // "abc" fills three bytes and C3 the fourth, so A9 is taken beyond the limit and the chunk has
    // 5 bytes. The text buffer therefore has to hold more than the configured size.
    EXPECT_EQ(std::string(p.getText()), "abc\xC3\xA9") << doc;
    EXPECT_TRUE(p.isContinued());
    // The rest arrives as an event of the same kind, announced by isContinued() on the chunk
    // before it.
    EXPECT_EQ(p.next(), e);
    EXPECT_STREQ(p.getText(), "z");
  }
}

TEST(PxpEvents, EndTagNamesClosedElementThenParent) {
  PXP_Parser p;
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  ASSERT_TRUE(p.initialize(c));
  MemoryStream s("<a x='1' y='2' z='3'><b>t</b></a>");
  ASSERT_TRUE(p.setInput(&s));
  ASSERT_EQ(p.next(), PXP_EVENT_OPEN_TAG);
  EXPECT_EQ(p.getAttributeCount(), 3);
  EXPECT_STREQ(p.getAttributeName(2), "z");
  // Valid indexes here are 0 to 2. One past the end and a negative index both give a null pointer.
  EXPECT_EQ(p.getAttributeName(3), nullptr);
  EXPECT_EQ(p.getAttributeName(-1), nullptr);
  EXPECT_EQ(p.getAttributeValue(3), nullptr);
  ASSERT_EQ(p.next(), PXP_EVENT_OPEN_TAG);
  ASSERT_EQ(p.next(), PXP_EVENT_TEXT);
  // On a text event the data of the last tag is no longer available: the count is -1 and names are
  // null.
  EXPECT_EQ(p.getAttributeCount(), -1);
  EXPECT_EQ(p.getLocalName(), nullptr);
  EXPECT_EQ(p.getAttributeName(0), nullptr);
  ASSERT_EQ(p.next(), PXP_EVENT_CLOSE_TAG);
  // The close tag of b must report b although the parser is already leaving it for its parent; the
  // next close tag then reports a.
  EXPECT_STREQ(p.getLocalName(), "b");
  ASSERT_EQ(p.next(), PXP_EVENT_CLOSE_TAG);
  EXPECT_STREQ(p.getLocalName(), "a");
  EXPECT_EQ(p.next(), PXP_EVENT_DOCUMENT_DONE);
}

// In the trace an attribute is [prefix|name=value]. Declarations are reported as attributes too,
// with no prefix and their full name, such as xmlns:p; xml:lang is treated likewise, while p:x is
// split. The root uses prefix p before the attribute that declares it, so an element's prefix can
// be checked only once its whole tag has been read.
TEST(PxpEvents, NamespacesAndQualifiedNames) {
  EXPECT_EQ(events(parse("<p:a xmlns:p='urn:p' p:x='1' xml:lang='en'><b xmlns='urn:d'/><p:c/></p:a>")),
            "3 p:a [(null)|xmlns:p=urn:p] [p|x=1] [(null)|xml:lang=en]\n"
            "3 (null):b [(null)|xmlns=urn:d]\n4 (null):b\n3 p:c\n4 p:c\n4 p:a\n2\n");
  // The innermost declaration of a prefix wins, and goes out of scope with its element.
  EXPECT_EQ(events(parse("<p:a xmlns:p='1'><p:b xmlns:p='2' p:x='y'/><p:c/></p:a>")),
            "3 p:a [(null)|xmlns:p=1]\n3 p:b [(null)|xmlns:p=2] [p|x=y]\n4 p:b\n3 p:c\n4 p:c\n4 p:a\n2\n");
}

// In a value, CR LF becomes one space, and a lone CR, LF or tab one space each. References are
// replaced, so &#233; gives C3 A9, while the unknown &foo; stays as written. A quote of the other
// kind is ordinary content.
TEST(PxpEvents, AttributeValuesAreNormalised) {
  EXPECT_EQ(events(parse("<a v='x\r\ny\rz\nw\tq' r='&lt;&gt;&amp;&apos;&quot;' c='&#65;&#x41;&#x00041;&#233;&#x1F600;' "
                         "l='&foo;' q='\"'/>")),
            "3 (null):a [(null)|v=x y z w q] [(null)|r=<>&'\"] [(null)|c=AAA\xC3\xA9\xF0\x9F\x98\x80] "
            "[(null)|l=&foo;] [(null)|q=\"]\n4 (null):a\n2\n");
}

// In text a line end becomes LF instead of a space. An ampersand that starts no known reference is
// kept, but a tag may not follow before the reference is over: LtInsideReference below is refused.
TEST(PxpEvents, TextReferencesAndLineEnds) {
  EXPECT_EQ(events(parse("<a>x\r\ny\rz &lt;&#x3E; AT&T and more text &unknown;</a>")),
            "3 (null):a\nT x\ny\nz <> AT&T and more text &unknown;\n4 (null):a\n2\n");
}

TEST(PxpEvents, CdataCommentsPiAndDoctype) {
  // "<?" and "?>" are separate literals because two question marks followed by '>' form a
  // trigraph. Of the three brackets that end the CDATA section, the first is content. An empty
  // comment and an empty instruction still give their events, and "--" inside a comment is
  // accepted.
  EXPECT_EQ(events(parse("<!DOCTYPE r [<!ELEMENT r ANY>]><?pi x?><!----><r><![CDATA[a<b]]]><!--a--b--><?" "?></r>")),
            "9\n6\nC \n3 (null):r\nD a<b]\nC a--b\n6\n4 (null):r\n2\n");
}

// "abc&" fills the limit of 4, so the four-byte U+1F600 has to wait for the next chunk. The trace
// joins chunks, so it shows that nothing is lost or repeated, not where the cuts fall. The second
// document has a reference of 18 bytes against a limit of 2.
TEST(PxpEvents, ReplacementThatDoesNotFitStartsTheNextChunk) {
  Trace t = parse("<r>abc&amp;&#x1F600;d</r>", config(4096, 4));
  // The literal is split before "d", which is a hex digit and would otherwise extend the \x80
  // escape.
  EXPECT_EQ(events(t), "3 (null):r\nT abc&\xF0\x9F\x98\x80" "d\n4 (null):r\n2\n");
  // A literal reference longer than the buffer still arrives whole.
  EXPECT_EQ(events(parse("<r>&abcdefghijklmnopq</r>", config(4096, 2))),
            "3 (null):r\nT &abcdefghijklmnopq\n4 (null):r\n2\n");
}

// Where a malformed byte stands decides its effect: after the root it ends the document normally,
// inside the root it is a syntax error. A NUL or ordinary text after the root is still refused, as
// the table below shows.
TEST(PxpEvents, BadUtf8AfterTheRootEndsTheDocument) {
  EXPECT_EQ(parse("<a/>\x80").lastEvent, PXP_EVENT_DOCUMENT_DONE);
  Trace t = parse("<a>x\x80</a>");
  EXPECT_EQ(t.lastEvent, PXP_EVENT_ERROR);
  EXPECT_EQ(t.error, PXP_ERR_SYNTAX);
}

struct BadCase {
  const char* name;
  std::string doc;
  int error;
};
// Printed by name, so test names stay short and the same from run to run.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }


class PxpBadInput : public ::testing::TestWithParam<BadCase> {};

// Uses its own parser instead of parse(), because it must call next() again after the run: an
// error has to repeat and may never turn into further events.
TEST_P(PxpBadInput, FailsWithItsErrorAndRepeatsIt) {
  const BadCase& c = GetParam();
  PXP_Parser p;
  PXP_ConfigData cfg = PXP_Parser::defaultConfigData_;
  ASSERT_TRUE(p.initialize(cfg));
  MemoryStream s(c.doc);
  ASSERT_TRUE(p.setInput(&s));
  Trace t = pxptest::run(p);
  EXPECT_EQ(t.lastEvent, PXP_EVENT_ERROR) << t.str();
  EXPECT_EQ(t.error, c.error) << t.str();
  EXPECT_EQ(p.next(), PXP_EVENT_ERROR);
  EXPECT_EQ(p.next(), PXP_EVENT_ERROR);
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// The elements are nested rather than placed side by side, so every prefix is still in scope at
// the innermost one. The 33 levels used below stay far under the depth limit of 100, so only the
// namespace limit can be hit.
std::string manyNamespaces(int count) {
  std::string s, e;
  for (int i = 0; i < count; ++i) {
    s += "<e xmlns:p" + std::to_string(i) + "='u'>";
    e += "</e>";
  }
  return s + e;
}

// Syntax, limit and character set errors are kept apart, and each document has one cause for its
// code. An encoding name of 13 letters is a limit error, though it is also unknown, while the
// shorter ISO-8859-1 is a character set error. Several limit cases are one step over a size
// accepted in EdgesOfTheTablesAreAccepted, such as 101 levels against 100 and a value of 1024
// bytes against 1023. Documents containing a NUL carry their length explicitly.
const BadCase kBadCases[] = {
    // truncated
    {"Empty", "", PXP_ERR_SYNTAX},
    {"OnlyWhiteSpace", "  \n", PXP_ERR_SYNTAX},
    {"EndsInsideRoot", "<a><b></b>", PXP_ERR_SYNTAX},
    {"EndsInsideText", "<a>text", PXP_ERR_SYNTAX},
    {"EndsInsideStartTag", "<a x='1'", PXP_ERR_SYNTAX},
    {"EndsInsideValue", "<a x='1", PXP_ERR_SYNTAX},
    {"EndsInsideComment", "<a><!-- x", PXP_ERR_SYNTAX},
    {"EndsInsideCdata", "<a><![CDATA[x]]", PXP_ERR_SYNTAX},
    {"EndsInsidePi", "<?pi x", PXP_ERR_SYNTAX},
    {"EndsInsideDeclaration", "<?xml version='1.0'", PXP_ERR_SYNTAX},
    {"NoRoot", "<?xml version='1.0'?><!-- c -->", PXP_ERR_SYNTAX},
    // misplaced constructs
    {"SecondRoot", "<a/><b/>", PXP_ERR_SYNTAX},
    {"TextBeforeRoot", "x<a/>", PXP_ERR_SYNTAX},
    {"TextAfterRoot", "<a/>x", PXP_ERR_SYNTAX},
    {"EndTagAfterRoot", "<a/></a>", PXP_ERR_SYNTAX},
    {"CdataInProlog", "<![CDATA[x]]><a/>", PXP_ERR_SYNTAX},
    {"SecondDoctype", "<!DOCTYPE a><!DOCTYPE a><a/>", PXP_ERR_SYNTAX},
    {"DoctypeAfterRoot", "<a/><!DOCTYPE a>", PXP_ERR_SYNTAX},
    {"DoctypeInRoot", "<a><!DOCTYPE a></a>", PXP_ERR_SYNTAX},
    {"UnknownBang", "<a><!x></a>", PXP_ERR_SYNTAX},
    // mismatched tags
    {"MismatchedEnd", "<a></b>", PXP_ERR_SYNTAX},
    {"LongerEndName", "<a></ab>", PXP_ERR_SYNTAX},
    {"PrefixedEndForUnprefixed", "<a xmlns:p='u'></p:a>", PXP_ERR_SYNTAX},
    {"ControlInEndTag", "<a></a\x01>", PXP_ERR_SYNTAX},
    // tags and attributes
    {"StartWithColon", "<:a/>", PXP_ERR_SYNTAX},
    {"UnboundPrefix", "<p:a/>", PXP_ERR_SYNTAX},
    {"UnboundAttributePrefix", "<a q:x='1'/>", PXP_ERR_SYNTAX},
    {"XmlPrefixDeclared", "<a xmlns:xmlfoo='u'/>", PXP_ERR_SYNTAX},
    {"DuplicateAttribute", "<a x='1' x='2'/>", PXP_ERR_SYNTAX},
    {"NoSpaceBetweenAttributes", "<a x='1'y='2'/>", PXP_ERR_SYNTAX},
    {"AttributeWithoutValue", "<a x/>", PXP_ERR_SYNTAX},
    {"UnquotedValue", "<a x=1/>", PXP_ERR_SYNTAX},
    {"LtInValue", "<a x='<'/>", PXP_ERR_SYNTAX},
    // references
    {"RefBeyondUnicode", "<a>&#x110000;</a>", PXP_ERR_SYNTAX},
    {"RefZero", "<a>&#0;</a>", PXP_ERR_SYNTAX},
    {"RefCapitalX", "<a>&#X41;</a>", PXP_ERR_SYNTAX},
    {"RefBadDecimal", "<a>&#6a5;</a>", PXP_ERR_SYNTAX},
    {"RefNoDigits", "<a>&#;</a>", PXP_ERR_SYNTAX},
    {"RefSurrogate", "<a>&#xD800;</a>", PXP_ERR_SYNTAX},
    {"RefTooManyHexDigits", "<a>&#x0001234567;</a>", PXP_ERR_SYNTAX},
    {"RefInValueBad", "<a x='&#1;'/>", PXP_ERR_SYNTAX},
    {"LtInsideReference", "<a>AT&T</a>", PXP_ERR_SYNTAX},
    {"QuoteInsideValueReference", "<a x='&amp'/>", PXP_ERR_SYNTAX},
    // declarations
    {"DeclWithoutVersion", "<?xml encoding='UTF-8'?><a/>", PXP_ERR_SYNTAX},
    {"DeclEncodingFirst", "<?xml encoding='UTF-8' version='1.0'?><a/>", PXP_ERR_SYNTAX},
    {"DeclTwoVersions", "<?xml version='1.0' version='1.0'?><a/>", PXP_ERR_SYNTAX},
    {"DeclEmptyValue", "<?xml version=''?><a/>", PXP_ERR_SYNTAX},
    {"DeclGtInValue", "<?xml version='1>'?><a/>", PXP_ERR_SYNTAX},
    {"DeclVersionTooLong", "<?xml version='1.0000000'?><a/>", PXP_ERR_LIMIT},
    {"DeclEncodingTooLong", "<?xml version='1.0' encoding='ABCDEFGHIJKLM'?><a/>", PXP_ERR_LIMIT},
    {"DeclSjisMisspelt", "<?xml version='1.0' encoding='SJIS'?><a/>", PXP_ERR_CHARSET},
    {"DeclShiftDashJis", "<?xml version='1.0' encoding='Shift-JIS'?><a/>", PXP_ERR_CHARSET},
    {"DeclLatin1", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", PXP_ERR_CHARSET},
    {"DeclUtf16OnSingleByte", "<?xml version='1.0' encoding='UTF-16'?><a/>", PXP_ERR_CHARSET},
    {"BomThenSjis", "\xEF\xBB\xBF<?xml version='1.0' encoding='shift_jis'?><a/>", PXP_ERR_CHARSET},
    // bad bytes (UTF-8)
    {"ContinuationAfterAscii", "<a>x\x80</a>", PXP_ERR_SYNTAX},
    {"AsciiAfterLead", "<a>\xC3x</a>", PXP_ERR_SYNTAX},
    {"ByteF8", "<a>\xF8</a>", PXP_ERR_SYNTAX},
    {"BadByteInName", "<a\x80/>", PXP_ERR_SYNTAX},
    {"NulInText", std::string("<a>x\0y</a>", 10), PXP_ERR_SYNTAX},
    {"NulAfterRoot", std::string("<a/>\0", 5), PXP_ERR_SYNTAX},
    {"RealEndMarkInRoot", "<a>\x1A</a>", PXP_ERR_SYNTAX},
    // limits
    {"TooDeep", nested(101), PXP_ERR_LIMIT},
    {"LocalNameTooLong", "<" + std::string(33, 'n') + "/>", PXP_ERR_LIMIT},
    {"PrefixTooLong", "<" + std::string(17, 'p') + ":a/>", PXP_ERR_LIMIT},
    {"DeclaredPrefixTooLong", "<a xmlns:" + std::string(17, 'p') + "='u'/>", PXP_ERR_LIMIT},
    {"UriTooLong", "<a xmlns:p='" + std::string(129, 'u') + "'/>", PXP_ERR_LIMIT},
    {"TooManyNamespacesInScope", manyNamespaces(33), PXP_ERR_LIMIT},
    {"AttributeNamesTooLong", "<a " + std::string(513, 'n') + "='1'/>", PXP_ERR_LIMIT},
    {"AttributeValuesTooLong", "<a x='" + std::string(1024, 'v') + "'/>", PXP_ERR_LIMIT},
};

// The names differ, so the duplicate check can't fire first. They add up to 89 bytes and the
// values are empty, which leaves the number of attributes as the only limit exceeded.
std::string tooManyAttributes() {
  std::string s = "<a";
  for (int i = 0; i < 33; ++i) s += " a" + std::to_string(i) + "=''";
  return s + "/>";
}

INSTANTIATE_TEST_SUITE_P(Table, PxpBadInput, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// "</a>" arrives while c is open, so the run ends with event 0, the error. Everything before it
// must already have been delivered, including the text, which ends just before the failing
// element.
TEST(PxpEvents, EventsBeforeAnErrorAreDeliveredWhole) {
  EXPECT_EQ(events(parse("<a><b x='1'/>text<c></a>")),
            "3 (null):a\n3 (null):b [(null)|x=1]\n4 (null):b\nT text\n3 (null):c\n0\n");
}

// Records what the parser asks of its stream.
class RecordingStream : public PXP_InputStream {
 public:
  explicit RecordingStream(std::string d) : inner_(std::move(d)) {}
  int read(void* buffer, int size) override {
    // Notes the size asked for, not the number of bytes returned, and does so before the read, so
    // the request that meets the end of the data is recorded as well.
    sizes.push_back(size);
    return inner_.read(buffer, size);
  }
  std::vector<int> sizes;

 private:
  MemoryStream inner_;
};

TEST(PxpEvents, RefillsAskForTheConfiguredSize) {
  const std::string body = "<r>" + std::string(100, 'x') + "</r>";
  // One document without a declaration, one in two-byte units and one that names a multi-byte
  // encoding, since each is refilled in its own way.
  for (const std::string& doc : {body, pxptest::convert("<?xml version='1.0' encoding='UTF-16'?>" + body, "UTF-16LE"),
                                 "<?xml version='1.0' encoding='EUC-JP'?>" + body}) {
    PXP_Parser p;
    PXP_ConfigData c = config(7);
    ASSERT_TRUE(p.initialize(c));
    RecordingStream s(doc);
    ASSERT_TRUE(p.setInput(&s));
    EXPECT_EQ(pxptest::run(p).lastEvent, PXP_EVENT_DOCUMENT_DONE);
    ASSERT_FALSE(s.sizes.empty());
    // The first read asks for 12 bytes even though the configured size is 7, so the input buffer
    // must have room for more than its setting.
    EXPECT_EQ(s.sizes.front(), 12);
    // After the first read only refills of 7 bytes, or single bytes of a single-byte
    // declaration before it has named the encoding.
    for (size_t i = 1; i < s.sizes.size(); ++i) EXPECT_TRUE(s.sizes[i] == 7 || s.sizes[i] == 1) << i;
    // The single-byte requests must stop after the declaration; the last request is again for a
    // full refill.
    EXPECT_EQ(s.sizes.back(), 7);
  }
}

// Counterpart of the limit cases in the table above: 100 levels, 32 prefixes in scope, a name of
// 32 bytes, a value of 1023 and a version of 8 characters all pass. One more of any of these is
// refused there.
TEST(PxpLimits, EdgesOfTheTablesAreAccepted) {
  EXPECT_EQ(parse(nested(100)).lastEvent, PXP_EVENT_DOCUMENT_DONE);
  EXPECT_EQ(parse(manyNamespaces(32)).lastEvent, PXP_EVENT_DOCUMENT_DONE);
  EXPECT_EQ(parse("<" + std::string(32, 'n') + "/>").lastEvent, PXP_EVENT_DOCUMENT_DONE);
  EXPECT_EQ(parse("<a x='" + std::string(1023, 'v') + "'/>").lastEvent, PXP_EVENT_DOCUMENT_DONE);
  EXPECT_EQ(parse("<?xml version='1.000000'?><a/>").lastEvent, PXP_EVENT_DOCUMENT_DONE);
  Trace t = parse(tooManyAttributes());
  EXPECT_EQ(t.error, PXP_ERR_LIMIT);
}

// Either kind of quote, white space and line breaks around '=', and any letter case in the
// encoding name are accepted. The version is not compared with known values, so 'x' passes. A
// byte-order mark may stand with or without a declaration.
TEST(PxpDeclaration, AcceptedForms) {
  for (const char* doc : {"<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><a/>",
                          "<?xml version = '1.0'\tencoding\n=\r'UTF-8' ?><a/>", "<?xml version='x'?><a/>",
                          "\xEF\xBB\xBF<?xml version='1.0' encoding='Utf-8'?><a/>",
                          "\xEF\xBB\xBF<a/>"}) {
    Trace t = parse(doc);
    EXPECT_EQ(t.lastEvent, PXP_EVENT_DOCUMENT_DONE) << doc << "\n" << t.str();
  }
  // "<?" without "xml" is a processing instruction.
  EXPECT_EQ(events(parse("<?xmx a?><a/>")), "6\n3 (null):a\n4 (null):a\n2\n");
}

// setInput() already reads from the stream, so a stream that fails is noticed there and not at the
// first event. After either failure the same parser must work again once initialize() has been
// called.
TEST(PxpLifecycle, SetInputFailuresAndReuse) {
  PXP_Parser p;
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  ASSERT_TRUE(p.initialize(c));
  EXPECT_FALSE(p.setInput(nullptr));
  EXPECT_EQ(p.getErrorCode(), PXP_ERR_INPUT);
  EXPECT_EQ(p.next(), PXP_EVENT_ERROR);  // no buffer to look at: an error, not a crash
  pxptest::FailingStream bad;
  ASSERT_TRUE(p.initialize(c));
  EXPECT_FALSE(p.setInput(&bad));
  EXPECT_EQ(p.next(), PXP_EVENT_ERROR);
  EXPECT_EQ(p.getErrorCode(), PXP_ERR_INPUT);

  // initialize() makes the parser ready for another document, with other sizes too.
  PXP_ConfigData small = config(3, 5);
  // Goes from the default sizes to tiny ones and back, so buffers kept from an earlier
  // initialize() would show up as wrong text or a wrong name. Ten digits with a text limit of 5
  // need more than one chunk.
  ASSERT_TRUE(p.initialize(small));
  MemoryStream s("<a>0123456789</a>");
  ASSERT_TRUE(p.setInput(&s));
  EXPECT_EQ(events(pxptest::run(p)), "3 (null):a\nT 0123456789\n4 (null):a\n2\n");
  ASSERT_TRUE(p.initialize(c));
  MemoryStream s2("<b/>");
  ASSERT_TRUE(p.setInput(&s2));
  EXPECT_EQ(p.next(), PXP_EVENT_OPEN_TAG);
  EXPECT_STREQ(p.getLocalName(), "b");
}

TEST(PxpLifecycle, NonsenseConfigurationsAreRefused) {
  PXP_Parser p;
  for (int field = 0; field < 8; ++field) {
    PXP_ConfigData c = PXP_Parser::defaultConfigData_;
    // Walks the configuration as an array of ints to put -1 into each of eight fields in turn.
    // This depends on the fields being plain ints without gaps, and a field added later is not
    // covered until the loop bound grows.
    reinterpret_cast<int*>(&c)[field] = -1;
    EXPECT_FALSE(p.initialize(c)) << field;
    EXPECT_EQ(p.next(), PXP_EVENT_ERROR);
  }
  // Zero is refused for the input and text buffers, though not for every field:
  // TinyBuffersHoldTheFirstRead runs with a namespace table of size 0.
  PXP_ConfigData c = config(0);
  EXPECT_FALSE(p.initialize(c));
  c = config(4096, 0);
  EXPECT_FALSE(p.initialize(c));
  // A parser whose initialize failed, or never ran, takes no input.
  MemoryStream s("<a/>");
  EXPECT_FALSE(p.setInput(&s));
  EXPECT_EQ(p.next(), PXP_EVENT_ERROR);
  PXP_Parser fresh;
  EXPECT_FALSE(fresh.setInput(&s));
  EXPECT_EQ(fresh.next(), PXP_EVENT_ERROR);
}

// Both documents carry the label UTF-16, so the byte order has to be found anew from the data. An
// order remembered from the first document would misread the second.
TEST(PxpLifecycle, SecondSetInputWithAnotherEncoding) {
  PXP_Parser p;
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  ASSERT_TRUE(p.initialize(c));
  MemoryStream le(pxptest::convert("<?xml version='1.0' encoding='UTF-16'?><a/>", "UTF-16LE"));
  ASSERT_TRUE(p.setInput(&le));
  EXPECT_EQ(pxptest::run(p).lastEvent, PXP_EVENT_DOCUMENT_DONE);
  ASSERT_TRUE(p.initialize(c));
  MemoryStream be(pxptest::convert("<?xml version='1.0' encoding='UTF-16'?><b/>", "UTF-16BE"));
  ASSERT_TRUE(p.setInput(&be));
  EXPECT_EQ(events(pxptest::run(p)), "1\n3 (null):b\n4 (null):b\n2\n");
}

// The limits fit this document closely: one attribute, whose name takes 1 of 2 bytes and whose
// value takes 3 of 4, and no declared prefix. The text limit of 1 is smaller than the only
// character, which must still arrive whole.
TEST(PxpLifecycle, TinyBuffersHoldTheFirstRead) {
  // Every size down to 1 byte still takes the 12-byte first read and its conversion.
  const std::string doc = "<?xml version='1.0' encoding='UTF-16'?><r a='\xE3\x81\x82'>\xE3\x81\x82</r>";
  const std::string utf16 = pxptest::convert(doc, "UTF-16LE");
  for (int size = 1; size <= 4; ++size) {
    PXP_ConfigData c = config(size, 1);
    c.attrNameBufferSize = 2;
    c.attrValueBufferSize = 4;
    c.maxAttributes = 1;
    c.namespaceTableSize = 0;
    Trace t = parse(utf16, c);
    EXPECT_EQ(events(t), "1\n3 (null):r [(null)|a=\xE3\x81\x82]\nT \xE3\x81\x82\n4 (null):r\n2\n") << size;
  }
}

}  // namespace
