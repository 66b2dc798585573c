// The pass-through handlers over the fake host I/O procs: raw data and status for each
// I/O type, the USB status framing in the read stream, reads that keep what did not
// fit, the slow printer, and cancel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/os_version.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ports/handler.h"
#include "ioplex/usb/passthrough.h"
#include "plat/system.h"
#include "usb_printer/usb_printer.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Multiplying by 7 gives a run that repeats every 256 bytes; i >> 9 shifts it by one every 512
// bytes. So b[0] is 0 and b[512] is 1, and a lost or doubled 512-byte block shows up in a
// comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

// Puts a link manager over the fake host procs and drives a handler only through its procs table,
// as a host would. Open must succeed before the write and read helpers are used, since it sets
// table and handler.
struct PassThrough {
  explicit PassThrough(int16_t ioType, long kind = 1) {
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    host.setIOMInfo(_IOMInfo{ioType, 1, 0, 0, {}});
    lm = std::make_unique<IoplexHLM>(kind, address.node(), host.context(), host.table(),
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), nullptr, nullptr);
  }
  ~PassThrough() {
    // The handler was given the link manager's pointer, so it is terminated before the link is
    // closed.
    if (handler && table) table->Terminate(&handler);
    if (lm) lm->Close();
  }
  // Tells the stages apart: -99 when the link is not ready or does not open, -98 when no handler
  // is made, otherwise the handler's own answer.
  int32_t Open(const IoplexHPartsProcs* procs) {
    table = procs;
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return -99;
    handler = table->Initialize(lm.get(), &descriptor);
    return handler ? table->Open(handler, 0) : -98;
  }
  int32_t WriteAll(const Bytes& data) {
    size_t done = 0;
    for (int i = 0; i < 10000 && done < data.size(); ++i) {
      long n = static_cast<long>(data.size() - done);
      // n goes in as the bytes offered and comes back as the bytes taken. An answer of 1 means
      // call again with the rest; the bounded loops turn a handler that never finishes into a
      // failed test instead of a hang.
      const int32_t r = table->Write(handler, reinterpret_cast<const char*>(data.data() + done), &n);
      done += static_cast<size_t>(n);
      if (r != 0 && r != 1) return r;
    }
    for (int i = 0; i < 10000; ++i) {
      const int32_t r = table->Flush(handler, 0);
      if (r != 1) return r;
    }
    // Flush kept answering 1 to the end of the loop.
    return -97;
  }
  // Returns an empty string both for an error and for no data; lastRead tells which it was.
  std::string ReadSome(long capacity) {
    std::vector<char> buf(static_cast<size_t>(capacity));
    long n = capacity;
    lastRead = table->Read(handler, buf.data(), &n);
    if (lastRead != 0) return {};
    return std::string(buf.data(), static_cast<size_t>(std::max<long>(n, 0)));
  }

  plat::Value address;
  ovsim::FakeHostProcs host;
  ovsim::RecordingErrorCallback callback;
  // Declared after address, host and callback so that it is destroyed before them, as it was built
  // with pointers into all three.
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  const IoplexHPartsProcs* table = nullptr;
  void* handler = nullptr;
  int32_t lastRead = 0;
};

// The handle is first taken back as the base pointer; the second cast then makes any adjustment
// from base to derived that a direct cast from void* would miss.
IoplexHpUSB* Usb(PassThrough& p) { return static_cast<IoplexHpUSB*>(static_cast<IoplexHBase*>(p.handler)); }

}  // namespace

TEST(PassThrough, EveryIOTypeMovesRawDataAndStatus) {
  struct Case {
    const char* name;
    int16_t ioType;
    const IoplexHPartsProcs* procs;
    bool reads;       // Read hands the printer's bytes on
    bool textStatus;  // Status answers the I/O module's status text
  } cases[] = {
      {"FireWire", 2, &IoplexHpPartsProcsFireWire, true, true},
      {"AppleTalk", 3, &IoplexHpPartsProcsAppleTalk, true, true},
      {"TCP/IP", 4, &IoplexHpPartsProcsTCPIP, false, true},
      {"test", 1000, &IoplexHpPartsProcsTest, false, true},
  };
  for (const auto& c : cases) {
    PassThrough p(c.ioType);
    ASSERT_EQ(p.Open(c.procs), 0) << c.name;
    const Bytes data = Pattern(200000);
    ASSERT_EQ(p.WriteAll(data), 0) << c.name;
    EXPECT_EQ(p.host.data(), data) << c.name;  // no preamble, nothing added
    p.host.pushRead("reply bytes");
    const std::string got = p.ReadSome(4096);
    if (c.reads) {
      EXPECT_EQ(p.lastRead, 0) << c.name;
      EXPECT_EQ(got, "reply bytes") << c.name;
    } else if (c.ioType == 4) {
      // Reading over TCP/IP is an error, whereas the test table below answers 0 with no bytes.
      EXPECT_EQ(p.lastRead, -1) << c.name;
    } else {
      EXPECT_EQ(p.lastRead, 0) << c.name;
      EXPECT_EQ(got, "") << c.name;
    }
    p.host.setStatusText("@BDC ST\r\nST:04;\f");
    char status[256];
    EXPECT_EQ(p.table->Status(p.handler, status), 0) << c.name;
    EXPECT_EQ(std::string(status), "@BDC ST\r\nST:04;\f") << c.name;
    EXPECT_EQ(p.table->IOCTL(p.handler, 1, 0), -1);
    EXPECT_EQ(p.table->Close(p.handler), 0) << c.name;
    if (c.ioType == 4) {
      // Of the four types, TCP/IP is the one checked for telling the I/O module about the close,
      // and exactly once.
      EXPECT_EQ(p.host.count("SetAttribute", "TCPIP Port Close"), 1);
    }
  }
}

TEST(PassThrough, TestTableSetsTheReverseChannel) {
  PassThrough p(1000);
  // Replaces the info set by the constructor, whose reverse field is 1, with a 0, so the 1
  // expected after Open cannot have come from the host.
  p.host.setIOMInfo(_IOMInfo{1000, 0, 0, 0, {}});
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsTest), 0);
  EXPECT_EQ(p.descriptor.reverse, 1);
}

TEST(PassThroughUSB, RawDataBothWays) {
  PassThrough p(1);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
  const Bytes data = Pattern(300000);
  ASSERT_EQ(p.WriteAll(data), 0);
  EXPECT_EQ(p.host.data(), data);
  p.host.pushRead("@BDC ST\r\nST:04;\fraw");  // passed through untouched
  EXPECT_EQ(p.ReadSome(4096), "@BDC ST\r\nST:04;\fraw");
}

TEST(PassThroughUSB, ReadKeepsWhatDidNotFit) {
  PassThrough p(1);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
  const Bytes a = Pattern(4000), b = Pattern(2000);
  p.host.pushRead(std::string(a.begin(), a.end()));
  p.host.pushRead(std::string(b.begin(), b.end()));
  std::string got;
  // Six full reads of 1000 would do for 6000 bytes; the spare turns allow for short or empty ones.
  // The final comparison also proves the order across the two host reads.
  for (int i = 0; i < 100 && got.size() < 6000; ++i) {
    const std::string part = p.ReadSome(1000);
    ASSERT_EQ(p.lastRead, 0);
    EXPECT_LE(part.size(), 1000u);
    got += part;
  }
  EXPECT_EQ(got, std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()));
}

TEST(PassThroughUSB, ReadBounds) {
  PassThrough p(1);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
  // A capacity of 5000 is refused outright, while 4096 is accepted below.
  EXPECT_EQ(p.ReadSome(5000), "");
  EXPECT_EQ(p.lastRead, -1);
  EXPECT_EQ(p.ReadSome(4096), "");  // nothing within the wait
  EXPECT_EQ(p.lastRead, 0);
}

TEST(PassThroughUSB, StatusReplyFraming) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int32_t result;
    std::string status;
  };
  const std::string r150 = ovsim::SimUsbPrinter::OJLStatus(10001, 150);
  const std::string r300 = ovsim::SimUsbPrinter::OJLStatus(10001, 302);
  // The first reply is cut into 40, 60 and 50 bytes behind some noise, so it has to be found and
  // joined across reads. The longer one must end in -1 with an empty status.
  const Case cases[] = {
      {"150 bytes in three reads", {"noise " + r150.substr(0, 40), r150.substr(40, 60), r150.substr(100)}, 0, r150},
      {"line end at offset 300", {r300}, -1, ""},
      {"a reply after data", {"data data data " + r150}, 0, r150},
  };
  for (const auto& c : cases) {
    PassThrough p(1);
    ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
    for (const auto& r : c.reads) p.host.pushRead(r);
    char status[256];
    int32_t r = 0;
    // Status answers 0 with empty text while a reply is still incomplete, so it is polled until
    // text or an error appears.
    for (int i = 0; i < 20; ++i) {
      r = p.table->Status(p.handler, status);
      if (r != 0 || status[0] != 0) break;
    }
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(std::string(status), c.status) << c.name;
  }
}

TEST(PassThroughUSB, AnalyzeStatusRefusesAFullBufferWithoutReply) {
  PassThrough p(1);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
  // Bytes that never form a reply must end in an error within 20 calls, not in endless empty
  // answers.
  p.host.pushRead(std::string(800, 'z'));
  char status[256];
  int32_t r = 0;
  for (int i = 0; i < 20 && r == 0; ++i) r = p.table->Status(p.handler, status);
  EXPECT_EQ(r, -1);
  EXPECT_NE(Usb(p), nullptr);
}

TEST(PassThroughUSB, SlowPrinterWriteAnswersOneAndCompletes) {
  PassThrough p(1);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
  // The data is not kept, so the total and the checksum stand in for a direct comparison.
  p.host.setKeepData(false);
  p.host.setThrottle(1000000);
  const Bytes data = Pattern(4 << 20);
  long n = static_cast<long>(data.size());
  const int32_t r = p.table->Write(p.handler, reinterpret_cast<const char*>(data.data()), &n);
  EXPECT_EQ(r, 1);
  EXPECT_LT(n, static_cast<long>(data.size()));
  EXPECT_GT(n, 0);
  // Goes on exactly at n. If the handler had reported too many or too few bytes as taken, the
  // count or the checksum at the end would differ.
  Bytes rest(data.begin() + n, data.end());
  ASSERT_EQ(p.WriteAll(rest), 0);
  EXPECT_EQ(p.host.bytesWritten(), data.size());
  EXPECT_EQ(p.host.checksum(), ovsim::FakeHostProcs::Fnv1a(data.data(), data.size()));
}

TEST(PassThroughUSB, CancelAtEntryAndWhileWriting) {
  PassThrough p(1);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsUSB), 0);
  p.host.setWritesBlock(true);
  const Bytes data = Pattern(8 << 20);
  std::atomic<int32_t> r{99};
  std::thread host([&] {
    long n = static_cast<long>(data.size());
    r = p.table->Write(p.handler, reinterpret_cast<const char*>(data.data()), &n);
  });
  // Makes sure that the cancel meets a write already stuck in the host; otherwise only the refusal
  // at entry would be tested.
  ASSERT_TRUE(p.host.waitForBlockedWrite(std::chrono::milliseconds(5000)));
  p.lm->SetCancel(1);
  host.join();
  // Either answer is right, depending on where the cancel catches the write. The starting 99 would
  // show that no result was stored.
  EXPECT_TRUE(r.load() == kIoplexCancelled || r.load() == 1) << r.load();
  long n = 4;
  // With the cancel still set, a new Write is refused at entry.
  EXPECT_EQ(p.table->Write(p.handler, "abcd", &n), -1);
  EXPECT_EQ(p.table->Close(p.handler), 0);
  EXPECT_GE(p.host.count("SetAttribute", "KillIO"), 1);
  EXPECT_GE(p.host.count("SetAttribute", "USBIOMSoftReset"), 1);
}

// After a cancel, writes are swallowed and reported as complete until the cancel timeout passes;
// only then does Write answer -1.
TEST(PassThroughAppleTalk, CancelRewindsTheQueueUntilTheCancelTimeOut) {
  PassThrough p(3);
  ASSERT_EQ(p.Open(&IoplexHpPartsProcsAppleTalk), 0);
  p.lm->SetCancelTimeout(1);
  p.host.setThrottle(100000);
  ASSERT_EQ(p.table->Tab(p.handler), 0);
  p.lm->SetCancel(1);
  const Bytes data = Pattern(1 << 20);
  long n = static_cast<long>(data.size());
  int32_t r = 0;
  for (int i = 0; i < 1000 && r != -1; ++i) {
    // Set again on each turn because Write stores its own count in n.
    n = static_cast<long>(data.size());
    r = p.table->Write(p.handler, reinterpret_cast<const char*>(data.data()), &n);
    if (r == 0) {
      EXPECT_EQ(n, static_cast<long>(data.size()));  // dropped, reported as written
    }
    OVSleep(10);
  }
  EXPECT_EQ(r, -1);
  // The total stays below what 1000 full writes would have sent, so data was really dropped.
  EXPECT_LT(p.host.bytesWritten(), 1000u * data.size());
}

namespace {
// Makes the code under test see a chosen system version, through a temporary system root, for as
// long as the object lives. The process ID keeps parallel test runs apart, but within one process
// the path is the same, so only one object may exist at a time.
class OSVersionRoot {
 public:
  explicit OSVersionRoot(const char* version) {
    root_ = std::filesystem::temp_directory_path() / ("usb-passthrough-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    plat::setSystemRoot(root_.string());
    EXPECT_TRUE(plat::writeProductVersion(version));
    // A version read earlier would otherwise stay cached and hide the new root.
    ResetOSVersionCacheForTesting();
  }
  ~OSVersionRoot() {
    // The root goes back before the cache is dropped, so that the next lookup reads the real
    // system.
    plat::setSystemRoot("/");
    ResetOSVersionCacheForTesting();
    std::filesystem::remove_all(root_);
  }

 private:
  std::filesystem::path root_;
};
}  // namespace

TEST(PassThroughFireWire, ManagementRequestsAvoidedOnTenFive) {
  // Only the 10.5 versions avoid the requests; the neighbours on both sides guard the ends of the
  // range.
  const std::pair<const char*, bool> versions[] = {{"10.4.11", false}, {"10.5", true}, {"10.5.8", true}, {"10.6", false}};
  for (auto [version, avoided] : versions) {
    OSVersionRoot root(version);
    EXPECT_EQ(OVFWIsAvoidManagementOrb(), avoided) << version;
  }
}

TEST(PassThroughFireWire, CancelWhileWriting) {
  for (const char* version : {"10.6.8", "10.5.8"}) {
    // Declared before the fixture so that the chosen version is still in force while the handler
    // is torn down.
    OSVersionRoot root(version);
    const bool avoided = OVFWIsAvoidManagementOrb();
    PassThrough p(2);
    ASSERT_EQ(p.Open(&IoplexHpPartsProcsFireWire), 0);
    p.lm->SetCancelTimeout(1);
    p.host.setThrottle(100000);
    const Bytes data = Pattern(4 << 20);
    long n = static_cast<long>(data.size());
    std::atomic<int32_t> r{99};
    std::thread host([&] {
      int32_t last = 1;
      for (int i = 0; i < 1000 && (last == 1 || last == 0); ++i) {
        // Each turn offers the whole block again with a fresh count; only the answers matter here,
        // not the bytes that arrive.
        long m = n;
        last = p.table->Write(p.handler, reinterpret_cast<const char*>(data.data()), &m);
      }
      r = last;
    });
    // The cancel is to meet a write in progress: one given before the first Write began
    // refuses it without any kill.
    for (int i = 0; i < 20000 && p.host.bytesWritten() == 0; ++i) OVSleep(10);
    EXPECT_GT(p.host.bytesWritten(), 0u) << version;
    OVSleep(300);
    p.lm->SetCancel(1);
    host.join();
    EXPECT_EQ(r.load(), avoided ? kIoplexFailed : kIoplexCancelled) << version;
    // Where management requests are avoided, no KillIO may be sent and the write ends as a plain
    // failure; elsewhere at least one is sent and the write ends as cancelled.
    EXPECT_EQ(p.host.count("SetAttribute", "KillIO") >= 1, !avoided) << version;
  }
}
