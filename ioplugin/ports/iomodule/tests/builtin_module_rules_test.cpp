// Where the four built-in modules part ways over scripted ports: what a failed Write or Read
// reports and whether it latches, Close without a port, the abort rule of Close, and the
// FireWire port's own initialize and terminate. And what they share: a call blocked in the
// port outlives the module's end and delete, touching only the state it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/iomodule/fw_iox.h"
#include "ioplex/iomodule/pap_iox.h"
#include "ioplex/iomodule/tcpip_iox.h"
#include "ioplex/iomodule/usb_iox.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {

constexpr int32_t kPortFailure = -4242;

// What the scripted ports do and what they saw.
struct Script {
  int writes = 0;
  int failWriteAt = -1;  // the failing Write call (from 0); -1 for none
  long failedCount = 5;  // the count a failing Write leaves
  long shortCount = -1;  // a count a good Write leaves, -1 for the whole piece
  bool failRead = false;
  int aborts = 0, closes = 0, statuses = 0, initializes = 0, terminates = 0;
  int lastKill = -1;
  // A held call waits inside the port until released, then fails.
  std::atomic<bool> hold{false}, release{false};
  std::atomic<int> inside{0}, portsFreed{0};

  bool Held() {
    if (!hold.load()) return false;
    ++inside;
    for (int i = 0; i < 20000 && !release.load(); ++i) OVSleep(1);
    return true;
  }
  int32_t Write(long* n) {
    if (Held()) return kPortFailure;
    if (writes++ == failWriteAt) {
      *n = failedCount;
      return kPortFailure;
    }
    if (shortCount >= 0) *n = shortCount;
    return 0;
  }
  int32_t Read(long* n) {
    if (Held() || failRead) return kPortFailure;
    *n = 3;
    return 0;
  }
};
using ScriptPtr = std::shared_ptr<Script>;

struct UsbPort : OVUSBPort {
  explicit UsbPort(ScriptPtr s) : s(std::move(s)) {}
  ~UsbPort() override { ++s->portsFreed; }
  int32_t Open(const plat::Value&, const plat::Value&) override { return 0; }
  int32_t Close() override { return ++s->closes, 0; }
  int32_t Abort(unsigned char) override { return ++s->aborts, 0; }
  int32_t Write(const void*, long* n) override { return s->Write(n); }
  int32_t ReadAvailable(void*, long* n, long) override { return s->Read(n); }
  ScriptPtr s;
};

struct FwPort : OVFWPort {
  explicit FwPort(ScriptPtr s) : s(std::move(s)) {}
  ~FwPort() override { ++s->portsFreed; }
  int32_t Initialize(const plat::Value&) override { return ++s->initializes, 0; }
  int32_t Terminate() override { return ++s->terminates, 0; }
  int32_t Open() override { return 0; }
  int32_t Close(int kill) override { return s->lastKill = kill, ++s->closes, 0; }
  int32_t Cancel() override { return ++s->aborts, 0; }
  int32_t Write(void*, long* n) override { return s->Write(n); }
  int32_t Read(void*, long* n) override { return s->Read(n); }
  int32_t Status(char*) override { return ++s->statuses, 0; }
  ScriptPtr s;
};

// The AppleTalk and TCP/IP ports share their calls' shapes but for the byte type.
template <class Base, class Byte>
struct ScriptedNetPort : Base {
  explicit ScriptedNetPort(ScriptPtr s) : s(std::move(s)) {}
  ~ScriptedNetPort() override { ++s->portsFreed; }
  int Close() override { return ++s->closes, 0; }
  int Abort() override { return ++s->aborts, 0; }
  int Write(const Byte*, long* n) override { return s->Write(n); }
  int Read(Byte*, long* n) override { return s->Read(n); }
  int Status(char*) override { return ++s->statuses, 0; }
  ScriptPtr s;
};

struct PapPort : ScriptedNetPort<OVPAPPort, char> {
  using ScriptedNetPort::ScriptedNetPort;
  int Open(const char*, unsigned) override { return 0; }
};

struct TcpPort : ScriptedNetPort<OVTCPIPPort, void> {
  using ScriptedNetPort::ScriptedNetPort;
  int Open(const IoplexAddress&) override { return 0; }
};

template <class Module, class Port>
std::unique_ptr<OVIOX> Make(const ScriptPtr& s) {
  return std::make_unique<Module>([s] { return std::make_unique<Port>(s); });
}

struct Rules {
  const char* name;
  std::function<std::unique_ptr<OVIOX>(const ScriptPtr&)> make;
  plat::Value address;
  uint32_t piece;        // what one port Write gets at the most
  uint32_t bufferSize;   // what Open answers
  bool latches;          // a failed transfer refuses calls until the next Open
  int32_t failedWrite;   // what a failed Write answers
  int32_t closedNoPort;  // Close before Initialize
};

std::vector<Rules> AllRules() {
  const auto data = [](int32_t kind, plat::Value second) {
    return IoplexAddressCreateToDataRef(IoplexAddressCreate(kind, plat::Value::string("M"), std::move(second)));
  };
  return {
      {"USB", Make<OVUSBX, UsbPort>, data(kIoplexNativeUSB, plat::Value::string("SN7")), 65536, 65536, true,
       kIoplexModuleWriteFailed, kIoplexModuleClosedWithoutPort},
      {"FireWire", Make<OVFWX, FwPort>, data(kIoplexNativeFireWire, plat::Value::integer(0x42)), 524288, 524288,
       false, kIoplexModuleWriteFailed, kIoplexNoErr},
      {"AppleTalk", Make<OVPAPX, PapPort>, data(kIoplexNativeAppleTalk, plat::Value::string("Beta:ORVEK-A@Sales")),
       4096, 4096, true, kPortFailure, kIoplexModuleClosedWithoutPort},
      {"TCP/IP", Make<OVTCPIPX, TcpPort>, data(kIoplexNativeTCPIP, plat::Value::string("127.0.0.1")), 65536, 65536,
       true, kPortFailure, kIoplexModuleClosedWithoutPort},
  };
}

// *length after a Write whose second piece fails (the FireWire module writes one piece).
uint32_t LengthAfterFailedWrite(const std::string& name, uint32_t total, uint32_t piece, long failedCount) {
  if (name == "USB") return piece;                                         // what went out before
  if (name == "AppleTalk") return piece + static_cast<uint32_t>(failedCount);  // and the failed piece's part
  return total;                                                            // left as asked
}

TEST(BuiltinModuleRules, FailedTransfersAndTheLatch) {
  for (const Rules& rules : AllRules()) {
    SCOPED_TRACE(rules.name);
    const bool onePiece = std::string(rules.name) == "FireWire";
    auto s = std::make_shared<Script>();
    s->failWriteAt = onePiece ? 0 : 1;
    auto module = rules.make(s);
    EXPECT_EQ(module->Close(0), rules.closedNoPort);
    ASSERT_EQ(module->Initialize(rules.address.node()), 0);
    uint32_t size = 0;
    ASSERT_EQ(module->Open(&size), 0);
    EXPECT_EQ(size, rules.bufferSize);

    const uint32_t total = onePiece ? 1000 : rules.piece * 2 + 10;
    std::vector<char> bytes(total, 'x');
    uint32_t n = total;
    EXPECT_EQ(module->Write(bytes.data(), &n), rules.failedWrite);
    EXPECT_EQ(n, LengthAfterFailedWrite(rules.name, total, rules.piece, s->failedCount));
    EXPECT_EQ(s->writes, onePiece ? 1 : 2);

    char status[256] = {};
    n = 10;
    EXPECT_EQ(module->Read(status, &n), rules.latches ? kIoplexModuleReadFailed : kIoplexNoErr);
    EXPECT_EQ(n, rules.latches ? 10u : 3u);
    EXPECT_EQ(module->Status(status), rules.latches ? kIoplexModuleStatusFailed : kIoplexNoErr);

    // The latched error makes even a plain Close abort the port; FireWire cancels only a
    // call still inside.
    EXPECT_EQ(module->Close(0), 0);
    EXPECT_EQ(s->aborts, rules.latches ? 1 : 0);
    EXPECT_EQ(s->closes, 1);

    // The next Open clears the latch; a failed Read answers as the module's rule says.
    ASSERT_EQ(module->Open(&size), 0);
    s->failRead = true;
    n = 10;
    EXPECT_EQ(module->Read(status, &n), kIoplexModuleReadFailed);
    EXPECT_EQ(n, rules.latches ? 0u : 10u);
    n = 10;
    EXPECT_EQ(module->Write(bytes.data(), &n), rules.latches ? kIoplexModuleWriteFailed : kIoplexNoErr);
    EXPECT_EQ(module->Close(1), 0);
    EXPECT_EQ(module->Terminate(), 0);
    EXPECT_EQ(module->Open(&size), kIoplexFailed);
  }
}

// OVIOXTerminate ends and deletes the module while a Read or Write may still be inside the
// port: the call comes back to its state alone, and the port goes with that call.
TEST(BuiltinModuleRules, CallBlockedInThePortOutlivesTheModule) {
  for (const Rules& rules : AllRules()) {
    for (const bool reading : {true, false}) {
      SCOPED_TRACE(std::string(rules.name) + (reading ? " read" : " write"));
      auto s = std::make_shared<Script>();
      auto module = rules.make(s);
      ASSERT_EQ(module->Initialize(rules.address.node()), 0);
      ASSERT_EQ(module->Open(nullptr), 0);
      s->hold = true;
      OVIOX* raw = module.get();
      int32_t result = 0;
      uint32_t n = 10;
      char bytes[10] = {};
      std::thread call([&] { result = reading ? raw->Read(bytes, &n) : raw->Write(bytes, &n); });
      for (int i = 0; i < 20000 && s->inside.load() == 0; ++i) OVSleep(1);
      ASSERT_EQ(s->inside.load(), 1);
      plat::startLogCapture();
      module.reset();
      const auto log = plat::stopLogCapture();
      EXPECT_FALSE(log.empty()) << "the end with a call inside is logged";
      EXPECT_EQ(s->portsFreed.load(), 0) << "not freed under the call";
      s->release = true;
      call.join();
      EXPECT_EQ(s->portsFreed.load(), 1) << "freed by the call that held it";
      EXPECT_EQ(s->terminates, 0) << "a FireWire port is not ended under the call";
      if (reading) {
        EXPECT_EQ(result, kIoplexModuleReadFailed);
        EXPECT_EQ(n, rules.latches ? 0u : 10u);
      } else {
        EXPECT_EQ(result, rules.failedWrite);
      }
    }
  }
}

TEST(BuiltinModuleRules, FireWirePortLifeAndWriteRule) {
  auto s = std::make_shared<Script>();
  {
    OVFWX module([s] { return std::make_unique<FwPort>(s); });
    const plat::Value noTarget = IoplexAddressCreateToDataRef(
        IoplexAddressCreate(kIoplexNativeFireWire, plat::Value::string("M"), plat::Value::string("x")));
    EXPECT_EQ(module.Initialize(noTarget.node()), kIoplexMemFull);
    EXPECT_EQ(s->initializes, 0);
    const plat::Value address = IoplexAddressCreateToDataRef(
        IoplexAddressCreate(kIoplexNativeFireWire, plat::Value::string("M"), plat::Value::integer(0x42)));
    ASSERT_EQ(module.Initialize(address.node()), 0);
    EXPECT_EQ(s->initializes, 1);
    ASSERT_EQ(module.Open(nullptr), 0);

    std::vector<char> bytes(OVFWX::kBufferSize + 1, 'x');
    uint32_t n = OVFWX::kBufferSize + 1;
    EXPECT_EQ(module.Write(bytes.data(), &n), kIoplexModuleWriteFailed);  // more than one buffer
    EXPECT_EQ(s->writes, 0);
    s->shortCount = 7;  // a receive frame: the count is what arrived
    n = 100;
    EXPECT_EQ(module.Write(bytes.data(), &n), 0);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(module.Status(nullptr), kIoplexModuleStatusFailed);
    EXPECT_EQ(module.Close(1), 0);
    EXPECT_EQ(s->lastKill, 1);
    EXPECT_EQ(s->aborts, 0);  // nothing inside to cancel
    EXPECT_EQ(s->terminates, 0);
  }
  EXPECT_EQ(s->terminates, 1);  // the module's end terminates its port once
}

}  // namespace
