// The USB IEEE 1284.4 link against the simulated 1284.4 printer: entering packet mode (stale
// text, a lost first answer, a failed or endless drain), channel refusals to their limits,
// a long job under each credit grant, replies split at every offset or joined, command
// limits and a printer that leaves packet mode on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "d4_connection.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usbd4/usb_d4_link.h"

using namespace d4test;

namespace {

size_t Occurrences(const Bytes& hay, const uint8_t* needle, size_t n) {
  size_t count = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle, needle + n)) != hay.end(); ++it) ++count;
  return count;
}

struct Link : D4Connection {
  using D4Connection::D4Connection;
  std::unique_ptr<IoplexHUSBD4Common> link;
  int32_t Enter() {
    if (!OpenPort()) return -99;
    link = std::make_unique<IoplexHUSBD4Common>(lm.get(), IoplexHUSBD4Common::kKindControl);
    return link->OpenTransaction();
  }
  ~Link() {
    if (link) link->CloseTransaction(0);
    link.reset();
  }
  int32_t Status(std::string* reply) {
    uint8_t buffer[256] = {};
    ControlElement e{kStatusRequestControlCommand.data(), 5, buffer, sizeof buffer};
    const int32_t r = link->ControlTransaction(&e, 0);
    reply->assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(e.replyLength));
    return r;
  }
  int32_t Send(const Bytes& data) {
    size_t done = 0;
    for (int i = 0; i < 2000000 && done < data.size(); ++i) {
      long n = static_cast<long>(std::min<size_t>(data.size() - done, 65536));
      if (link->WriteTransaction(reinterpret_cast<const char*>(data.data() + done), &n) != 0) return -1;
      done += static_cast<size_t>(n);
      if (n == 0) OVSleep(1);
    }
    for (int i = 0; i < 2000000; ++i) {
      const int32_t r = link->FlushTransaction();
      if (r != 1) return r;
      OVSleep(1);
    }
    return -98;
  }
};

const std::string kIdleStatus = "@BDC ST\r\nST:04;\f";

}  // namespace

TEST(UsbD4Link, StaleTextBeforeThePacketModeAnswerIsDiscarded) {
  Link c;
  const std::string text = "@BDC ST\r\nST:04;\f@OJL STATUS\r\n";
  c.printer->d4().SetTextBeforeEnterReply(Bytes(text.begin(), text.end()));
  ASSERT_EQ(c.Enter(), 0);
  EXPECT_TRUE(c.printer->d4().Initialised());
  EXPECT_EQ(c.printer->d4().ProtocolErrors(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  std::string reply;
  ASSERT_EQ(c.Status(&reply), 0);
  EXPECT_EQ(reply, kIdleStatus);
}

TEST(UsbD4Link, AnUnansweredFirstSwitchIsSentOnceMore) {
  Link c;
  c.printer->d4().IgnoreEnterCommands(1);
  const uint32_t start = XTickCount();
  ASSERT_EQ(c.Enter(), 0);
  // The first answer time-out on USB (600 ticks) was soft; then 500 ms and the second try.
  EXPECT_GE(XTickCount() - start, 600u + 30u);
  const Bytes sent = c.printer->data();
  EXPECT_EQ(Occurrences(sent, d4::kEnterPacketModeCommand.data(), d4::kEnterPacketModeCommand.size()), 2u);
  EXPECT_TRUE(c.printer->d4().Initialised());
}

TEST(UsbD4Link, TwoUnansweredSwitchesFailTheOpen) {
  Link c;
  c.printer->d4().IgnoreEnterCommands(2);
  EXPECT_EQ(c.Enter(), -1);
  EXPECT_FALSE(c.link->IsPacketMode());
}

TEST(UsbD4Link, AFailedDrainFailsTheOpenAfterOneReopen) {
  Link c;
  ASSERT_TRUE(c.OpenPort());
  c.printer->failReads(plat::usb::kPipeStalled);
  c.link = std::make_unique<IoplexHUSBD4Common>(c.lm.get(), IoplexHUSBD4Common::kKindControl);
  const uint32_t start = XTickCount();
  EXPECT_EQ(c.link->OpenTransaction(), -1);
  EXPECT_FALSE(c.printer->d4().InPacketMode());  // no packet mode was reported without an Init
  EXPECT_EQ(c.printer->claims(), 2);               // the port was opened again once
  EXPECT_GE(XTickCount() - start, 180u);           // the 3 s pause before the reopen
}

TEST(UsbD4Link, AHangingDrainClosesWaitsAndReopensOnce) {
  Link c;
  c.printer->setStreamUntilReleased(true);
  const uint32_t start = XTickCount();
  ASSERT_EQ(c.Enter(), 0);
  EXPECT_GE(XTickCount() - start, 180u + 180u);  // 180 ticks of drain, then 3 s
  EXPECT_EQ(c.printer->claims(), 2);
  EXPECT_TRUE(c.printer->d4().Initialised());
}

struct RefusalCase {
  bool data;
  int refusals;
  int32_t expected;
};

TEST(UsbD4Link, RefusedChannelsAreAskedAgainToTheirLimits) {
  const RefusalCase cases[] = {
      {false, 12, 0}, {false, 13, 1},  // the command channel: 12 retries
      {true, 4, 0},   {true, 5, 1},    // the data channel: 4
  };
  for (const RefusalCase& k : cases) {
    SCOPED_TRACE((k.data ? "data " : "control ") + std::to_string(k.refusals));
    Link c;
    ASSERT_EQ(c.Enter(), 0);
    if (k.data) {
      ASSERT_EQ(c.link->OpenControlTransaction(), 0);
    }
    c.printer->d4().RefuseOpens(k.refusals);
    const int32_t r = k.data ? c.link->OpenDataTransaction() : c.link->OpenControlTransaction();
    EXPECT_EQ(r, k.expected);
    EXPECT_FALSE(c.link->IsFailed());  // a refusal is not a broken link
    EXPECT_EQ(k.data ? c.link->IsDataOpen() : c.link->IsControlOpen(), k.expected == 0);
  }
}

TEST(UsbD4Link, ALongJobIsByteExactUnderEveryCreditGrant) {
  for (uint16_t credit : {1, 2, 8}) {
    SCOPED_TRACE("credit " + std::to_string(credit));
    Link c;
    c.printer->setKeepData(false);
    c.printer->d4().SetCreditPerRequest(credit);
    ASSERT_EQ(c.Enter(), 0);
    ASSERT_EQ(c.link->OpenControlTransaction(), 0);
    ASSERT_EQ(c.link->OpenDataTransaction(), 0);
    EXPECT_EQ(c.link->DataPacketSize(), 4096);
    const Bytes job = Pattern(10u << 20, credit);
    ASSERT_EQ(c.Send(job), 0);
    EXPECT_EQ(c.link->FlushTransaction(), 0);
    EXPECT_TRUE(c.printer->d4().Received(kDataSocket) == job);
    EXPECT_EQ(c.printer->d4().CreditViolations(), 0);
    EXPECT_LE(c.printer->largestBulkOut(), 0x20000u);
    EXPECT_EQ(c.printer->d4().ProtocolErrors(), 0);
    EXPECT_EQ(c.link->CloseTransaction(0), 0);
    EXPECT_FALSE(c.printer->d4().ChannelOpen(kDataSocket));
  }
}

TEST(UsbD4Link, GrantedPacketSizesAreClampedToWhatWasAsked) {
  Link c;
  c.printer->d4().CapGrantedSize(1030);
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  ASSERT_EQ(c.link->OpenDataTransaction(), 0);
  EXPECT_EQ(c.link->DataPacketSize(), 1030);
  const Bytes job = Pattern(50000);
  ASSERT_EQ(c.Send(job), 0);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), job);
  EXPECT_EQ(c.printer->d4().ProtocolErrors(), 0);
}

TEST(UsbD4Link, AGrantedSizeWithoutRoomForDataIsAProtocolError) {
  Link c;
  c.printer->d4().CapGrantedSize(6);
  ASSERT_EQ(c.Enter(), 0);
  EXPECT_EQ(c.link->OpenControlTransaction(), -1);
  EXPECT_TRUE(c.link->IsFailed());
}

TEST(UsbD4Link, RepliesSplitAtEveryOffsetAreCompletedByTheNextRead) {
  Link c;
  c.printer->d4().SetCreditPerRequest(1);
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  const size_t replyPacket = d4::kHeaderSize + kIdleStatus.size();
  for (size_t at = 1; at < replyPacket; ++at) {
    SCOPED_TRACE(at);
    // The credit reply (12 bytes) is split where it can be, the status reply after that.
    c.printer->d4().SplitNextReplyAt(at);
    std::string reply;
    ASSERT_EQ(c.Status(&reply), 0);
    EXPECT_EQ(reply, kIdleStatus);
  }
  EXPECT_FALSE(c.link->IsFailed());
}

TEST(UsbD4Link, JoinedRepliesAreParsedInOneRead) {
  Link c;
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  ASSERT_EQ(c.link->OpenDataTransaction(), 0);
  c.printer->d4().JoinReplies(true);
  // The credit reply and the data packet it lets out leave together.
  const Bytes data = Pattern(300);
  c.printer->d4().Send(kDataSocket, data, true);
  char buffer[4096] = {};
  long n = sizeof buffer;
  ASSERT_EQ(c.link->ReadTransaction(buffer, &n), 0);
  EXPECT_EQ(Bytes(buffer, buffer + n), data);
  for (size_t at : {3u, 10u, 15u}) {
    c.printer->d4().SplitNextReplyAt(at);
    c.printer->d4().Send(kDataSocket, data, true);
    n = sizeof buffer;
    ASSERT_EQ(c.link->ReadTransaction(buffer, &n), 0) << at;
    EXPECT_EQ(Bytes(buffer, buffer + n), data);
  }
}

TEST(UsbD4Link, CommandLimits) {
  Link c;
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  // 506 bytes fill a 512-byte packet; one more is refused before anything is sent.
  Bytes command(507, 'x');
  ControlElement tooLong{command.data(), 507, nullptr, 0};
  EXPECT_EQ(c.link->ControlTransaction(&tooLong, 0), -1);
  EXPECT_TRUE(c.printer->d4().Messages(kControlSocket).empty());
  ControlElement fits{command.data(), 506, nullptr, 0};
  EXPECT_EQ(c.link->ControlTransaction(&fits, 0), 0);
  ASSERT_EQ(c.printer->d4().Messages(kControlSocket).size(), 1u);
  EXPECT_EQ(c.printer->d4().Messages(kControlSocket)[0].size(), 506u);
  // A reply larger than the caller's room fails the exchange, not the link.
  uint8_t small[4] = {};
  ControlElement status{kStatusRequestControlCommand.data(), 5, small, sizeof small};
  EXPECT_EQ(c.link->ControlTransaction(&status, 0), -1);
  EXPECT_EQ(status.replyLength, 0);
  std::string reply;
  EXPECT_EQ(c.Status(&reply), 0);
}

TEST(UsbD4Link, APrinterExitIsAnsweredAndEndsLaterSteps) {
  Link c;
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  c.printer->d4().SendExit();
  std::string reply;
  EXPECT_EQ(c.Status(&reply), -1);
  EXPECT_TRUE(c.link->IsPrinterExit());
  EXPECT_EQ(c.printer->d4().ExitReplies(), 1);
  EXPECT_EQ(c.link->OpenDataTransaction(), -1);
  EXPECT_EQ(c.link->CloseTransaction(0), -1);  // no clean end: the port is reset
  EXPECT_GE(c.module->softResets(), 1);
}

TEST(UsbD4Link, FlushAnswersOneUntilEverythingIsSent) {
  Link c;
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  ASSERT_EQ(c.link->OpenDataTransaction(), 0);
  EXPECT_EQ(c.link->FlushTransaction(), 0);  // nothing queued
  const Bytes data = Pattern(1000);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(c.link->WriteTransaction(reinterpret_cast<const char*>(data.data()), &n), 0);
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(c.link->FlushTransaction(), 1);
  int32_t r = 1;
  for (int i = 0; i < 10000 && r == 1; ++i) {
    OVSleep(1);
    r = c.link->FlushTransaction();
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), data);
}

// The end of a job: the flush posts its data write just as the worker, woken by the
// write, finds no full chunk and ends its task. The post is served; the flush does not wait
// for its second post 60 ticks later.
TEST(UsbD4Link, AFlushPostedWhileTheWorkerEndsItsWriteIsServed) {
  Link c;
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  ASSERT_EQ(c.link->OpenDataTransaction(), 0);
  std::atomic<bool> flushed{false};
  c.link->SetIdleWriteHookForTesting([&] {
    c.link->FlushTransaction();
    flushed = true;
  });
  const Bytes data = Pattern(2100);  // past half a chunk: the write wakes the worker
  long n = static_cast<long>(data.size());
  ASSERT_EQ(c.link->WriteTransaction(reinterpret_cast<const char*>(data.data()), &n), 0);
  for (int i = 0; i < 100000 && !flushed.load(); ++i) OVSleep(1);
  ASSERT_TRUE(flushed.load());
  int32_t r = 1;
  for (int i = 0; i < 100000 && r == 1; ++i) {
    r = c.link->FlushTransaction();
    if (r == 1) OVSleep(1);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c.link->FlushResignals(), 0u);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), data);
}

// The end of many short jobs: the write that half a chunk posts and the flush's own post
// meet the worker at every moment; no flush waits for its 60-tick second post, and every
// byte arrives.
TEST(UsbD4Link, TheFlushOfAJobEndIsNeverLost) {
  Link c;
  c.printer->setKeepData(false);
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  ASSERT_EQ(c.link->OpenDataTransaction(), 0);
  uint64_t sent = 0;
  for (int job = 0; job < 300; ++job) {
    const Bytes data = Pattern(2100 + static_cast<size_t>(job % 7) * 300, static_cast<unsigned>(job));
    long n = static_cast<long>(data.size());
    ASSERT_EQ(c.link->WriteTransaction(reinterpret_cast<const char*>(data.data()), &n), 0);
    ASSERT_EQ(n, static_cast<long>(data.size()));
    sent += data.size();
    int32_t r = 1;
    for (int i = 0; i < 100000 && r == 1; ++i) {
      r = c.link->FlushTransaction();
      if (r == 1) OVSleep(1);
    }
    ASSERT_EQ(r, 0);
  }
  EXPECT_EQ(c.link->FlushResignals(), 0u);
  EXPECT_EQ(c.printer->d4().BytesReceived(kDataSocket), sent);
}

// Every transaction reply reaches the parser's reader when its command is awaited, and
// only then: the fuzz target picks the awaited command the same way.
TEST(UsbD4Link, EachTransactionReplyIsAcceptedWhenItsCommandIsAwaited) {
  // The parser reads nothing before a read that ends with the packet-mode answer.
  const Bytes answer = {0, 0, 0, 8, 0, 0, 0xC5, 0};
  auto packet = [](Bytes payload) {
    const size_t n = payload.size() + 6;
    Bytes p = {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 1, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  Bytes socketName = {0x89, 0, 0x40};
  for (char ch : std::string("ORVEK-DATA")) socketName.push_back(static_cast<uint8_t>(ch));
  struct Row {
    const char* name;
    uint8_t awaited;
    Bytes reply;
  } rows[] = {
      {"Init", d4::kInit, packet({0x80, 0, 0x10})},
      {"OpenChannel", d4::kOpenChannel, packet({0x81, 0, 0x02, 0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x01})},
      {"CloseChannel", d4::kCloseChannel, packet({0x82, 0, 0x02, 0x02})},
      {"Credit", d4::kCredit, packet({0x83, 0, 0x40, 0x40})},
      {"CreditRequest", d4::kCreditRequest, packet({0x84, 0, 0x40, 0x40, 0, 8})},
      {"GetSocketID", d4::kGetSocketID, packet(socketName)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IoplexHUSBD4Common awaited(nullptr, IoplexHUSBD4Common::kKindControl);
    ASSERT_EQ(awaited.ParseForTesting(answer, false, false, row.awaited), 0);
    EXPECT_EQ(awaited.ParseForTesting(row.reply, false, false, row.awaited), 0);
    // The same reply while another command waits is a protocol error.
    IoplexHUSBD4Common other(nullptr, IoplexHUSBD4Common::kKindControl);
    const uint8_t wrong = row.awaited == d4::kCredit ? d4::kCloseChannel : d4::kCredit;
    ASSERT_EQ(other.ParseForTesting(answer, false, false, wrong), 0);
    EXPECT_LT(other.ParseForTesting(row.reply, false, false, wrong), 0);
  }
}

// Attribute bit 1 on a USB address asks for 61440-byte data packets; a job goes out in
// them, batched within 0x20000 bytes per USB write.
TEST(UsbD4Link, LargePacketsWithAttributeBitOne) {
  Link c(D4Printer(), "02");
  c.printer->setKeepData(false);
  ASSERT_EQ(c.Enter(), 0);
  ASSERT_EQ(c.link->OpenControlTransaction(), 0);
  ASSERT_EQ(c.link->OpenDataTransaction(), 0);
  EXPECT_EQ(c.link->DataPacketSize(), 61440);
  const Bytes job = Pattern(1u << 20);
  ASSERT_EQ(c.Send(job), 0);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), job);
  EXPECT_GE(c.printer->largestBulkOut(), 61440u);
  EXPECT_LE(c.printer->largestBulkOut(), 0x20000u);
  EXPECT_EQ(c.printer->d4().CreditViolations(), 0);
}
