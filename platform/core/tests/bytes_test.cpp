/*
 * Drives ByteReader and ByteWriter through their fixed-width fields, views, marks and patches, and
 * pins down how each reports failure. The reader tests turn on the difference between NeedMore,
 * which a rewind clears so that parsing can be retried with more input, and Malformed, which a
 * rewind leaves in place. The writer tests cover a caller's fixed buffer and a growing one, where
 * a write that does not fit leaves the size as it was and marks the writer failed. A table of
 * widths and byte orders feeds three of the reader tests, and the last test joins both classes in
 * a round trip.
 */
#include "plat/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

namespace {

using plat::ByteReader;
using plat::ByteWriter;
using State = ByteReader::State;

// The bytes all differ, so a swapped order shows up. There are nine, one more than the widest
// field, so a u64 read must stop at its width and not merely at the end of the input.
const std::vector<uint8_t> kSample = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// One row per field type, with values widened to uint64_t so that a single loop can run them all.
struct WidthCase {
  const char* name;
  size_t width;
  std::function<bool(ByteReader&, uint64_t&)> read;
  std::function<void(ByteWriter&, uint64_t)> write;
  uint64_t expected;  // reading kSample from its start
};

// Adapts a typed read method to the table's signature. T is deduced from the method, and its local
// is copied to `out` even when the read fails, so a failed read yields 0 if the method left its
// argument alone.
template <typename T>
std::function<bool(ByteReader&, uint64_t&)> reader(bool (ByteReader::*fn)(T&)) {
  return [fn](ByteReader& r, uint64_t& out) {
    T v{};
    const bool ok = (r.*fn)(v);
    out = v;
    return ok;
  };
}
// The write counterpart; the cast narrows back to the field's own type, which loses nothing for
// the expected values in the table.
template <typename T>
std::function<void(ByteWriter&, uint64_t)> writer(void (ByteWriter::*fn)(T)) {
  return [fn](ByteWriter& w, uint64_t v) { (w.*fn)(static_cast<T>(v)); };
}

std::vector<WidthCase> widthCases() {
  return {
      {"u8", 1, reader(&ByteReader::u8), writer(&ByteWriter::u8), 0x01},
      {"u16be", 2, reader(&ByteReader::u16be), writer(&ByteWriter::u16be), 0x0102},
      {"u16le", 2, reader(&ByteReader::u16le), writer(&ByteWriter::u16le), 0x0201},
      {"u32be", 4, reader(&ByteReader::u32be), writer(&ByteWriter::u32be), 0x01020304},
      {"u32le", 4, reader(&ByteReader::u32le), writer(&ByteWriter::u32le), 0x04030201},
      {"u64be", 8, reader(&ByteReader::u64be), writer(&ByteWriter::u64be), 0x0102030405060708ull},
      {"u64le", 8, reader(&ByteReader::u64le), writer(&ByteWriter::u64le), 0x0807060504030201ull},
  };
}

// For u16le the sample's 01 02 must read as 0x0201, move the position to 2, and come out as 01 02
// again when written.
TEST(ByteReaderTest, EachWidthAndOrderReadsExactlyAndWritesBack) {
  for (const WidthCase& c : widthCases()) {
    SCOPED_TRACE(c.name);
    ByteReader r(kSample);
    uint64_t v = 0;
    ASSERT_TRUE(c.read(r, v));
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(r.position(), c.width);
    EXPECT_TRUE(r.ok());

    ByteWriter w;
    c.write(w, c.expected);
    ASSERT_EQ(w.size(), c.width);
    EXPECT_EQ(std::vector<uint8_t>(w.data(), w.data() + w.size()),
              std::vector<uint8_t>(kSample.begin(), kSample.begin() + static_cast<long>(c.width)));
  }
}

TEST(ByteReaderTest, HighBitsSurviveEveryWidth) {
  const std::vector<uint8_t> ff(8, 0xFF);
  for (const WidthCase& c : widthCases()) {
    SCOPED_TRACE(c.name);
    ByteReader r(ff);
    uint64_t v = 0;
    ASSERT_TRUE(c.read(r, v));
    // Width 2 gives (1 << 16) - 1 = 0xFFFF. Width 8 has its own branch because shifting a 64-bit
    // value by 64 is undefined.
    EXPECT_EQ(v, c.width == 8 ? ~0ull : (1ull << (c.width * 8)) - 1);
  }
}

TEST(ByteReaderTest, ShortInputIsNeedMoreAndLeavesPositionForEachWidth) {
  for (const WidthCase& c : widthCases()) {
    SCOPED_TRACE(c.name);
    // One byte short of the field, after a byte already consumed.
    std::vector<uint8_t> in(c.width, 0xAA);
    ByteReader r(in);
    uint8_t first = 0;
    ASSERT_TRUE(r.u8(first));
    // Starts nonzero so that the 0 expected below must have come from the wrapper's copy.
    uint64_t v = 0x55;
    EXPECT_FALSE(c.read(r, v));
    EXPECT_EQ(r.state(), State::NeedMore);
    EXPECT_EQ(r.position(), 1u);
    EXPECT_EQ(v, 0u);  // out untouched (the helper zero-initialises)
    EXPECT_TRUE(r.error().empty());
  }
}

// The prefix promises 5 bytes and only 0xAB follows. One byte would satisfy u8, yet it must fail
// until the rewind clears the state.
TEST(ByteReaderTest, NeedMoreSticksUntilRewind) {
  const std::array<uint8_t, 3> in = {0x00, 0x05, 0xAB};
  ByteReader r(in);
  const size_t m = r.mark();
  uint16_t len = 0;
  ASSERT_TRUE(r.u16be(len));
  std::span<const uint8_t> body;
  EXPECT_FALSE(r.bytes(len, body));
  EXPECT_EQ(r.state(), State::NeedMore);
  // A smaller read after NeedMore must not succeed and hand out misaligned data.
  uint8_t b = 0;
  EXPECT_FALSE(r.u8(b));
  EXPECT_FALSE(r.peek(b));

  r.rewind(m);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.position(), 0u);
  ASSERT_TRUE(r.u16be(len));
  EXPECT_EQ(len, 5u);
}

TEST(ByteReaderTest, StreamParserResumesFromMarkWhenMoreArrives) {
  // A length-prefixed record arriving in two pieces.
  const std::vector<uint8_t> whole = {0x00, 0x03, 'a', 'b', 'c', 0xEE};
  // Tries every cut from 0 to 6 bytes. Cuts 0 and 1 fail in the prefix, 2 to 4 fail in the body,
  // and from 5 on (2 + 3) the record is complete; the trailing 0xEE is not part of it.
  for (size_t split = 0; split <= whole.size(); ++split) {
    SCOPED_TRACE(split);
    std::vector<uint8_t> buffer(whole.begin(), whole.begin() + static_cast<long>(split));
    // Captures the buffer by reference and builds a new reader on each call, so the second call
    // sees the whole record.
    auto tryParse = [&](std::string& out) {
      ByteReader r(buffer);
      const size_t m = r.mark();
      uint16_t n = 0;
      std::span<const uint8_t> body;
      if (!r.u16be(n) || !r.bytes(n, body)) {
        EXPECT_EQ(r.state(), State::NeedMore);
        r.rewind(m);
        EXPECT_EQ(r.position(), 0u);
        return false;
      }
      out.assign(body.begin(), body.end());
      return true;
    };
    std::string text;
    const bool early = tryParse(text);
    EXPECT_EQ(early, split >= 5);
    buffer = whole;
    ASSERT_TRUE(tryParse(text));
    EXPECT_EQ(text, "abc");
  }
}

TEST(ByteReaderTest, MalformedIsDistinctKeepsFirstReasonAndSurvivesRewind) {
  const std::array<uint8_t, 4> in = {0x30, 0x82, 0xFF, 0xFF};
  ByteReader r(in);
  uint8_t tag = 0;
  ASSERT_TRUE(r.u8(tag));
  // fail() returns false, so a parser can report and return in one statement.
  EXPECT_FALSE(r.fail("Packet does not start with SEQUENCE"));
  EXPECT_FALSE(r.fail("a second reason"));
  EXPECT_EQ(r.state(), State::Malformed);
  EXPECT_EQ(r.error(), "Packet does not start with SEQUENCE");
  EXPECT_FALSE(r.u8(tag));
  EXPECT_EQ(r.position(), 1u);
  r.rewind(0);
  EXPECT_EQ(r.state(), State::Malformed);
  EXPECT_FALSE(r.u8(tag));
}

TEST(ByteReaderTest, HugeLengthsNeverWrapAround) {
  const std::array<uint8_t, 4> in = {1, 2, 3, 4};
  // With the position at 1, adding SIZE_MAX wraps to 0, which would pass a naive check against the
  // size of 4. Lengths have to be compared with the 3 bytes remaining.
  for (size_t n : {size_t{5}, SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 2}) {
    SCOPED_TRACE(n);
    ByteReader r(in);
    uint8_t b = 0;
    ASSERT_TRUE(r.u8(b));
    std::span<const uint8_t> view;
    EXPECT_FALSE(r.bytes(n, view));
    EXPECT_EQ(r.state(), State::NeedMore);
    // Clears NeedMore, so the next call is refused for its own length and not because of the
    // earlier failure.
    r.rewind(1);
    EXPECT_FALSE(r.skip(n));
    r.rewind(1);
    uint8_t sink[4];
    EXPECT_FALSE(r.copy(n, sink));
    EXPECT_EQ(r.position(), 1u);
  }
}

TEST(ByteReaderTest, RewindPastEndIsMalformed) {
  const std::array<uint8_t, 2> in = {1, 2};
  ByteReader r(in);
  // Offset 3 is beyond a 2-byte input. More data would not cure a bad mark, hence Malformed, and
  // the position stays put.
  r.rewind(3);
  EXPECT_EQ(r.state(), State::Malformed);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(r.position(), 0u);
}

// Walks the position from 0 to 2, 4, 5 and 6 using a view, a copy and two skips.
TEST(ByteReaderTest, ViewsCopiesPeekAndRest) {
  const std::array<uint8_t, 6> in = {'h', 'e', 'l', 'l', 'o', '!'};
  ByteReader r(in.data(), in.size());
  uint8_t p = 0;
  ASSERT_TRUE(r.peek(p));
  EXPECT_EQ(p, 'h');
  EXPECT_EQ(r.position(), 0u);
  std::span<const uint8_t> view;
  ASSERT_TRUE(r.bytes(2, view));
  EXPECT_EQ(view.data(), in.data());  // a view, not a copy
  char buf[2];
  ASSERT_TRUE(r.copy(2, buf));
  EXPECT_EQ(std::string(buf, 2), "ll");
  ASSERT_TRUE(r.skip(1));
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_EQ(r.remaining(), 1u);
  ASSERT_TRUE(r.skip(1));
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(r.peek(p));
  EXPECT_TRUE(r.ok());  // peek at the end changes nothing
  // Zero-length requests succeed even with nothing left.
  EXPECT_TRUE(r.skip(0));
  EXPECT_TRUE(r.bytes(0, view));
}

TEST(ByteReaderTest, EmptyReader) {
  ByteReader r;
  EXPECT_TRUE(r.atEnd());
  uint8_t b = 0;
  EXPECT_FALSE(r.u8(b));
  EXPECT_EQ(r.state(), State::NeedMore);
}

TEST(ByteWriterTest, FixedBufferFailsCleanlyOnOverflow) {
  struct Case {
    const char* name;
    size_t capacity;
    std::function<void(ByteWriter&)> write;
    size_t expectUsed;
    bool expectFailed;
  };
  // In "fits then overflows" the u32 takes 4 of 5 bytes and the u16 needs 2, so the size stays 4.
  // In "nothing after failure" 9 bytes miss the capacity of 8, and the u8 that would fit is
  // refused too.
  const std::vector<Case> cases = {
      {"exact fit", 4, [](ByteWriter& w) { w.u32be(0x11223344); }, 4, false},
      {"one short", 3, [](ByteWriter& w) { w.u32be(0x11223344); }, 0, true},
      {"fits then overflows", 5, [](ByteWriter& w) { w.u32le(1); w.u16be(2); }, 4, true},
      {"nothing after failure", 8, [](ByteWriter& w) { w.text("123456789"); w.u8(1); }, 0, true},
      {"zero capacity", 0, [](ByteWriter& w) { w.u8(1); }, 0, true},
      {"zero capacity, empty write", 0, [](ByteWriter& w) { w.bytes(nullptr, 0); }, 0, false},
      {"u64 in 7", 7, [](ByteWriter& w) { w.u64be(1); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than any capacity in the table, so an overrun lands on the 0xEE filler where the loop
    // below can see it.
    std::array<uint8_t, 16> buf;
    buf.fill(0xEE);
    ByteWriter w(c.capacity ? buf.data() : nullptr, c.capacity);
    c.write(w);
    EXPECT_EQ(w.failed(), c.expectFailed);
    EXPECT_EQ(w.size(), c.expectUsed);
    // Nothing lands past the capacity.
    for (size_t i = c.capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  }
}

TEST(ByteWriterTest, PatchesLengthFieldsInBothModes) {
  std::array<uint8_t, 16> buf{};
  ByteWriter fixed(buf.data(), buf.size());
  ByteWriter grow;
  for (ByteWriter* w : {&fixed, &grow}) {
    w->u16be(0);  // length, patched below
    w->u32le(0);
    w->text("abc");
    // 2 + 4 + 3 bytes were written, so the length field becomes 00 09.
    EXPECT_TRUE(w->patchU16be(0, static_cast<uint16_t>(w->size())));
    EXPECT_TRUE(w->patchU32le(2, 0xA1B2C3D4));
    EXPECT_TRUE(w->patchU8(8, 'C'));
    // Offset 6 plus 4 bytes is 10, past the 9 written, although the fixed buffer has room for 16.
    // A refused patch does not mark the writer failed.
    EXPECT_FALSE(w->patchU32be(6, 1));   // runs past what was written
    // SIZE_MAX + 2 would wrap to 1 and look in range.
    EXPECT_FALSE(w->patchU16le(SIZE_MAX, 1));
    const std::vector<uint8_t> want = {0x00, 0x09, 0xD4, 0xC3, 0xB2, 0xA1, 'a', 'b', 'C'};
    EXPECT_EQ(std::vector<uint8_t>(w->data(), w->data() + w->size()), want);
    EXPECT_FALSE(w->failed());
  }
  // The fixed writer works directly in the caller's array.
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x09);
  std::vector<uint8_t> taken = grow.take();
  EXPECT_EQ(taken.size(), 9u);
}

TEST(ByteWriterTest, ReaderReadsBackWhatWriterWrote) {
  ByteWriter w;
  w.u8(0x7F);
  w.u16le(0xBEEF);
  w.u32be(0xDEADBEEF);
  w.u64le(0x0123456789ABCDEFull);
  const std::array<uint8_t, 3> raw = {9, 8, 7};
  w.bytes(std::span<const uint8_t>(raw));
  // Must outlive the reader, since `e` is a view into it.
  const std::vector<uint8_t> out = w.take();
  ByteReader r(out);
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  std::span<const uint8_t> e;
  ASSERT_TRUE(r.u8(a) && r.u16le(b) && r.u32be(c) && r.u64le(d) && r.bytes(3, e));
  EXPECT_EQ(a, 0x7F);
  EXPECT_EQ(b, 0xBEEF);
  EXPECT_EQ(c, 0xDEADBEEFu);
  EXPECT_EQ(d, 0x0123456789ABCDEFull);
  EXPECT_EQ(e[2], 7);
  EXPECT_TRUE(r.atEnd());
}

}  // namespace
