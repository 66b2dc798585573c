// The KXD4 handler over the link manager, the USB I/O module stand-in and the simulated
// KXD4 printer: control messages framed both ways, plain data around them, the refusals,
// the cancel rule with and without a stored job-cancel command, and the close-time poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "ioplex/d4/kxd4_format.h"
#include "ioplex/printer_commands.h"
#include "job_bytes.h"
#include "kxd4_connection.h"
#include "plat/clock.h"
#include "throwing_new.h"

using namespace kxd4test;
using ports_test::B;
using ports_test::Cat;
using namespace std::string_literals;

namespace {

const Bytes kEscAt2 = {0x1B, 0x40, 0x1B, 0x40};

std::string Reply(uint8_t channel, uint8_t flags, const std::string& payload) {
  std::string f = "KXD4";
  f += static_cast<char>(channel);
  f += static_cast<char>(flags);
  const uint32_t n = static_cast<uint32_t>(payload.size() + 10);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  return f + payload;
}

}  // namespace

// The first control message of a run of them goes after the entry string and the fill; a
// plain write in between makes the printer leave KXD4 and the next message enter again.
TEST(UsbKXD4Handler, ControlMessagesFramedAroundPlainData) {
  Kxd4Connection c(Kxd4Printer("KXD4,D4", "1A0"));
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.handler->FillerSize(), 0x1A0u);
  EXPECT_EQ(c.handler->ChunkSize(), 0x8000);
  const std::string command = "di" + std::string("\x01\x00\x01", 3) + std::string(95, 'q');  // 100 bytes
  ASSERT_EQ(c.KXD4Write(command), 0);
  EXPECT_EQ(c.KXD4Read(), "di:01:OK;\f");
  ASSERT_EQ(c.KXD4Write("st\x01\x00\x01"s), 0);
  EXPECT_EQ(c.KXD4Read(), "st:01:OK;\f");
  EXPECT_EQ(c.printer->entries(), 1);
  EXPECT_EQ(c.printer->fillBytes(), 0x1A0u);
  EXPECT_EQ(c.printer->badFrames(), 0u);
  const Bytes page = Pattern(70000);
  ASSERT_EQ(c.WriteAll(page), 0);
  ASSERT_EQ(c.KXD4Write("vi\x01\x00\x01"s), 0);
  EXPECT_EQ(c.KXD4Read(), "vi:01:OK;\f");
  EXPECT_EQ(c.printer->entries(), 2);
  EXPECT_EQ(c.printer->exits(), 1);
  EXPECT_EQ(c.printer->fillBytes(), 2 * 0x1A0u);
  const auto commands = c.printer->controlCommands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], command);
  // The frame header of the 100-byte message: channel 2, end flag, length 114, class 00 00 10 00.
  const Bytes wire = c.printer->data();
  const Bytes header = {'K', 'X', 'D', '4', 0x02, 0x01, 0, 0, 0, 114, 0, 0, 0x10, 0};
  const auto entry = kxd4::EntryString();
  const Bytes opening = Cat({Bytes(entry.begin(), entry.end()), Bytes(0x1A0, 0x11), header});
  const auto at = std::search(wire.begin(), wire.end(), opening.begin(), opening.end());
  EXPECT_NE(at, wire.end());
  // Plain data: the preamble once, then the page, which the exit command (counted above)
  // brought out of KXD4 again.
  const Bytes plain = c.printer->plainData();
  const Bytes preamble = Cat({B(kExitPacketModeCommand), kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusBinary))});
  EXPECT_TRUE(plain == Cat({preamble, page}));
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_EQ(c.module->softResets(), 0);
}

// Replies cut across reads and joined in one read all arrive; a small buffer waits for a
// larger one; a frame of another channel is dropped; no reply answers 0 after the time-out.
TEST(UsbKXD4Handler, RepliesArriveWholeWhateverTheirReads) {
  Kxd4Connection c(Kxd4Printer("KXD4"));
  ASSERT_EQ(c.Open(), 0);
  // 20 scaled seconds (0.4 real): one scaled second is missed by a loaded machine.
  c.lm->SetReadTimeoutSec(20);
  c.printer->splitNextControlReply(7);
  ASSERT_EQ(c.KXD4Write("st\x01\x00\x01"s), 0);
  EXPECT_EQ(c.KXD4Read(), "st:01:OK;\f");
  c.printer->joinNextTwoControlReplies();
  ASSERT_EQ(c.KXD4Write("aa\x01\x00\x01"s), 0);
  ASSERT_EQ(c.KXD4Write("bb\x01\x00\x01"s), 0);
  EXPECT_EQ(c.KXD4Read(4), "#-108");
  EXPECT_EQ(c.KXD4Read(), "aa:01:OK;\f");
  EXPECT_EQ(c.KXD4Read(), "bb:01:OK;\f");
  c.printer->pushRead(Reply(0x40, 1, "not ours") + Reply(0x02, 1, "@BDC ST2\r\n\x03"));
  EXPECT_EQ(c.KXD4Read(), "@BDC ST2\r\n\x03");  // a payload that looks like status stays whole
  const auto before = plat::now();
  EXPECT_EQ(c.KXD4Read(), "");
  EXPECT_GE(plat::now() - before, std::chrono::milliseconds(19900));
  EXPECT_GE(c.handler->DroppedReplyFrames(), 1u);
  EXPECT_FALSE(c.handler->IsFailed());
}

TEST(UsbKXD4Handler, RefusalsLeaveThePrinterUntouched) {
  Kxd4Connection c(Kxd4Printer("KXD4,D4"));
  ASSERT_EQ(c.Open(), 0);
  const uint64_t before = c.printer->bytesWritten();
  EXPECT_EQ(c.KXD4Write(std::string(kxd4::kMaxWritePayload + 1, 'x')), -1);  // one frame at most
  IoplexXPrnKXD4Record noData{nullptr, 10};
  EXPECT_EQ(c.handler->IOCTL(10, reinterpret_cast<intptr_t>(&noData)), -1);
  EXPECT_EQ(c.handler->IOCTL(10, 0), -1);
  char buffer[4];
  IoplexXPrnKXD4Record noRoom{buffer, 0};
  EXPECT_EQ(c.handler->IOCTL(11, reinterpret_cast<intptr_t>(&noRoom)), -1);
  EXPECT_EQ(c.handler->IOCTL(12, 0), -1);
  EXPECT_EQ(c.printer->bytesWritten(), before);
  EXPECT_EQ(c.printer->entries(), 0);
  uint8_t reply[16];
  ControlElement e{reinterpret_cast<const uint8_t*>("rs\x01\x00\x01"), 5, reply, sizeof reply};
  EXPECT_EQ(c.handler->Control(&e), -1);  // packet types 5 and 6 have no control interface
  EXPECT_EQ(c.handler->Tab(), 0);         // before the first write: nothing to mark
  EXPECT_EQ(c.KXD4Write(""), 0);          // an empty message sends nothing
  EXPECT_EQ(c.printer->bytesWritten(), before);
  EXPECT_EQ(c.handler->IOCTL(114, 0), 0);  // a soft reset at close
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_EQ(c.module->softResets(), 1);
}

// Without a stored job-cancel command a cancel stops writing at once; with one, writing
// goes on until the printer shows the cancel.
TEST(UsbKXD4Handler, CancelRule) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "job-cancel command stored" : "no job-cancel command");
    auto printer = Kxd4Printer("KXD4,D4");
    printer->setThrottle(2e6);
    Kxd4Connection c(printer, "14");
    if (stored) {
      ASSERT_EQ(c.lm->SetupJobCancelCommand(kJobCancel), 0);
    }
    ASSERT_EQ(c.Open(), 0);
    EXPECT_EQ(c.handler->IsCancelAcknowledged(), !stored);
    const Bytes chunk = Pattern(64 * 1024);
    long n = static_cast<long>(chunk.size());
    ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n), 0);
    c.lm->SetCancel(1);
    n = static_cast<long>(chunk.size());
    const int32_t first = c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n);
    if (!stored) {
      EXPECT_EQ(first, -1);
      EXPECT_TRUE(c.lm->IsWriteAborted());
      continue;
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(n, static_cast<long>(chunk.size()));
    EXPECT_FALSE(c.lm->IsWriteAborted());
    c.printer->setCancelState("81");  // the printer shows it in its next reports
    int32_t r = 0;
    for (int i = 0; i < 400 && r == 0; ++i) {
      n = static_cast<long>(chunk.size());
      r = c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n);
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(c.handler->IsCancelAcknowledged());
    EXPECT_TRUE(c.lm->IsWriteAborted());
    c.handler->Close();
    EXPECT_EQ(c.module->softResets(), 1);  // a cancelled close resets the printer
  }
}

// A cancelled job with data handed over: Close asks for status every 1.5 s until the
// printer shows the cancel, the cancel time-out passes, or the status cannot be read.
TEST(UsbKXD4Handler, ClosePollsStatusUntilTheCancelIsShown) {
  struct Row {
    const char* name;
    bool shown;        // the printer reports the cancel
    bool statusFails;  // its reads fail from the cancel on
    int minPolls, maxPolls;
  } rows[] = {
      {"shown at once", true, false, 1, 1},
      {"never shown: the cancel time-out ends it", false, false, 2, 4},
      {"status fails: one poll", false, true, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto printer = Kxd4Printer("KXD4,D4");
    printer->setThrottle(1e6);
    Kxd4Connection c(printer, "14");
    ASSERT_EQ(c.lm->SetupJobCancelCommand(kJobCancel), 0);
    ASSERT_EQ(c.Open(), 0);
    c.lm->SetCancelTimeout(3);  // the handler's 120 s, shortened for the test
    const Bytes chunk = Pattern(256 * 1024);
    long n = static_cast<long>(chunk.size());
    ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n), 0);
    c.lm->SetCancel(1);
    if (row.shown) c.printer->setCancelState("81");
    if (row.statusFails) c.printer->failReads(plat::usb::kPipeStalled);
    const auto before = plat::now();
    EXPECT_EQ(c.handler->Close(), 0);
    const double seconds = std::chrono::duration<double>(plat::now() - before).count();
    EXPECT_GE(c.handler->ClosePolls(), row.minPolls);
    EXPECT_LE(c.handler->ClosePolls(), row.maxPolls);
    if (!row.shown && !row.statusFails) {
      EXPECT_GE(seconds, 2.5);
    }
    EXPECT_EQ(c.module->softResets(), 1);
  }
}

TEST(UsbKXD4Handler, CloseRacingWrite) {
  auto printer = Kxd4Printer("KXD4");
  printer->setThrottle(5e5);
  Kxd4Connection c(printer);
  ASSERT_EQ(c.Open(), 0);
  std::atomic<bool> started{false};
  auto writer = std::async(std::launch::async, [&] {
    const Bytes chunk = Pattern(32 * 1024);
    for (int i = 0; i < 2000; ++i) {
      long n = static_cast<long>(chunk.size());
      started = true;
      if (c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n) != 0) return i;
    }
    return 2000;
  });
  for (int i = 0; i < 1000 && !started; ++i) plat::sleepFor(std::chrono::milliseconds(1));
  plat::sleepFor(std::chrono::milliseconds(100));
  c.lm->SetCancel(1);
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_LT(writer.get(), 2000);
  EXPECT_EQ(c.module->softResets(), 1);
}

// Printer commands on the control interface of a two-interface printer while the handler
// closes: every exchange either completes or fails, and Close waits for none of them long.
TEST(UsbKXD4Handler, CloseRacingControlExchanges) {
  Kxd4Connection c(Kxd4Printer("GENOV"));
  ASSERT_EQ(c.Open(), 0);
  std::atomic<int> answered{0};
  auto controller = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      uint8_t reply[32];
      ControlElement e{reinterpret_cast<const uint8_t*>("di\x01\x00\x01"), 5, reply, sizeof reply};
      if (c.handler->Control(&e) != 0) return i;
      ++answered;
    }
    return 2000;
  });
  for (int i = 0; i < 2000 && answered.load() < 3; ++i) plat::sleepFor(std::chrono::milliseconds(1));
  EXPECT_GE(answered.load(), 3);
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_LT(controller.get(), 2000);
  uint8_t reply[32];
  ControlElement e{reinterpret_cast<const uint8_t*>("di\x01\x00\x01"), 5, reply, sizeof reply};
  EXPECT_EQ(c.handler->Control(&e), -1);  // closed
}

// A printer command the control interface never answers fails after 900 ticks; the control
// side stays failed, and the close resets the printer without waiting for the engine.
TEST(UsbKXD4Handler, UnansweredControlRequestFailsTheControlSide) {
  Kxd4Connection c(Kxd4Printer("GENOV"));
  c.printer->d4().SetResponder(0x02, [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  ASSERT_EQ(c.Open(), 0);
  uint8_t reply[32];
  ControlElement e{reinterpret_cast<const uint8_t*>("di\x01\x00\x01"), 5, reply, sizeof reply};
  const auto before = plat::now();
  EXPECT_EQ(c.handler->Control(&e), -1);
  const auto waited = plat::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(14500));  // 900 ticks
  EXPECT_LT(waited, std::chrono::seconds(20));          // not the engine's own 20 s read
  e.replyLength = sizeof reply;
  EXPECT_EQ(c.handler->Control(&e), -1);
  EXPECT_EQ(c.module->softResets(), 0);
  const auto closing = plat::now();
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_LT(plat::now() - closing, std::chrono::seconds(10));
  EXPECT_EQ(c.module->softResets(), 1);
}

// A reply size the host asks for that cannot be allocated fails that one command: the
// control thread's lock is free again, the next command goes through and Close ends.
TEST(UsbKXD4Handler, AReplyBufferThatCannotBeHadLeavesTheControlThreadFree) {
  Kxd4Connection c(Kxd4Printer("GENOV"));
  ASSERT_EQ(c.Open(), 0);
  const auto* di = reinterpret_cast<const uint8_t*>("di\x01\x00\x01");
  uint8_t reply[32];
  ControlElement ok{di, 5, reply, sizeof reply};
  ASSERT_EQ(c.handler->Control(&ok), 0);
  std::vector<uint8_t> large(8u << 20);
  ControlElement e{di, 5, large.data(), static_cast<int64_t>(large.size())};
  int32_t r = 0;
  {
    const test_alloc::FailAbove fail(1u << 20);
    try {
      r = c.handler->Control(&e);
    } catch (const std::bad_alloc&) {
      r = -1;  // as the procs table's forwarder answers
    }
  }
  EXPECT_NE(r, 0);
  ok.replyLength = sizeof reply;
  EXPECT_EQ(c.handler->Control(&ok), 0);
  auto closed = std::async(std::launch::async, [&] { return c.handler->Close(); });
  if (closed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Close never returns: the control thread waits for a lock nobody gives back";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_EQ(closed.get(), 0);
}

// A module whose writes end short: control messages and print data still arrive whole. A
// printer unplugged in the middle of a job: the Write fails and Close ends.
TEST(UsbKXD4Handler, ShortModuleWritesAndAnUnpluggedPrinter) {
  {
    SCOPED_TRACE("short writes");
    Kxd4Connection c(Kxd4Printer("KXD4,D4", "40"));
    c.module->setWritePiece(1000);
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.KXD4Write("st\x01\x00\x01"s), 0);
    EXPECT_EQ(c.KXD4Read(), "st:01:OK;\f");
    const Bytes page = Pattern(200000);
    ASSERT_EQ(c.WriteAll(page), 0);
    const Bytes plain = c.printer->plainData();
    ASSERT_GE(plain.size(), page.size());
    EXPECT_TRUE(std::equal(page.begin(), page.end(), plain.end() - static_cast<std::ptrdiff_t>(page.size())));
    EXPECT_EQ(c.printer->badFrames(), 0u);
    EXPECT_EQ(c.handler->Close(), 0);
  }
  {
    SCOPED_TRACE("unplugged");
    Kxd4Connection c(Kxd4Printer("KXD4,D4"));
    ASSERT_EQ(c.Open(), 0);
    c.printer->setThrottle(4e6);
    const Bytes job = Pattern(4u << 20);
    int32_t r = 0;
    size_t done = 0;
    for (int i = 0; i < 100000 && done < job.size(); ++i) {
      if (done >= (1u << 20)) c.bus->remove(c.printer);
      long n = static_cast<long>(std::min<size_t>(65536, job.size() - done));
      r = c.handler->Write(reinterpret_cast<const char*>(job.data() + done), &n);
      done += static_cast<size_t>(n);
      if (r != 0 && r != 1) break;
    }
    for (int i = 0; i < 10000 && r == 0; ++i) {
      r = c.handler->Flush(0);
      if (r == 0) break;
      if (r == 1) r = 0;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c.handler->Close(), 0);
  }
}

// With no cancel time-out to end it, the close-time poll stops at its own 120 s.
TEST(UsbKXD4Handler, TheClosePollEndsAfterAtMost120Seconds) {
  Kxd4Connection c(Kxd4Printer("KXD4,D4"), "14");
  c.printer->setThrottle(1e6);
  ASSERT_EQ(c.lm->SetupJobCancelCommand(kJobCancel), 0);
  ASSERT_EQ(c.Open(), 0);
  c.lm->SetCancelTimeout(0);  // the first stage never times out
  const Bytes chunk = Pattern(256 * 1024);
  long n = static_cast<long>(chunk.size());
  ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n), 0);
  c.lm->SetCancel(1);
  const auto before = plat::now();
  EXPECT_EQ(c.handler->Close(), 0);
  const double seconds = std::chrono::duration<double>(plat::now() - before).count();
  EXPECT_GE(seconds, 119.0);
  EXPECT_LT(seconds, 130.0);
  EXPECT_GE(c.handler->ClosePolls(), 60);  // one every 1.5 s and its status read
  EXPECT_LE(c.handler->ClosePolls(), 81);
  EXPECT_EQ(c.module->softResets(), 1);
}

// On an indirect link the control thread's wait for a request ends every 10 s; an ended
// wait sends nothing (no request is repeated), and the next command goes out as usual.
TEST(UsbKXD4Handler, AnExpiredControlWaitOnAnIndirectLinkSendsNothing) {
  Kxd4Connection c(Kxd4Printer("GENOV"));
  // The same printer reached as a shared printer in remote-I/O mode: an indirect link.
  c.address = IoplexAddressCreateToDataRef(IoplexAddressCreateAppleUSBSharingAddress(
      plat::Value::string("M"), plat::Value::string("M._riousbprint._tcp.local."), plat::Value(),
      plat::Value::string("rio"), plat::Value()));
  ASSERT_FALSE(c.address.isNull());
  c.lm.reset();
  c.module = std::make_unique<ovsim::UsbIOModule>(c.address.node());
  c.module->setReadTimeoutMs(100);
  c.module->setPrinter("M");
  c.lm = std::make_unique<IoplexHLM>(0, c.address.node(), c.module->context(), c.module->table(),
                                     ovsim::RecordingErrorCallback::Callback, c.callback.userData(), nullptr, nullptr);
  ASSERT_TRUE(c.lm->IsIndirectLink());
  ASSERT_FALSE(c.lm->IsUSBAddress());
  ASSERT_EQ(c.Open(), 0);
  uint8_t reply[32];
  ControlElement e{reinterpret_cast<const uint8_t*>("di\x01\x00\x01"), 5, reply, sizeof reply};
  ASSERT_EQ(c.handler->Control(&e), 0);
  const int sent = c.printer->d4().MessagesReceived(0x02);
  plat::sleepFor(std::chrono::seconds(25));  // two ended waits
  EXPECT_EQ(c.printer->d4().MessagesReceived(0x02), sent);
  e.replyLength = sizeof reply;
  EXPECT_EQ(c.handler->Control(&e), 0);
  EXPECT_EQ(c.printer->d4().MessagesReceived(0x02), sent + 1);
  EXPECT_EQ(c.handler->Close(), 0);
}
