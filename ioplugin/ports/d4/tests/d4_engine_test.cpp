// The channel engine against the in-memory printer: packet mode, the services, credit
// both ways, data byte-exact, close and exit, error replies and a cancel from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "peer_link.h"
#include "plat/clock.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kCtrlSocket = 0x02, kDataSocket = 0x40, kMibSocket = 0x03;

// The bytes repeat after 2048, so successive 4090-byte payloads start at different places in the
// cycle (0, 2042, 2036) and a lost or swapped packet spoils the comparison.
Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return b;
}

// Declaration order matters: the link refers to the peer and the engine to the link, so each is
// built after what it uses and destroyed before it.
struct Fixture : ::testing::Test {
  sim::D4Peer peer;
  PeerLink link{peer};
  OVD4Common engine{&link, 1};

  // Uses EXPECT because gtest's ASSERT macros cannot stand in a function that returns a value. The
  // handle starts null, so that a failed open can be told from it.
  void* OpenService(const char* name, int expect = 0, uint32_t ms = 5000) {
    void* h = nullptr;
    EXPECT_EQ(engine.OpenChannel(&h, name, ms, 0, false, 0, false), expect) << name;
    return h;
  }
  // Gathers pieces of up to 3000 bytes until the end mark. A failed read returns what came so far,
  // and the cap of 1000 calls stops reads that keep succeeding without an end mark.
  Bytes ReadMessage(void* h, uint32_t ms = 5000) {
    Bytes out;
    for (int i = 0; i < 1000; ++i) {
      uint8_t buf[3000];
      int64_t n = sizeof buf;
      int end = 0;
      if (engine.ReadChannel(h, buf, &n, &end, ms) != 0) break;
      out.insert(out.end(), buf, buf + n);
      if (end) break;
    }
    return out;
  }
};

using D4Engine = Fixture;

TEST_F(D4Engine, OpensEveryServiceAndClosesWithBothExits) {
  ASSERT_EQ(engine.Open(5000), 0);
  EXPECT_TRUE(peer.InPacketMode());
  EXPECT_TRUE(peer.Initialised());
  const char* names[] = {"ORVEK-CTRL", "ORVEK-DATA", "ORVEK-XCTRL", "ORVEK-DOWNCONTENT", "ORVEK-MIB"};
  // Paired with names by index; handles follows the same order, so handles[2] is the channel on
  // socket 0x21.
  const uint8_t sockets[] = {kCtrlSocket, kDataSocket, 0x21, 0x22, kMibSocket};
  void* handles[5] = {};
  for (int i = 0; i < 5; ++i) {
    handles[i] = OpenService(names[i]);
    EXPECT_TRUE(peer.ChannelOpen(sockets[i])) << names[i];
  }
  int32_t w = 0, r = 0;
  ASSERT_EQ(engine.GetPacketSize(handles[0], &w, &r), 0);
  // The sizes reported are data bytes, with the 6-byte packet header already taken off: 506 for
  // the control channel, 4090 for data.
  EXPECT_EQ(w, 512 - 6);
  ASSERT_EQ(engine.GetPacketSize(handles[1], &w, &r), 0);
  EXPECT_EQ(w, 4096 - 6);
  EXPECT_EQ(r, 4102 - 6);
  void* again = nullptr;
  EXPECT_EQ(engine.OpenChannel(&again, "ORVEK-CTRL", 1000, 0, false, 0, false), -1);  // in use
  EXPECT_EQ(engine.CloseChannel(handles[2]), 0);
  EXPECT_FALSE(peer.ChannelOpen(0x21));
  EXPECT_EQ(engine.CloseChannel(handles[2]), 0);  // stale handle
  // Four channels are still open here. Close has to close them before it sends the one Exit, which
  // must be the last command.
  EXPECT_EQ(engine.Close(), 0);
  for (uint8_t s : sockets) EXPECT_FALSE(peer.ChannelOpen(s));
  EXPECT_EQ(peer.ExitCommands(), 1);
  EXPECT_TRUE(peer.ExitedPacketMode());
  EXPECT_EQ(peer.ProtocolErrors(), 0);
  const Bytes cmds = peer.Commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.front(), d4::kInit);
  EXPECT_EQ(cmds.back(), d4::kExit);
}

TEST_F(D4Engine, EveryEngineTypeMovesDataWithItsOwnBusTimeOut) {
  struct Case {
    int type;
    uint32_t busMs;
  };
  for (Case c : {Case{1, 10000}, Case{2, 30000}, Case{3, 60000}, Case{7, 10000}}) {
    SCOPED_TRACE(c.type);
    sim::D4Peer p;
    PeerLink l(p);
    OVD4Common e(&l, c.type);
    EXPECT_EQ(e.GetBusTimeoutMilliSec(), c.busMs);
    ASSERT_EQ(e.Open(5000), 0);
    void* h = nullptr;
    ASSERT_EQ(e.OpenChannel(&h, "ORVEK-DATA", 5000, 0, true, 0, true), 0);
    int32_t w = 0, r = 0;
    ASSERT_EQ(e.GetPacketSize(h, &w, &r), 0);
    // Type 1 gets 65535 - 6 = 65529 data bytes, room for the 9000 bytes below in one packet; the
    // others get 4090 and need three packets, of 4090, 4090 and 820.
    EXPECT_EQ(w, (c.type == 1 ? 0xFFFF : 4096) - 6);  // the large-packet flag counts on type 1 only
    const Bytes out = Pattern(9000, static_cast<unsigned>(c.type));
    int64_t n = static_cast<int64_t>(out.size());
    ASSERT_EQ(e.WriteChannel(h, out.data(), &n, false, 5000), 0);
    EXPECT_EQ(p.Received(kDataSocket), out);
    const Bytes in = Pattern(5000, 11);
    p.Send(kDataSocket, in, true);
    Bytes got;
    // The loop goes by the byte count instead of the end mark, and its cap of 20 keeps empty
    // successful reads from running on for good.
    for (int i = 0; i < 20 && got.size() < in.size(); ++i) {
      uint8_t buf[8192];
      int64_t m = sizeof buf;
      int end = 0;
      ASSERT_EQ(e.ReadChannel(h, buf, &m, &end, 5000), 0);
      got.insert(got.end(), buf, buf + m);
    }
    EXPECT_EQ(got, in);
    EXPECT_EQ(e.Close(), 0);
  }
}

TEST_F(D4Engine, ExitCommandsFollowTheLinksWishes) {
  struct Case {
    bool exit, orvekExit;
  };
  // The two wishes are independent: needExit_ decides on the Exit transaction and needOrvekExit_
  // on leaving packet mode, and the channel is closed whichever is set. The first test covers the
  // case where both exits are sent.
  for (Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    sim::D4Peer p;
    PeerLink l(p);
    l.needExit_ = c.exit;
    l.needOrvekExit_ = c.orvekExit;
    OVD4Common e(&l, 1);
    ASSERT_EQ(e.Open(5000), 0);
    void* h = nullptr;
    ASSERT_EQ(e.OpenChannel(&h, "ORVEK-DATA", 5000, 0, false, 0, false), 0);
    EXPECT_EQ(e.Close(), 0);
    EXPECT_FALSE(p.ChannelOpen(kDataSocket));
    EXPECT_EQ(p.ExitCommands(), c.exit ? 1 : 0);
    EXPECT_EQ(p.ExitedPacketMode(), c.orvekExit);
  }
}

TEST_F(D4Engine, OldOutputBeforeThePacketModeAnswerIsDrainedOrSkipped) {
  const std::string text = "@BDC ST2\r\nST:00;";
  peer.QueueRaw(Bytes(text.begin(), text.end()));
  ASSERT_EQ(engine.Open(5000), 0);
  EXPECT_TRUE(peer.Initialised());
}

TEST_F(D4Engine, DrainThatNeverEndsRestartsTheLinkAndTriesOnceMore) {
  link.hangReads_ = true;  // the first drain read never comes back by itself
  ASSERT_EQ(engine.Open(5000), 0);
  EXPECT_GE(link.Kills(), 1);
  // Exactly one close and one open: the link is restarted once, and the second try has to succeed.
  EXPECT_EQ(link.closes_.load(), 1);
  EXPECT_EQ(link.opens_.load(), 1);
  EXPECT_TRUE(peer.Initialised());
}

TEST_F(D4Engine, SilentPrinterFailsTheOpen) {
  struct Silent : PeerLink {
    using PeerLink::PeerLink;
    // Claims success with the length unchanged, so the engine believes its bytes went out and
    // waits for an answer the peer cannot give.
    int Write(void*, const void*, int64_t* length) override { return *length >= 0 ? 0 : -1; }
  };
  sim::D4Peer p;
  Silent l(p);
  OVD4Common e(&l, 1);
  const auto start = plat::now();
  EXPECT_EQ(e.Open(1000), -1);  // one unanswered switch outlasts the open's own time
  EXPECT_LT(plat::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(l.opens_.load(), 0);
}

TEST_F(D4Engine, DataBothWaysByteExactNeverWithoutCredit) {
  struct Case {
    const char* what;
    uint16_t creditPerRequest;
    int late;
    size_t split;
  };
  const Case cases[] = {
      {"plenty of credit", 16, 0, 0},
      {"three credits at a time", 3, 0, 0},
      {"credit granted late", 2, 3, 0},
      {"replies split into small reads", 4, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::D4Peer p;
    PeerLink l(p);
    OVD4Common e(&l, 1);
    p.SetCreditPerRequest(c.creditPerRequest);
    p.GrantLate(c.late);
    p.SetSplit(c.split);
    ASSERT_EQ(e.Open(5000), 0);
    void* h = nullptr;
    ASSERT_EQ(e.OpenChannel(&h, "ORVEK-DATA", 5000, 0, false, 0, false), 0);
    const Bytes out = Pattern(30000, 1);
    int64_t n = static_cast<int64_t>(out.size());
    ASSERT_EQ(e.WriteChannel(h, out.data(), &n, true, 10000), 0);
    EXPECT_EQ(n, static_cast<int64_t>(out.size()));
    EXPECT_EQ(p.Received(kDataSocket), out);
    // 30000 bytes take eight packets (seven of 4090 and one of 1370) yet count as one message, so
    // only the last may carry the end bit.
    EXPECT_EQ(p.MessagesReceived(kDataSocket), 1);
    EXPECT_EQ(p.CreditViolations(), 0);
    // Each late grant costs one more request, so three late ones need at least four requests.
    EXPECT_GE(p.CreditRequests(), c.late + 1);

    const Bytes in = Pattern(20000, 9);
    p.Send(kDataSocket, in, true);
    Bytes got;
    for (int i = 0; i < 100 && got.size() < in.size(); ++i) {
      uint8_t buf[5000];
      int64_t m = sizeof buf;
      int end = 0;
      ASSERT_EQ(e.ReadChannel(h, buf, &m, &end, 5000), 0);
      got.insert(got.end(), buf, buf + m);
    }
    EXPECT_EQ(got, in);
    EXPECT_EQ(p.ProtocolErrors(), 0);
    EXPECT_EQ(e.Close(), 0);
  }
}

TEST_F(D4Engine, BufferedChannelSendsItsRingByteExact) {
  struct Case {
    const char* what;
    const char* service;
    uint8_t socket;
    int flushMode;
    uint16_t credit;
  };
  const Case cases[] = {
      {"data, flush mode 0", "ORVEK-DATA", kDataSocket, 0, 16},
      {"data, flush mode 1, little credit", "ORVEK-DATA", kDataSocket, 1, 1},
      {"control, small slots", "ORVEK-CTRL", kCtrlSocket, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::D4Peer p;
    PeerLink l(p);
    OVD4Common e(&l, 1);
    p.SetCreditPerRequest(c.credit);
    ASSERT_EQ(e.Open(5000), 0);
    void* h = nullptr;
    ASSERT_EQ(e.OpenChannel(&h, c.service, 5000, 8192, false, c.flushMode, false), 0);
    const Bytes out = Pattern(40000, 2);
    size_t at = 0;
    for (int i = 0; i < 20000 && at < out.size(); ++i) {
      int64_t n = static_cast<int64_t>(std::min<size_t>(3000, out.size() - at));
      // n goes in as the bytes offered and comes back as the bytes taken, possibly 0 when the ring
      // is full. The end flag is worked out from the offer before the call, so a last piece taken
      // in part is offered again with the flag still set.
      ASSERT_EQ(e.WriteChannelBuffer(h, out.data() + at, &n, at + n == out.size()), 0);
      at += static_cast<size_t>(n);
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(at, out.size());
    int rc = 1;
    for (int i = 0; i < 20000 && rc == 1; ++i) {
      // A result of 1 means data is still waiting and the flush must be repeated; 0 means the ring
      // has been sent.
      rc = e.FlushChannelBuffer(h);
      if (rc == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.Received(c.socket), out);
    EXPECT_EQ(p.MessagesReceived(c.socket), 1);
    EXPECT_EQ(p.CreditViolations(), 0);
    EXPECT_EQ(p.ProtocolErrors(), 0);
    EXPECT_EQ(e.CloseChannel(h), 0);
  }
  ASSERT_EQ(engine.Open(5000), 0);
  // OpenService asks for a buffer size of 0, so this channel has no ring and both buffer calls
  // must fail.
  void* h = OpenService("ORVEK-MIB");
  int64_t n = 1;
  EXPECT_EQ(engine.WriteChannelBuffer(h, "x", &n, false), -1);  // an unbuffered channel
  EXPECT_EQ(engine.FlushChannelBuffer(h), -1);
}

TEST_F(D4Engine, MultiPacketWriteGoesOutInOneLinkWrite) {
  // Three credits are exactly what 10000 bytes need, so the whole write can go out under a single
  // grant.
  peer.SetCreditPerRequest(3);
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-DATA");
  void* ctrl = OpenService("ORVEK-CTRL");
  const Bytes out = Pattern(10000, 3);
  // Cleared after both opens, so that the log holds the traffic of the write alone.
  link.ClearWrites();
  int64_t n = static_cast<int64_t>(out.size());
  ASSERT_EQ(engine.WriteChannel(h, out.data(), &n, true, 5000), 0);
  // CreditRequest, then one write of three packets (4090 + 4090 + 1820 payload).
  const std::vector<int64_t> writes = link.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], 10000 + 3 * 6);
  // The control channel sends one packet per link write.
  link.ClearWrites();
  n = 1000;
  ASSERT_EQ(engine.WriteChannel(ctrl, out.data(), &n, true, 5000), 0);
  const std::vector<int64_t> cw = link.Writes();
  // 1000 bytes split into 506 and 494, sent as link writes of 512 and 500. They are counted rather
  // than indexed, because credit requests can stand in the same log.
  EXPECT_EQ(std::count(cw.begin(), cw.end(), 512), 1);
  EXPECT_EQ(std::count(cw.begin(), cw.end(), 1000 - 506 + 6), 1);
  EXPECT_EQ(peer.Received(kCtrlSocket), Bytes(out.begin(), out.begin() + 1000));
}

TEST_F(D4Engine, EmptyEndOfMessageWriteAndSizeQuery) {
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-MIB");
  int64_t n = 0;
  // No data but an end mark still sends a bare header packet, which the printer counts as a
  // message.
  EXPECT_EQ(engine.WriteChannel(h, nullptr, &n, true, 5000), 0);
  EXPECT_EQ(peer.MessagesReceived(kMibSocket), 1);
  const Bytes in = Pattern(300, 4);
  peer.Send(kMibSocket, in, true);
  // Learn the size first without a buffer, then read the message in one go.
  int64_t size = 0;
  // A query may succeed with size 0 while the message has not arrived, so it is repeated up to 50
  // times. It takes no data: ReadMessage still gets the 300 bytes.
  for (int i = 0; i < 50 && size == 0; ++i) {
    size = 0;
    ASSERT_EQ(engine.ReadChannel(h, nullptr, &size, nullptr, 5000), 0);
  }
  EXPECT_EQ(size, 300);
  EXPECT_EQ(ReadMessage(h), in);
}

TEST_F(D4Engine, RefusedOpenIsAskedAgainUntilTheDeadline) {
  ASSERT_EQ(engine.Open(5000), 0);
  peer.RefuseOpens(2);
  void* h = OpenService("ORVEK-CTRL");
  EXPECT_TRUE(peer.ChannelOpen(kCtrlSocket));
  peer.RefuseOpens(1000000);
  const auto start = plat::now();
  // Result 1 means the deadline passed while the printer kept refusing, unlike the -1 of a
  // failure. The lower time bound, with 100 ms of slack, shows that the engine did not give up
  // early.
  void* never = OpenService("ORVEK-DATA", 1, 2000);
  EXPECT_EQ(never, nullptr);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(1900));
  EXPECT_LT(plat::now() - start, std::chrono::milliseconds(8000));
  EXPECT_NE(h, nullptr);
}

TEST_F(D4Engine, CancelEndsARefusedOpenAndStopWriteDataEndsDataWrites) {
  ASSERT_EQ(engine.Open(5000), 0);
  peer.RefuseOpens(1000000);
  auto opener = std::async(std::launch::async, [&] {
    void* h = nullptr;
    return engine.OpenChannel(&h, "ORVEK-XCTRL", 600000, 0, false, 0, false);
  });
  // The ten-minute limit leaves the cancel as the one thing that can end the open soon. The pause
  // gives the opener time to start being refused first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  link.cancel_ = true;
  ASSERT_EQ(opener.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(opener.get(), -27);
  link.cancel_ = false;
  peer.RefuseOpens(0);
  void* data = OpenService("ORVEK-DATA");
  void* ctrl = OpenService("ORVEK-CTRL");
  link.stopWriteData_ = true;
  const Bytes b = Pattern(100, 0);
  int64_t n = 100;
  EXPECT_EQ(engine.WriteChannel(data, b.data(), &n, true, 5000), -1);
  EXPECT_EQ(n, 0);
  n = 100;
  EXPECT_EQ(engine.WriteChannel(ctrl, b.data(), &n, true, 5000), 0);  // control goes on
  EXPECT_EQ(n, 100);
}

TEST_F(D4Engine, BadNamesAreRefusedWithoutTraffic) {
  ASSERT_EQ(engine.Open(5000), 0);
  const size_t before = link.Writes().size();
  // An unknown name, one that is a character over the limit of 40, and one in the wrong case are
  // refused before a packet is sent, as the unchanged write count shows.
  for (std::string name : {std::string("ORVEK-PRINT"), std::string(41, 'A'), std::string("orvek-ctrl")}) {
    void* h = nullptr;
    EXPECT_EQ(engine.OpenChannel(&h, name.c_str(), 1000, 0, false, 0, false), -1) << name;
  }
  EXPECT_EQ(link.Writes().size(), before);
}

TEST_F(D4Engine, ErrorRepliesFromThePrinter) {
  // A failed Init is asked again after a pause; a failed GetSocketID fails the open.
  peer.FailNext(d4::kInit, 1);
  ASSERT_EQ(engine.Open(10000), 0);
  const Bytes cmds = peer.Commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), d4::kInit), 2);
  peer.FailNext(d4::kGetSocketID, 1);
  OpenService("ORVEK-XCTRL", -1);
  void* h = OpenService("ORVEK-XCTRL");  // asked again, it opens
  ASSERT_NE(h, nullptr);
  // An Error packet naming the channel fails it; the others go on.
  void* mib = OpenService("ORVEK-MIB");
  // 0x21 is the socket of ORVEK-XCTRL, opened above as h.
  peer.SendErrorPacket(0x21);
  int64_t n = 0;
  EXPECT_EQ(engine.WriteChannel(mib, nullptr, &n, true, 5000), 0);  // its reads take in the Error
  const Bytes b = Pattern(10, 0);
  // A few writes may still pass before the engine has taken in the Error; the write after the loop
  // shows that the failure lasts.
  for (int i = 0; i < 20; ++i) {
    n = 10;
    if (engine.WriteChannel(h, b.data(), &n, true, 2000) == -1) break;
  }
  n = 10;
  EXPECT_EQ(engine.WriteChannel(h, b.data(), &n, true, 2000), -1);
  EXPECT_FALSE(engine.LinkFailed());
}

TEST_F(D4Engine, PrinterCreditBeyondTheLimitIsRefused) {
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-DATA");
  // Three grants follow: one too large, one for a socket without a channel and one that fits. The
  // refusals go back in the credit reply and leave the link usable. The results of the reads do
  // not matter, since no data is sent and they run out after 300 ms.
  peer.SendCreditCommand(kDataSocket, 0xFFFF);
  int64_t n = 0;
  uint8_t buf[8];
  int end = 0;
  n = sizeof buf;
  engine.ReadChannel(h, buf, &n, &end, 300);  // a read takes in the printer's command
  EXPECT_EQ(peer.LastCreditReplyResult(), d4::kResultCreditOverflow);
  peer.SendCreditCommand(0x55, 1);
  n = sizeof buf;
  engine.ReadChannel(h, buf, &n, &end, 300);
  EXPECT_EQ(peer.LastCreditReplyResult(), d4::kResultNoSuchSocket);
  peer.SendCreditCommand(kDataSocket, 5);
  n = sizeof buf;
  engine.ReadChannel(h, buf, &n, &end, 300);
  EXPECT_EQ(peer.LastCreditReplyResult(), d4::kResultOk);
  EXPECT_FALSE(engine.LinkFailed());
}

TEST_F(D4Engine, MalformedPacketFailsTheLinkAndEveryLaterCall) {
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-DATA");
  peer.QueueRaw(Bytes{0x40, 0x40, 0x00, 0x03, 0x00, 0x00});  // length field shorter than a header
  uint8_t buf[16];
  int64_t n = sizeof buf;
  int end = 0;
  // A length of 3 is below the 6 header bytes, the case PacketReader::Take answers with Error. The
  // start of the next packet is then unknown, so the whole link fails and not the channel alone.
  EXPECT_EQ(engine.ReadChannel(h, buf, &n, &end, 2000), -1);
  EXPECT_TRUE(engine.LinkFailed());
  n = 4;
  EXPECT_EQ(engine.WriteChannel(h, buf, &n, true, 1000), -1);
  void* other = nullptr;
  EXPECT_EQ(engine.OpenChannel(&other, "ORVEK-CTRL", 1000, 0, false, 0, false), -1);
  engine.Close();
  // A fresh open starts clean.
  sim::D4Peer p2;
  PeerLink l2(p2);
  OVD4Common e2(&l2, 1);
  EXPECT_EQ(e2.Open(5000), 0);
}

TEST_F(D4Engine, PrinterInputThatCouldNeverEndFailsTheLink) {
  struct Case {
    const char* what;
    uint16_t grantedSize;  // a packet size without room for data
    size_t endless;        // bytes of one message that never ends
  };
  // A granted size of 6 leaves 6 - 6 = 0 data bytes, so a write could never advance. The second
  // case sends 1048576 + 32768 = 1081344 bytes without an end bit, which would grow the stored
  // message past 1 MiB.
  for (Case c : {Case{"granted size of a bare header", 6, 0}, Case{"message without end past 1 MiB", 0xFFFF, (1 << 20) + 0x8000}}) {
    SCOPED_TRACE(c.what);
    sim::D4Peer p;
    PeerLink l(p);
    OVD4Common e(&l, 1);
    p.CapGrantedSize(c.grantedSize);
    ASSERT_EQ(e.Open(5000), 0);
    void* h = nullptr;
    if (c.endless == 0) {
      EXPECT_EQ(e.OpenChannel(&h, "ORVEK-XCTRL", 5000, 0, false, 0, false), -1);
    } else {
      ASSERT_EQ(e.OpenChannel(&h, "ORVEK-XCTRL", 5000, 0, false, 0, false), 0);
      p.Send(0x21, Bytes(c.endless, 0x33), false);
      uint8_t buf[64];
      int64_t n = sizeof buf;
      int end = 0;
      EXPECT_EQ(e.ReadChannel(h, buf, &n, &end, 600000), -1);
    }
    EXPECT_TRUE(e.LinkFailed());
  }
}

TEST_F(D4Engine, UnansweredCreditRequestFailsTheWrite) {
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-DATA");
  // The lost request brings no credit, so the write has to fail; sending the data anyway would
  // show as a credit violation.
  peer.LoseCreditRequests(1);
  const Bytes b = Pattern(100, 0);
  int64_t n = 100;
  EXPECT_EQ(engine.WriteChannel(h, b.data(), &n, true, 30000), -1);
  EXPECT_EQ(peer.CreditViolations(), 0);
}

TEST_F(D4Engine, CloseFromAnotherThreadEndsABlockedRead) {
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-DATA");
  const auto start = plat::now();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    int64_t n = sizeof buf;
    int end = 0;
    return engine.ReadChannel(h, buf, &n, &end, 600000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A zero wait that times out shows the reader is still blocked, so it is Close that ends it.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  engine.Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_LT(plat::now() - start, std::chrono::seconds(60));
}

TEST_F(D4Engine, CloseKillsAHangingRead) {
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = OpenService("ORVEK-DATA");
  link.hangReads_ = true;
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    int64_t n = sizeof buf;
    int end = 0;
    return engine.ReadChannel(h, buf, &n, &end, 600000);
  });
  // Only a read inside the link needs the kill: wait (bounded) for the reader to get there.
  for (int i = 0; i < 10000 && link.HungReads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(link.HungReads(), 0);
  const auto start = plat::now();
  engine.Close();
  // Close time-out plus a second, and a second for callers inside.
  EXPECT_LT(plat::now() - start, std::chrono::seconds(10 + 1 + 1 + 5));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_GE(link.Kills(), 1);
}

TEST_F(D4Engine, TwoChannelsOnTwoThreadsBothProgress) {
  peer.SetCreditPerRequest(2);
  ASSERT_EQ(engine.Open(5000), 0);
  void* data = OpenService("ORVEK-DATA");
  void* ctrl = OpenService("ORVEK-CTRL");
  // At two credits a request neither write fits one grant: 50000 bytes take 13 data packets and
  // 7000 bytes take 14 control packets, so both threads keep asking for credit on the shared link.
  const Bytes a = Pattern(50000, 5), b = Pattern(7000, 6);
  auto wa = std::async(std::launch::async, [&] {
    int64_t n = static_cast<int64_t>(a.size());
    return engine.WriteChannel(data, a.data(), &n, true, 20000) == 0 && n == static_cast<int64_t>(a.size());
  });
  auto wb = std::async(std::launch::async, [&] {
    int64_t n = static_cast<int64_t>(b.size());
    return engine.WriteChannel(ctrl, b.data(), &n, true, 20000) == 0 && n == static_cast<int64_t>(b.size());
  });
  EXPECT_TRUE(wa.get());
  EXPECT_TRUE(wb.get());
  EXPECT_EQ(peer.Received(kDataSocket), a);
  EXPECT_EQ(peer.Received(kCtrlSocket), b);
  EXPECT_EQ(peer.CreditViolations(), 0);
}

}  // namespace

TEST_F(D4Engine, BufferedMultiPacketChannelBatchesItsSlots) {
  peer.SetCreditPerRequest(16);
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = nullptr;
  // The 256 KiB asked for exceeds the 100000 bytes to send, so slots can pile up and be batched,
  // and the write loop needs no pause.
  ASSERT_EQ(engine.OpenChannel(&h, "ORVEK-DATA", 5000, 0x40000, false, 0, true), 0);
  // Fills 25 slots of 4096 bytes, so an end bit on each packet would show up as 25 messages at the
  // printer; the last check demands fewer than 24.
  const Bytes out = Pattern(100000, 5);
  link.ClearWrites();
  size_t at = 0;
  for (int i = 0; i < 20000 && at < out.size(); ++i) {
    int64_t n = static_cast<int64_t>(out.size() - at);
    ASSERT_EQ(engine.WriteChannelBuffer(h, out.data() + at, &n, at + n == out.size()), 0);
    at += static_cast<size_t>(n);
  }
  int rc = 1;
  for (int i = 0; i < 20000 && rc == 1; ++i) {
    rc = engine.FlushChannelBuffer(h);
    if (rc == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(peer.Received(kDataSocket), out);
  EXPECT_EQ(peer.CreditViolations(), 0);
  // Several 4102-byte packets per link write, never past the 64 KiB write room.
  const std::vector<int64_t> writes = link.Writes();
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](int64_t w) { return w > 4102; }));
  // Fifteen packets of 4102 bytes make 61530 and fit; a sixteenth would give 65632.
  EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](int64_t w) { return w <= 65536; }));
  // Every packet of a batch on an every-packet-ends channel but the last goes without the end bit.
  EXPECT_LT(peer.MessagesReceived(kDataSocket), static_cast<int>(out.size() / 4096));
}

TEST_F(D4Engine, UnansweredInitsSpendTheTransactionCreditAndEndTheOpen) {
  struct NoInit : PeerLink {
    using PeerLink::PeerLink;
    std::atomic<int> inits{0};
    int Write(void* handle, const void* data, int64_t* length) override {
      const auto* b = static_cast<const uint8_t*>(data);
      // Picks out the 8-byte Init on socket 0 by its length and command. The length test comes
      // first, so b[6] lies inside the data. Other writes go through, so the switch to packet mode
      // still works.
      if (*length == 8 && b[0] == 0 && b[3] == 8 && b[6] == d4::kInit) {
        ++inits;
        return 0;  // the printer never hears it
      }
      return PeerLink::Write(handle, data, length);
    }
  };
  sim::D4Peer p;
  NoInit l(p);
  OVD4Common e(&l, 1);
  const auto start = plat::now();
  // The ten-minute limit is far off, so running out of credit is what ends the open.
  EXPECT_EQ(e.Open(600000), -1);
  EXPECT_EQ(l.inits.load(), 2);  // two credits, two tries
  EXPECT_LT(plat::now() - start, std::chrono::seconds(60));
}

TEST_F(D4Engine, ASocketIDReplyWithoutTheNameFailsOnlyThatChannel) {
  ASSERT_EQ(engine.Open(5000), 0);
  peer.AnswerSocketIDWithoutName(true);
  void* h = nullptr;
  // Without the name the reply cannot be matched to the service asked for, so the open fails, but
  // the link stays in use.
  EXPECT_EQ(engine.OpenChannel(&h, "ORVEK-CTRL", 5000, 0, false, 0, false), -1);
  peer.AnswerSocketIDWithoutName(false);
  void* ctrl = OpenService("ORVEK-CTRL");  // the link is still good
  ASSERT_NE(ctrl, nullptr);
  const Bytes out = {'s', 't', 1, 0, 1};
  int64_t n = 5;
  EXPECT_EQ(engine.WriteChannel(ctrl, out.data(), &n, true, 5000), 0);
  EXPECT_EQ(peer.Received(kCtrlSocket), out);
}

TEST_F(D4Engine, AKilledDrainWhoseSliceBringsNothingIsAPlainFailure) {
  // The first KillIO does not end the hanging read; only the close's does.
  struct Deaf : PeerLink {
    using PeerLink::PeerLink;
    std::atomic<int> kills{0};
    std::mutex m;
    std::condition_variable cv;
    // Ignores the peer and blocks until the second KillIO, or for 120 seconds as a last resort, so
    // the first kill shows no effect.
    int Read(void*, void*, int64_t* length) override {
      std::unique_lock<std::mutex> lock(m);
      plat::clock().waitUntil(cv, lock, plat::now() + std::chrono::seconds(120), [this] { return kills.load() >= 2; });
      *length = 0;
      return -1;
    }
    void KillIO() override {
      // The count changes under the mutex the waiter holds while testing it. Without the lock, the
      // notify could fall between that test and the wait and be missed.
      std::lock_guard<std::mutex> lock(m);
      ++kills;
      cv.notify_all();
    }
  };
  sim::D4Peer p;
  Deaf l(p);
  OVD4Common e(&l, 1);
  EXPECT_EQ(e.Open(60000), -1);
  EXPECT_EQ(l.closes_.load(), 0);  // no restart of the link
  EXPECT_EQ(l.opens_.load(), 0);
  EXPECT_GE(l.kills.load(), 2);
}

TEST_F(D4Engine, BufferedWritesAndACloseOnTwoThreadsAreOrdered) {
  peer.SetCreditPerRequest(2);
  ASSERT_EQ(engine.Open(5000), 0);
  void* h = nullptr;
  ASSERT_EQ(engine.OpenChannel(&h, "ORVEK-DATA", 5000, 0x10000, false, 0, false), 0);
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    const Bytes chunk = Pattern(3000, 9);
    // This is far more than the 64 KiB ring holds, so the writer is still busy when the close
    // comes. A full ring gives result 0 with fewer bytes taken, which is no reason to stop.
    for (int i = 0; i < 100000; ++i) {
      int64_t n = static_cast<int64_t>(chunk.size());
      if (engine.WriteChannelBuffer(h, chunk.data(), &n, false) != 0) break;
      if (engine.FlushChannelBuffer(h) < 0) break;
      wrote = true;
    }
  });
  // Waits for one successful write and flush, so that the close meets a channel in use.
  for (int i = 0; i < 10000 && !wrote.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(engine.CloseChannel(h), 0);
  writer.join();  // the writer saw the channel go away and stopped
  int64_t n = 1;
  EXPECT_EQ(engine.WriteChannelBuffer(h, "x", &n, false), -1);
}
