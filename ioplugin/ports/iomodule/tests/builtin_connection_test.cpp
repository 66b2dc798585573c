// Connections without a host USB module, driven through the plug-in as a host does: the
// built-in USB module prints to the simulated printer, a host module that is not ours is
// passed by, a cancel ends a blocked write through the abort, and test addresses load
// the test I/O module plug-in from under the system root.
#include <gtest/gtest.h>

#include "ioplex/build_traits.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "host_connection.h"
#include "ioplex/printer_commands.h"
#include "ioplex/ticks.h"
#include "plat/system.h"
#include "plat/usb_sim.h"
#include "usb_printer/usb_printer.h"

using namespace ports_test;

namespace {

plat::Value DataOf(const IoplexAddress& a) { return IoplexAddressCreateToDataRef(a); }

class BuiltInConnection : public HostConnectionTest {
 protected:
  void SetUp() override {
    HostConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    plat::usb::useBus(bus);
  }
  void TearDown() override {
    HostConnectionTest::TearDown();
    plat::usb::useBus(nullptr);
  }

  void Plug() {
    ovsim::UsbPrinterSetup setup;
    setup.productID = 0x1200;
    setup.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;CLS:PRINTER;";
    printer = std::make_shared<ovsim::SimUsbPrinter>(setup);
    bus->add(printer);
  }
  // The connection's parameter record: the address alone, or with the fake host procs.
  int32_t Init(long kind, const plat::Value& a, bool hostProcs = false) {
    address = a;
    IoplexXPrnParameters p{};
    p.address = address.node();
    if (hostProcs) {
      p.hostContext = fake.context();
      p.ioProcs = fake.table();
    }
    if (kind == 0) {
      p.errorCallback = ovsim::RecordingErrorCallback::Callback;
      p.userData = callback.userData();
    }
    return T()->IoplexXPrnInitialize(R(), kind, &p);
  }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimUsbPrinter> printer;
  ovsim::FakeHostProcs fake;
  plat::Value address;
};

}  // namespace

// Kind 0 without host procs, and kind 0 over a host USB module that is not ours: the job
// goes through the built-in module to the printer, preamble and data byte for byte.
TEST_F(BuiltInConnection, KindZeroPrintsByteExactThroughTheBuiltInModule) {
  struct Row {
    const char* name;
    bool hostProcs;
    std::optional<std::string> connectionType;
    bool silentAtOpen;  // says nothing until it is in remote mode
  };
  const Row rows[] = {
      {"no host procs", false, std::nullopt, false},
      {"no host procs, a printer silent at open", false, std::nullopt, true},
      {"a host module that is not ours", true, "OTHER USB", false},
      {"a host module that does not say", true, std::nullopt, false},
  };
  const Bytes preamble = Cat({{0x1B, 0x40}, {0x1B, 0x40}, B(RemoteStatusSwitchCommand(kRemoteStatusText))});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Plug();
    // In remote mode the printer reports every second.
    if (!row.silentAtOpen) printer->setStatusInterval(std::chrono::seconds(1));
    fake.clearRecord();
    fake.setConnectionType(row.connectionType);
    ASSERT_EQ(Init(0, UsbModelAddress(), row.hostProcs), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0) << [&] {
      std::string s = "printer took " + std::to_string(printer->bytesWritten()) + ", reports:";
      for (const auto& r : callback.reports()) s += " " + std::to_string(r.code) + ":" + r.text;
      return s;
    }();
    printer->setStatusInterval(std::chrono::seconds(1));
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.ioType, 1);
    EXPECT_EQ(info.reverse, 1);
    EXPECT_EQ(info.protocolClass, 0);
    const Bytes data = Pattern(1 << 20);
    ASSERT_EQ(WriteAll(data, 100000), 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    const Bytes sent = printer->data();
    EXPECT_EQ(sent.size(), preamble.size() + data.size());
    EXPECT_TRUE(sent == Cat({preamble, data}));
    EXPECT_EQ(callback.count(-1), 0);
    EXPECT_FALSE(printer->isClaimed());
    EXPECT_EQ(fake.count("Open"), 0) << "the host's own entries are passed by";
    EXPECT_EQ(fake.count("Write"), 0);
    T()->IoplexXPrnTerminate(R());
    bus->remove(printer);
  }
}

TEST_F(BuiltInConnection, UnidirectionalAndKind2000OverUSB) {
  Plug();
  ASSERT_EQ(Init(500, UsbModelAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const Bytes data = Pattern(300000);
  ASSERT_EQ(WriteAll(data, 65536), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_EQ(printer->data(), data);
  T()->IoplexXPrnTerminate(R());

  // Kind 2000 takes only the address; a USB address finds the built-in module.
  EXPECT_EQ(Init(2000, UsbModelAddress()), 0);
  T()->IoplexXPrnTerminate(R());
  EXPECT_EQ(Init(2000, DataOf(IoplexAddressCreate(kIoplexNativeTCPIP, plat::Value::string("PX-200"),
                                                   plat::Value::string("10.0.0.9")))),
            0)
      << "a TCP/IP address finds the built-in module";
}

// A cancel while the printer takes nothing: the blocked write ends through the abort the
// module's Close makes (kill byte from the cancel), and Close returns.
TEST_F(BuiltInConnection, CancelDuringABlockedWriteEndsThroughTheAbort) {
  Plug();
  ASSERT_EQ(Init(500, UsbModelAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer->setHangWrites(true);
  std::atomic<int32_t> result{1};
  std::thread writer([&] { result = WriteAll(Pattern(200000), 65536); });
  // Let the handler's write thread reach the device.
  for (int i = 0; i < 20000 && printer->heldWrites() == 0; ++i) OVSleep(1);
  EXPECT_GT(printer->heldWrites(), 0u);
  EXPECT_EQ(T()->IoplexXPrnCancel(R()), 0);
  writer.join();
  EXPECT_NE(result.load(), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_FALSE(printer->isClaimed());
  printer->setHangWrites(false);
  // The next job on the same connection goes out again.
  printer->clearRecord();
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const Bytes data = Pattern(1000);
  ASSERT_EQ(WriteAll(data, 1000), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_EQ(printer->data(), data);
}

// Test addresses load the test module plug-in from the system root's plug-in folder.
TEST_F(BuiltInConnection, TestAddressUsesTheModulePlugInUnderTheSystemRoot) {
  const std::string before = plat::systemRoot();
  auto root = plat::makeTempDirectory("iomodule-conn-root");
  ASSERT_TRUE(root.ok());
  plat::setSystemRoot(*root);
  const plat::Value test = DataOf(IoplexAddressCreate(kIoplexNativeTest, plat::Value(), plat::Value::string("Recorder")));
  EXPECT_EQ(Init(500, test), -1) << "no plug-in installed";
  // Each build has its own place for it.
  const std::string bundle = *root + kIoplexTestModulePath;
  ASSERT_TRUE(plat::makeDirectories(bundle.substr(0, bundle.rfind('/'))).ok());
  ASSERT_TRUE(plat::copyPath(TEST_MODULE_BUNDLE, bundle).ok());
  ASSERT_EQ(Init(500, test), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const Bytes data = Pattern(20000);
  EXPECT_EQ(WriteAll(data, 8192), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  T()->IoplexXPrnTerminate(R());
  plat::setSystemRoot(before);
  EXPECT_TRUE(plat::removeTree(*root).ok());
}
