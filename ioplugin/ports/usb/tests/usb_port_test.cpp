// The USB printer port on the simulated bus: finding printers by model and serial,
// exclusive opening with arbitration against a busy claim, the device ID and its
// re-reads, the class requests, and an abort from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ioplex/ticks.h"
#include "ioplex/usb/master_port.h"
#include "ioplex/usb/usb_port.h"
#include "usb_printer/usb_printer.h"

using ovsim::SimUsbPrinter;
using ovsim::UsbPrinterSetup;

namespace {

plat::Value S(const char* s) { return plat::Value::string(s); }

struct PortTest : ::testing::Test {
  void SetUp() override { plat::usb::useBus(bus); }
  void TearDown() override { plat::usb::useBus(nullptr); }
  // Takes the setup by value, so a test can go on changing its own copy for the next printer.
  std::shared_ptr<SimUsbPrinter> Add(UsbPrinterSetup setup) {
    auto p = std::make_shared<SimUsbPrinter>(std::move(setup));
    bus->add(p);
    return p;
  }
  // The command set names neither a fax service nor KXD4, so a printer made here opens as an
  // ordinary one; tests that need another command set overwrite deviceID afterwards.
  static UsbPrinterSetup Model(const char* model, uint16_t product = 0x0100 + 0x900, const char* serial = "") {
    UsbPrinterSetup s;
    s.productID = product;
    s.deviceID = std::string("MFG:ORVEK;CMD:ESCPL2,BDC;MDL:") + model + ";CLS:PRINTER;";
    s.serial = serial;
    return s;
  }
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
};

constexpr uint16_t kProduct = 0x1200;  // a supported product that checks serial numbers

}  // namespace

TEST_F(PortTest, MasterPortGivesInterfacesInBusOrder) {
  Add(Model("A", kProduct));
  UsbPrinterSetup two = Model("B", kProduct);
  two.vendorInterface = true;
  Add(two);
  OVMasterPort master("IOUSBInterface");
  int n = 0;
  while (auto s = master.GetService()) ++n;
  // One interface from printer A and two from B, whose vendor interface counts as well.
  EXPECT_EQ(n, 3);
  OVMasterPort other("IOFireWireDevice");
  EXPECT_EQ(other.GetService(), nullptr);
}

TEST_F(PortTest, FoundByModelAndSerial) {
  Add(Model("Model A", kProduct, "SER1"));
  // Added second on purpose: a search that stopped at the first matching model would claim SER1
  // instead.
  auto wanted = Add(Model("Model A", kProduct, "SER2"));
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("Model A"), S("SER2")), 0);
  EXPECT_TRUE(wanted->isClaimed());
  EXPECT_EQ(port.ProductID(), kProduct);
  long n = 5;
  ASSERT_EQ(port.Write("hello", &n), 0);
  EXPECT_EQ(wanted->data(), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  _IOMInfo info{};
  ASSERT_EQ(port.GetInfo(&info), 0);
  EXPECT_EQ(info.ioType, 1);
  EXPECT_EQ(info.reverse, 1);
  uint16_t product = 0;
  // The first two bytes of the specific area hold the product ID in host byte order. Copying them
  // avoids an unaligned read.
  std::memcpy(&product, info.specific, 2);
  EXPECT_EQ(product, kProduct);
  port.Close();
  EXPECT_FALSE(wanted->isClaimed());
}

TEST_F(PortTest, MatchingTable) {
  struct Case {
    const char* name;
    UsbPrinterSetup setup;
    const char* model;
    const char* serial;
    bool found;
  };
  UsbPrinterSetup otherVendor = Model("M", kProduct);
  otherVendor.vendorID = 0x1111;
  UsbPrinterSetup unidirectional = Model("M", kProduct);
  unidirectional.bidirectional = false;
  UsbPrinterSetup faxOnly = Model("M", kProduct);
  // This printer and the GENOV one below both offer the fax service; having GENOV beside it is
  // what makes the second one acceptable.
  faxOnly.deviceID = "MDL:M;CMD:FAXoutService;";
  UsbPrinterSetup genov = Model("M", kProduct);
  genov.deviceID = "MDL:M;CMD:GENOV,FAXoutService;";
  // Each refused row departs from an accepted one in a single respect. Product 4 opens with serial
  // S2 although the printer has S1, while kProduct is refused for the same mismatch.
  const Case cases[] = {
      {"model and serial", Model("M", kProduct, "S1"), "M", "S1", true},
      {"serial 0 takes any", Model("M", kProduct, "S1"), "M", "0", true},
      {"empty serial takes any", Model("M", kProduct, "S1"), "M", "", true},
      {"serial differs", Model("M", kProduct, "S1"), "M", "S2", false},
      {"product 4 skips the serial", Model("M", 4, "S1"), "M", "S2", true},
      {"model differs", Model("M", kProduct), "N", "", false},
      {"refused product 3", Model("M", 3), "M", "", false},
      {"refused product 0x100", Model("M", 0x100), "M", "", false},
      {"another vendor", otherVendor, "M", "", false},
      {"no bidirectional alternate", unidirectional, "M", "", false},
      {"fax service only", faxOnly, "M", "", false},
      {"GENOV with fax", genov, "M", "", true},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<plat::usb::SimBus>();
    plat::usb::useBus(b);
    b->add(std::make_shared<SimUsbPrinter>(c.setup));
    OVUSBPort port;
    // A negative time turns off the wait for a printer to appear, so the rows that find nothing
    // end quickly.
    port.SetSearchIOObjectTimeout(-1);
    EXPECT_EQ(port.Open(S(c.model), S(c.serial)) == 0, c.found) << c.name;
  }
}

TEST_F(PortTest, ArbitrationAgainstBusyClaim) {
  auto p = Add(Model("M", kProduct));
  // The first two claims are refused as busy and the third is granted.
  p->setBusyClaims(2);
  OVUSBPort port;
  const uint32_t start = XTickCount();
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  // At 60 ticks a second two retries take about 120 ticks; the bound of 100 leaves room for coarse
  // timing. The unsigned subtraction stays right if the tick counter wraps.
  EXPECT_GE(XTickCount() - start, 100u);  // two one-second retries
  EXPECT_EQ(p->claims(), 3);
  port.Close();

  p->setBusyClaims(-1);
  OVUSBPort busy;
  EXPECT_EQ(busy.Open(S("M"), S("")), kIOReturnExclusiveAccess);
  // Attempts at 0, 60, 120, 180, 240 and 300 ticks fit into 350, which makes 6 on top of the 3
  // already counted.
  EXPECT_GE(p->claims(), 3 + 6);  // about 350 ticks of attempts, one a second
}

TEST_F(PortTest, ArbitrationTimeoutSettings) {
  OVUSBPort port;
  // Seconds become ticks at 60 each but not below 350: 5 gives 300 and is raised to 350, 6 gives
  // 360. A negative value takes 350 too, and 0 stays 0, which means no limit.
  const std::pair<long, uint32_t> cases[] = {{-1, 350}, {0, 0}, {1, 350}, {5, 350}, {6, 360}, {10, 600}};
  for (auto [seconds, ticks] : cases) {
    port.SetArbitrationTimeout(seconds);
    EXPECT_EQ(port.ArbitrationTimeoutTicks(), ticks) << seconds;
  }
  // Any negative search time is stored as -1, so -3 does not become -180.
  port.SetSearchIOObjectTimeout(-3);
  EXPECT_EQ(port.SearchTimeoutTicks(), -1);
  port.SetSearchIOObjectTimeout(2);
  EXPECT_EQ(port.SearchTimeoutTicks(), 120);
}

TEST_F(PortTest, CancelExclusiveOpenEndsEndlessArbitration) {
  auto p = Add(Model("M", kProduct));
  p->setBusyClaims(-1);
  OVUSBPort port;
  // With no limit and a claim that stays busy, the open can end through the cancel alone.
  port.SetArbitrationTimeout(0);
  std::atomic<int32_t> r{1};
  std::thread opener([&] { r = port.Open(S("M"), S("")); });
  while (p->claims() < 2) OVSleep(10);
  // Called after the second claim was counted, when the opener is known to be in its retry loop.
  port.CancelExclusiveOpen();
  opener.join();
  EXPECT_EQ(r.load(), kIoplexCancelled);
}

TEST_F(PortTest, DeviceIDReadsAndReReads) {
  // A long device ID: the 300-byte prefix makes a second read with 300 bytes.
  UsbPrinterSetup s = Model("M", kProduct);
  // 17 characters of keys and 281 of filler make 298, and the two prefix bytes bring the whole
  // answer to 300.
  s.deviceID = "MDL:M;CMD:ESCPL2;" + std::string(300 - 2 - 17, 'x');
  auto p = Add(s);
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  // 0xA1 with request 0 is the printer class's GET_DEVICE_ID: one read to learn the length and one
  // for the full text.
  EXPECT_EQ(p->count(0xA1, 0), 2);
  const auto reqs = p->requests();
  int asked300 = 0;
  for (const auto& r : reqs) asked300 += r.requestType == 0xA1 && r.request == 0 && r.length == 300;
  EXPECT_EQ(asked300, 1);
  port.Close();

  // The second read brings only 290 bytes: no device ID, the printer is skipped.
  std::vector<uint8_t> raw = {0x01, 0x2C};
  // The prefix 0x012C announces 300 bytes, but 2 + 288 gives 290, so the full read comes up 10
  // short.
  raw.insert(raw.end(), 288, 'x');
  p->setDeviceIDAnswer(raw);
  OVUSBPort short290;
  EXPECT_EQ(short290.Open(S("M"), S("")), -1);

  // A prefix that disagrees with the bytes below 256: six tries, then skipped.
  p->clearRecord();
  // The prefix 0x0050 announces 80 bytes while the answer holds 8. The record was cleared just
  // before, so the count below covers this open alone.
  p->setDeviceIDAnswer(std::vector<uint8_t>{0x00, 0x50, 'M', 'D', 'L', ':', 'M', ';'});
  OVUSBPort wrong;
  wrong.SetSearchIOObjectTimeout(-1);
  EXPECT_EQ(wrong.Open(S("M"), S("")), -1);
  EXPECT_EQ(p->count(0xA1, 0), 12);  // two passes (an absent printer is looked for twice), six tries each
}

TEST_F(PortTest, GetDeviceIDBufferBounds) {
  UsbPrinterSetup s = Model("M", kProduct);
  s.deviceID = "MDL:M;";
  Add(s);
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  char buffer[16];
  // The exact fit: the two prefix bytes are counted and no terminating zero is.
  long n = 8;  // text 6 + 2
  ASSERT_EQ(port.GetDeviceID(buffer, &n), 0);
  EXPECT_EQ(n, 8);
  // The low byte of the big-endian prefix, which counts itself: 2 + 6.
  EXPECT_EQ(buffer[1], 8);
  EXPECT_EQ(std::string(buffer + 2, 6), "MDL:M;");
  // One byte too small: the call fails and sets the length to 0 instead of cutting the text.
  n = 7;
  EXPECT_EQ(port.GetDeviceID(buffer, &n), -1);
  EXPECT_EQ(n, 0);
}

TEST_F(PortTest, ClassRequests) {
  auto p = Add(Model("M", 1));
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  unsigned char status = 0;
  p->setPortStatus(0x10);
  ASSERT_EQ(port.SendGetCentoroStatusCommand(&status), 0);
  EXPECT_EQ(status, 0x10);
  ASSERT_EQ(port.SendSoftResetCommand(), 0);
  EXPECT_EQ(p->softResets(), 1);
  // 0x23 addresses the class request to recipient "other", where the bridge product below gets
  // 0x21, recipient interface.
  EXPECT_EQ(p->count(0x23, 2), 1);  // product 1: recipient "other"
  // From here a soft reset still answers 0 but sends nothing, so the printer's count stays at 1.
  port.AvoidSoftReset();
  ASSERT_EQ(port.SendSoftResetCommand(), 0);
  EXPECT_EQ(p->softResets(), 1);
  uint32_t location = 0;
  ASSERT_EQ(port.GetLocationID(&location), 0);
  EXPECT_EQ(location, UsbPrinterSetup{}.locationID);
}

TEST_F(PortTest, BridgeProductsProgramTheBridge) {
  auto p = Add(Model("M", 2));
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  // 0x40 marks a vendor request to the device. Opening sends three of them.
  EXPECT_EQ(p->count(0x40, 4), 3);
  port.SendSoftResetCommand();
  EXPECT_EQ(p->count(0x21, 2), 1);
  // The counter is not reset, so the three from the open stay in the sum and the soft reset adds
  // seven, for 10 in all.
  EXPECT_EQ(p->count(0x40, 4), 3 + 4 + 3);
}

TEST_F(PortTest, SelectsTheBidirectionalAlternate) {
  UsbPrinterSetup s = Model("M", kProduct);
  s.printerAlternates = 2;
  auto p = Add(s);
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  EXPECT_EQ(p->currentAlternates()[0], 1);
  port.Close();
  auto one = std::make_shared<plat::usb::SimBus>();
  // A second bus, because both printers are model M and the open has to find the one with a single
  // alternate.
  plat::usb::useBus(one);
  auto q = std::make_shared<SimUsbPrinter>(Model("M", kProduct));
  one->add(q);
  OVUSBPort single;
  ASSERT_EQ(single.Open(S("M"), S("")), 0);
  EXPECT_EQ(q->count(0x01, 11), 0);  // no select-alternate request
}

TEST_F(PortTest, AbortFromAnotherThreadEndsHungWrite) {
  auto p = Add(Model("M", kProduct));
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  // Set after the open, so that the write below is what hangs.
  p->setHangWrites(true);
  // 1 is neither success nor the error expected later, so finding it unchanged below shows that
  // the write has not returned.
  std::atomic<int32_t> r{1};
  std::thread writer([&] {
    long n = 4;
    r = port.Write("data", &n);
  });
  // An abort ends the transfers in flight, so it waits for the write to be inside one.
  for (int i = 0; i < 20000 && p->heldWrites() == 0; ++i) OVSleep(10);
  if (p->heldWrites() == 0) {
    ADD_FAILURE() << "the write never reached the bus";
    p->setHangWrites(false);  // so that the writer ends
  }
  OVSleep(100);
  EXPECT_EQ(r.load(), 1);
  // This abort also resets the printer, as the soft reset count below shows.
  port.Abort(1);
  writer.join();
  EXPECT_EQ(r.load(), kOVUSBWriteError);
  EXPECT_EQ(p->softResets(), 1);
  long n = 1;
  EXPECT_EQ(port.Write("x", &n), kOVUSBWriteError);  // refused until opened again
  // The printer must take writes again before the last one, which would otherwise hang with nobody
  // to abort it.
  p->setHangWrites(false);
  port.Close();
  // Closing and opening again lifts the refusal; ending the hang alone is not shown to.
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  n = 1;
  EXPECT_EQ(port.Write("x", &n), 0);
}

TEST_F(PortTest, WriteAfterFailedReadIsRefused) {
  auto p = Add(Model("M", kProduct));
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  // A stalled pipe fails the read, and the port remembers it: the later write is refused although
  // no write fault was set, and even the location ID is no longer given.
  p->failReads(plat::usb::kPipeStalled);
  char buf[8];
  long n = sizeof buf;
  EXPECT_EQ(port.Read(buf, &n), kOVUSBReadError);
  EXPECT_EQ(n, 0);
  n = 1;
  EXPECT_EQ(port.Write("x", &n), kOVUSBWriteError);
  uint32_t location = 0;
  EXPECT_EQ(port.GetLocationID(&location), -1);
}

TEST_F(PortTest, ReadWithTimeoutAnswersTimeOutAsFailure) {
  Add(Model("M", kProduct));
  OVUSBPort port;
  ASSERT_EQ(port.Open(S("M"), S("")), 0);
  char buf[8];
  long n = sizeof buf;
  // No data was queued, so the time runs out. The answer is the same code as for a failed read, so
  // a caller cannot tell the two apart by it.
  EXPECT_EQ(port.ReadWithTimeout(buf, &n, 50), kOVUSBReadError);
}

TEST_F(PortTest, ListsEverySupportedPrinter) {
  Add(Model("A", kProduct, "S1"));
  Add(Model("B", 3));
  // B's product 3 is unsupported and missing from the list. C offers KXD4 with D4 and is listed
  // with packet type 5, where the ordinary printer A has 0.
  UsbPrinterSetup kx = Model("C", 5);
  kx.deviceID = "MDL:C;CMD:KXD4,D4;";
  Add(kx);
  struct Seen {
    std::vector<std::string> models;
    std::vector<uint16_t> types;
  } seen;
  OVUSBPort port;
  port.MakeUSBList(
      [](void* c, const _MakeUSBListCallBackResult* r) {
        auto* s = static_cast<Seen*>(c);
        s->models.emplace_back(IoplexAddressCopyValue(r->address, "Product").str());
        s->types.push_back(r->packetType);
      },
      &seen);
  EXPECT_EQ(seen.models, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(seen.types, (std::vector<uint16_t>{0, 5}));
}

TEST_F(PortTest, AbortRacingCloseIsHarmless) {
  Add(Model("M", kProduct));
  OVUSBPort port;
  std::atomic<bool> stop{false};
  // Aborts fall at arbitrary points of the open and close cycles below. The loop is bounded, so
  // the thread ends by itself even without the stop flag.
  std::thread aborter([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      port.Abort(0);
      OVSleep(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const int32_t r = port.Open(S("M"), S(""));
    EXPECT_TRUE(r == 0 || r == kIoplexCancelled) << r;  // an abort may land inside the open
    // Also called when the open was cancelled, so Close has to cope with a port that did not open.
    port.Close();
  }
  // Set before the join, which would otherwise wait for the remaining aborts. The join must come
  // before the port is destroyed, since the thread uses it.
  stop = true;
  aborter.join();
}
