// Parse throughput in MB/s of our pull parser against expat on the same document, fed
// from memory in 4096-byte pieces: the UTF-8 form through both, and the Shift_JIS form
// through ours against expat on the UTF-8 form (what the conversion costs).
// OV_BENCH_SMALL=1 makes the document small for smoke runs.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <iconv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pxp/parser.h"

namespace {

// Both parsers get pieces of at most this size: MemoryStream caps each read at it and parseExpat
// steps by it, so neither gains from larger blocks.
constexpr int kPiece = 4096;

class MemoryStream : public PXP_InputStream {
 public:
  explicit MemoryStream(const std::string& d) : d_(d) {}
  int read(void* buffer, int size) override {
    // The smallest of the room offered, one piece and what is left. With a large buffer a
    // 10000-byte document comes out as 4096, 4096 and 1808 bytes, then 0 at the end. As pos_ never
    // passes the size, the subtraction cannot wrap.
    size_t n = std::min<size_t>({static_cast<size_t>(size), static_cast<size_t>(kPiece), d_.size() - pos_});
    std::memcpy(buffer, d_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  // A reference, not a copy: the string has to outlive the stream and stay unchanged while it is
  // parsed.
  const std::string& d_;
  size_t pos_ = 0;
};

// A catalogue of records inside the parser's limits: short names, a few attributes,
// text runs of a few hundred bytes, references, comments and CDATA.
std::string makeDocument(const char* encoding, size_t bytes) {
  // The encoding goes into the declaration only; the text itself is UTF-8 whatever is named, so a
  // document declared as Shift_JIS has to pass through toShiftJis before it is parsed.
  std::string d = std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>\n<catalog>\n";
  // The size is checked before each record, so the last record and the closing tag go past the
  // limit, and records are never cut short.
  for (int i = 0; d.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    // The price cycles through 100 to 999: record 950 gets 100 + 50 = 150.
    d += "  <item id=\"" + n + "\" name=\"製品 " + n + "\" price=\"" + std::to_string(100 + i % 900) +
         "\" status='available'>\n";
    d += "    <title>カタログ項目 " + n + " &amp; accessories</title>\n";
    d += "    <description>This printer model prints text and photos at high quality; "
         "日本語の説明文がここに入ります。インクは四色、用紙はＡ４まで対応しています。 "
         "Replacement parts &lt;listed below&gt; ship within 3 days.</description>\n";
    // Record 0 and each tenth after it carry a comment and a CDATA section, whose bare < would be
    // markup anywhere else.
    if (i % 10 == 0) d += "    <!-- batch " + n + " -->\n    <raw><![CDATA[<code>x < y</code>]]></raw>\n";
    d += "    <stock warehouse=\"東京\" count=\"" + std::to_string(i % 37) + "\"/>\n  </item>\n";
  }
  return d + "</catalog>\n";
}

// Converts the whole string in one iconv call and throws on failure, so a benchmark never runs on
// half a document.
std::string toShiftJis(const std::string& utf8) {
  iconv_t cd = iconv_open("SHIFT_JIS", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  // Ample room: an ASCII byte stays one byte and a three-byte kana or kanji becomes two, so the
  // output cannot run out of space.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  // A character with no Shift_JIS form ends up here too, so text added to makeDocument has to
  // exist in both encodings.
  if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) throw std::runtime_error("iconv");
  iconv_close(cd);
  // outLeft counts the unused tail; left in place, its zero bytes would follow the closing tag as
  // part of the document.
  out.resize(out.size() - outLeft);
  return out;
}

// Only the variable's presence counts: OV_BENCH_SMALL=0 also picks 256 KiB instead of 10 MiB.
size_t documentSize() { return std::getenv("OV_BENCH_SMALL") ? (256u << 10) : (10u << 20); }

const std::string& utf8Document() {
  // Built on the first call and shared by later ones. The benchmarks fetch it before their loops,
  // which keeps the building out of the measured time.
  static const std::string d = makeDocument("UTF-8", documentSize());
  return d;
}
const std::string& sjisDocument() {
  // The size limit applies before the conversion, so this form has fewer bytes than the UTF-8 one,
  // and a rate has to be worked out from its own size.
  static const std::string d = toShiftJis(makeDocument("Shift_JIS", documentSize()));
  return d;
}

// Pulls every event; answers false unless the document ended cleanly.
bool parseOurs(const std::string& doc, long& events) {
  PXP_Parser p;
  PXP_ConfigData c = PXP_Parser::defaultConfigData_;
  if (!p.initialize(c)) return false;
  MemoryStream s(doc);
  if (!p.setInput(&s)) return false;
  for (;;) {
    int e = p.next();
    if (e == PXP_EVENT_DOCUMENT_DONE) return true;
    if (e == PXP_EVENT_ERROR) return false;
    // An open tag counts once plus once per attribute, as in expat's start handler: an item with
    // its four attributes adds 5.
    if (e == PXP_EVENT_OPEN_TAG) events += p.getAttributeCount();
    ++events;
  }
}

// Registers handlers that do no more than count, so the time is expat's own work plus a call per
// event. The total may differ from parseOurs, since expat can split one text run over several
// calls; nothing compares the two.
bool parseExpat(const std::string& doc, long& events) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &events);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char*, const XML_Char** atts) {
        long& n = *static_cast<long*>(u);
        // expat passes names and values alternately, ended by a null, so a step of 2 counts
        // attributes.
        for (int i = 0; atts[i]; i += 2) ++n;
        ++n;
      },
      [](void* u, const XML_Char*) { ++*static_cast<long*>(u); });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char*, int) { ++*static_cast<long*>(u); });
  XML_SetCommentHandler(p, [](void* u, const XML_Char*) { ++*static_cast<long*>(u); });
  bool ok = true;
  for (size_t off = 0; ok && off < doc.size(); off += kPiece) {
    size_t n = std::min<size_t>(kPiece, doc.size() - off);
    ok = XML_Parse(p, doc.data() + off, static_cast<int>(n), 0) == XML_STATUS_OK;
  }
  // The empty final call tells expat that the input is over; only then can it reject a document
  // that stops before its root element is closed.
  ok = ok && XML_Parse(p, "", 0, 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Both parsers in each iteration, so the ratio compares the same moments of the machine.
void sideBySide(benchmark::State& state, const std::string& ours, const std::string& expats) {
  double oursTime = 0, expatTime = 0;
  for (auto _ : state) {
    long events = 0;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = parseOurs(ours, events);
    auto t1 = std::chrono::steady_clock::now();
    // parseExpat stands first so that it runs even when ours has failed; the other way round, &&
    // would skip it.
    ok = parseExpat(expats, events) && ok;
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("a parser rejected the document");
      return;
    }
    benchmark::DoNotOptimize(events);
    oursTime += seconds(t1 - t0);
    expatTime += seconds(t2 - t1);
  }
  // Iterations over 2^20, so a size in bytes times this is the total in MiB: 10 rounds of a 10 MiB
  // document in 2 seconds give 50.
  const double mb = static_cast<double>(state.iterations()) / (1024.0 * 1024.0);
  state.counters["pxp_MBps"] = static_cast<double>(ours.size()) * mb / oursTime;
  state.counters["expat_MBps"] = static_cast<double>(expats.size()) * mb / expatTime;
  // Throughput of ours over expat's, each on its own bytes.
  state.counters["ratio"] = state.counters["pxp_MBps"] / state.counters["expat_MBps"];
  // Time for the whole document, ours over expat's: for Shift_JIS, what conversion costs.
  state.counters["time_ratio"] = oursTime / expatTime;
  state.counters["doc_MB"] = static_cast<double>(ours.size()) / (1024.0 * 1024.0);
}

// Both sides parse the same bytes here, so ratio and time_ratio are reciprocals; they part only
// when the documents differ in size.
void BM_Utf8_PxpVsExpat(benchmark::State& state) { sideBySide(state, utf8Document(), utf8Document()); }
void BM_ShiftJis_PxpVsExpatOnUtf8(benchmark::State& state) {
  sideBySide(state, sjisDocument(), utf8Document());
}

void BM_Pxp_Utf8(benchmark::State& state) {
  const std::string& doc = utf8Document();
  for (auto _ : state) {
    long events = 0;
    if (!parseOurs(doc, events)) state.SkipWithError("rejected");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_Expat_Utf8(benchmark::State& state) {
  const std::string& doc = utf8Document();
  for (auto _ : state) {
    long events = 0;
    if (!parseExpat(doc, events)) state.SkipWithError("rejected");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// The rate counts Shift_JIS bytes, so it is not directly comparable with BM_Pxp_Utf8, which needs
// more bytes for the same text.
void BM_Pxp_ShiftJis(benchmark::State& state) {
  const std::string& doc = sjisDocument();
  for (auto _ : state) {
    long events = 0;
    if (!parseOurs(doc, events)) state.SkipWithError("rejected");
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

BENCHMARK(BM_Utf8_PxpVsExpat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShiftJis_PxpVsExpatOnUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pxp_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expat_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pxp_ShiftJis)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
