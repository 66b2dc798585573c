// The Bonjour LPR interposer between the link manager's procs and the host's: routing by
// entry and key, with a recording status module and the fake host procs.
#include "ioplex/iomodule/lpr_interposer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"

namespace {

// Gathers what the status module is asked, in atomics because the interposer may be called from
// more than one thread. The interposer makes the module itself through a factory, so a test has no
// pointer to it and reads this global instead. It outlives each test, which is why SetUp has to
// zero it.
struct StatusModuleLog {
  std::atomic<int> opens{0}, closes{0}, status{0}, mib{0}, otherKeys{0};
  std::atomic<int32_t> openAnswer{0};
};
StatusModuleLog gLog;

// Stands in for the status module. Its Write and Read answer -1, so a Write that answers 0 in
// these tests must have gone to the host.
class RecordingModule : public OVIOX {
 public:
  int32_t Initialize(PlatRef) override { return 0; }
  int32_t Terminate() override { return 0; }
  // The answer comes from gLog.openAnswer, so a test can make the status module's Open fail
  // without another module class.
  int32_t Open(uint32_t* size) override {
    ++gLog.opens;
    if (size) *size = 65536;
    return gLog.openAnswer.load();
  }
  int32_t Close(uint8_t) override {
    ++gLog.closes;
    return 0;
  }
  int32_t Write(const void*, uint32_t*) override { return -1; }
  int32_t Read(void*, uint32_t*) override { return -1; }
  int32_t Status(void* buffer) override {
    ++gLog.status;
    // Copies 17 bytes with the terminator, and the interface passes no length, so the caller's
    // buffer must hold at least that much; the tests pass 256.
    std::strcpy(static_cast<char*>(buffer), "@BDC ST\r\nST:04;\f");
    return 0;
  }
  int32_t SetAttribute(PlatRef key, const void*) override {
    const std::string name = KeyName(key);
    // The conditional picks which counter to raise. A name containing "MIB" anywhere counts as
    // mib, so MIBImmediate would show up there if it were passed on.
    ++(name.find("MIB") != std::string::npos ? gLog.mib : gLog.otherKeys);
    return 0;
  }
  int32_t GetAttribute(PlatRef, void*) override { return 0; }
};

std::unique_ptr<OVIOX> MakeRecording() { return std::make_unique<RecordingModule>(); }

// Owns the prefixed key string. Used as a temporary in a call, it lives until the full expression
// ends, so the reference stays valid throughout the call.
struct Key {
  explicit Key(const std::string& name) : ref(PlatStringCreateWithUTF8((std::string(kIoplexAttributePrefix) + name).c_str())) {}
  ~Key() { PlatRelease(ref); }
  PlatRef ref;
};

class LPRInterposer : public ::testing::Test {
 protected:
  // The factory must be in place before the interposer is initialized, or the recording module
  // would not be the one used. The interposer gets a copy of the host's table and puts its own
  // entries there.
  void SetUp() override {
    gLog.opens = gLog.closes = gLog.status = gLog.mib = gLog.otherKeys = 0;
    gLog.openAnswer = 0;
    IoplexRLM::SetModuleFactoryForTesting(MakeRecording);
    procs = *host.table();
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeTCPIP, plat::Value::string("PX-200"),
                                                                plat::Value::string("127.0.0.1")));
    rlm = std::make_unique<IoplexRLM>(address.node(), &procs, host.context());
    ASSERT_EQ(rlm->Initialize(), 0);
  }
  // The interposer goes first, while the host it was given still exists. The factory is global, so
  // it is taken out again for the tests that follow.
  void TearDown() override {
    rlm.reset();
    IoplexRLM::SetModuleFactoryForTesting(nullptr);
  }
  ovsim::FakeHostProcs host;
  Dep_PMIOProcs procs{};
  plat::Value address;
  std::unique_ptr<IoplexRLM> rlm;
};

TEST_F(LPRInterposer, EntriesRouteToTheHostOrTheStatusModule) {
  ASSERT_EQ(procs.Open(rlm.get()), 0);
  EXPECT_EQ(gLog.opens.load(), 1);
  EXPECT_EQ(host.count("Open"), 0);  // the host connection waits for the first Write
  char status[256] = {};
  EXPECT_EQ(procs.Status(rlm.get(), status), 0);
  EXPECT_STREQ(status, "@BDC ST\r\nST:04;\f");
  EXPECT_EQ(host.count("Status"), 0);
  uint32_t n = 4;
  uint8_t flag = 0;
  EXPECT_EQ(procs.Read(rlm.get(), status, &n, &flag), -1);
  PlatRef slot = nullptr;
  // The recording module's GetAttribute answers 0, so this -1 shows that the call never got there.
  EXPECT_EQ(procs.GetAttribute(rlm.get(), Key("IOMInfo").ref, &slot), -1);

  n = 4;
  ASSERT_EQ(procs.Write(rlm.get(), "data", &n, 0), 0);
  EXPECT_EQ(host.count("Open"), 1);
  n = 4;
  ASSERT_EQ(procs.Write(rlm.get(), "more", &n, 0), 0);
  EXPECT_EQ(host.count("Open"), 1);
  const auto data = host.data();
  EXPECT_EQ(std::string(data.begin(), data.end()), "datamore");
  // With the host connection already open, a Write without a buffer is refused. As the first Write
  // it would answer the host Open's result instead.
  EXPECT_EQ(procs.Write(rlm.get(), nullptr, &n, 0), -1);

  // The expected increase of each counter for one key. A row with two zeros is a key that is
  // answered 0 yet reaches neither the status module nor the host.
  struct Row {
    const char* key;
    int mib;
    int hostCalls;
  } rows[] = {
      {"MIB", 1, 0},         {"MIBExpand", 1, 0},     {"MIBExpandV2", 1, 0},    {"MIBImmediate", 0, 0},
      {"KillIO", 0, 1},      {"CancelRequest", 0, 1}, {"CancelOpen", 0, 1},     {"SetArbitrationTimeout", 0, 0},
      {"TCPIP Port Close", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // The counters run on across the rows, so each row compares differences: after MIB, MIBExpand
    // takes mib from 1 to 2, an increase of 1.
    const int mibBefore = gLog.mib.load();
    const int hostBefore = host.count("SetAttribute", row.key);
    EXPECT_EQ(procs.SetAttribute(rlm.get(), Key(row.key).ref, nullptr), 0);
    EXPECT_EQ(gLog.mib.load() - mibBefore, row.mib);
    EXPECT_EQ(host.count("SetAttribute", row.key) - hostBefore, row.hostCalls);
  }
  EXPECT_EQ(gLog.otherKeys.load(), 0);
  EXPECT_EQ(procs.SetAttribute(rlm.get(), nullptr, nullptr), -1);

  EXPECT_EQ(procs.Close(rlm.get()), 0);
  EXPECT_EQ(gLog.closes.load(), 1);
  EXPECT_EQ(host.count("Close"), 1);
}

// Without a Write there is no host connection, so Close has none to end. After a failed Open,
// Status answers -1 although the recording module's Status would answer 0, so the interposer
// refuses the call itself.
TEST_F(LPRInterposer, OpenAndCloseWithoutAWriteNeverReachTheHost) {
  ASSERT_EQ(procs.Open(rlm.get()), 0);
  EXPECT_EQ(procs.Close(rlm.get()), 0);
  EXPECT_EQ(host.count("Open"), 0);
  EXPECT_EQ(host.count("Close"), 0);
  gLog.openAnswer = -9781;
  EXPECT_EQ(procs.Open(rlm.get()), -9781);
  char status[256];
  EXPECT_EQ(procs.Status(rlm.get(), status), -1);
}

TEST_F(LPRInterposer, AFailedHostOpenIsTriedAgainAtTheNextWrite) {
  ASSERT_EQ(procs.Open(rlm.get()), 0);
  // Only the next host Open fails. The first Write passes that error on and the second opens
  // again, which makes the count 2: one failure and one success.
  host.failOpens(1, -9781);
  uint32_t n = 4;
  EXPECT_EQ(procs.Write(rlm.get(), "data", &n, 0), -9781);
  n = 4;
  EXPECT_EQ(procs.Write(rlm.get(), "data", &n, 0), 0);
  EXPECT_EQ(host.count("Open"), 2);
  procs.Close(rlm.get());
}

// A Write blocked inside the host's LPR module ends when the cancel reaches the host.
TEST_F(LPRInterposer, ACancelEndsAWriteBlockedInTheHost) {
  ASSERT_EQ(procs.Open(rlm.get()), 0);
  host.setWritesBlock(true);
  // Starts at 1 so that the check after the join can tell that the writer stored an answer.
  std::atomic<int32_t> result{1};
  std::thread writer([&] {
    uint32_t n = 4;
    result = procs.Write(rlm.get(), "data", &n, 0);
  });
  // The cancel must not be sent before the Write is blocked, or the test would not show that it
  // ends a Write in progress.
  ASSERT_TRUE(host.waitForBlockedWrite(std::chrono::milliseconds(5000)));
  EXPECT_EQ(procs.SetAttribute(rlm.get(), Key("KillIO").ref, nullptr), 0);
  // Returns only once the blocked Write has ended, so this join is itself part of the check.
  writer.join();
  EXPECT_NE(result.load(), 1);
  host.setWritesBlock(false);
  procs.Close(rlm.get());
}

}  // namespace

// A Write without a buffer as the first Write still opens the host connection and answers
// the host Open's result; nothing is written.
TEST_F(LPRInterposer, ANullBufferAsTheFirstWriteOpensTheHostConnection) {
  for (int32_t hostOpen : {0, -9781}) {
    SCOPED_TRACE(hostOpen);
    host.clearRecord();
    ASSERT_EQ(procs.Open(rlm.get()), 0);
    // The failure can be armed after procs.Open because that call does not touch the host; it is
    // the Write below that uses it up.
    if (hostOpen != 0) host.failOpens(1, hostOpen);
    uint32_t n = 4;
    EXPECT_EQ(procs.Write(rlm.get(), nullptr, &n, 0), hostOpen);
    EXPECT_EQ(host.count("Open"), 1);
    EXPECT_EQ(host.count("Write"), 0);
    EXPECT_TRUE(host.data().empty());
    EXPECT_EQ(procs.Close(rlm.get()), 0);
    // A host connection that failed to open is not closed, so the failing round expects no host
    // Close.
    EXPECT_EQ(host.count("Close"), hostOpen == 0 ? 1 : 0);
  }
}
