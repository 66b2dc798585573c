// The Bluetooth and test handlers over the fake host procs, driven through the plug-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/printer_commands.h"
#include "plat/clock.h"
#include "plat/system.h"
#include "plugin_host/ioplex_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given; an empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
// Every byte follows from its index, so lost, repeated or swapped pieces show up in a comparison.
// The i * 7 part alone repeats every 256 bytes; i / 509 shifts it as the index grows: byte 256 is
// 0 like byte 0, but byte 512 is (3584 + 1) & 0xFF = 1.
Bytes Pattern(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 509) & 0xFF);
  return v;
}
const Bytes kEscAt = {0x1B, 0x40};

class HostProcsHandler : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id keeps test processes running at the same time apart; the counter separates
    // the tests within one process.
    root_ = std::filesystem::temp_directory_path() / ("bt-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(root_);
    // The root is process-wide state and is redirected before the plug-in loads. TearDown has to
    // set it back to "/".
    plat::setSystemRoot(root_.string());
    std::string error;
    host_ = ovsim::IoplexHost::Load(&error);
    ASSERT_TRUE(host_) << error;
    conn_ = host_->Connection();
    ASSERT_TRUE(conn_);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so conn_ may be empty here. For tests
    // that stop early or never terminate the record themselves this is the only Terminate; for the
    // others it is a repeated one.
    if (conn_) T()->IoplexXPrnTerminate(R());
    plat::setSystemRoot("/");
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::filesystem::remove_all(root_, ec);
  }
  const IoplexConnectionTable* T() const { return conn_.table; }
  IoplexInterfaceRecord* R() const { return conn_.record; }

  // testPort: a test transport address with that port name instead of a network address.
  int32_t Init(int16_t ioType, int16_t reverse, const char* testPort = nullptr) {
    // The io type under test comes from the fake's info, not from the address: without testPort
    // the address is of type 4 even when ioType is 5 or 1000.
    fake.setIOMInfo(_IOMInfo{ioType, reverse, 0, 0, {}});
    address = IoplexAddressCreateToDataRef(
        testPort ? IoplexAddressCreate(1000, plat::Value::string("PX-200"), plat::Value::string(testPort))
                 : IoplexAddressCreate(4, plat::Value::string("PX-200"), plat::Value::string("10.0.0.9")));
    IoplexXPrnParameters p{};
    // The address is held in a member, so its node outlives this call; the next Init replaces it.
    p.address = address.node();
    p.hostContext = fake.context();
    p.ioProcs = fake.table();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    return T()->IoplexXPrnInitialize(R(), 0, &p);
  }
  // Writes data in pieces, then flushes until the flush no longer answers 1 (not finished).
  // Returns 0 on success, the first other code on failure, or -98 if the flush never finishes.
  // With 300000 bytes and a piece of 70000, full acceptance takes four whole pieces and one of
  // 20000.
  int32_t WriteAll(const Bytes& data, size_t piece, unsigned char flushMode = 0) {
    size_t done = 0;
    for (int guard = 0; done < data.size() && guard < 100000; ++guard) {
      long length = static_cast<long>(std::min(piece, data.size() - done));
      const int32_t r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data() + done), &length);
      if (r != 0 && r != 1) return r;
      // Write replaces length with the count it accepted, possibly less than offered or 0, so the
      // next round resumes right behind it.
      done += static_cast<size_t>(length);
    }
    for (int guard = 0; guard < 100000; ++guard) {
      const int32_t r = T()->IoplexXPrnFlush(R(), flushMode);
      if (r != 1) return r;
    }
    return -98;
  }
  void WritePreference(const std::string& value) {
    const auto dir = root_ / "Users/Shared/TestPlugin/Preference";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    // The value goes into the XML unescaped.
    std::ofstream(dir / "Preference.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>ForceWrite</key><string>" << value << "</string>\n</dict>\n</plist>\n";
  }

  std::filesystem::path root_;
  ovsim::FakeHostProcs fake;
  ovsim::RecordingErrorCallback callback;
  plat::Value address;
  std::unique_ptr<ovsim::IoplexHost> host_;
  ovsim::IoplexInterface<IoplexConnectionTable> conn_;
};

TEST_F(HostProcsHandler, BluetoothWireTable) {
  const Bytes exit = B(kExitPacketModeCommand);
  const Bytes filler(kFillerLength, kFillerByte);
  struct Row {
    const char* name;
    bool filler;
    Bytes preamble;
  };
  // The filler row is the plain preamble with filler, exit command and ESC @ put in front of it.
  const Row rows[] = {
      {"without filler", false, Cat({exit, kEscAt, kEscAt})},
      {"with filler", true, Cat({filler, exit, kEscAt, exit, kEscAt, kEscAt})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.clearRecord();
    ASSERT_EQ(Init(5, 1), 0);
    if (row.filler) {
      ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 1, 0), 0);
    }
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    const Bytes data = Pattern(300000);
    // Flush mode 1 spares each row the settling time of mode 0.
    ASSERT_EQ(WriteAll(data, 70000, 1), 0);
    char status[256];
    // Bluetooth gives neither status nor read data, even though Init announced a reverse channel.
    EXPECT_EQ(T()->IoplexXPrnStatus(R(), status), -1);
    long n = sizeof status;
    EXPECT_EQ(T()->IoplexXPrnRead(R(), status, &n), -1);
    EXPECT_EQ(T()->IoplexXPrnTab(R()), 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    // Compared after Tab and Close, so a byte added by either would fail here.
    EXPECT_TRUE(fake.data() == Cat({row.preamble, data}));
    // At 2048 bytes a write, the 300000 data bytes alone need at least 147 host writes.
    for (uint32_t size : fake.writeSizes()) EXPECT_LE(size, 2048u);
    EXPECT_EQ(fake.count("Close"), 1);  // the connection's own close, nothing more
    T()->IoplexXPrnTerminate(R());
  }
}

// Mode 0 lets the printer settle 120 ticks after the queue drained; mode 1 returns at once.
TEST_F(HostProcsHandler, BluetoothFlushSettlesOnlyInModeZero) {
  for (unsigned char mode : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ASSERT_EQ(Init(5, 1), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    const Bytes data = Pattern(5000);
    long n = static_cast<long>(data.size());
    ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
    // The clock starts after Write has returned, so only the flush is measured.
    const plat::Duration start = plat::now();
    ASSERT_EQ(T()->IoplexXPrnFlush(R(), mode), 0);
    const auto took = plat::now() - start;
    if (mode == 0) {
      // 120 ticks at 60 a second are 2000 ms; the limit leaves 100 ms for tick rounding.
      EXPECT_GE(took, std::chrono::milliseconds(1900));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
    T()->IoplexXPrnClose(R());
    T()->IoplexXPrnTerminate(R());
  }
}

// A host cancel during a blocked transfer closes the host's connection to end it.
TEST_F(HostProcsHandler, BluetoothCancelClosesTheHostConnection) {
  ASSERT_EQ(Init(5, 1), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  fake.setWritesBlock(true);
  const Bytes data = Pattern(100000);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  // Write returns 0 while the host write is stuck, so the transfer runs on another thread. Without
  // this wait the cancel could arrive before that thread is blocked.
  ASSERT_TRUE(fake.waitForBlockedWrite(std::chrono::seconds(10)));
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnFlush(R(), 0), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_GE(fake.count("Close"), 1);
}

// The test handler: data waits while the printer reports an error unless ForceWrite is on;
// without a reverse channel no status is asked while writing.
TEST_F(HostProcsHandler, TestHandlerWireTable) {
  const std::string error = "@BDC ST\r\nST:05;WR:0101;\f";
  struct Row {
    const char* name;
    const char* preference;  // nullptr: no file
    int16_t reverse;
    bool dataFlows;
  };
  // Row order matters: the first row needs the preference file absent, and a row that holds its
  // data leaves the loop body before the file is removed.
  const Row rows[] = {
      {"printer in error holds the data", nullptr, 1, false},
      {"ForceWrite 1 lets it flow", "1", 1, true},
      {"ForceWrite 0 is off", "0", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.preference) WritePreference(row.preference);
    fake.clearRecord();
    fake.setStatusText(error);
    ASSERT_EQ(Init(1000, row.reverse), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.ioType, 1000);
    EXPECT_EQ(info.reverse, 1);
    const Bytes data = Pattern(20000);
    long n = static_cast<long>(data.size());
    if (row.dataFlows) {
      EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
      EXPECT_EQ(n, static_cast<long>(data.size()));
      ASSERT_EQ(T()->IoplexXPrnFlush(R(), 0), 0);
      EXPECT_TRUE(fake.data() == data);
    } else {
      // The host's error callback answers 0: the write keeps waiting until the host cancels.
      std::atomic<size_t> beforeCancel{1};
      std::thread canceller([&] {
        plat::sleepFor(std::chrono::milliseconds(3000));
        // Sampled before the cancel, so nothing the cancel sets off can count as data that got
        // through.
        beforeCancel = fake.data().size();
        T()->IoplexXPrnCancel(R());
      });
      T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n);
      // Joined before Close and Terminate, so the cancel cannot reach a record already terminated.
      canceller.join();
      EXPECT_EQ(beforeCancel.load(), 0u);
      EXPECT_FALSE(callback.reports().empty());  // the error status went to the host
      T()->IoplexXPrnClose(R());
      T()->IoplexXPrnTerminate(R());
      continue;
    }
    char status[256] = {};
    EXPECT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
    EXPECT_EQ(std::string(status), error);
    long none = 10;
    EXPECT_EQ(T()->IoplexXPrnRead(R(), status, &none), 0);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    T()->IoplexXPrnTerminate(R());
    std::filesystem::remove_all(root_ / "Users");
  }
}

TEST_F(HostProcsHandler, TestHandlerWithoutReverseChannelAsksNoStatusWhileWriting) {
  fake.setStatusText("@BDC ST\r\nST:04;\f");
  ASSERT_EQ(Init(1000, 0), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  // Open may ask for status itself, so only the growth after it counts.
  const int atOpen = fake.count("Status");
  const Bytes data = Pattern(1 << 20);
  // Pieces of 4000 bytes make at least 263 Write calls, each a chance for an unwanted status
  // request.
  ASSERT_EQ(WriteAll(data, 4000), 0);
  EXPECT_EQ(fake.count("Status"), atOpen);
  EXPECT_TRUE(fake.data() == data);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A write-thread failure on the save-and-quit test port is reported once as the job-cancel
// state (-1000) and stops the handler for the rest of the open; other test ports report no
// job-cancel state.
TEST_F(HostProcsHandler, TestHandlerSaveAndQuitReportsTheFailureOnce) {
  struct Row {
    const char* port;
    int cancelReports;
  };
  for (const Row row : {Row{"TopSaveQuit", 1}, Row{"FileSave", 0}}) {
    SCOPED_TRACE(row.port);
    callback.clear();
    fake.clearRecord();
    fake.setStatusText("@BDC ST\r\nST:04;\f");
    ASSERT_EQ(Init(1000, 1, row.port), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    fake.failWriteAt(1, -1);
    const Bytes data = Pattern(20000);
    long n = static_cast<long>(data.size());
    // The result is left open because the failure happens on the write thread, before or after
    // this call returns.
    T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n);
    EXPECT_EQ(T()->IoplexXPrnFlush(R(), 0), -1);  // ends once the write thread failed
    // Repeated attempts show that the failure lasts and that none of them adds another -1000
    // report.
    for (int i = 0; i < 3; ++i) {
      n = static_cast<long>(data.size());
      EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -1);
      EXPECT_EQ(T()->IoplexXPrnFlush(R(), 0), -1);
    }
    EXPECT_EQ(callback.count(-1000), row.cancelReports);
    // Close still answers 0 after the failure.
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    T()->IoplexXPrnTerminate(R());
  }
}

}  // namespace
