// The KXD4 transport's reply split: reads as the printer's bulk IN hands them over, and
// the messages that reach the reply ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/usbkxd4/kxd4_reply_split.h"

namespace {

// A frame is a 10-byte header (4-byte tag, channel, flags, 4-byte length) and its payload. The
// length is big-endian and counts the header too: "st:01:OK;\f" has 10 bytes, so it is sent as 00
// 00 00 14. lengthSkew falsifies only the declared length, never the bytes that follow.
std::string Frame(uint8_t channel, uint8_t flags, const std::string& payload, int lengthSkew = 0) {
  std::string f = "KXD4";
  f += static_cast<char>(channel);
  f += static_cast<char>(flags);
  const uint32_t n = static_cast<uint32_t>(static_cast<int>(payload.size()) + 10 + lengthSkew);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  return f + payload;
}

// Empties the ring as a reader would; the bound of 32 ends the loop even if HasData never turns
// false.
std::vector<std::string> Messages(ReplyRingQueue& q) {
  std::vector<std::string> out;
  for (int i = 0; i < 32 && q.HasData(); ++i) {
    int32_t size = 0;
    // With a null buffer, Read only tells the size of the next message, which stays queued for the
    // second call.
    q.Read(nullptr, &size);
    std::string m(static_cast<size_t>(size) + 1, '\0');
    int32_t n = static_cast<int32_t>(m.size());
    q.Read(m.data(), &n);
    m.resize(static_cast<size_t>(n));
    out.push_back(m);
  }
  return out;
}

// Yields 15 bytes: a 10-byte tag line and five binary bytes. The zero is appended as a char, since
// a string literal would end at it.
std::string Status() {
  std::string s = "@BDC ST2\r\n";
  s += '\x03';
  s += '\x00';
  s += "\x01\x01\x04";
  return s;
}

}  // namespace

TEST(KXD4ReplySplit, ReadsBecomeMessages) {
  const std::string ok = Frame(0x02, 1, "st:01:OK;\f");
  // The cuts at 4 and 13 fall right after the tag and three bytes into the payload. The skewed
  // rows declare 1 + 10 + 9000 = 9011 and 0 + 10 - 5 = 5 bytes; in both, the good frame behind
  // must still come through.
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    size_t statusBytes;
  } rows[] = {
      {"one frame", {ok}, {"st:01:OK;\f"}, 0},
      {"two frames in one read", {ok + Frame(0x02, 1, "di:01:OK;\f")}, {"st:01:OK;\f", "di:01:OK;\f"}, 0},
      {"a frame cut after 4 bytes", {ok.substr(0, 4), ok.substr(4)}, {"st:01:OK;\f"}, 0},
      {"a frame cut inside its payload", {ok.substr(0, 13), ok.substr(13)}, {"st:01:OK;\f"}, 0},
      {"a message over two frames", {Frame(0x02, 0, "ab"), Frame(0x02, 1, "cd")}, {"abcd"}, 0},
      {"another channel is dropped", {Frame(0x40, 1, "data") + ok}, {"st:01:OK;\f"}, 0},
      {"a length above one read resynchronises", {Frame(0x02, 1, "x", 9000) + ok}, {"st:01:OK;\f"}, 0},
      {"a length below the header resynchronises", {Frame(0x02, 1, "", -5) + ok}, {"st:01:OK;\f"}, 0},
      {"a status block between frames", {ok + Status() + Frame(0x02, 1, "vi:01:OK;\f")},
       {"st:01:OK;\f", "vi:01:OK;\f"}, Status().size()},
      {"a payload that holds status text stays whole", {Frame(0x02, 1, Status())}, {Status()}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so a cut frame cannot leak into the next one.
    KXD4ReplySplit split;
    ReplyRingQueue ring;
    std::vector<uint8_t> status;
    for (const auto& r : row.reads) {
      const auto* p = reinterpret_cast<const uint8_t*>(r.data());
      // Asked before each read, as the handler does; the second half of a cut frame has no tag and
      // is claimed only through the state kept in split.
      ASSERT_TRUE(split.WantsFrames(p, static_cast<int64_t>(r.size())));
      ASSERT_TRUE(split.TakeFrames({p, r.size()}, ring, &status));
    }
    EXPECT_EQ(Messages(ring), row.messages);
    EXPECT_EQ(status.size(), row.statusBytes);
  }
}

TEST(KXD4ReplySplit, PlainDataIsNotForTheFrames) {
  KXD4ReplySplit split;
  const std::string data = "plain read data";
  EXPECT_FALSE(split.WantsFrames(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int64_t>(data.size())));
  // Three bytes of the tag are not enough to claim a read.
  EXPECT_FALSE(split.WantsFrames(reinterpret_cast<const uint8_t*>("KXD"), 3));
  // A cut frame makes the next read belong to it, whatever it begins with.
  ReplyRingQueue ring;
  const std::string f = Frame(0x02, 1, "st:01:OK;\f");
  // Six bytes end before the length field, so the frame's size is still unknown here.
  ASSERT_TRUE(split.TakeFrames({reinterpret_cast<const uint8_t*>(f.data()), 6}, ring, nullptr));
  EXPECT_TRUE(split.WantsFrames(reinterpret_cast<const uint8_t*>("z"), 1));
}

// A full ring fails the read's split and loses nothing already queued; one message is bounded.
TEST(KXD4ReplySplit, FullRingAndOversizedMessageFail) {
  KXD4ReplySplit split;
  ReplyRingQueue ring;
  std::string reads;
  // The ring takes one message fewer than it has slots.
  for (int i = 0; i < ReplyRingQueue::kSlotCount - 1; ++i) reads += Frame(0x02, 1, "m" + std::to_string(i));
  ASSERT_TRUE(split.TakeFrames({reinterpret_cast<const uint8_t*>(reads.data()), reads.size()}, ring, nullptr));
  const std::string more = Frame(0x02, 1, "over");
  EXPECT_FALSE(split.TakeFrames({reinterpret_cast<const uint8_t*>(more.data()), more.size()}, ring, nullptr));
  const auto got = Messages(ring);
  ASSERT_EQ(got.size(), static_cast<size_t>(ReplyRingQueue::kSlotCount - 1));
  EXPECT_EQ(got.front(), "m0");

  KXD4ReplySplit big;
  ReplyRingQueue one;
  // Flag 0 leaves the message open, so the pieces add up; 200 of them would make 1,600,000 bytes,
  // and the refusal must come before that.
  const std::string piece = Frame(0x02, 0, std::string(8000, 'x'));
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i)
    refused = !big.TakeFrames({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, one, nullptr);
  EXPECT_TRUE(refused);
  EXPECT_LE(one.PendingBytes(), KXD4ReplySplit::kMaxMessageBytes);
}
