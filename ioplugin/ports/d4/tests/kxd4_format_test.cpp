// The KXD4 reply reader over joined, cut and damaged reads, the status block rule and the
// write header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/d4/kxd4_format.h"
#include "kxd4_link.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Each test builds byte runs with Kxd4Reply and Kxd4Status, hands them to the code under test and
// compares the outcome with literal values. For ReplyReader the path is Feed, then the Collect
// sink, which records frames and status block sizes in arrival order. A reader holds an unfinished
// tail between Feed calls, so the tests of split input give consecutive reads to one reader and
// check the held bytes with Carried.
struct Collect : kxd4::ReplyReader::Sink {
  std::vector<std::pair<uint8_t, Bytes>> frames;
  std::vector<size_t> statuses;
  bool refuse = false;
  bool Frame(const kxd4::ReplyFrame& f) override {
    if (refuse) return false;
    frames.emplace_back(f.channel, Bytes(f.payload.begin(), f.payload.end()));
    return true;
  }
  void Status(std::span<const uint8_t> block) override { statuses.push_back(block.size()); }
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Kxd4Format, EntryStringAndWriteHeader) {
  const auto e = kxd4::EntryString();
  ASSERT_EQ(e.size(), 27u);
  // The fourth byte, 0x1B, is 27, the size of the whole string: 5 bytes, then 12 and 10 of text.
  EXPECT_EQ(Bytes(e.begin(), e.end()), Cat({Bytes{0, 0, 0, 0x1B, 1}, Text("@OJL 1284.4\n@OJL\t\t\t\t\t\n")}));
  uint8_t h[14];
  kxd4::WriteHeader(h, 0x02, true, 100, kxd4::kControlClass);
  // The length counts the 14 header bytes too: 100 + 14 = 114, and in the next call 16370 + 14 =
  // 16384, which is 0x4000, high byte first.
  EXPECT_EQ(Bytes(h, h + 14), (Bytes{'K', 'X', 'D', '4', 0x02, 0x01, 0, 0, 0, 114, 0, 0, 0x10, 0}));
  kxd4::WriteHeader(h, 0x40, false, 16370, kxd4::kEngineClass);
  EXPECT_EQ(Bytes(h + 4, h + 14), (Bytes{0x40, 0x00, 0, 0, 0x40, 0x00, 0, 0, 0x20, 0}));
}

TEST(Kxd4Format, StatusBlockBounds) {
  Bytes cut = Kxd4Status(20);
  cut.pop_back();
  // The size returned includes the 12 bytes ahead of the text, so a length of 244 gives 256 and is
  // accepted, while 245 would make 257 and yields 0. A block cut by one byte also yields 0.
  struct Case {
    Bytes bytes;
    size_t expect;
  } cases[] = {
      {Kxd4Status(244), 256},
      {Kxd4Status(245), 0},
      {Kxd4Status(1), 13},
      {cut, 0},
      {Text("@BDC ST1\r\n\x01\x00z"), 0},
      {Text("@BDC"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kxd4::StatusBlockLength(c.bytes.data(), c.bytes.size()), c.expect);
}

TEST(Kxd4Format, EveryFrameOfAJoinedReadAndStatusBetween) {
  Collect sink;
  kxd4::ReplyReader r;
  const Bytes read = Cat({Kxd4Reply(0x02, 1, Text("one")), Kxd4Status(3), Kxd4Reply(0x40, 0, Text("two")),
                          Kxd4Reply(0x21, 1, {})});
  ASSERT_TRUE(r.Feed(read, sink));
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0], std::make_pair(uint8_t{0x02}, Text("one")));
  EXPECT_EQ(sink.frames[1], std::make_pair(uint8_t{0x40}, Text("two")));
  EXPECT_EQ(sink.frames[2].second, Bytes{});
  EXPECT_EQ(sink.statuses, std::vector<size_t>{15});
  EXPECT_EQ(r.Carried(), 0u);
}

TEST(Kxd4Format, CutFramesAreCompletedByTheNextReadOnly) {
  const Bytes frame = Kxd4Reply(0x40, 1, Bytes(500, 7));
  // In the 510-byte frame these cuts fall inside the magic, one byte short of the 10-byte header,
  // right after the header and 290 bytes into the payload.
  for (size_t cut : {size_t{2}, size_t{9}, size_t{10}, size_t{300}}) {
    SCOPED_TRACE(cut);
    Collect sink;
    kxd4::ReplyReader r;
    ASSERT_TRUE(r.Feed(Cat({Kxd4Reply(0x02, 1, Text("a")), Bytes(frame.begin(), frame.begin() + cut)}), sink));
    EXPECT_EQ(r.Carried(), cut);
    ASSERT_TRUE(r.Feed(Cat({Bytes(frame.begin() + cut, frame.end()), Kxd4Reply(0x02, 1, Text("b"))}), sink));
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[1].second, Bytes(500, 7));
    EXPECT_EQ(sink.frames[2].second, Text("b"));
  }
  // The next read does not finish it: the piece is dropped and the new read stands alone.
  Collect sink;
  kxd4::ReplyReader r;
  ASSERT_TRUE(r.Feed(Bytes(frame.begin(), frame.begin() + 100), sink));
  // 100 + 50 bytes are still short of 510. The new bytes hold no magic, so they are not carried
  // either.
  ASSERT_TRUE(r.Feed(Cat({Bytes(50, 7)}), sink));
  EXPECT_EQ(sink.frames.size(), 0u);
  EXPECT_EQ(r.Carried(), 0u);
  ASSERT_TRUE(r.Feed(Kxd4Reply(0x02, 1, Text("c")), sink));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].second, Text("c"));
}

TEST(Kxd4Format, BadLengthsAndNoiseResynchroniseAtTheNextMagic) {
  Bytes tooLong = Kxd4Reply(0x40, 1, Text("x"));
  tooLong[6] = 0, tooLong[7] = 0, tooLong[8] = 0x20, tooLong[9] = 0x01;  // 8193
  Bytes tooShort = Kxd4Reply(0x40, 1, {});
  // The length counts the 10-byte header, so 9 is below the smallest frame.
  tooShort[9] = 9;
  Collect sink;
  kxd4::ReplyReader r;
  // The stray KX directly before a real KXD4 must not make the reader skip the K that starts the
  // frame.
  ASSERT_TRUE(r.Feed(Cat({Text("garbage"), tooLong, tooShort, Text("KX"), Kxd4Reply(0x40, 1, Text("ok"))}), sink));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].second, Text("ok"));
  EXPECT_GE(r.Dropped(), 3u);
}

TEST(Kxd4Format, ARefusedFrameStopsTheRead) {
  Collect sink;
  sink.refuse = true;
  kxd4::ReplyReader r;
  EXPECT_FALSE(r.Feed(Kxd4Reply(0x02, 1, Text("a")), sink));
}
