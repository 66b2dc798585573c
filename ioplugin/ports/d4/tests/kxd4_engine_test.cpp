// The KXD4 engine over an in-memory printer: the entry and its fill, frames both ways,
// the channel table, status capture, carried-over writes, sticky failures and close.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/d4/kxd4.h"
#include "kxd4_link.h"
#include "plat/clock.h"

using Bytes = std::vector<uint8_t>;

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each byte is widened to 32 bits before it is shifted, so a top byte of 0x80 or more does not run
// into the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

struct Frame {
  uint8_t channel, flags;
  uint32_t classWord;
  Bytes payload;
};

// Cuts what the engine wrote (after skip bytes) into write frames.
std::vector<Frame> Frames(const Bytes& w, size_t skip) {
  std::vector<Frame> out;
  for (size_t at = skip; at + 14 <= w.size() && out.size() < 10000;) {
    EXPECT_EQ(std::memcmp(w.data() + at, "KXD4", 4), 0);
    const uint32_t n = Be32(w.data() + at + 6);
    EXPECT_GE(n, 14u);
    // A length under 14 would give a backward payload range, and one past the end would read
    // outside the buffer. The loop stops there and drops a partial last frame, so tests check the
    // frame count as well.
    if (n < 14 || at + n > w.size()) break;
    out.push_back({w[at + 4], w[at + 5], Be32(w.data() + at + 10), Bytes(w.begin() + at + 14, w.begin() + at + n)});
    at += n;
  }
  return out;
}

// The engine keeps the link's address, so the link is declared first and outlives it. The close in
// TearDown also runs when an ASSERT leaves a test early.
struct Kxd4Engine : ::testing::Test {
  Kxd4TestLink link;
  KXD4 engine{&link};
  void TearDown() override { engine.Close(); }
  // Works before Open too. A name that is not found fails the test and gives back null.
  void* Channel(const char* name) {
    void* c = nullptr;
    EXPECT_EQ(engine.GetKXD4Channel(name, &c), 0) << name;
    return c;
  }
  // Joins the pieces of one message until the engine sets end. n goes in as room in the buffer and
  // comes back as bytes read. The timeout holds for each read, not for the whole message, and a
  // failed read returns what was gathered so far.
  Bytes ReadMessage(void* c, int32_t ms = 3000) {
    Bytes out;
    for (int i = 0; i < 100; ++i) {
      uint8_t buf[1000];
      int64_t n = sizeof buf;
      int end = 0;
      if (engine.Read(c, buf, &n, &end, ms) != 0) break;
      out.insert(out.end(), buf, buf + n);
      if (end) break;
    }
    return out;
  }
};

}  // namespace

TEST_F(Kxd4Engine, ChannelTableNamesAndAliases) {
  void* ctrl = Channel("ORVEK-CTRL");
  EXPECT_EQ(Channel("ORVEK-MIB"), ctrl);
  EXPECT_EQ(Channel("orvek-ctrl"), ctrl);
  EXPECT_NE(Channel("ORVEK-DATA"), ctrl);
  void* c = nullptr;
  EXPECT_EQ(engine.GetKXD4Channel("ORVEK-SCAN", &c), -1);
  EXPECT_EQ(engine.GetKXD4Channel("", &c), -1);
  int32_t w = 0, r = 0;
  EXPECT_EQ(engine.GetPacketSize(ctrl, &w, &r), 0);
  // 16370 bytes of payload and the 14-byte header make a packet of 16384 bytes.
  EXPECT_EQ(w, 16370);
  EXPECT_EQ(r, 8182);
  EXPECT_EQ(engine.GetPacketSize(ctrl, &w, nullptr), -1);
}

TEST_F(Kxd4Engine, EntryAndFillOnceThenFramesWithTheEndOnTheLastOnly) {
  link.dds_ = 0x5000;  // 20480 bytes of fill: two pieces
  ASSERT_EQ(engine.Open(0), 0);
  void* data = Channel("ORVEK-DATA");
  Bytes job(40000);
  // The pattern repeats every 256 bytes, which does not divide the 16370 bytes of a full frame, so
  // swapped frames would not compare equal.
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>(i * 7);
  int64_t n = static_cast<int64_t>(job.size());
  ASSERT_EQ(engine.Write(data, job.data(), &n, true, 5000), 0);
  EXPECT_EQ(n, 40000);
  const Bytes w = link.Written();
  const auto entry = kxd4::EntryString();
  // The entry takes 27 bytes and the fill follows it directly. This check keeps the ranges below
  // inside the buffer.
  ASSERT_GT(w.size(), 27u + 0x5000);
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), w.begin()));
  EXPECT_TRUE(std::all_of(w.begin() + 27, w.begin() + 27 + 0x5000, [](uint8_t b) { return b == 0x11; }));
  const auto writes = link.Writes();
  ASSERT_GE(writes.size(), 3u);
  // Write 0 is the entry. The fill of 20480 bytes then goes out as 16384 and 4096.
  EXPECT_EQ(writes[1], 16384);
  EXPECT_EQ(writes[2], 0x5000 - 16384);
  const auto frames = Frames(w, 27 + 0x5000);
  ASSERT_EQ(frames.size(), 3u);
  Bytes back;
  // 40000 bytes are two full frames of 16370 and a rest of 7260.
  const size_t sizes[] = {16370, 16370, 7260};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].payload.size(), sizes[i]);
    EXPECT_EQ(frames[i].channel, 0x40);
    EXPECT_EQ(frames[i].flags, i == 2 ? 1 : 0);
    EXPECT_EQ(frames[i].classWord, kxd4::kEngineClass);
    back.insert(back.end(), frames[i].payload.begin(), frames[i].payload.end());
  }
  EXPECT_EQ(back, job);
  // Not repeated in the same open; an empty write is the bare header.
  link.ClearWritten();
  n = 0;
  ASSERT_EQ(engine.Write(Channel("ORVEK-XCTRL"), nullptr, &n, true, 5000), 0);
  EXPECT_EQ(link.Written(), (Bytes{'K', 'X', 'D', '4', 0x21, 1, 0, 0, 0, 14, 0, 0, 0x20, 0}));
  // Bad combinations.
  n = 5;
  // Pointer and count must agree: null with 5 bytes is refused, and so is a buffer with 0 bytes.
  EXPECT_EQ(engine.Write(data, nullptr, &n, true, 100), -1);
  n = 0;
  EXPECT_EQ(engine.Write(data, job.data(), &n, true, 100), -1);
  EXPECT_EQ(engine.Write(reinterpret_cast<void*>(&link), job.data(), &n, true, 100), -1);
}

TEST_F(Kxd4Engine, NoDdsNoFill) {
  ASSERT_EQ(engine.Open(0), 0);
  int64_t n = 3;
  ASSERT_EQ(engine.Write(Channel("ORVEK-CTRL"), "abc", &n, true, 5000), 0);
  const Bytes w = link.Written();
  // With no fill the first frame starts right after the entry, so its channel byte is at 27 + 4.
  ASSERT_EQ(w.size(), 27u + 14 + 3);
  EXPECT_EQ(w[27 + 4], 0x02);
}

TEST_F(Kxd4Engine, RepliesSortedByChannelWithTheEndRuleOfEach) {
  ASSERT_EQ(engine.Open(0), 0);
  void* data = Channel("ORVEK-DATA");
  void* xctrl = Channel("ORVEK-XCTRL");
  void* ctrl = Channel("ORVEK-CTRL");
  // The replies are queued only once the drain at open is over, so that it cannot swallow them.
  ASSERT_TRUE(link.WaitDrained());
  // This reply has no end flag, yet it is read as a complete message: channel 0x40 does not need
  // the flag, while 0x21 goes on until a frame carries it.
  Bytes joined = Kxd4Reply(0x40, 0, Text("data ends anyway"));
  const Bytes x1 = Kxd4Reply(0x21, 0, Text("part one "));
  joined.insert(joined.end(), x1.begin(), x1.end());
  const Bytes cut = Kxd4Reply(0x02, 1, Text("control reply"));
  // The cut falls inside the 14-byte header, so the engine must keep 12 bytes and join them to the
  // next read before it knows the frame's length.
  joined.insert(joined.end(), cut.begin(), cut.begin() + 12);
  link.Reply(joined);
  link.Reply(Bytes(cut.begin() + 12, cut.end()));
  link.Reply(Kxd4Reply(0x21, 1, Text("part two")));
  link.Reply(Kxd4Reply(0x77, 1, Text("nobody")));
  // The channels are read in another order than their frames came in, so each must keep its own
  // replies. The frame for the unknown channel 0x77 must not disturb them.
  EXPECT_EQ(ReadMessage(data), Text("data ends anyway"));
  EXPECT_EQ(ReadMessage(ctrl), Text("control reply"));
  // Size-only read waits for the complete message without taking it.
  int64_t size = 0;
  ASSERT_EQ(engine.Read(xctrl, nullptr, &size, nullptr, 3000), 0);
  // 9 bytes of "part one " and 8 of "part two".
  EXPECT_EQ(size, 17);
  EXPECT_EQ(ReadMessage(xctrl), Text("part one part two"));
  // Nothing more: the read runs out.
  uint8_t b[10];
  int64_t n = sizeof b;
  int end = 0;
  EXPECT_EQ(engine.Read(data, b, &n, &end, 200), -1);
}

TEST_F(Kxd4Engine, StatusCaptureAndItsBounds) {
  link.Reply(Kxd4Status(5, 'a'));  // waited before the open: the drain captures it
  ASSERT_EQ(engine.Open(0), 0);
  // The caller's buffer must hold 256 bytes: the text starts at offset 12, which leaves room for
  // 244. A text of 245 would need 257.
  char status[256] = {};
  ASSERT_EQ(engine.ReadPrinterStatus(status, 3000), 0);
  EXPECT_EQ(status[12], 'a');
  // A block younger than 66 ticks is answered as it stands; an older one waits for a new.
  plat::sleepFor(std::chrono::milliseconds(1200));
  link.Reply(Kxd4Status(245, 'z'));  // too long: ignored
  link.Reply(Kxd4Status(244, 'b'));
  const uint32_t before = engine.StatusCaptures();
  ASSERT_EQ(engine.ReadPrinterStatus(status, 3000), 0);
  EXPECT_EQ(engine.StatusCaptures(), before + 1);
  EXPECT_EQ(status[12], 'b');
  EXPECT_EQ(status[255], 'b');
  EXPECT_EQ(engine.ReadPrinterStatus(nullptr, 100), -1);
}

TEST_F(Kxd4Engine, WriteOnlyRefusesReads) {
  // Open(1) is write-only: both kinds of read fail at once, but writes still work.
  ASSERT_EQ(engine.Open(1), 0);
  uint8_t b[10];
  int64_t n = sizeof b;
  int end = 0;
  EXPECT_EQ(engine.Read(Channel("ORVEK-DATA"), b, &n, &end, 100), -1);
  char status[256];
  EXPECT_EQ(engine.ReadPrinterStatus(status, 100), -1);
  int64_t w = 2;
  EXPECT_EQ(engine.Write(Channel("ORVEK-DATA"), "hi", &w, true, 3000), 0);
}

TEST_F(Kxd4Engine, ACarriedOverWriteKeepsItsBytesAndIsConfirmedByTheNext) {
  ASSERT_EQ(engine.Open(1), 0);
  void* data = Channel("ORVEK-DATA");
  link.Hold(true);
  std::string text = "carried over";
  int64_t n = static_cast<int64_t>(text.size());
  ASSERT_EQ(engine.Write(data, text.data(), &n, true, 200), 0);
  // The deadline passed with the write still under way. The engine answers success with one byte
  // less, 11 of 12, and the caller offers that last byte again to learn when the write is done.
  EXPECT_EQ(n, static_cast<int64_t>(text.size()) - 1);
  std::fill(text.begin(), text.end(), '#');  // the caller's buffer is its own again
  // Still busy: nothing confirmed.
  n = 1;
  // The repeated byte is now '#', but the frame below still ends in 'r': it only asks for
  // confirmation and is not sent again.
  ASSERT_EQ(engine.Write(data, text.data() + text.size() - 1, &n, true, 100), 0);
  EXPECT_EQ(n, 0);
  link.Hold(false);
  n = 1;
  ASSERT_EQ(engine.Write(data, text.data() + text.size() - 1, &n, true, 3000), 0);
  EXPECT_EQ(n, 1);
  const auto frames = Frames(link.Written(), 27);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, Text("carried over"));
  // An empty write while one is carried over answers 1, then 0.
  link.Hold(true);
  int64_t e = 0;
  // An empty write has no last byte to hold back, so the return value itself says that it is still
  // pending.
  ASSERT_EQ(engine.Write(data, nullptr, &e, true, 100), 1);
  e = 0;
  EXPECT_EQ(engine.Write(data, nullptr, &e, true, 100), 1);
  link.Hold(false);
  e = 0;
  EXPECT_EQ(engine.Write(data, nullptr, &e, true, 3000), 0);
}

// A slow printer holds one channel's write past its deadline; the carried-over state is
// that channel's: a control message from another caller goes out whole, and only the data
// caller's repeated last byte confirms its write.
TEST_F(Kxd4Engine, ACarriedOverWriteIsConfirmedOnlyOnItsOwnChannel) {
  ASSERT_EQ(engine.Open(1), 0);
  void* data = Channel("ORVEK-DATA");
  void* ctrl = Channel("ORVEK-CTRL");
  link.Hold(true);
  std::string page = "PAGEDATA";
  int64_t n = static_cast<int64_t>(page.size());
  ASSERT_EQ(engine.Write(data, page.data(), &n, true, 200), 0);
  ASSERT_EQ(n, 7);
  // While the data still goes out, the control caller is not told its bytes went.
  n = 3;
  ASSERT_EQ(engine.Write(ctrl, "CMD", &n, true, 100), 0);
  // A count of 0 with success means that nothing was taken, so the caller offers all 3 bytes
  // again. n is overwritten by each call and must be set anew.
  EXPECT_EQ(n, 0);
  link.Hold(false);
  n = 3;
  ASSERT_EQ(engine.Write(ctrl, "CMD", &n, true, 3000), 0);
  EXPECT_EQ(n, 3);
  n = 1;
  // Although the control write has already gone out behind the data, the data caller still gets
  // its own confirmation. The two frames below show that this byte made no third one.
  ASSERT_EQ(engine.Write(data, page.data() + 7, &n, true, 3000), 0);
  EXPECT_EQ(n, 1);
  const auto frames = Frames(link.Written(), 27);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].channel, 0x40);
  EXPECT_EQ(frames[0].payload, Text("PAGEDATA"));
  EXPECT_EQ(frames[1].channel, 0x02);
  EXPECT_EQ(frames[1].payload, Text("CMD"));
  // Confirmed: the next data write is new data again.
  n = 2;
  ASSERT_EQ(engine.Write(data, "P2", &n, true, 3000), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Frames(link.Written(), 27).size(), 3u);
}

TEST_F(Kxd4Engine, FailuresAreStickyAndTheStopQueryHoldsBackDataOnly) {
  ASSERT_EQ(engine.Open(0), 0);
  link.stopData_ = true;
  int64_t n = 1;
  EXPECT_EQ(engine.Write(Channel("ORVEK-DATA"), "d", &n, true, 3000), -1);
  link.stopData_ = false;
  n = 1;
  // The stop is already lifted and this is another channel, so only the remembered failure can
  // refuse the write.
  EXPECT_EQ(engine.Write(Channel("ORVEK-CTRL"), "c", &n, true, 3000), -1);  // sticky
  engine.Close();
  ASSERT_EQ(engine.Open(0), 0);  // a new open clears it
  link.stopData_ = true;
  n = 1;
  EXPECT_EQ(engine.Write(Channel("ORVEK-CTRL"), "c", &n, true, 3000), 0);
  link.stopData_ = false;
  engine.Close();
  link.failReads_ = true;
  // Open succeeds although the link's reads fail; the caller learns of it from the first Read.
  ASSERT_EQ(engine.Open(0), 0);
  uint8_t b[4];
  n = sizeof b;
  int end = 0;
  EXPECT_EQ(engine.Read(Channel("ORVEK-CTRL"), b, &n, &end, 300), -1);
  EXPECT_EQ(engine.Read(Channel("ORVEK-CTRL"), b, &n, &end, 300), -1);
}

TEST_F(Kxd4Engine, CloseAbortsAHangingWriteAndResetsWhenAsked) {
  ASSERT_EQ(engine.Open(1), 0);
  link.Hold(true);
  int64_t n = 4;
  // The 60 second deadline is far off, so it is the close that ends this write. The lambda uses n
  // by reference, so get() must return before n goes away.
  auto writer = std::async(std::launch::async, [&] { return engine.Write(Channel("ORVEK-DATA"), "data", &n, true, 60000); });
  // Without this wait Close could run before the write had reached the link, and there would be
  // nothing to abort.
  ASSERT_TRUE(link.WaitEntered(1));
  engine.Close();
  EXPECT_EQ(writer.get(), -1);
  EXPECT_EQ(link.Resets(), 1);
  link.Hold(false);
  link.Rearm();
  // Nothing in progress: no abort unless a reset at close was asked for.
  ASSERT_EQ(engine.Open(1), 0);
  engine.Close();
  // Still the one abort of the hanging write; the idle close added none.
  EXPECT_EQ(link.Aborts(), 1);
  ASSERT_EQ(engine.Open(1), 0);
  engine.RequestResetAtClose();
  engine.Close();
  EXPECT_EQ(link.Resets(), 2);
}

TEST_F(Kxd4Engine, ConcurrentWritersOnTwoChannelsEachGetTheirBytes) {
  ASSERT_EQ(engine.Open(1), 0);
  auto run = [&](const char* name, char c) {
    Bytes d(30000, static_cast<uint8_t>(c));
    for (int i = 0; i < 5; ++i) {
      int64_t n = static_cast<int64_t>(d.size());
      // Reports through the return value because gtest's ASSERT macros cannot be used in a
      // function that returns bool. A count of 29999 would mean a carried-over write and fails as
      // well.
      if (engine.Write(Channel(name), d.data(), &n, true, 20000) != 0 || n != 30000) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, run, "ORVEK-DATA", 'a');
  auto b = std::async(std::launch::async, run, "ORVEK-DOWNCONTENT", 'b');
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  size_t perChannel[2] = {};
  for (const auto& f : Frames(link.Written(), 27)) {
    const uint8_t want = f.channel == 0x40 ? 'a' : 'b';
    // Each writer sends a single letter, so one byte under the wrong channel shows up here. The
    // totals of 5 times 30000 then catch lost or repeated frames.
    EXPECT_TRUE(std::all_of(f.payload.begin(), f.payload.end(), [&](uint8_t x) { return x == want; }));
    perChannel[f.channel == 0x40 ? 0 : 1] += f.payload.size();
  }
  EXPECT_EQ(perChannel[0], 150000u);
  EXPECT_EQ(perChannel[1], 150000u);
}

TEST_F(Kxd4Engine, AMessageThatNeverEndsIsCapped) {
  ASSERT_EQ(engine.Open(0), 0);
  ASSERT_TRUE(link.WaitDrained());
  const Bytes piece(8000, 'm');
  // The division rounds down, so two more pieces bring the total over the cap by more than 8000
  // bytes. No piece has the end flag.
  const int pieces = static_cast<int>(KXD4::kMaxMessageBytes / 8000) + 2;
  for (int i = 0; i < pieces; ++i) link.Reply(Kxd4Reply(0x22, 0, piece));
  uint8_t b[100];
  int64_t n = sizeof b;
  int end = 0;
  // Only 100 bytes are asked for, yet the read fails instead of handing out the start of the
  // oversized message.
  EXPECT_EQ(engine.Read(Channel("ORVEK-DOWNCONTENT"), b, &n, &end, 20000), -1);
  // The read side stays failed for this open.
  n = sizeof b;
  EXPECT_EQ(engine.Read(Channel("ORVEK-CTRL"), b, &n, &end, 100), -1);
}
