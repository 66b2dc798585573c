// Our event stream against expat's (non-namespace mode, qualified names, coalesced text)
// on well-formed documents inside the parser's limits: the files beside this test and
// documents made by a seeded generator.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Runs the same document through expat and through PXP_Parser, turns both event streams into lists
// of strings and compares them. Character data gathers in one string that is flushed before the
// next other event, so differences in chunking between the parsers disappear. The documents come
// from the corpus directory or from a generator driven by a seed. The parser under test is run
// with several input and text buffer sizes, so refills and chunk ends fall inside markup and
// characters.
struct Events {
  std::vector<std::string> list;
  std::string text;
  bool ok = true;
  void flushText() {
    if (!text.empty()) list.push_back("T " + text);
    text.clear();
  }
  void add(std::string e) {
    flushText();
    list.push_back(std::move(e));
  }
  std::string str() const {
    std::string s;
    for (const auto& e : list) s += e + "\n";
    return s + (ok ? "ok\n" : "failed\n");
  }
};

// Produces the expected result. CDATA content arrives through the same handler as plain text,
// which is why withPxp() merges the two as well.
Events withExpat(const std::string& doc) {
  Events ev;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &ev);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** atts) {
        std::string e = std::string("S ") + name;
        // expat passes names and values alternately, ended by a null pointer, hence the step of 2.
        for (int i = 0; atts[i]; i += 2) e += std::string(" [") + atts[i] + "=" + atts[i + 1] + "]";
        static_cast<Events*>(u)->add(e);
      },
      [](void* u, const XML_Char* name) { static_cast<Events*>(u)->add(std::string("E ") + name); });
  XML_SetCharacterDataHandler(
      p, [](void* u, const XML_Char* s, int len) { static_cast<Events*>(u)->text.append(s, static_cast<size_t>(len)); });
  XML_SetCommentHandler(p, [](void* u, const XML_Char* s) { static_cast<Events*>(u)->add(std::string("C ") + s); });
  XML_SetProcessingInstructionHandler(p, [](void* u, const XML_Char*, const XML_Char*) {
    // Only the fact of an instruction is recorded, because parsePI() keeps neither its target nor
    // its data.
    static_cast<Events*>(u)->add("P");
  });
  for (size_t off = 0; off < doc.size() && ev.ok; off += 4096) {
    size_t n = std::min<size_t>(4096, doc.size() - off);
    ev.ok = XML_Parse(p, doc.data() + off, static_cast<int>(n), 0) == XML_STATUS_OK;
  }
  // The empty final call tells expat the input is over, so an unclosed element is reported as a
  // failure.
  if (ev.ok) ev.ok = XML_Parse(p, "", 0, 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  ev.flushText();
  return ev;
}

// Builds the same strings from the pull interface. The two sizes decide where refills happen and
// where text is cut, and the result must not depend on them.
Events withPxp(const std::string& doc, int inputBufferSize, int textBufferSize) {
  Events ev;
  PXP_Parser p;
  PXP_ConfigData c = pxptest::config(inputBufferSize, textBufferSize);
  if (!p.initialize(c)) {
    ev.ok = false;
    return ev;
  }
  pxptest::MemoryStream s(doc);
  p.setInput(&s);
  std::string comment;
  // The bound keeps a parser that stopped making progress from hanging the test.
  for (int i = 0; i < 1000000; ++i) {
    int e = p.next();
    // Rebuilds the name as written, since expat reports qualified names while the parser returns
    // prefix and local part separately.
    auto qname = [](const char* prefix, const char* name) {
      return prefix ? std::string(prefix) + ":" + name : std::string(name);
    };
    if (e == PXP_EVENT_ERROR) {
      ev.ok = false;
      break;
    }
    if (e == PXP_EVENT_DOCUMENT_DONE) break;
    if (e == PXP_EVENT_OPEN_TAG) {
      std::string s = "S " + qname(p.getPrefix(), p.getLocalName());
      for (int a = 0; a < p.getAttributeCount(); ++a)
        s += " [" + qname(p.getAttributePrefix(a), p.getAttributeName(a)) + "=" + p.getAttributeValue(a) + "]";
      ev.add(s);
    } else if (e == PXP_EVENT_CLOSE_TAG) {
      ev.add("E " + qname(p.getPrefix(), p.getLocalName()));
    } else if (e == PXP_EVENT_TEXT || e == PXP_EVENT_CDATA) {
      ev.text.append(p.getText(), static_cast<size_t>(p.getTextLength()));
    } else if (e == PXP_EVENT_COMMENT) {
      comment.append(p.getText(), static_cast<size_t>(p.getTextLength()));
      // A long comment comes in several chunks, and it is one event only after the last of them.
      // Text needs no such check because flushText() joins its pieces.
      if (!p.isContinued()) {
        ev.add("C " + comment);
        comment.clear();
      }
    } else if (e == PXP_EVENT_PI) {
      ev.add("P");
    }
  }
  ev.flushText();
  return ev;
}

// A seeded generator of well-formed documents inside the parser's limits.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string d;
    if (chance(50)) d += "<?xml version=\"1.0\"" + std::string(chance(50) ? " encoding=\"UTF-8\"" : "") + "?>";
    misc(d);
    if (chance(20)) d += "<!DOCTYPE root>";
    misc(d);
    element(d, 0, true);
    misc(d);
    return d;
  }

 private:
  // Gives 0 to n - 1, so n must be positive. It uses the raw engine output, whose sequence the C++
  // standard fixes, whereas library distributions may differ between implementations.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string name() {
    static const char* const kNames[] = {"a", "b", "item", "DInfo", "x-y", "n.1", "_u", "名前", "データ", "Élan", "z9"};
    // The argument must equal the number of names in the array.
    return kNames[pick(11)];
  }

  void misc(std::string& d) {
    for (int i = pick(3); i > 0; --i) {
      int k = pick(3);
      if (k == 0) d += "\n  ";
      if (k == 1) d += "<!-- " + chars(false, 30) + " -->";
      if (k == 2) d += "<?target " + chars(false, 20) + "?>";
    }
  }

  // Content characters: markup characters escaped, line ends, tabs, multibyte letters.
  std::string chars(bool references, int most) {
    // No CR where no references go (comments, CDATA, PIs): those keep their bytes as
    // they are, where expat normalises line ends. No '?' either, so a PI cannot end early.
    static const char* const kPlain[] = {"a", "Z", " ", "\t", "\n", "7", "é", "あ", "漢", "😀", ">", "'", "\"", "=", "/", "\r\n", "\r"};
    // The zero-padded and multi-byte references exercise the leading-zero rule and the UTF-8
    // encoding in charRefExchange().
    static const char* const kRefs[] = {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;", "&#65;", "&#x3042;", "&#x1F600;", "&#0010;"};
    std::string s;
    for (int i = pick(most); i > 0; --i) {
      if (references && chance(15))
        s += kRefs[pick(9)];
      else
        s += kPlain[pick(references ? 17 : 15)];
    }
    return s;
  }

  void element(std::string& d, int depth, bool root) {
    std::string prefix;
    if (!root && chance(25)) prefix = chance(50) ? "p:" : "q:";
    const std::string tag = prefix + name();
    d += "<" + tag;
    // Both prefixes are declared on the root, so prefixed names further down resolve. expat
    // without namespace processing would not notice a missing declaration, but the parser under
    // test would fail.
    if (root) d += " xmlns:p=\"urn:p\" xmlns:q='urn:q'";
    std::set<std::string> used;
    int valueBytes = 0;
    for (int i = pick(5); i > 0; --i) {
      std::string n = (chance(20) ? "p:" : "") + name();
      // A repeated attribute would make the document ill-formed, so the name is dropped and the
      // tag gets one attribute fewer.
      if (!used.insert(n).second) continue;
      std::string v = chars(true, 12);
      // The extra byte stands for the terminator that the parser's value buffer also counts.
      // Source length is an upper estimate, since references only get shorter when replaced.
      valueBytes += static_cast<int>(v.size()) + 1;
      if (valueBytes > 900) break;
      // The value is written between double quotes, so quotes inside it must be escaped. The
      // replacement contains no quote, so searching from the start again ends.
      for (size_t at = v.find('"'); at != std::string::npos; at = v.find('"')) v.replace(at, 1, "&quot;");
      d += (chance(50) ? " " : "\n\t") + n + "=\"" + v + "\"";
    }
    // From depth 6 on elements are always empty, which ends the recursion at seven levels.
    if (chance(20) || depth >= 6) {
      d += "/>";
      return;
    }
    d += ">";
    for (int i = pick(5); i > 0; --i) {
      int k = pick(10);
      if (k < 4) {
        std::string t = chars(true, 40);
        for (size_t at = t.find(']'); at != std::string::npos; at = t.find(']', at + 1)) t.insert(at, " ");
        d += t;
      } else if (k < 7) {
        element(d, depth + 1, false);
      } else if (k == 7) {
        std::string c = chars(false, 30);
        for (size_t at = c.find("]]>"); at != std::string::npos; at = c.find("]]>")) c.erase(at, 1);
        // The optional extra brackets produce "]]]]>", whose content ends in "]]". This tests that
        // the CDATA scanner releases the older held brackets.
        d += "<![CDATA[" + c + (chance(30) ? "]]" : "") + "]]>";
      } else if (k == 8) {
        // The plain characters contain no '-', so "--" cannot appear inside the comment.
        d += "<!--" + chars(false, 20) + "-->";
      } else {
        d += "<?pi " + chars(false, 10) + "?>";
      }
    }
    // The occasional space before '>' covers the white space branch of parseEndElement().
    d += "</" + tag + (chance(20) ? " " : "") + ">";
  }

  std::mt19937 rng_;
};

std::vector<std::string> corpusFiles() {
  std::vector<std::string> docs;
  const char* src = std::getenv("OV_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "wireless/xml/tests/data/wellformed";
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) paths.push_back(e.path());
  // Directory iteration has no defined order; sorting makes the index in a failure message point
  // to the same file on each run.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // Binary mode keeps CR and CR LF as they are in the file, so line end handling is really
    // tested.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    docs.push_back(ss.str());
  }
  return docs;
}

TEST(PxpDifferential, CorpusFilesMatchExpat) {
  std::vector<std::string> docs = corpusFiles();
  // Prevents the test from passing with nothing compared when the directory is empty or nearly so.
  ASSERT_GE(docs.size(), 5u);
  for (size_t i = 0; i < docs.size(); ++i) {
    Events want = withExpat(docs[i]);
    ASSERT_TRUE(want.ok) << "corpus file " << i << " is not well-formed for expat";
    // One- and two-byte input buffers put a refill inside keywords, references and multi-byte
    // characters.
    for (int size : {1, 2, 5, 16, 4096}) EXPECT_EQ(withPxp(docs[i], size, 250).str(), want.str()) << i << " " << size;
    // A text limit of 3 is shorter than a 4-byte character, so completing a chunk past its limit
    // is needed here.
    EXPECT_EQ(withPxp(docs[i], 4096, 3).str(), want.str()) << i;
  }
}

TEST(PxpDifferential, GeneratedDocumentsMatchExpat) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Generator g(seed);
    const std::string doc = g.document();
    Events want = withExpat(doc);
    ASSERT_TRUE(want.ok) << "generator made a document expat rejects (seed " << seed << "):\n" << doc;
    const int sizes[] = {1, 3, 7, 16, 4096};
    // The size repeats every 5 seeds and the small text limit every 3, so each pairing comes up
    // within 15 seeds. Seed 15, for example, uses size 1 with text limit 2.
    const int size = sizes[seed % 5];
    const int text = seed % 3 == 0 ? 2 : 250;
    Events got = withPxp(doc, size, text);
    ASSERT_EQ(got.str(), want.str()) << "seed " << seed << " size " << size << "\n" << doc;
  }
}

}  // namespace
