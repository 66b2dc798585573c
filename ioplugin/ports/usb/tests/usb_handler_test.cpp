// The USB protocol handler over the link manager, the USB I/O module stand-in and the
// simulated printer: the job preamble byte for byte, print data byte-exact, status
// replies (split and joined) taken out of the read stream and reported, the
// resynchronisation, and a cancel while the printer hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/os_version.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usb/usb_handler.h"
#include "job_bytes.h"
#include "module_link.h"
#include "plat/clock.h"
#include "plat/system.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

using ports_test::B;
using ports_test::Bytes;
using ports_test::Cat;

namespace {

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) >> 3);
  return b;
}

// Over the module stand-in with its reads bounded at 200 ms; a job goes in whole pieces.
struct Connection : usb_test::ModuleLink<IoplexHUSB> {
  Connection(std::shared_ptr<ovsim::SimUsbPrinter> printer, long kind, const char* attribute = nullptr)
      : ModuleLink(std::move(printer), kind, attribute, 200) {}
  int32_t WriteAll(const Bytes& data) { return ModuleLink::WriteAll(data, data.size()); }
};

std::shared_ptr<ovsim::SimUsbPrinter> Printer(const char* commandSet = "ESCPL2,BDC") {
  ovsim::UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = std::string("MFG:ORVEK;CMD:") + commandSet + ";MDL:M;CLS:PRINTER;";
  return std::make_shared<ovsim::SimUsbPrinter>(s);
}

const Bytes kEscAt2 = {0x1B, 0x40, 0x1B, 0x40};

}  // namespace

TEST(UsbHandler, SilentPrinterGetsThePreambleAtOpen) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.descriptor.packetType, 0);
  EXPECT_EQ(c.printer->statusSwitches(), 1);
  const Bytes data = Pattern(100000);
  ASSERT_EQ(c.WriteAll(data), 0);
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_EQ(c.printer->data(), Cat({kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusText)), data}));
  EXPECT_EQ(c.printer->softResets(), 0);  // a clean close
}

TEST(UsbHandler, AnsweringPrinterGetsThePreambleAtFirstWrite) {
  auto printer = Printer();
  printer->pushStatus("04");
  Connection c(printer, 0);
  ASSERT_EQ(c.Open(), 0);
  EXPECT_TRUE(c.printer->data().empty());
  const Bytes data = Pattern(5000);
  ASSERT_EQ(c.WriteAll(data), 0);
  c.handler->Close();
  EXPECT_EQ(c.printer->data(), Cat({kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusText)), data}));
}

TEST(UsbHandler, FillerAndBinaryFormAndExitSkip) {
  auto printer = Printer();
  printer->pushBinaryStatus(0x04);
  // Attribute bits 2 (binary status) and 7 (always exit packet mode).
  Connection c(printer, 0, "84");
  ASSERT_EQ(c.Open(1), 0);
  // The caller's own exit-packet-mode command is dropped once: the handler sent it.
  const Bytes data = Cat({B(kExitPacketModeCommand), Pattern(3000)});
  ASSERT_EQ(c.WriteAll(data), 0);
  c.handler->Close();
  const Bytes expected = Cat({Bytes(kFillerLength, kFillerByte), B(kExitPacketModeCommand), {0x1B, 0x40},
                              B(RemoteStatusSwitchCommand(kRemoteStatusBinary)), Pattern(3000)});
  EXPECT_EQ(c.printer->data(), expected);
  EXPECT_TRUE(c.printer->binaryForm());
}

TEST(UsbHandler, StatusRepliesSplitAndJoinedLeaveTheDataAlone) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  c.printer->pushRead("first data|");
  c.printer->splitNextReply(6);
  c.printer->pushStatus("04", "XA:1;");
  c.printer->pushRead("second|");
  c.printer->joinNextTwoReplies();
  c.printer->pushStatus("05", "XB:2;");
  c.printer->pushStatus("04", "XC:3;");
  c.printer->pushRead("third");
  std::string got;
  for (int i = 0; i < 200 && got.size() < 23; ++i) {
    char buf[4096];
    long n = sizeof buf;
    ASSERT_EQ(c.handler->Read(buf, &n), 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "first data|second|third");
  // The cache keeps a reply for 90 ticks; after that Status waits for the next one.
  OVSleep(1600);
  c.printer->splitNextReply(3);
  c.printer->pushStatus("04", "XD:4;");
  char status[256];
  ASSERT_EQ(c.handler->Status(status), 0);
  EXPECT_EQ(std::string(status), "@BDC ST\r\nST:04;XD:4;\f");
}

TEST(UsbHandler, ReadKeepsDataForALargerBuffer) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  c.printer->pushRead(std::string(100, 'd'));
  char buf[128];
  long n = 10;
  int32_t r = 0;
  for (int i = 0; i < 100; ++i) {
    n = 10;
    r = c.handler->Read(buf, &n);
    if (r != 0 || n != 0) break;
  }
  EXPECT_EQ(r, kIoplexMemFull);
  n = sizeof buf;
  ASSERT_EQ(c.handler->Read(buf, &n), 0);
  EXPECT_EQ(n, 100);
}

TEST(UsbHandler, BusyStatusWhileWritingReachesTheErrorCallback) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  c.printer->setThrottle(200000);  // about 5 s of printing for 1 MiB
  c.printer->setStatusEvery(64 * 1024);  // a printer in remote mode keeps answering
  c.printer->splitNextReply(12);
  c.printer->pushStatus("05", "XB:1;");
  ASSERT_EQ(c.WriteAll(Pattern(1 << 20)), 0);
  bool sawBusy = false;
  for (const auto& r : c.callback.reports()) sawBusy |= r.code == 0 && r.text.find("ST:05") != std::string::npos;
  EXPECT_TRUE(sawBusy);
  EXPECT_EQ(c.printer->bytesWritten(), (1u << 20) + 4 + 29);
}

TEST(UsbHandler, StatusRecordOfKindFive) {
  auto printer = Printer();
  printer->setStatusEvery(256 * 1024);
  Connection c(printer, 5);
  ASSERT_EQ(c.Open(), 0);
  c.printer->setThrottle(400000);
  // The first two replies leave together, and that read is cut after 7 bytes.
  c.printer->splitNextReply(7);
  c.printer->joinNextTwoReplies();
  const Bytes data = Pattern(2 << 20);
  ASSERT_EQ(c.WriteAll(data), 0);
  c.handler->Close();
  EXPECT_EQ(std::string(c.record.text).rfind("@BDC ST\r\nST:04;", 0), 0u) << c.record.text;
  EXPECT_TRUE(c.record.flags & kIoplexStatusAny);
  const Bytes sent = c.printer->data();
  ASSERT_GE(sent.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.end() - static_cast<long>(data.size())));
}

TEST(UsbHandler, ResynchronisesBeforeTheData) {
  Connection c(Printer("ESCPL2,KXD4"), 0);
  ASSERT_EQ(c.Open(), 0);
  EXPECT_EQ(c.descriptor.packetType, 6);
  c.lm->SetSyncRecvRemoteMode(1);
  c.printer->pushRead("stale bytes");
  c.printer->pushStatus("04");
  // A printer in remote mode goes on reporting: a write status check that a loaded machine
  // brings due during the job is answered (the one reply above is gone with the drain).
  c.printer->setStatusInterval(std::chrono::seconds(1));
  const Bytes data = Pattern(20000);
  ASSERT_EQ(c.WriteAll(data), 0);
  c.handler->Close();
  EXPECT_EQ(c.printer->echoes(), 1);
  EXPECT_EQ(c.lm->SyncRecvRemoteMode(), 3);
  const Bytes sent = c.printer->data();
  ASSERT_GT(sent.size(), data.size() + 54);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.end() - static_cast<long>(data.size())));
  const Bytes command(sent.end() - static_cast<long>(data.size()) - 54, sent.end() - static_cast<long>(data.size()));
  EXPECT_EQ(std::string(command.begin() + 6, command.begin() + 15), "REMOTE1??");
}

TEST(UsbHandler, CancelWhileThePrinterHangsEndsAndResets) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  c.printer->setHangWrites(true);
  const Bytes data = Pattern(64 * 1024);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), 0);
  std::atomic<int32_t> flushed{99};
  std::thread host([&] {
    int32_t r = 1;
    for (int i = 0; i < 1000 && r == 1; ++i) r = c.handler->Flush(0);
    flushed = r;
  });
  // The cancel is to meet a hand-over that hangs on the bus, not one still on its way there.
  for (int i = 0; i < 20000 && c.printer->heldWrites() == 0; ++i) OVSleep(10);
  EXPECT_GT(c.printer->heldWrites(), 0u);
  OVSleep(200);
  c.lm->SetCancelTimeout(60);  // a minute: the flush must end on the cancel itself
  const auto cancelled = plat::now();
  c.lm->SetCancel(1);
  host.join();
  EXPECT_LT(std::chrono::duration<double>(plat::now() - cancelled).count(), 20.0);
  EXPECT_EQ(flushed.load(), kIoplexFailed);
  EXPECT_TRUE(c.lm->IsWriteAborted());
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_GE(c.module->kills(), 1);
  EXPECT_EQ(c.module->softResets(), 1);
}

// Bytes that followed the echo of a resynchronisation wait in front of later data.
TEST(UsbHandler, BytesHandedBackSurviveNewData) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  ASSERT_EQ(IoplexHUSB::staticUnread(c.handler.get(), "after echo|", 11), 0);
  c.printer->pushRead("later");
  std::string got;
  for (int i = 0; i < 20 && got.size() < 16; ++i) {
    char buf[256];
    long n = sizeof buf;
    ASSERT_EQ(c.handler->Read(buf, &n), 0);
    if (n == 0 && !got.empty()) break;  // a read time-out: nothing more is coming
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "after echo|later");
}

// A trailing "@" may begin a reply; when the next device read brings nothing it is data.
TEST(UsbHandler, HeldBackTailReachesTheHost) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  c.printer->pushRead("data@");
  std::string got;
  for (int i = 0; i < 20 && got.size() < 5; ++i) {
    char buf[256];
    long n = sizeof buf;
    ASSERT_EQ(c.handler->Read(buf, &n), 0);
    if (n == 0 && !got.empty()) break;  // a read time-out: nothing more is coming
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "data@");
}

// Up to 10.3.2, a USB printer whose product ID is above 6 gets four zero bytes first.
TEST(UsbHandler, OldSystemsSendTheZeroPreamble) {
  const std::string savedRoot = plat::systemRoot();
  auto root = plat::makeTempDirectory("usb-handler-os");
  ASSERT_TRUE(root.ok());
  for (const auto& [version, old] : {std::pair{"10.3.2", true}, std::pair{"10.3.9", false}}) {
    SCOPED_TRACE(version);
    plat::setSystemRoot(*root);
    ASSERT_TRUE(plat::writeProductVersion(version).ok());
    ResetOSVersionCacheForTesting();
    {
      Connection c(Printer(), 0);
      ASSERT_EQ(c.Open(), 0);
      EXPECT_EQ(c.handler->IsOldSystem(), old);
      const Bytes data = Pattern(3000);
      ASSERT_EQ(c.WriteAll(data), 0);
      c.handler->Close();
      const Bytes preamble = Cat({kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusText)), data});
      EXPECT_EQ(c.printer->data(), old ? Cat({B(kZeroPreamble), preamble}) : preamble);
    }
    plat::setSystemRoot(savedRoot);
    ResetOSVersionCacheForTesting();
  }
  (void)plat::removeTree(*root);
}

// A printer that reports a cancel (state 81) while the job prints ends the write with
// -1000 to the host, unless a job-cancel type asks for the job's own name to match.
TEST(UsbHandler, CancelReportedByThePrinter) {
  struct Row {
    const char* name;
    const char* attribute;
    const char* state;
    int32_t result;
    int reports;
  };
  const Row rows[] = {
      {"no job-cancel type, 81", nullptr, "81", kIoplexFailed, 1},
      {"no job-cancel type, A1", nullptr, "A1", kIoplexFailed, 1},
      {"job-cancel type, another job's name", "10", "81", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c(Printer(), 0, row.attribute);
    ASSERT_EQ(c.Open(), 0);
    c.printer->setThrottle(200000);
    c.printer->setStatusEvery(64 * 1024);
    c.printer->setCancelState(row.state);
    EXPECT_EQ(c.WriteAll(Pattern(1 << 20)), row.result);
    EXPECT_EQ(c.callback.count(kIoplexJobCancelState), row.reports);
    c.handler->Close();
  }
}

TEST(UsbHandler, SecondStatusWithinNinetyTicksComesFromTheCache) {
  Connection c(Printer(), 0);
  ASSERT_EQ(c.Open(), 0);
  OVSleep(1600);  // past the life of the reply to the status switch
  c.printer->pushStatus("04", "XA:1;");
  char first[256];
  ASSERT_EQ(c.handler->Status(first), 0);
  const uint32_t answered = XTickCount();
  c.printer->pushStatus("05", "XB:2;");
  char second[256];
  ASSERT_EQ(c.handler->Status(second), 0);
  if (XTickCount() - answered > 60) GTEST_SKIP() << "the machine was too slow to ask within the cache's life";
  EXPECT_STREQ(second, first);
  EXPECT_NE(std::string(second).find("XA:1;"), std::string::npos);
}

// Open status mode 2: no status asked, neither ESC @ nor the status switch sent; the
// exit-packet-mode command (attribute bit 7) and the filler still go out.
TEST(UsbHandler, OpenStatusModeTwoSendsOnlyWhatNeedsNoReply) {
  for (const uint32_t flags : {0u, 1u}) {
    SCOPED_TRACE(flags ? "filler" : "no filler");
    auto printer = Printer();
    printer->pushStatus("04");  // the handler must not wait for it, nor take it
    Connection c(printer, 0, "80");
    c.lm->SetOpenStatusMode(2);
    ASSERT_EQ(c.Open(flags), 0);
    const Bytes data = Pattern(5000);
    ASSERT_EQ(c.WriteAll(data), 0);
    c.handler->Close();
    const Bytes expected = flags ? Cat({Bytes(kFillerLength, kFillerByte), B(kExitPacketModeCommand), {0x1B, 0x40}, data})
                                 : Cat({B(kExitPacketModeCommand), data});
    EXPECT_EQ(c.printer->data(), expected);
    EXPECT_EQ(c.printer->statusSwitches(), 0);
  }
}

// The caller's own exit-packet-mode command is dropped at the first write of an open only.
TEST(UsbHandler, ExitPacketModeIsSkippedOncePerOpen) {
  Connection c(Printer(), 0, "80");
  ASSERT_EQ(c.Open(), 0);
  const Bytes a = Cat({B(kExitPacketModeCommand), Pattern(100)});
  const Bytes b = Cat({B(kExitPacketModeCommand), Pattern(200)});
  ASSERT_EQ(c.WriteAll(a), 0);
  ASSERT_EQ(c.WriteAll(b), 0);
  c.handler->Close();
  EXPECT_EQ(c.printer->data(), Cat({B(kExitPacketModeCommand), kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusText)),
                                    Pattern(100), b}));
  c.printer->clearRecord();
  ASSERT_EQ(c.handler->Open(0), 0);
  ASSERT_EQ(c.WriteAll(b), 0);
  c.handler->Close();
  EXPECT_EQ(c.printer->data(),
            Cat({B(kExitPacketModeCommand), kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusText)), Pattern(200)}));
}

// With a status record, a Write that cannot queue for more than 60 ticks answers 1 and
// says how much it took. (No write status checks here: their answers would end it too.)
TEST(UsbHandler, BlockedWriteInStatusRecordModeAnswersNotFinished) {
  Connection c(Printer(), 5);
  c.lm->SetOpenStatusMode(2);
  ASSERT_EQ(c.Open(), 0);
  c.printer->setHangWrites(true);
  const Bytes data = Pattern(6 << 20);
  long n = static_cast<long>(data.size());
  EXPECT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), 1);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<long>(data.size()));
  EXPECT_EQ(c.handler->Close(), 0);
}

TEST(UsbHandler, TimeOutsOfIndirectLinks) {
  struct Row {
    const char* name;
    plat::Value address;
    const char* attribute;
    uint32_t status, firstStatus;
    int64_t chunk;
  };
  plat::Value sharing = plat::Value::dictionary(plat::Mutability::Mutable);
  sharing.set(kIoplexAddressURIKey, plat::Value::string("dnssd://Desk._riousbprint._tcp.local./?bid"));
  const plat::Value usb =
      IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
  const Row rows[] = {
      {"USB", usb, nullptr, 900, 180, 4096},
      {"USB with large chunks", usb, "2", 900, 180, 0x8000},
      {"USB sharing", IoplexAddressCreateToDataRef(sharing), "2", 3600, 600, 4096},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ovsim::FakeHostProcs host;
    ovsim::RecordingErrorCallback callback;
    plat::Value attr = row.attribute ? plat::Value::string(row.attribute) : plat::Value();
    IoplexHLM lm(0, row.address.node(), host.context(), host.table(), ovsim::RecordingErrorCallback::Callback,
                 callback.userData(), attr.node(), nullptr);
    ASSERT_TRUE(lm.IsReady());
    const _IOMInfo descriptor{1, 1, 0, 0, {}};
    IoplexHUSB handler(&lm, &descriptor);
    EXPECT_EQ(handler.StatusTimeoutTicks(), row.status);
    EXPECT_EQ(handler.FirstStatusTimeoutTicks(), row.firstStatus);
    EXPECT_EQ(handler.ChunkSize(), row.chunk);
  }
}

// A one-way link has no status to ask: a chunk hand-over stuck for 5400 ticks fails it.
TEST(UsbHandler, OneWayLinkGivesUpOnAStuckHandOver) {
  Connection c(Printer(), 0);
  ASSERT_TRUE(c.lm->IsReady());
  ASSERT_EQ(c.lm->Open(&c.descriptor), 0);
  c.descriptor.reverse = 0;
  c.handler = std::make_unique<IoplexHUSB>(c.lm.get(), &c.descriptor);
  ASSERT_EQ(c.handler->Open(0), 0);
  c.printer->setHangWrites(true);
  const Bytes data = Pattern(64 * 1024);
  long n = static_cast<long>(data.size());
  // The hand-over starts inside Write, so its 5400 ticks are counted from before it.
  const uint32_t start = XTickCount();
  ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(data.data()), &n), 0);
  int32_t r = 0;
  for (int i = 0; i < 100 && r == 0; ++i) r = c.handler->Flush(0);
  EXPECT_EQ(r, kIoplexFailed);
  EXPECT_GE(XTickCount() - start, 5400u);
  EXPECT_TRUE(c.handler->IsFailed());
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_GE(c.module->kills(), 1);
}

// The drain at open goes on past a read that held only a status reply: what the printer
// had queued from before is gone by the first Read.
TEST(UsbHandler, DrainAtOpenGoesPastAReplyOnlyRead) {
  auto printer = Printer();
  printer->pushStatus("04", "XA:1;");
  printer->pushStatus("04", "XB:2;");
  printer->pushRead("stale");
  Connection c(printer, 0);
  ASSERT_EQ(c.Open(), 0);
  c.printer->pushRead("fresh");
  std::string got;
  for (int i = 0; i < 20 && got.empty(); ++i) {
    char buf[256];
    long n = sizeof buf;
    ASSERT_EQ(c.handler->Read(buf, &n), 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "fresh");
}

// Close from another thread while writes keep coming: Close frees the queue and the write
// thread only once the caller inside Write or Flush has left, and every later call is
// refused without touching them (ASan and TSan saw a write use what Close was freeing).
TEST(UsbHandler, CloseWhileAnotherThreadWritesFreesNothingUnderIt) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto printer = Printer();
    printer->setThrottle(2e6);
    Connection c(printer, 0);
    ASSERT_EQ(c.Open(), 0);
    std::atomic<int> calls{0};
    std::thread writer([&] {
      const Bytes chunk = Pattern(8 * 1024);
      for (int i = 0; i < 4000; ++i) {
        long n = static_cast<long>(chunk.size());
        ++calls;
        const int32_t w = c.handler->Write(reinterpret_cast<const char*>(chunk.data()), &n);
        const int32_t f = (i % 4 == 3) ? c.handler->Flush(0) : 0;
        if ((w != 0 && w != 1) || (f != 0 && f != 1)) return;
      }
    });
    for (int i = 0; i < 1000 && calls.load() < 1 + round * 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.handler->Close(), 0);
    writer.join();
    long n = 4;
    EXPECT_NE(c.handler->Write("late", &n), 0);
  }
}

// Close from another host thread at several points of a running Read or Status: Close
// waits for the call to leave before the read thread's parts and the stopwatches go, also
// when the call outlasts the close wait.
TEST(UsbHandler, CloseWaitsForAReadOrStatusOnAnotherThread) {
  for (bool status : {false, true}) {
    for (int afterMs : {0, 5, 60, 400, 1500}) {
      SCOPED_TRACE(::testing::Message() << (status ? "status" : "read") << " after " << afterMs << " ms");
      auto printer = Printer();
      printer->pushStatus("04");
      Connection c(printer, 0);
      ASSERT_EQ(c.Open(), 0);
      std::atomic<bool> started{false};
      std::thread caller([&] {
        started = true;
        char buffer[256];
        for (int i = 0; i < 100000; ++i) {
          long n = sizeof buffer;
          const int32_t r = status ? c.handler->Status(buffer) : c.handler->Read(buffer, &n);
          if (r != 0) break;
        }
      });
      for (int i = 0; i < 10000 && !started.load(); ++i) OVSleep(1);
      OVSleep(static_cast<uint32_t>(afterMs));
      EXPECT_EQ(c.handler->Close(), 0);
      caller.join();
    }
  }
}
