// The channel interface through the plug-in's table on the simulated bus: the filtered
// lists, opening a device and its channels, a control exchange, busy printers, close and
// reopen, the raw link, and a close racing a write.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "instance.h"
#include "ioplex/address.h"
#include "ioplex/channel/channel_api.h"
#include "plat/clock.h"
#include "usb_printer/kxd4_printer.h"
#include "usb_printer/usb_printer.h"

namespace ioplex {
extern const IoplexChannelTable kChannelTable;
}

using ovsim::SimUsbPrinter;
using ovsim::UsbPrinterSetup;

namespace {

// Builds one frame as the printer would send it: the four letters, the channel byte, the flags
// byte, a four-byte length with the high byte first, then the payload. The length counts the 10
// header bytes too, so the 10-byte payload "st:01:OK;\f" gives 20, sent as 00 00 00 14.
std::string Reply(uint8_t channel, uint8_t flags, const std::string& payload) {
  std::string f = "KXD4";
  f += static_cast<char>(channel);
  f += static_cast<char>(flags);
  const uint32_t n = static_cast<uint32_t>(payload.size() + 10);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  return f + payload;
}

// Calls go straight through the constant table with a hand-made record, so no factory or Instance
// takes part. Each test gets its own fixture object and therefore its own empty bus and its own
// record.
struct ChannelInterface : ::testing::Test {
  void SetUp() override {
    // The simulated bus has to be in place before the interface is initialized and before a test
    // lists or opens anything, since devices are looked up on it.
    plat::usb::useBus(bus);
    ASSERT_EQ(t.IoplexCBTInitialize(&record), 0);
  }
  void TearDown() override {
    // Terminate runs while the simulated bus is still installed, so whatever a test left open is
    // closed against the simulated devices. Only then is the bus taken away.
    EXPECT_EQ(t.IoplexCBTTerminate(&record), 0);
    plat::usb::useBus(nullptr);
  }
  // Puts a printer on the bus and returns it so that the test can steer it and inspect what
  // arrived. The arguments "K5" and "KXD4,D4" give the device ID "MFG:ORVEK;CMD:KXD4,D4;MDL:K5;".
  // The location defaults to one shared value, so tests with several printers give them different
  // product IDs and serial numbers.
  std::shared_ptr<SimUsbPrinter> Add(const char* model, const char* commandSet, const char* serial,
                                     uint16_t product = 0x1200, bool vendor = false, uint32_t location = 0x14100000) {
    UsbPrinterSetup s;
    s.productID = product;
    s.locationID = location;
    s.deviceID = std::string("MFG:ORVEK;CMD:") + commandSet + ";MDL:" + model + ";";
    s.serial = serial;
    s.vendorInterface = vendor;
    auto p = std::make_shared<SimUsbPrinter>(s);
    p->setPlainMode(false);
    bus->add(p);
    return p;
  }
  plat::Value List(int code) {
    // Starts as a non-null dummy, so a call that reports success without writing the result cannot
    // pass for an empty list. The returned reference is adopted, which makes the Value responsible
    // for releasing it.
    PlatRef out = reinterpret_cast<PlatRef>(1);
    EXPECT_EQ(t.IoplexCBTIOCTL(&record, code, &out), 0);
    return plat::Value::adopt(out);
  }
  // Makes the address in the data form that the open calls take. It identifies a printer by model
  // and serial number alone, so both must match what was given to Add.
  static plat::Value Address(const char* model, const char* serial) {
    return IoplexAddressCreateToDataRef(
        IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string(model), plat::Value::string(serial)));
  }
  // The object behind the record, for checks and calls made on it directly. It is borrowed: the
  // pointer is good only between Initialize and Terminate.
  IoplexACBT* Api() { return static_cast<IoplexACBT*>(record.context); }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  const IoplexChannelTable& t = ioplex::kChannelTable;
  // The owner stays null because no Instance stands behind this record, so the shared retain and
  // release slots would find nothing to count. The context is also null until Initialize fills it.
  IoplexInterfaceRecord record{&ioplex::kChannelTable, nullptr, nullptr};
};

}  // namespace

// The three printers differ in one respect each: K6 lacks D4 in its command set and NoSerial has
// an empty serial number. Code 4 must drop only NoSerial, leaving two; code 1 must drop K6 as
// well, leaving K5.
TEST_F(ChannelInterface, PrinterListsFilterByPacketTypeAndNeedASerialNumber) {
  Add("K5", "KXD4,D4", "S5");
  Add("K6", "KXD4", "S6", 0x1201);
  Add("NoSerial", "KXD4,D4", "", 0x1202);
  const plat::Value all = List(4);
  ASSERT_FALSE(all.isNull());
  const plat::Value printers = all.get("InfoPrinterList");
  ASSERT_EQ(printers.size(), 2u);
  std::vector<std::string> names;
  for (size_t i = 0; i < printers.size(); ++i) {
    const plat::Value e = printers.at(i);
    names.emplace_back(e.get("InfoPrinterName").str());
    EXPECT_FALSE(e.get("InfoAddress").isNull());
    EXPECT_NE(e.get("InfoDeviceID").str().find("CMD:"), std::string_view::npos);
    EXPECT_FALSE(e.get("InfoTargetName").str().empty());
  }
  // Sorted so that the check does not depend on the order in which the bus reports its devices.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"K5", "K6"}));
  const plat::Value filtered = List(1);
  ASSERT_EQ(filtered.get("InfoPrinterList").size(), 1u);
  EXPECT_EQ(filtered.get("InfoPrinterList").at(0).get("InfoPrinterName").str(), "K5");
  EXPECT_EQ(t.IoplexCBTIOCTL(&record, 1, nullptr), -1);
  EXPECT_EQ(t.IoplexCBTIOCTL(&record, 99, nullptr), -1);
}

// An empty result is success with a null reference, not a dictionary holding an empty array.
// Callers therefore have to test the reference as well as the return code.
TEST_F(ChannelInterface, EmptyBusListsNothing) {
  PlatRef out = reinterpret_cast<PlatRef>(1);
  ASSERT_EQ(t.IoplexCBTIOCTL(&record, 4, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ChannelInterface, KXD4PrinterChannelsControlExchangeCloseAndReopen) {
  auto printer = Add("K5", "KXD4,D4", "S5");
  const plat::Value address = Address("K5", "S5");
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  EXPECT_TRUE(Api()->IsKXD4());
  EXPECT_FALSE(Api()->IsGENOV());
  EXPECT_EQ(t.IoplexLMOpen(&record, address.node(), 5), -1);  // the channel side is open
  IoplexChannelHandle data = nullptr, ctrl = nullptr, lower = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &data, "ORVEK-DATA", 5), 0);
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &ctrl, "ORVEK-CTRL", 5), 0);
  EXPECT_EQ(t.IoplexCBTOpenChannel(&record, &lower, "orvek-ctrl", 5), -1);
  IoplexChannelHandle again = nullptr;
  EXPECT_EQ(t.IoplexCBTOpenChannel(&record, &again, "ORVEK-CTRL", 5), -1);  // the slot is in use
  plat::sleepFor(std::chrono::milliseconds(500));  // the engine's opening drain is over
  // The caller names the channel by its handle in the first field; the call fills in the two
  // sizes, which start at 0 so that an untouched field shows up.
  IoplexCBTPacketSizeRecord sizes{ctrl, 0, 0};
  ASSERT_EQ(t.IoplexCBTIOCTL(&record, 2, &sizes), 0);
  EXPECT_EQ(sizes.hostToPrinter, 16370);
  EXPECT_EQ(sizes.printerToHost, 8182);
  // A control exchange.
  printer->clearRecord();
  // The count goes both ways. Before a write it is the number of bytes offered and afterwards the
  // number taken; before a read it is the buffer's capacity and afterwards the length received. It
  // must be set again before every call.
  int n = 3;
  ASSERT_EQ(t.IoplexCBTWrite(&record, ctrl, "st\x01", &n, 1, 3000), 0);
  EXPECT_EQ(n, 3);
  const auto sent = printer->data();
  ASSERT_GE(sent.size(), 17u);
  // The command's frame is taken to be the last 17 bytes written. Offset 4 in it, just past the
  // letters "KXD4", is the channel byte, and 0x02 is the channel the reply below is sent on.
  EXPECT_EQ(sent[sent.size() - 17 + 4], 0x02);
  // The frame carries flag 1, and the read below must report it as end 1.
  printer->pushRead(Reply(0x02, 1, "st:01:OK;\f"));
  char reply[64] = {};
  n = sizeof reply;
  uint8_t end = 0;
  ASSERT_EQ(t.IoplexCBTRead(&record, ctrl, reply, &n, &end, 3000), 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "st:01:OK;\f");
  EXPECT_EQ(end, 1);
  // Handles that are not the object's slots are refused.
  char notASlot[32] = {};
  n = 1;
  EXPECT_EQ(t.IoplexCBTWrite(&record, notASlot, "x", &n, 1, 100), -1);
  EXPECT_EQ(t.IoplexCBTCloseChannel(&record, notASlot), -1);
  EXPECT_EQ(t.IoplexCBTCloseChannel(&record, data), 0);
  EXPECT_EQ(t.IoplexCBTCloseChannel(&record, data), -1);  // already closed
  // Close frees every slot: the channels open again after a reopen.
  ASSERT_EQ(t.IoplexCBTClose(&record), 0);
  n = 1;
  EXPECT_EQ(t.IoplexCBTWrite(&record, ctrl, "x", &n, 1, 100), -1);
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  IoplexChannelHandle ctrl2 = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &ctrl2, "ORVEK-CTRL", 5), 0);
  // Slots belong to the object and are reused, so the same channel gets the same handle after a
  // reopen. A handle kept from before the close is refused only until its channel is opened again.
  EXPECT_EQ(ctrl2, ctrl);
  ASSERT_EQ(t.IoplexCBTClose(&record), 0);
}

TEST_F(ChannelInterface, BusyPrinterAnswersOneAndTheRawLinkRefusesWhileTheChannelSideIsOpen) {
  auto printer = Add("K5", "KXD4,D4", "S5");
  const plat::Value address = Address("K5", "S5");
  // Every claim now fails until the value is set back to 0. Both opens must answer 1 for busy, not
  // -1 for refused; the second answer also shows that the failed first open did not leave the
  // channel side marked as open.
  printer->setBusyClaims(-1);
  EXPECT_EQ(t.IoplexCBTOpen(&record, address.node(), 1), 1);
  EXPECT_EQ(t.IoplexLMOpen(&record, address.node(), 1), 1);
  printer->setBusyClaims(0);
  ASSERT_EQ(t.IoplexLMOpen(&record, address.node(), 5), 0);
  EXPECT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), -1);  // raw link open
  EXPECT_EQ(t.IoplexLMWrite(&record, "raw", 3, 1000), 0);
  printer->pushRead("back");
  char buf[16];
  int n = sizeof buf;
  ASSERT_EQ(t.IoplexLMRead(&record, buf, &n, 1000), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "back");
  EXPECT_EQ(t.IoplexLMClose(&record), 0);
  EXPECT_EQ(t.IoplexLMWrite(&record, "raw", 3, 1000), -1);
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  EXPECT_EQ(t.IoplexCBTClose(&record), 0);
}

TEST_F(ChannelInterface, PacketTypeSettingMakesAKXD4PrinterRunIEEE1284Dot4) {
  Add("K5", "KXD4,D4", "S5");
  const plat::Value address = Address("K5", "S5");
  // The value is 0 on purpose: it is the presence of the pointer that turns the setting on, and
  // passing null turns it off. The setting is made before the open because that is where the
  // protocol is chosen.
  int any = 0;
  ASSERT_EQ(t.IoplexCBTIOCTL(&record, 6, &any), 0);
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  EXPECT_FALSE(Api()->IsKXD4());
  t.IoplexCBTClose(&record);
  ASSERT_EQ(t.IoplexCBTIOCTL(&record, 6, nullptr), 0);
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  EXPECT_TRUE(Api()->IsKXD4());
  t.IoplexCBTClose(&record);
}

TEST_F(ChannelInterface, ScannerListOpenByProductAndByLocation) {
  Add("Scan", "KXD4,D4", "S9", 0x1300, true, 0x14200000);
  plat::Value entry = plat::Value::dictionary();
  entry.set("InfoScannerName", plat::Value::string("Scanner X"));
  // Product IDs in the lists are hexadecimal text without a prefix, so "1300" matches the device
  // added with 0x1300.
  entry.set("InfoProductID", plat::Value::string("1300"));
  plat::Value list = plat::Value::array();
  list.append(entry);
  plat::Value wanted = plat::Value::dictionary();
  wanted.set("InfoScannerList", list);
  PlatRef out = nullptr;
  // Carries both directions of the call: the dictionary of wanted scanners going in and the place
  // for the resulting dictionary. The wanted Value must stay alive during the call.
  IoplexCBTScannerListRecord r{wanted.node(), &out};
  ASSERT_EQ(t.IoplexCBTIOCTL(&record, 5, &r), 0);
  const plat::Value result = plat::Value::adopt(out);
  ASSERT_EQ(result.get("InfoScannerList").size(), 1u);
  const plat::Value scanner = result.get("InfoScannerList").at(0);
  // The name comes from the request, since the device itself reports the model "Scan".
  EXPECT_EQ(scanner.get("InfoScannerName").str(), "Scanner X");
  EXPECT_EQ(scanner.get("InfoProductID").str(), "1300");
  const plat::Value scannerAddress = scanner.get("InfoAddress");
  EXPECT_EQ(IoplexAddressGetNativeType(IoplexAddressCreateFromDataRef(scannerAddress)), 300);
  ASSERT_EQ(t.IoplexCBTOpen(&record, scannerAddress.node(), 5), 0);
  IoplexChannelHandle h = nullptr;
  EXPECT_EQ(t.IoplexCBTOpenChannel(&record, &h, "ORVEK-CTRL", 1), -1);  // only the extended control
  t.IoplexCBTClose(&record);
  EXPECT_EQ(t.IoplexCBTIOCTL(&record, 5, nullptr), -1);
  // By location ID: control and extended control only.
  ASSERT_EQ(Api()->Open_locationID(0x14200000, 5), 0);
  h = nullptr;
  EXPECT_EQ(t.IoplexCBTOpenChannel(&record, &h, "ORVEK-DATA", 1), -1);
  Api()->Close();
  EXPECT_NE(Api()->Open_locationID(0x11111111, 1), 0);
}

TEST_F(ChannelInterface, TwoInterfacePrinterCarriesDataOnItsPrintInterface) {
  auto printer = Add("G7", "GENOV", "S7", 0x1200, true);
  const plat::Value address = Address("G7", "S7");
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  EXPECT_TRUE(Api()->IsGENOV());
  IoplexChannelHandle data = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &data, "ORVEK-DATA", 5), 0);
  const std::string page(5000, 'p');
  int n = static_cast<int>(page.size());
  ASSERT_EQ(t.IoplexCBTWrite(&record, data, page.data(), &n, 1, 5000), 0);
  EXPECT_EQ(n, 5000);
  // The bound is 5041 bytes, so the bare 5000-byte page alone would not satisfy it.
  EXPECT_GE(printer->bytesWritten(), 27u + 14 + 5000);
  EXPECT_EQ(t.IoplexCBTClose(&record), 0);
}

TEST_F(ChannelInterface, CloseRacingWrites) {
  auto printer = Add("K5", "KXD4,D4", "S5");
  // Slows the printer so that the 500 writes of 16000 bytes, 8000000 in all, are still under way
  // when the close comes after 200 milliseconds.
  printer->setThrottle(400000);
  const plat::Value address = Address("K5", "S5");
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  IoplexChannelHandle data = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &data, "ORVEK-DATA", 5), 0);
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(16000, 'w');
    for (int i = 0; i < 500; ++i) {
      int n = static_cast<int>(chunk.size());
      if (t.IoplexCBTWrite(&record, data, chunk.data(), &n, 0, 2000) != 0) return i;
    }
    return 500;
  });
  plat::sleepFor(std::chrono::milliseconds(200));
  EXPECT_EQ(t.IoplexCBTClose(&record), 0);
  // The writer returns the index of the first write that failed, or 500 if none did. A smaller
  // number proves that the close made a write fail, and that get returns at all proves that no
  // write stayed blocked.
  EXPECT_LT(writer.get(), 500);
}

TEST_F(ChannelInterface, ControlExchangesWithAKXD4PrinterWhileDataFlows) {
  UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = "MFG:ORVEK;CMD:KXD4,D4;MDL:K5;DDS:100;";
  s.serial = "S5";
  // This simulated printer answers control commands by itself, so no replies are pushed here. It
  // is built by hand because Add creates only the plain kind.
  auto printer = std::make_shared<ovsim::SimKxd4Printer>(s);
  bus->add(printer);
  const plat::Value address = Address("K5", "S5");
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  IoplexChannelHandle data = nullptr, ctrl = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &data, "ORVEK-DATA", 5), 0);
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &ctrl, "ORVEK-CTRL", 5), 0);
  std::string job(1 << 20, 0);
  // The multiple of 13 alone would repeat every 256 bytes. The shifted term adds 1 for each
  // further 512 bytes, so byte 0 is 0 but byte 512 is 1, and a lost, doubled or swapped block is
  // noticed.
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 13 + (i >> 9));
  // Declared after the job and the handle it uses: if an assertion leaves the test early, the
  // future's destructor waits for the thread before those are destroyed.
  auto writer = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < job.size();) {
      int n = static_cast<int>(std::min<size_t>(50000, job.size() - at));
      // The end flag is worked out before the call changes n. The job of 1048576 bytes goes out as
      // 20 pieces of 50000 and one of 48576, and only that last piece reaches the full size and
      // sets the flag. Advancing by the returned n resends whatever was not taken.
      if (t.IoplexCBTWrite(&record, data, job.data() + at, &n, at + static_cast<size_t>(n) == job.size(), 5000) != 0)
        return false;
      at += static_cast<size_t>(n);
    }
    return true;
  });
  for (const char* command : {"st\x01", "di\x01", "vi\x01"}) {
    int n = 3;
    ASSERT_EQ(t.IoplexCBTWrite(&record, ctrl, command, &n, 1, 5000), 0);
    char reply[64];
    n = sizeof reply;
    uint8_t end = 0;
    ASSERT_EQ(t.IoplexCBTRead(&record, ctrl, reply, &n, &end, 5000), 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), std::string(command, 2) + ":01:OK;\f");
    EXPECT_EQ(end, 1);
  }
  // The writer must have finished before the received data is compared, or the job would look cut
  // short.
  ASSERT_TRUE(writer.get());
  const auto got = printer->channelData(0x40);
  // Sizes are compared first, so memcmp never reads past the shorter buffer.
  EXPECT_TRUE(got.size() == job.size() && std::memcmp(got.data(), job.data(), job.size()) == 0);
  EXPECT_EQ(printer->entries(), 1);
  EXPECT_EQ(printer->fillBytes(), 0x100u);
  EXPECT_EQ(printer->badFrames(), 0u);
  EXPECT_EQ(printer->controlCommands().size(), 3u);
  EXPECT_EQ(t.IoplexCBTClose(&record), 0);
}

// Lists asked from two threads at once, while a third changes the settings of IOCTL 3 and
// 6: each list is its caller's own, filtered or not as it asked.
TEST_F(ChannelInterface, ListsFromSeveralThreadsDoNotMix) {
  Add("K5", "KXD4,D4", "S5");
  Add("K6", "KXD4", "S6", 0x1201);
  std::atomic<bool> stop{false};
  // Counts bad rounds and leaves the checking to the main thread. A failed call leaves the
  // reference null, so such a round counts twice; only 0 matters.
  auto lister = [&](int code, size_t expected) {
    int wrong = 0;
    for (int i = 0; i < 40; ++i) {
      PlatRef out = nullptr;
      if (t.IoplexCBTIOCTL(&record, code, &out) != 0) ++wrong;
      const plat::Value list = plat::Value::adopt(out);
      if (list.isNull() || list.get("InfoPrinterList").size() != expected) ++wrong;
    }
    return wrong;
  };
  std::thread setter([&] {
    int any = 0;
    while (!stop.load()) {
      t.IoplexCBTIOCTL(&record, 3, &any);
      t.IoplexCBTIOCTL(&record, 6, &any);
      t.IoplexCBTIOCTL(&record, 3, nullptr);
      t.IoplexCBTIOCTL(&record, 6, nullptr);
    }
  });
  auto all = std::async(std::launch::async, lister, 4, 2u);
  auto filtered = std::async(std::launch::async, lister, 1, 1u);
  // These checks must not be fatal: returning before the join would destroy a running thread
  // object and end the whole test program.
  EXPECT_EQ(all.get(), 0);
  EXPECT_EQ(filtered.get(), 0);
  // Set only after both listers are done, so the settings keep changing during all 80 list calls.
  stop = true;
  setter.join();
}

// IOCTL 3 through the interface: the data channel of an IEEE 1284.4 printer then asks for
// the largest host-to-printer packet instead of 4096 bytes.
TEST_F(ChannelInterface, TheLargePacketFlagAsksForTheLargestDataPackets) {
  auto printer = Add("D1", "ESCPL2,BDC,D4", "S1");
  printer->setD4Mode(true);
  const plat::Value address = Address("D1", "S1");
  // Each round sets the flag before opening and closes everything afterwards, so the packet size
  // is negotiated afresh under the new setting.
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "default");
    int any = 0;
    ASSERT_EQ(t.IoplexCBTIOCTL(&record, 3, large ? &any : nullptr), 0);
    ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
    EXPECT_FALSE(Api()->IsKXD4());
    IoplexChannelHandle data = nullptr;
    ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &data, "ORVEK-DATA", 5), 0);
    IoplexCBTPacketSizeRecord sizes{data, 0, 0};
    ASSERT_EQ(t.IoplexCBTIOCTL(&record, 2, &sizes), 0);
    if (large) {
      EXPECT_GT(sizes.hostToPrinter, 4096);
    } else {
      EXPECT_EQ(sizes.hostToPrinter, 4096 - 6);  // the payload of a 4096-byte packet
    }
    EXPECT_EQ(t.IoplexCBTCloseChannel(&record, data), 0);
    EXPECT_EQ(t.IoplexCBTClose(&record), 0);
  }
}

// A two-interface printer: "ORVEK-CTRL" stays on the primary device; only the data
// channel's open brings up the print interface.
TEST_F(ChannelInterface, TheControlChannelOfATwoInterfacePrinterStaysOnThePrimary) {
  auto printer = Add("G7", "GENOV", "S7", 0x1200, true);
  printer->setVendorD4(true);  // the control interface speaks IEEE 1284.4
  const plat::Value address = Address("G7", "S7");
  ASSERT_EQ(t.IoplexCBTOpen(&record, address.node(), 5), 0);
  ASSERT_TRUE(Api()->IsGENOV());
  // Taken after the device is open, so that later differences come from the channel opens alone.
  const int claimed = printer->claims();
  IoplexChannelHandle ctrl = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &ctrl, "ORVEK-CTRL", 5), 0);
  EXPECT_EQ(printer->claims(), claimed);  // nothing more opened for it
  IoplexChannelHandle data = nullptr;
  ASSERT_EQ(t.IoplexCBTOpenChannel(&record, &data, "ORVEK-DATA", 5), 0);
  EXPECT_GT(printer->claims(), claimed);  // the print interface, by the primary's session
  // A channel handle is a pointer to its slot, and the slot records the device that carries the
  // channel. Different devices here mean that control and data really run over separate
  // interfaces.
  EXPECT_NE(static_cast<IoplexACBTSlot*>(ctrl)->device, static_cast<IoplexACBTSlot*>(data)->device);
  EXPECT_EQ(t.IoplexCBTClose(&record), 0);
}
