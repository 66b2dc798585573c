// The IEEE 1284.4 protocol handler of link mode 1 against the simulated printer: the
// dispatcher's table, print data through the data channel, busy printer commands, a reset
// that closes the data channel first, the data-channel open steps of a printer that
// reports a cancel, job cancel in black-print mode and a cancel that ends a blocked write.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "d4_connection.h"
#include "ioplex/ports/dispatcher.h"
#include "ioplex/ports/handler.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usbd4/usb_d4_handlers.h"

using namespace d4test;

namespace {

struct Handler : D4Connection {
  using D4Connection::D4Connection;
  IoplexHUSBD4* handler = nullptr;
  void* opaque = nullptr;
  int32_t Open(uint32_t flags = 0) {
    if (!OpenPort()) return -99;
    opaque = IoplexHPartsProcsUSBD4.Initialize(lm.get(), &descriptor);
    handler = dynamic_cast<IoplexHUSBD4*>(static_cast<IoplexHBase*>(opaque));
    if (!handler) return -98;
    return IoplexHPartsProcsUSBD4.Open(opaque, flags);
  }
  ~Handler() {
    if (opaque) IoplexHPartsProcsUSBD4.Terminate(&opaque);
  }
  int32_t WriteAll(const Bytes& data) {
    size_t done = 0;
    for (int i = 0; i < 100000 && done < data.size(); ++i) {
      long n = static_cast<long>(data.size() - done);
      const int32_t r = handler->Write(reinterpret_cast<const char*>(data.data() + done), &n);
      done += static_cast<size_t>(n);
      if (r != 0 && r != 1) return r;
    }
    for (int i = 0; i < 100000; ++i) {
      const int32_t r = handler->Flush(0);
      if (r != 1) return r;
    }
    return -97;
  }
  int32_t Command(const std::string& text, std::string* reply = nullptr) {
    uint8_t buffer[64] = {};
    ControlElement e{reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()), buffer, sizeof buffer};
    const int32_t r = handler->Control(&e);
    if (reply) reply->assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(e.replyLength));
    return r;
  }
};

const std::string kReset(reinterpret_cast<const char*>(kSoftResetControlCommand.data()), 5);

}  // namespace

TEST(UsbD4Handler, TheDispatcherChoosesItForD4Printers) {
  EXPECT_EQ(SelectIoplexHPartsProcs({false, 1, 1, 1, 1, 1}), &IoplexHPartsProcsUSBD4);
  EXPECT_EQ(SelectIoplexHPartsProcs({false, 1, 1, 1, 5, 2}), &IoplexHPartsProcsUSBD4);
  EXPECT_EQ(SelectIoplexHPartsProcs({false, 1, 1, 1, 1, 0}), &IoplexHPartsProcsUSB);
  EXPECT_EQ(SelectIoplexHPartsProcs({false, 2, 1, 1, 1, 1}), &IoplexHpPartsProcsUSBD4);
  void* none = nullptr;
  EXPECT_EQ(IoplexHPartsProcsUSBD4.Write(none, "x", nullptr), -1);
}

TEST(UsbD4Handler, AJobGoesOutOnTheDataChannelAndClosesCleanly) {
  Handler c;
  ASSERT_EQ(c.Open(), 0);
  EXPECT_TRUE(c.printer->d4().ChannelOpen(kControlSocket));
  EXPECT_FALSE(c.printer->d4().ChannelOpen(kDataSocket));  // opened by the first Write
  const Bytes job = Pattern(300000);
  ASSERT_EQ(c.WriteAll(job), 0);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), job);
  std::string reply;
  char status[256] = {};
  EXPECT_EQ(c.handler->Status(status), 0);
  EXPECT_EQ(std::string(status), "@BDC ST\r\nST:04;\f");
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_FALSE(c.printer->d4().ChannelOpen(kDataSocket));
  EXPECT_EQ(c.module->softResets(), 0);  // a clean end needs no reset
  EXPECT_EQ(c.module->kills(), 0);
}

TEST(UsbD4Handler, BusyCommandsAreRetriedUntilTheLimit) {
  struct Case {
    int busyReplies;
    int32_t expected;
  // A few busy answers leave room within the 1200 ticks for each round trip's own time on a
  // loaded machine; 1000 of them (over 8 minutes) go far past it.
  } cases[] = {{4, 0}, {1000, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.busyReplies);
    Handler c;
    ASSERT_EQ(c.Open(), 0);
    c.printer->setBusyReplies(k.busyReplies);
    const uint32_t start = XTickCount();
    std::string reply;
    EXPECT_EQ(c.Command("ab\x01\x00\x01", &reply), k.expected);
    if (k.expected == 0) {
      EXPECT_EQ(reply, "ab:OK;\f");
      EXPECT_GE(XTickCount() - start, static_cast<uint32_t>(k.busyReplies) * 30u - 30u);  // every 500 ms
    } else {
      EXPECT_GE(XTickCount() - start, 1200u);
    }
  }
}

TEST(UsbD4Handler, AResetWithTheDataChannelOpenClosesItFirst) {
  Handler c;
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.WriteAll(Pattern(5000)), 0);
  ASSERT_TRUE(c.printer->d4().ChannelOpen(kDataSocket));
  c.printer->d4().ClearLog();
  std::string reply;
  ASSERT_EQ(c.Command(kReset, &reply), 0);
  const auto log = c.printer->d4().Log();
  const auto close = std::find(log.begin(), log.end(), "T02");
  const auto reset = std::find(log.begin(), log.end(), "M02:rs");
  ASSERT_NE(close, log.end());
  ASSERT_NE(reset, log.end());
  EXPECT_LT(close - log.begin(), reset - log.begin());
  EXPECT_FALSE(c.printer->d4().ChannelOpen(kDataSocket));
}

TEST(UsbD4Handler, APrinterThatReportsCancelIsResetOnTheFifthAndGivenUpOnTheEleventh) {
  Handler c;
  ASSERT_EQ(c.Open(), 0);
  c.printer->setCancelState("81");  // cancel state 2 on every status
  const Bytes data = Pattern(100);
  long n = static_cast<long>(data.size());
  EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(c.handler->PrinterReportsCancel());
  EXPECT_EQ(c.handler->DataChannelState(), -1);
  const auto names = CommandNames(*c.printer);
  ASSERT_EQ(std::count(names.begin(), names.end(), "st"), 11);
  ASSERT_EQ(std::count(names.begin(), names.end(), "rs"), 1);
  const auto reset = std::find(names.begin(), names.end(), "rs") - names.begin();
  EXPECT_EQ(std::count(names.begin(), names.begin() + reset, "st"), 5);
  EXPECT_FALSE(c.printer->d4().ChannelOpen(kDataSocket));
}

TEST(UsbD4Handler, AStatusRecordWriteThatMeetsACancelStateResumesAtItsStep) {
  Handler c(D4Printer(), nullptr, true);
  ASSERT_EQ(c.Open(), 0);
  c.printer->setCancelState("A1");  // cancel state 3: the open waits
  const Bytes data = Pattern(100);
  int ones = 0;
  for (int i = 0; i < 3; ++i) {
    long n = static_cast<long>(data.size());
    const int32_t r = c.handler->Write(reinterpret_cast<const char*>(data.data()), &n);
    if (r == 1) ++ones;
    EXPECT_EQ(n, 0);
  }
  EXPECT_GE(ones, 2);
  EXPECT_EQ(c.handler->DataChannelState(), 1);  // still opening
  c.printer->setCancelState("");
  int32_t r = 1;
  long n = 0;
  for (int i = 0; i < 2000 && r == 1; ++i) {
    OVSleep(10);  // the host calls again a little later
    n = static_cast<long>(data.size());
    r = c.handler->Write(reinterpret_cast<const char*>(data.data()), &n);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(c.handler->DataChannelState(), 0);
}

TEST(UsbD4Handler, JobCancelInBlackPrintModeSendsTheJobCancelThenBlackPrint) {
  Handler c(D4Printer(), "10");  // job-cancel type 1
  const uint8_t jh[] = {'J', 'H', 7, 0, 0, 'j', 'o', 'b', '0', '0', '1'};
  ASSERT_EQ(c.lm->SetupJobCancelCommand(jh), 0);
  ASSERT_EQ(c.lm->SetBlackPrintMode(103, nullptr), 0);
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.module->d4Resets(), 1);  // the module leaves the printer's reset to us
  ASSERT_EQ(c.WriteAll(Pattern(2000)), 0);
  c.lm->SetCancel(1);
  const Bytes more = Pattern(100);
  long n = static_cast<long>(more.size());
  EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(more.data()), &n), -1);
  const auto names = CommandNames(*c.printer);
  const auto rj = std::find(names.begin(), names.end(), "rj");
  ASSERT_NE(rj, names.end());
  ASSERT_NE(rj + 1, names.end());
  EXPECT_EQ(*(rj + 1), "bp");
  const auto messages = c.printer->d4().Messages(kControlSocket);
  EXPECT_EQ(messages[rj - names.begin()], Bytes({'r', 'j', 7, 0, 0, 'j', 'o', 'b', '0', '0', '1'}));
  EXPECT_EQ(messages[rj - names.begin() + 1], Bytes(kRJResetControlCommand.begin(), kRJResetControlCommand.end()));
  EXPECT_TRUE(c.lm->IsWriteAborted());
  n = static_cast<long>(more.size());
  EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(more.data()), &n), -1);  // no more writing
  EXPECT_EQ(std::count(names.begin(), names.end(), "rj"), 1);
}

TEST(UsbD4Handler, ACancelFromAnotherThreadEndsABlockedWrite) {
  Handler c;
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.WriteAll(Pattern(1000)), 0);
  c.printer->setHangWrites(true);
  std::atomic<bool> started{false};
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && !started.load(); ++i) OVSleep(1);
    // The cancel is to meet a write that hangs on the bus, not one still on its way there.
    for (int i = 0; i < 20000 && c.printer->heldWrites() == 0; ++i) OVSleep(10);
    OVSleep(200);
    c.lm->SetCancel(1);
  });
  const Bytes job = Pattern(8u << 20);
  long n = static_cast<long>(job.size());
  started = true;
  const int32_t r = c.handler->Write(reinterpret_cast<const char*>(job.data()), &n);
  canceller.join();
  EXPECT_EQ(r, -1);
  EXPECT_LT(n, static_cast<long>(job.size()));
  c.handler->Close();  // the hanging transfer is ended by killing the port's I/O
  EXPECT_GE(c.module->kills(), 1);
}

TEST(UsbD4Handler, WithAnOpenStatusModeTheDataChannelOpensWithoutAskingForStatus) {
  Handler c;
  c.lm->SetOpenStatusMode(1);
  ASSERT_EQ(c.Open(), 0);
  c.printer->setCancelState("81");  // would hold the open back if it were asked
  const Bytes data = Pattern(3000);
  ASSERT_EQ(c.WriteAll(data), 0);
  EXPECT_EQ(c.printer->d4().Received(kDataSocket), data);
  const auto names = CommandNames(*c.printer);
  EXPECT_EQ(std::count(names.begin(), names.end(), "rs"), 0);
  EXPECT_EQ(c.handler->DataChannelState(), 0);
}

// Close from another host thread at several points of a running Write, Read or Status of
// either handler: the call ends, and nothing it still uses is freed under it.
namespace {

enum class Call { kWrite, kRead, kStatus };

template <typename H>
void CloseDuring(H& c, Call call, int afterMs, bool hang) {
  std::atomic<bool> started{false};
  std::thread caller([&] {
    started = true;
    const Bytes piece = Pattern(4096);
    char buffer[4096];
    for (int i = 0; i < 100000; ++i) {
      long n = sizeof buffer;
      int32_t r = 0;
      switch (call) {
        case Call::kWrite:
          n = static_cast<long>(piece.size());
          r = c.handler->Write(reinterpret_cast<const char*>(piece.data()), &n);
          break;
        case Call::kRead: r = c.handler->Read(buffer, &n); break;
        case Call::kStatus: r = c.handler->Status(buffer); break;
      }
      if (r != 0 && r != 1) break;  // closed under it: the call says so
    }
  });
  for (int i = 0; i < 10000 && !started.load(); ++i) OVSleep(1);
  if (hang) c.printer->setHangWrites(true);
  OVSleep(static_cast<uint32_t>(afterMs));
  c.handler->Close();
  caller.join();
  c.printer->setHangWrites(false);
}

}  // namespace

TEST(UsbD4Handler, CloseWaitsForACallRunningOnAnotherThread) {
  for (Call call : {Call::kWrite, Call::kRead, Call::kStatus}) {
    for (int afterMs : {0, 5, 60, 400}) {
      for (bool hang : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(call) << " after " << afterMs << " ms"
                                          << (hang ? " on a hanging bus" : ""));
        Handler c;
        ASSERT_EQ(c.Open(), 0);
        if (call == Call::kRead) {
          ASSERT_EQ(c.WriteAll(Pattern(100)), 0);  // the data channel is open
        }
        CloseDuring(c, call, afterMs, hang);
      }
    }
  }
}

TEST(UsbD4PassThrough, CloseWaitsForACallRunningOnAnotherThread) {
  for (Call call : {Call::kWrite, Call::kRead}) {
    for (int afterMs : {0, 5, 60, 400}) {
      for (bool hang : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(call) << " after " << afterMs << " ms"
                                          << (hang ? " on a hanging bus" : ""));
        struct P : D4Connection {
          IoplexHpUSBD4* handler = nullptr;
          void* opaque = nullptr;
          ~P() {
            if (opaque) IoplexHpPartsProcsUSBD4.Terminate(&opaque);
          }
        } c;
        ASSERT_TRUE(c.OpenPort());
        c.opaque = IoplexHpPartsProcsUSBD4.Initialize(c.lm.get(), &c.descriptor);
        c.handler = dynamic_cast<IoplexHpUSBD4*>(static_cast<IoplexHBase*>(c.opaque));
        ASSERT_NE(c.handler, nullptr);
        ASSERT_EQ(c.handler->Open(0), 0);
        if (call == Call::kRead) {
          long n = 3;
          ASSERT_EQ(c.handler->Write("abc", &n), 0);
        }
        CloseDuring(c, call, afterMs, hang);
      }
    }
  }
}

namespace {

Bytes Cat2(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Made when asked: the command tables are another file's constants.
Bytes ExitCommand() { return Bytes(kExitPacketModeCommand.begin(), kExitPacketModeCommand.end()); }
Bytes EscAt() { return Bytes(kEscAtCommand.begin(), kEscAtCommand.end()); }

int Count(const std::vector<std::string>& names, const char* name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

}  // namespace

// The preambles before the first data on the data channel: the filler sequence when asked
// at open, exit packet mode with attribute bit 7 unless the data carries it itself.
TEST(UsbD4Handler, ThePreamblesBeforeTheFirstData) {
  const Bytes job = Pattern(5000);
  const Bytes kExit = ExitCommand(), kEscAt = EscAt();
  const Bytes jobWithExit = Cat2({kExit, Pattern(100)});
  struct Row {
    const char* name;
    uint32_t flags;
    const char* attribute;
    const Bytes* data;
    Bytes before;
  } rows[] = {
      {"filler", 1, nullptr, &job, Cat2({Bytes(kFillerLength, kFillerByte), kExit, kEscAt})},
      {"always exit", 0, "80", &job, Cat2({kExit, kEscAt, kEscAt})},
      {"always exit, data with its own", 0, "80", &jobWithExit, {}},
      {"none", 0, nullptr, &job, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Handler c(D4Printer(), row.attribute);
    ASSERT_EQ(c.Open(row.flags), 0);
    ASSERT_EQ(c.WriteAll(*row.data), 0);
    EXPECT_EQ(c.printer->d4().Received(kDataSocket), Cat2({row.before, *row.data}));
  }
}

// Attribute bit 3: a close with data written since the last flush resets the printer on
// the command channel first; a clean close does not.
TEST(UsbD4Handler, ResetAtCloseOnlyAfterUnflushedData) {
  for (bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "flushed" : "data since the flush");
    Handler c(D4Printer(), "08");
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.WriteAll(Pattern(3000)), 0);
    if (!flushed) {
      long n = 100;
      const Bytes more = Pattern(100);
      ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(more.data()), &n), 0);
    }
    EXPECT_EQ(c.handler->Close(), 0);
    EXPECT_EQ(Count(CommandNames(*c.printer), "rs"), flushed ? 0 : 1);
  }
}

// Job-cancel type 1 with a stored command: a close with data since the last flush sends
// the job-cancel command on its own, without a host cancel.
TEST(UsbD4Handler, AnUnflushedCloseSendsTheJobCancelCommand) {
  Handler c(D4Printer(), "10");
  const uint8_t jh[] = {'J', 'H', 7, 0, 0, 'j', 'o', 'b', '0', '0', '2'};
  ASSERT_EQ(c.lm->SetupJobCancelCommand(jh), 0);
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(c.WriteAll(Pattern(2000)), 0);
  const Bytes more = Pattern(100);
  long n = static_cast<long>(more.size());
  ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(more.data()), &n), 0);
  EXPECT_EQ(Count(CommandNames(*c.printer), "rj"), 0);
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_EQ(Count(CommandNames(*c.printer), "rj"), 1);
  EXPECT_TRUE(c.lm->IsWriteAborted());
}

// Job-cancel type 2: a host cancel resets a busy printer and stops the job; an idle printer
// is not reset and the job's queue is only marked for abort.
TEST(UsbD4Handler, TypeTwoJobCancelResetsOnlyABusyPrinter) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    Handler c(D4Printer(), "20");
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.WriteAll(Pattern(2000)), 0);
    if (busy) c.printer->setStatusState("05");
    c.lm->SetCancel(1);
    const Bytes more = Pattern(100);
    long n = static_cast<long>(more.size());
    const int32_t r = c.handler->Write(reinterpret_cast<const char*>(more.data()), &n);
    const auto names = CommandNames(*c.printer);
    EXPECT_EQ(Count(names, "rs"), busy ? 1 : 0);
    EXPECT_EQ(r, busy ? -1 : 0);
    EXPECT_EQ(c.lm->IsWriteAborted(), busy);
    if (busy) {
      n = static_cast<long>(more.size());
      EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(more.data()), &n), -1);  // stopped for good
      EXPECT_EQ(Count(CommandNames(*c.printer), "rs"), 1);
    }
    c.printer->setStatusState("04");
    c.handler->Close();
  }
}

// Both write status checks meet a busy printer in a long job and report it; a printer-side
// cancel reaches the host as the job-cancel state.
TEST(UsbD4Handler, WriteStatusChecksReportABusyPrinterAndAPrinterCancel) {
  struct Row {
    const char* name;
    const char* attribute;
    bool statusRecord;
    const char* cancel;
  } rows[] = {
      {"plain printer", nullptr, false, ""},
      {"printer-side cancel", nullptr, false, "81"},
      {"status record, printer-side cancel", nullptr, true, "81"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Handler c(D4Printer(), row.attribute, row.statusRecord, 0);  // kind 0: reports go to the callback
    c.printer->setKeepData(false);
    c.printer->d4().SetKeepData(false);
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.WriteAll(Pattern(1000)), 0);
    // Slow enough that the host keeps the queue full on a loaded machine (an empty queue
    // stops the link's write stopwatch); the 4 MiB beyond the queue take about 8 s.
    c.printer->setThrottle(5e5);
    c.printer->setStatusState("05");
    c.printer->setCancelState(row.cancel);
    const Bytes job = Pattern(9u << 20);
    size_t done = 0;
    int32_t r = 0;
    for (int i = 0; i < 100000 && done < job.size(); ++i) {
      long n = static_cast<long>(std::min<size_t>(65536, job.size() - done));
      r = c.handler->Write(reinterpret_cast<const char*>(job.data() + done), &n);
      done += static_cast<size_t>(n);
      if (r != 0 && r != 1) break;
    }
    c.printer->setThrottle(0);
    if (row.statusRecord) {
      EXPECT_NE(c.record.flags & 0x04u, 0u);  // the job-cancel state
      EXPECT_NE(c.record.flags & 0x08u, 0u);  // the printer reports an error or busy
    } else {
      EXPECT_GE(c.callback.count(0), *row.cancel ? 1 : 2);  // busy when first seen, and again while it lasts
      EXPECT_EQ(c.callback.count(-1000), *row.cancel ? 1 : 0);
      if (*row.cancel) {
        EXPECT_EQ(r, -1);  // the host's answer to the job-cancel state ends the job
      }
    }
    c.printer->setStatusState("04");
    c.printer->setCancelState("");
    c.handler->Close();
  }
}

// A module whose writes end short: every packet is offered again from where it stopped and
// the job arrives byte-exact. A printer unplugged in the middle of a job: the Write fails,
// the host hears it once, and Close ends.
TEST(UsbD4Handler, ShortModuleWritesAndAnUnpluggedPrinter) {
  {
    SCOPED_TRACE("short writes");
    Handler c;
    c.module->setWritePiece(1000);
    ASSERT_EQ(c.Open(), 0);
    const Bytes job = Pattern(300000);
    ASSERT_EQ(c.WriteAll(job), 0);
    EXPECT_EQ(c.printer->d4().Received(kDataSocket), job);
    EXPECT_EQ(c.printer->d4().ProtocolErrors(), 0);
    EXPECT_EQ(c.handler->Close(), 0);
  }
  {
    SCOPED_TRACE("unplugged");
    Handler c(D4Printer(), nullptr, false, 0);
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.WriteAll(Pattern(10000)), 0);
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
    if (r == 0) r = c.WriteAll({});  // everything queued: the flush meets it
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c.callback.count(-1), 1);
    EXPECT_EQ(c.handler->Close(), 0);
  }
}

// A shared printer reached in remote-I/O mode (not a USB address): a clean close needs no
// reset; data since the last flush or a cancel is followed by the module's soft reset after
// packet mode ended cleanly; with a job-cancel type the same close is a hard one, which
// also ends with the soft reset.
TEST(UsbD4Handler, RemoteIOSharingCloses) {
  struct Row {
    const char* name;
    const char* attribute;
    bool dirty, cancel;
    int softResets;
  } rows[] = {
      {"clean", nullptr, false, false, 0},
      {"data since the flush", nullptr, true, false, 1},
      {"cancelled", nullptr, false, true, 1},
      {"job-cancel type, data since the flush", "10", true, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Handler c;
    c.address = IoplexAddressCreateToDataRef(IoplexAddressCreateAppleUSBSharingAddress(
        plat::Value::string("M"), plat::Value::string("M._riousbprint._tcp.local."), plat::Value(),
        plat::Value::string("rio"), plat::Value()));
    ASSERT_FALSE(c.address.isNull());
    c.lm.reset();
    c.module = std::make_unique<ovsim::UsbIOModule>(c.address.node());
    c.module->setReadTimeoutMs(100);
    c.module->setPrinter("M");
    plat::Value attr = row.attribute ? plat::Value::string(row.attribute) : plat::Value();
    c.lm = std::make_unique<IoplexHLM>(0, c.address.node(), c.module->context(), c.module->table(),
                                       ovsim::RecordingErrorCallback::Callback, c.callback.userData(), attr.node(),
                                       nullptr);
    ASSERT_TRUE(c.lm->IsUSBSharingRemoteIO()) << c.lm->NativeType();
    ASSERT_FALSE(c.lm->IsUSBAddress());
    ASSERT_TRUE(c.lm->IsReady());
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.WriteAll(Pattern(3000)), 0);
    if (row.dirty) {
      const Bytes more = Pattern(100);
      long n = static_cast<long>(more.size());
      ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(more.data()), &n), 0);
    }
    if (row.cancel) c.lm->SetCancel(1);
    EXPECT_EQ(c.handler->Close(), 0);
    EXPECT_EQ(c.module->softResets(), row.softResets);
    EXPECT_EQ(c.module->kills(), 0);  // never on an indirect link
  }
}

// A job-cancel type and a printer that shows a cancel while the data channel is opened:
// cancel state 2 is waited out for 3600 ticks and then the open fails; cancel state 3
// is still waited for past 3600 ticks (its limit is 10800) and the open goes on once the
// printer is ready again.
TEST(UsbD4Handler, TheJobCancelTypeOpenWaitsByCancelState) {
  const uint8_t jh[] = {'J', 'H', 7, 0, 0, 'j', 'o', 'b', '0', '0', '3'};
  const Bytes data = Pattern(100);
  {
    SCOPED_TRACE("cancel state 2");
    Handler c(D4Printer(), "10", false, 0);
    ASSERT_EQ(c.lm->SetupJobCancelCommand(jh), 0);
    ASSERT_EQ(c.Open(), 0);
    c.printer->setCancelState("81");
    const uint32_t start = XTickCount();
    long n = static_cast<long>(data.size());
    EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), -1);
    const uint32_t waited = XTickCount() - start;
    EXPECT_GE(waited, 3600u);
    EXPECT_LT(waited, 3600u + 600u);
    EXPECT_EQ(c.handler->DataChannelState(), -1);
  }
  {
    SCOPED_TRACE("cancel state 3");
    Handler c(D4Printer(), "10", true);  // status record: each Write answers 1 while it waits
    ASSERT_EQ(c.lm->SetupJobCancelCommand(jh), 0);
    ASSERT_EQ(c.Open(), 0);
    c.printer->setCancelState("A1");
    const uint32_t start = XTickCount();
    int32_t r = 1;
    for (int i = 0; i < 100000 && r == 1 && XTickCount() - start < 3700; ++i) {
      long n = static_cast<long>(data.size());
      r = c.handler->Write(reinterpret_cast<const char*>(data.data()), &n);
      if (r == 1) OVSleep(50);
    }
    EXPECT_EQ(r, 1);  // still waiting past the limit of cancel state 2
    EXPECT_EQ(c.handler->DataChannelState(), 1);
    c.printer->setCancelState("");
    long n = 0;
    for (int i = 0; i < 2000 && r == 1; ++i) {
      OVSleep(10);
      n = static_cast<long>(data.size());
      r = c.handler->Write(reinterpret_cast<const char*>(data.data()), &n);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 100);
  }
}
