// Throughput of the shared byte reader and writer on a record stream shaped like the device
// protocols (a header, a big-endian length, a body), and of the Mac Roman conversions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plat/bytes.h"
#include "plat/text_encoding.h"

namespace {

// Measures reading, writing and text conversion on inputs and buffers set up before the timed
// loops. The stream built here and the reading loop must agree on the layout: a tag byte, a
// little-endian sequence number, a big-endian length and a body of that length.
std::vector<uint8_t> makeStream(size_t records) {
  plat::ByteWriter w;
  for (size_t i = 0; i < records; ++i) {
    w.u8(0x1B);
    w.u16le(static_cast<uint16_t>(i));
    const size_t at = w.size();
    w.u16be(0);
    w.text("status body text");
    w.u32be(static_cast<uint32_t>(i * 7));
    // The length is known only once the body is written: the end less the field's start and its
    // own two bytes. A field at 3 and an end at 25 give 20.
    w.patchU16be(at, static_cast<uint16_t>(w.size() - at - 2));
  }
  return w.take();
}

void BM_ReadRecords(benchmark::State& state) {
  const std::vector<uint8_t> stream = makeStream(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    plat::ByteReader r(stream);
    // Passing the sum on keeps the compiler from dropping the reads.
    uint64_t sum = 0;
    uint8_t tag = 0;
    uint16_t seq = 0, len = 0;
    std::span<const uint8_t> body;
    while (!r.atEnd() && r.u8(tag) && r.u16le(seq) && r.u16be(len) && r.bytes(len, body)) sum += seq + body.size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadRecords)->Arg(64)->Arg(4096);

void BM_WriteFixed(benchmark::State& state) {
  // The fields take 1 + 4 + 8 + 10 = 23 bytes a record, so 32 leave room to spare.
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) * 32);
  for (auto _ : state) {
    plat::ByteWriter w(buf.data(), buf.size());
    for (int64_t i = 0; i < state.range(0); ++i) {
      w.u8(0x1B);
      w.u32be(static_cast<uint32_t>(i));
      w.u64le(static_cast<uint64_t>(i));
      w.text("0123456789");
    }
    benchmark::DoNotOptimize(w.size());
  }
}
BENCHMARK(BM_WriteFixed)->Arg(64)->Arg(4096);

void BM_MacRomanRoundTrip(benchmark::State& state) {
  std::string text;
  // Cycles through the byte values, so non-ASCII characters, which take several bytes in UTF-8,
  // are converted too.
  for (int64_t i = 0; i < state.range(0); ++i) text.push_back(static_cast<char>(i % 256));
  for (auto _ : state) {
    const std::string utf8 = plat::macRomanToUtf8(text);
    auto back = plat::utf8ToMacRoman(utf8);
    benchmark::DoNotOptimize(back);
  }
  // Counts the Mac Roman bytes once, though each iteration converts them both ways.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MacRomanRoundTrip)->Arg(255)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
