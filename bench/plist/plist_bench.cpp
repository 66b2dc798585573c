// XML property lists: a list of printer address dictionaries (what discovery passes between
// threads) written and read by our codec and by libplist 2.2, and the ratios between them.
// OV_BENCH_SMALL=1 shrinks the list for smoke runs.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "plat/plist.h"
#include "plat/value.h"

namespace {

// Only the exact value "1" gives the short list of 20; any other value, or none, gives 200.
size_t entryCount() {
  const char* small = std::getenv("OV_BENCH_SMALL");
  return small && std::strcmp(small, "1") == 0 ? 20 : 200;
}

// Library-neutral content of one dictionary; ourList and peerList both build from it, so the two
// sides hold equal values.
struct Entry {
  std::string manufacturer, model, serial, commandSet, uri, location;
  std::string address;  // raw bytes
  uint64_t attribute;
};

Entry entry(size_t i) {
  Entry e;
  e.manufacturer = "Maker";
  e.model = "Model " + std::to_string(1000 + i % 37);
  e.serial = "SN" + std::to_string(700000 + i * 13);
  e.commandSet = "PJL,PCL,POSTSCRIPT";
  e.uri = "socket://127.0.0." + std::to_string(1 + i % 250) + ":9100/?queue=" + std::to_string(i);
  // The &, < and > have to be escaped in XML, so writers and readers both go through that path for
  // every entry.
  e.location = "Floor " + std::to_string(i % 9) + " & lab <" + std::to_string(i) + ">";
  // 28 bytes that may include zero: entry 0 begins with one. Address therefore has to travel with
  // its size, never as a C string.
  for (size_t k = 0; k < 28; ++k) e.address += static_cast<char>((i * 31 + k * 7) & 0xFF);
  e.attribute = i * 3;
  return e;
}

plat::Value ourList() {
  plat::Value list = plat::Value::array();
  for (size_t i = 0; i < entryCount(); ++i) {
    Entry e = entry(i);
    plat::Value d = plat::Value::dictionary();
    d.set("MANUFACTURER:", plat::Value::string(e.manufacturer));
    d.set("MODEL:", plat::Value::string(e.model));
    d.set("SERN:", plat::Value::string(e.serial));
    d.set("COMMAND SET:", plat::Value::string(e.commandSet));
    d.set("Printer URI", plat::Value::string(e.uri));
    d.set("Location", plat::Value::string(e.location));
    d.set("Address", plat::Value::data(e.address));
    // The largest attribute is 199 * 3 = 597, well within the 32-bit width asked for.
    d.set("IoplexAttribute:", plat::Value::integer(static_cast<int64_t>(e.attribute), plat::IntWidth::W32));
    list.append(d);
  }
  return list;
}

// Each dictionary takes over the nodes set in it and the array takes over the dictionaries, so one
// plist_free on the result releases everything. The caller owns that result.
plist_t peerList() {
  plist_t list = plist_new_array();
  for (size_t i = 0; i < entryCount(); ++i) {
    Entry e = entry(i);
    plist_t d = plist_new_dict();
    // Keys in sorted order, as our writer puts them, so both sides write the same text.
    plist_dict_set_item(d, "Address", plist_new_data(e.address.data(), e.address.size()));
    plist_dict_set_item(d, "COMMAND SET:", plist_new_string(e.commandSet.c_str()));
    plist_dict_set_item(d, "IoplexAttribute:", plist_new_uint(e.attribute));
    plist_dict_set_item(d, "Location", plist_new_string(e.location.c_str()));
    plist_dict_set_item(d, "MANUFACTURER:", plist_new_string(e.manufacturer.c_str()));
    plist_dict_set_item(d, "MODEL:", plist_new_string(e.model.c_str()));
    plist_dict_set_item(d, "Printer URI", plist_new_string(e.uri.c_str()));
    plist_dict_set_item(d, "SERN:", plist_new_string(e.serial.c_str()));
    plist_array_append_item(list, d);
  }
  return list;
}

std::string peerXml(plist_t p) {
  char* xml = nullptr;  // libplist 2.2 writes nothing unless this starts out NULL
  uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  // Copied by length before libplist's buffer is released; a null buffer gives an empty string.
  std::string out = xml ? std::string(xml, len) : std::string();
  plist_to_xml_free(xml);
  return out;
}

const std::string& ourXml() {
  // Written once, on first use, and kept to the end of the program. The readers and main share
  // this text, so callers can hold the reference.
  static const std::string xml = *plat::writePlist(ourList());
  return xml;
}

// Each side must read what the other writes, or the timings compare different work.
bool crossCheck(std::string& why) {
  plat::Value ours = ourList();
  plist_t peer = peerList();
  std::string theirs = peerXml(peer);
  plist_free(peer);
  auto readTheirs = plat::parsePlist(theirs);
  // The comma expression stores the reason in why and then returns false.
  if (!readTheirs) return why = "our reader on libplist's XML: " + readTheirs.error().message, false;
  if (!(*readTheirs == ours)) return why = "our reader sees other values in libplist's XML", false;
  // Equal text, byte for byte, also means both writers are credited with the same number of bytes
  // per list.
  if (theirs != ourXml()) return why = "our writer's layout differs from libplist's", false;
  plist_t back = nullptr;
  plist_from_xml(ourXml().data(), static_cast<uint32_t>(ourXml().size()), &back);
  // The number of entries is enough here: the text was just found equal to what libplist wrote
  // itself.
  bool ok = back && plist_array_get_size(back) == entryCount();
  if (back) plist_free(back);
  if (!ok) why = "libplist cannot read our XML";
  return ok;
}

void BM_Write_Ours(benchmark::State& state) {
  // Built before the loop, so only the writing is timed. The byte total is added up from the real
  // output sizes.
  plat::Value list = ourList();
  size_t bytes = 0;
  for (auto _ : state) {
    auto xml = plat::writePlist(list);
    bytes += xml->size();
    benchmark::DoNotOptimize(xml->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Write_Libplist(benchmark::State& state) {
  plist_t list = peerList();
  size_t bytes = 0;
  for (auto _ : state) {
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(list, &xml, &len);
    bytes += len;
    benchmark::DoNotOptimize(xml);
    // Inside the timed loop on purpose: our writer's string is also destroyed at the end of each
    // pass, so both sides pay for releasing their output.
    plist_to_xml_free(xml);
  }
  plist_free(list);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Read_Ours(benchmark::State& state) {
  std::string why;
  // Runs before the timed loop and costs the result nothing. A mismatch skips this benchmark with
  // the reason as its message; the others do not make the check.
  if (!crossCheck(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string& xml = ourXml();
  for (auto _ : state) {
    auto v = plat::parsePlist(xml);
    benchmark::DoNotOptimize(v->node());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_Read_Libplist(benchmark::State& state) {
  // Reads our XML as well, so both readers parse exactly the same bytes.
  const std::string& xml = ourXml();
  for (auto _ : state) {
    plist_t p = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p);
    benchmark::DoNotOptimize(p);
    // The tree is released in the timed part, as v is in our reader's loop.
    plist_free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

// Handing a list to another thread: the XML round trip against the structural deep copy.
void BM_Isolate_XmlRoundTrip(benchmark::State& state) {
  plat::Value list = ourList();
  for (auto _ : state) {
    // Both ways of isolating a list ask for a mutable result, so they deliver the same kind of
    // value and can be compared.
    auto v = plat::parsePlist(*plat::writePlist(list), plat::Mutability::Mutable);
    benchmark::DoNotOptimize(v->node());
  }
}

void BM_Isolate_DeepCopy(benchmark::State& state) {
  plat::Value list = ourList();
  for (auto _ : state) {
    plat::Value v = list.deepCopy(plat::Mutability::Mutable);
    benchmark::DoNotOptimize(v.node());
  }
}

BENCHMARK(BM_Write_Ours);
BENCHMARK(BM_Write_Libplist);
BENCHMARK(BM_Read_Ours);
BENCHMARK(BM_Read_Libplist);
BENCHMARK(BM_Isolate_XmlRoundTrip);
BENCHMARK(BM_Isolate_DeepCopy);

// Console output as usual, plus the time of each benchmark kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows and failed runs are left out. Times are kept by function name, so with
    // repetitions the last one wins. The rows still go to the normal console output afterwards.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio(const char* what, const char* ours, const char* peer) const {
    auto a = times_.find(ours), b = times_.find(peer);
    // A benchmark that was filtered out or skipped has no time, and its ratio line is then simply
    // not printed. The last test prevents a division by zero.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    // With 30 against 120 the line shows 0.25. Skipping the length of "BM_" turns
    // BM_Write_Libplist into Write_Libplist.
    std::printf("ratio %-28s %.2f  (ours / %s; below 1 is faster)\n", what, a->second / b->second,
                peer + std::strlen("BM_") );
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: it removes the library's own options from argv, so whatever is left counts
  // as unrecognised and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("%zu address dictionaries, %zu bytes of XML\n", entryCount(), ourXml().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter has its times only after the run. These names must equal the function names
  // exactly, or the lookup fails and the line is missing without a message.
  reporter.printRatio("write vs libplist", "BM_Write_Ours", "BM_Write_Libplist");
  reporter.printRatio("read vs libplist", "BM_Read_Ours", "BM_Read_Libplist");
  reporter.printRatio("deep copy vs XML round trip", "BM_Isolate_DeepCopy", "BM_Isolate_XmlRoundTrip");
  benchmark::Shutdown();
  return 0;
}
