// The built-in USB I/O module over OVUSBPort and the simulated printer: pieces, the error
// latch, Close with kill and while a transfer blocks, the bounded wait for a call that
// never leaves, and the attribute keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "ioplex/address.h"
#include "ioplex/iomodule/usb_iox.h"
#include "ioplex/ticks.h"
#include "plat/log.h"
#include "plat/usb_sim.h"
#include "usb_printer/usb_printer.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kProduct = 0x1200;

// A xorshift generator with a fixed seed, so the bytes are the same in each run. The data does not
// simply repeat from one 65536-byte piece to the next, so a lost, doubled or swapped piece shows
// when the printer's record is compared with it.
Bytes Pattern(size_t n) {
  Bytes v(n);
  uint32_t x = 88172645u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Owns one reference and releases it at the end of the scope, also when an ASSERT returns early.
// Copying is deleted because two owners would release the same reference twice.
struct Ref {
  PlatRef ref;
  explicit Ref(PlatRef r) : ref(r) {}
  ~Ref() { PlatRelease(ref); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// The caller owns the returned string and wraps it in a Ref. With prefixed false the name goes out
// bare, as the USBIOM keys need.
PlatRef Key(const std::string& name, bool prefixed = true) {
  return PlatStringCreateWithUTF8(((prefixed ? kIoplexAttributePrefix : "") + name).c_str());
}

// The port under the module, with what the tests watch: aborts, writes that entered, a
// write that holds on past any abort until released, and its own end.
class WatchedPort : public OVUSBPort {
 public:
  // Atomic because the writer thread changes them while the test thread polls.
  std::atomic<int> aborts{0}, writesEntered{0};
  std::atomic<bool> stuck{false}, release{false};
  // Shared, so that a test can keep its own copy and still read the flag after the port that set
  // it is gone.
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);

  ~WatchedPort() override { destroyed->store(true); }
  int32_t Abort(unsigned char softReset) override {
    ++aborts;
    return OVUSBPort::Abort(softReset);
  }
  // The entry is counted before anything can block, so a test that sees the count knows the call
  // is inside. The stuck branch does not look at aborts, unlike the simulated device, whose held
  // transfers an abort ends.
  int32_t Write(const void* data, long* length) override {
    ++writesEntered;
    if (stuck.load()) {
      // Bounded, so that a test which fails before setting release still ends.
      for (int i = 0; i < 400000 && !release.load(); ++i) OVSleep(1);
      *length = 0;
      return kOVUSBWriteError;
    }
    return OVUSBPort::Write(data, length);
  }
};

// Polls with a short sleep, up to 20000 times, then asks once more so that a condition met during
// the last sleep still counts. It answers false rather than hanging the test run.
template <typename F>
bool WaitFor(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    OVSleep(1);
  }
  return f();
}

// The bus is installed before a test makes its module, and stays in place until the module is
// gone.
struct UsbModuleTest : testing::Test {
  void SetUp() override { plat::usb::useBus(bus); }
  void TearDown() override {
    // The module goes before the bus, because ending it may still close a port on that bus.
    module.reset();
    plat::usb::useBus(nullptr);
  }

  // The serial and the default model match the defaults of Address, so a module made without
  // arguments finds this printer. The fixture's bus shares ownership with the caller.
  std::shared_ptr<ovsim::SimUsbPrinter> Plug(std::string deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;CLS:PRINTER;") {
    ovsim::UsbPrinterSetup setup;
    setup.productID = kProduct;
    setup.deviceID = std::move(deviceID);
    setup.serial = "SN7";
    auto p = std::make_shared<ovsim::SimUsbPrinter>(setup);
    p->setPlainMode(false);
    bus->add(p);
    return p;
  }
  // A null serial leaves the target of the address empty, which Initialize accepts; the model is
  // the part it insists on.
  static plat::Value Address(const char* model = "M", const char* serial = "SN7") {
    return IoplexAddressCreateToDataRef(IoplexAddressCreate(
        kIoplexNativeUSB, plat::Value::string(model), serial ? plat::Value::string(serial) : plat::Value()));
  }
  // A module over a watched port, initialised for the address.
  void Make(const plat::Value& address = Address()) {
    // The module owns the port that the factory makes; the raw pointer is kept for looking at it
    // and is good for as long as the module keeps that port. A second Make replaces both, so the
    // counters start from zero again.
    module = std::make_unique<OVUSBX>([this] {
      auto p = std::make_unique<WatchedPort>();
      port = p.get();
      return p;
    });
    // A failed ASSERT here leaves Make, not the test that called it.
    ASSERT_EQ(module->Initialize(address.node()), 0);
  }
  int32_t Get(const char* name, void* slot, bool prefixed = true) {
    // The key lives just for the one call and is released on return.
    Ref k(Key(name, prefixed));
    return module->GetAttribute(k.ref, slot);
  }
  int32_t Set(const char* name, const void* value, bool prefixed = true) {
    Ref k(Key(name, prefixed));
    return module->SetAttribute(k.ref, value);
  }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::unique_ptr<OVUSBX> module;
  WatchedPort* port = nullptr;
};

}  // namespace

TEST_F(UsbModuleTest, BeforeInitializeOnlyTheConnectionTypeAnswers) {
  // Made without the factory, so it has its own port and the fixture's port pointer stays null.
  module = std::make_unique<OVUSBX>();
  PlatRef type = nullptr;
  ASSERT_EQ(Get("ConnectionType", &type), 0);
  // The string handed out is the caller's to release.
  Ref keep(type);
  EXPECT_STREQ(PlatStringGetUTF8Ptr(type), "ORVEK USB");
  _IOMInfo info{};
  EXPECT_EQ(Get("IOMInfo", &info), -9787);
  EXPECT_EQ(Set("KillIO", nullptr), -9787);
  uint32_t n = 4;
  char buffer[256];
  // Before Initialize, Open answers -1, while Close, Write, Read and Status answer with the codes
  // they also use for real failures.
  EXPECT_EQ(module->Open(&n), -1);
  EXPECT_EQ(module->Close(0), -9785);
  EXPECT_EQ(module->Write("data", &n), -9783);
  EXPECT_EQ(module->Read(buffer, &n), -9782);
  EXPECT_EQ(module->Status(buffer), -9784);
  // An address without a product is refused; one without a target is not.
  const plat::Value noProduct =
      IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value(), plat::Value()));
  // A missing product and a value that is no address record get the same code. Neither refusal
  // spoils the module: the next Initialize, with a good address, succeeds.
  EXPECT_EQ(module->Initialize(noProduct.node()), -108);
  EXPECT_EQ(module->Initialize(plat::Value::string("usb://M").node()), -108);
  EXPECT_EQ(module->Initialize(Address("M", nullptr).node()), 0);
  // The code is now -9781 instead of -1: the address is known, but nothing on the bus answers to
  // it.
  EXPECT_EQ(module->Open(&n), -9781) << "no printer on the bus";
}

// 65536-byte pieces in order; a failure stops the rest and latches until the next Open.
TEST_F(UsbModuleTest, PiecesAndTheErrorLatch) {
  auto printer = Plug();
  Make();
  uint32_t size = 0;
  ASSERT_EQ(module->Open(&size), 0);
  EXPECT_EQ(size, 65536u);
  EXPECT_TRUE(printer->isClaimed());
  // 150000 bytes make two full pieces of 65536 and a last one of 18928, hence the three writes
  // expected below.
  const Bytes data = Pattern(150000);
  uint32_t n = 150000;
  ASSERT_EQ(module->Write(data.data(), &n), 0);
  EXPECT_EQ(n, 150000u);
  EXPECT_EQ(printer->bulkOutCount(), 3u);
  EXPECT_EQ(printer->data(), data);
  EXPECT_EQ(port->writesEntered.load(), 3);

  printer->clearRecord();
  port->writesEntered = 0;
  // The second piece fails. The length then comes back as 65536, what the first piece delivered,
  // and not the 150000 asked for.
  printer->failWriteAt(2);
  n = 150000;
  EXPECT_EQ(module->Write(data.data(), &n), -9783);
  EXPECT_EQ(port->writesEntered.load(), 2) << "the third piece is not sent";
  EXPECT_EQ(printer->bytesWritten(), 65536u);
  EXPECT_EQ(n, 65536u);
  // Latched: nothing reaches the port until the next Open.
  n = 10;
  char buffer[256];
  EXPECT_EQ(module->Write(data.data(), &n), -9783);
  EXPECT_EQ(module->Read(buffer, &n), -9782);
  EXPECT_EQ(module->Status(buffer), -9784);
  EXPECT_EQ(port->writesEntered.load(), 2);
  // Close answers 0 in spite of the latched error, and the same module can be opened again.
  EXPECT_EQ(module->Close(0), 0);
  EXPECT_EQ(port->aborts.load(), 1) << "a latched error aborts before closing";
  EXPECT_FALSE(printer->isClaimed());
  ASSERT_EQ(module->Open(&size), 0);
  printer->clearRecord();
  n = 10;
  EXPECT_EQ(module->Write(data.data(), &n), 0);
  EXPECT_EQ(printer->bytesWritten(), 10u);
  // Filled with a pattern first, so that the null found at the front must have been written by
  // Status and was not there before.
  std::memset(buffer, 0x55, sizeof buffer);
  EXPECT_EQ(module->Status(buffer), 0);
  PlatRef empty;
  std::memcpy(&empty, buffer, sizeof empty);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(module->Close(0), 0);
}

// A read answers what came within its wait; a failed one latches like a failed write.
TEST_F(UsbModuleTest, ReadsAndTheirLatch) {
  auto printer = Plug();
  Make();
  uint32_t size = 0;
  ASSERT_EQ(module->Open(&size), 0);
  char buffer[64] = {};
  // The length is the room in the buffer on the way in and the bytes read on the way out, so it is
  // set again before each read.
  uint32_t n = sizeof buffer;
  // Nothing to read: the wait ends with no bytes and no failure.
  const uint32_t start = XTickCount();
  ASSERT_EQ(module->Read(buffer, &n), 0);
  EXPECT_EQ(n, 0u);
  // The wait in milliseconds is turned into ticks of 1/60 second, less one because the start may
  // fall late in a tick. A wait of 500 ms, for example, would be 30 ticks and pass from 29.
  EXPECT_GE(XTickCount() - start, static_cast<uint32_t>(OVUSBX::kReadWaitMs * 60 / 1000 - 1));
  printer->pushRead("ok");
  n = sizeof buffer;
  ASSERT_EQ(module->Read(buffer, &n), 0);
  EXPECT_EQ(std::string(buffer, n), "ok");
  printer->failReads(plat::usb::kPipeStalled);
  n = sizeof buffer;
  EXPECT_EQ(module->Read(buffer, &n), -9782);
  EXPECT_EQ(n, 0u);
  // The fault is taken away before the next calls, so their failures can come only from the latch.
  printer->failReads(0);
  EXPECT_EQ(module->Status(buffer), -9784);
  n = 4;
  EXPECT_EQ(module->Write("data", &n), -9783);
  // The refused write did not reach the printer, although the printer would have taken it.
  EXPECT_EQ(printer->bytesWritten(), 0u);
  EXPECT_EQ(module->Close(0), 0);
  ASSERT_EQ(module->Open(&size), 0);
  n = 4;
  EXPECT_EQ(module->Write("data", &n), 0);
  EXPECT_EQ(module->Close(0), 0);
}

// Aborting an idle port is left out unless the caller passes kill or has set KillIO. The KillIO
// row shows that the request is remembered: with kill 0, Close still adds a second abort.
TEST_F(UsbModuleTest, CloseAbortsOnlyWhenAsked) {
  // The aborts field is the total after the first Close, including the one KillIO makes itself.
  struct Row {
    const char* name;
    uint8_t kill;
    bool killIO;
    int aborts;
  };
  const Row rows[] = {
      {"idle, kill 0", 0, false, 0},
      {"kill 1", 1, false, 1},
      {"after KillIO", 0, true, 2},  // its own abort, then Close's
  };
  auto printer = Plug();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new module and port for each row start the abort count at zero. The printer is shared by
    // the rows, so a claim left behind by one would disturb the next.
    Make();
    uint32_t size = 0;
    ASSERT_EQ(module->Open(&size), 0);
    if (row.killIO) {
      EXPECT_EQ(Set("KillIO", nullptr), 0);
    }
    EXPECT_EQ(module->Close(row.kill), 0);
    EXPECT_EQ(port->aborts.load(), row.aborts);
    EXPECT_FALSE(printer->isClaimed());
    EXPECT_EQ(module->Close(1), 0);  // closed: nothing more
    EXPECT_EQ(port->aborts.load(), row.aborts);
  }
}

// A Write blocked in the device: Close aborts it, waits for it to leave, then closes.
TEST_F(UsbModuleTest, CloseWhileAWriteIsBlockedReturnsAfterTheAbort) {
  auto printer = Plug();
  Make();
  uint32_t size = 0;
  ASSERT_EQ(module->Open(&size), 0);
  printer->setHangWrites(true);
  // Starts at 1, which is neither success nor the expected error, so a Write that never stored its
  // result would be noticed.
  std::atomic<int32_t> result{1};
  const Bytes data = Pattern(1000);
  std::thread writer([&] {
    uint32_t n = 1000;
    result = module->Write(data.data(), &n);
  });
  ASSERT_TRUE(WaitFor([&] { return port->writesEntered.load() == 1; }));
  // Held in the device, not only inside the port: the abort ends transfers in flight.
  ASSERT_TRUE(WaitFor([&] { return printer->heldWrites() >= 1; }));
  // Kill is 0 here, yet Close aborts, because a call is still inside.
  EXPECT_EQ(module->Close(0), 0);
  writer.join();
  // Compared after the join, when the writer has stored its result. The aborted Write reports an
  // ordinary write failure.
  EXPECT_EQ(result.load(), -9783);
  EXPECT_EQ(port->aborts.load(), 1);
  EXPECT_FALSE(printer->isClaimed());
  // With the hang gone, the same module opens and writes again: neither the abort nor the latched
  // error outlives the next Open.
  printer->setHangWrites(false);
  ASSERT_EQ(module->Open(&size), 0);
  uint32_t n = 1000;
  EXPECT_EQ(module->Write(data.data(), &n), 0);
  EXPECT_EQ(module->Close(0), 0);
}

// A call that does not leave after the abort: Close gives up at the close wait and leaves
// the port open under it; Open refuses while it is inside; Terminate does not free the
// port under it, which goes when the call finally leaves.
TEST_F(UsbModuleTest, CallThatNeverLeavesIsNotClosedOrFreedUnderIt) {
  auto printer = Plug();
  Make();
  uint32_t size = 0;
  ASSERT_EQ(module->Open(&size), 0);
  port->stuck = true;
  // Both are taken before Terminate. The raw pointer stays usable while the writer holds the port;
  // the shared flag can be read even after the port is destroyed.
  WatchedPort* watched = port;
  const auto destroyed = port->destroyed;
  std::thread writer([&] {
    uint32_t n = 100;
    module->Write("x", &n);
  });
  ASSERT_TRUE(WaitFor([&] { return watched->writesEntered.load() == 1; }));
  // Giving up on a call must leave a trace in the log; the capture covers just this Close.
  plat::startLogCapture();
  const uint32_t start = XTickCount();
  EXPECT_EQ(module->Close(0), 0);
  const uint32_t waited = XTickCount() - start;
  const auto log = plat::stopLogCapture();
  // Close has to use up its whole wait before it gives up. The 300 ticks of slack above it, five
  // seconds, allow for a slow machine.
  EXPECT_GE(waited, OVIOX::kCloseWaitTicks);
  EXPECT_LT(waited, OVIOX::kCloseWaitTicks + 300);
  EXPECT_EQ(watched->aborts.load(), 1);
  EXPECT_TRUE(printer->isClaimed()) << "the port stays open under the call";
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(module->Open(&size), -9781);
  // Terminate succeeds at once as far as the caller can tell, but the port is still alive, since
  // the writer is inside it.
  EXPECT_EQ(module->Terminate(), 0);
  EXPECT_FALSE(destroyed->load());
  // Lets the stuck Write return. The port is then closed and destroyed on the writer's thread, so
  // the checks wait for the join.
  watched->release = true;
  writer.join();
  EXPECT_TRUE(destroyed->load()) << "freed by the call that held it";
  EXPECT_FALSE(printer->isClaimed());
}

TEST_F(UsbModuleTest, AttributeKeys) {
  // The DDS field is hexadecimal text: 1F must come back from the size key as 31.
  auto printer = Plug("MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;CLS:PRINTER;DDS:1F;");
  printer->setPortStatus(0x18);
  Make();
  uint32_t size = 0;
  ASSERT_EQ(module->Open(&size), 0);

  // Get keys.
  _IOMInfo info{};
  ASSERT_EQ(Get("IOMInfo", &info), 0);
  EXPECT_EQ(info.ioType, 1);
  EXPECT_EQ(info.reverse, 1);
  EXPECT_EQ(info.packetType, 0);
  uint16_t product = 0;
  // Copied out because the field is raw bytes; the product ID sits in its first two, in the
  // machine's own byte order.
  std::memcpy(&product, info.specific, 2);
  EXPECT_EQ(product, kProduct);
  char idBuffer[256];
  // The length is the buffer's size going in and the whole reply's coming out, with its two
  // leading length bytes. The text has 50 characters, so 52 is expected both in the record and,
  // high byte first, in the buffer.
  IoplexDeviceIDRequest request{idBuffer, sizeof idBuffer};
  ASSERT_EQ(Get("GetDeviceID", &request), 0);
  const std::string text = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;CLS:PRINTER;DDS:1F;";
  EXPECT_EQ(request.length, static_cast<long>(text.size() + 2));
  EXPECT_EQ((uint8_t(idBuffer[0]) << 8) | uint8_t(idBuffer[1]), static_cast<int>(text.size() + 2));
  EXPECT_EQ(std::string(idBuffer + 2, text.size()), text);
  uint32_t dds = 0;
  ASSERT_EQ(Get("GetKXD4DDSSize", &dds), 0);
  EXPECT_EQ(dds, 0x1Fu);
  uint32_t location = 0;
  ASSERT_EQ(Get("GetLocationID", &location), 0);
  EXPECT_EQ(location, 0x14100000u);
  PlatRef id = nullptr;
  // The bare key hands out the same ID as a string without the length bytes, and the caller
  // releases it.
  ASSERT_EQ(Get("USBIOMGetDeviceID", &id, false), 0);
  {
    Ref keep(id);
    EXPECT_EQ(std::string(PlatStringGetUTF8Ptr(id)), text);
  }
  uint8_t status = 0;
  ASSERT_EQ(Get("USBIOMGetCentronicsStatus", &status, false), 0);
  EXPECT_EQ(status, 0x18);
  for (const char* unknown : {"GetSNMPRequestID", "USBIOMGetDeviceID", "NoSuchKey"}) {  // the last prefixed
    uint32_t slot = 0;
    EXPECT_EQ(Get(unknown, &slot), -9787) << unknown;
  }
  EXPECT_EQ(Get("IOMInfo", &info, false), -9787) << "prefixed keys need their prefix";
  EXPECT_EQ(module->GetAttribute(nullptr, &info), -9787);

  // Set keys: the port operation each reaches, or nothing.
  Ref ten(PlatNumberCreateInt32(10)), two(PlatNumberCreateInt32(2)), word(PlatStringCreateWithUTF8("10"));
  // Timeouts are given in seconds and kept in ticks: 10 becomes 600, and 2 below becomes 120. The
  // text "10" is refused, since the value must be a number.
  EXPECT_EQ(Set("SetArbitrationTimeout", ten.ref), 0);
  EXPECT_EQ(port->ArbitrationTimeoutTicks(), 600u);
  EXPECT_EQ(Set("SetArbitrationTimeout", word.ref), -9787);
  EXPECT_EQ(Set("SetArbitrationTimeout", nullptr), -9787);
  EXPECT_EQ(Set("SetSearchUSBTimeout", two.ref), 0);
  EXPECT_EQ(port->SearchTimeoutTicks(), 120);
  for (const char* accepted : {"ArbitrationControl", "CancelOpen", "AppendDelayTimeoutV1", "SetIoplexPath"}) {
    EXPECT_EQ(Set(accepted, ten.ref), 0) << accepted;
  }
  for (const char* refused : {"CancelRequest", "ForceUniD", "MIB", "MIBExpand", "SetResolvedNativeType",
                              "TCPIP Port Close", "FireWire Type2", "Quick Terminate", "SetIoplexAttribute"}) {
    EXPECT_EQ(Set(refused, nullptr), -9787) << refused;
  }
  EXPECT_EQ(Set("KillIO", nullptr, false), -9787);

  // Taken as a starting point, because opening may already have reset the printer.
  const int resets = printer->softResets();
  EXPECT_EQ(Set("USBIOMSoftReset", nullptr, false), 0);
  EXPECT_EQ(printer->softResets(), resets + 1);
  EXPECT_EQ(Set("USB D4Reset", nullptr), 0);
  // Still answers 0, though no reset reaches the printer, so a caller cannot tell from the result
  // that it was skipped.
  EXPECT_EQ(Set("USBIOMSoftReset", nullptr, false), 0);
  EXPECT_EQ(printer->softResets(), resets + 1) << "the soft reset is avoided after the D4 reset";
  EXPECT_EQ(Set("KillIO", nullptr), 0);
  EXPECT_EQ(port->aborts.load(), 1);
  EXPECT_EQ(module->Close(0), 0);
  EXPECT_EQ(port->aborts.load(), 2);
}
