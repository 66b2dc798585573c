// The channel stack's USB ports on the simulated bus: the pair's open forms and which port
// carries control and data, the packet-type setting, alternates, single attempts, the
// read-independent flag and the scanner list.
#include <gtest/gtest.h>

#include "ioplex/ticks.h"
#include "ioplex/usb/usb_interface_port.h"
#include "usb_printer/usb_printer.h"

using ovsim::SimUsbPrinter;
using ovsim::UsbPrinterSetup;

namespace {

plat::Value S(const char* s) { return plat::Value::string(s); }

// The member initialiser makes the bus before SetUp installs it, so each test starts with an empty
// one. TearDown uninstalls whichever bus is current, including one a test put in its place, and it
// runs after a failed ASSERT too.
struct InterfacePorts : ::testing::Test {
  void SetUp() override { plat::usb::useBus(bus); }
  void TearDown() override { plat::usb::useBus(nullptr); }
  // The model is fixed to M, the name the tests pass to Open_address. The printer is returned so
  // that a test can script its faults and read its counters.
  std::shared_ptr<SimUsbPrinter> Add(const char* commandSet, bool vendor = false, uint16_t product = 0x1200,
                                     int alternates = 1) {
    UsbPrinterSetup s;
    s.productID = product;
    s.deviceID = std::string("MFG:ORVEK;CMD:") + commandSet + ";MDL:M;";
    s.vendorInterface = vendor;
    s.printerAlternates = alternates;
    auto p = std::make_shared<SimUsbPrinter>(s);
    bus->add(p);
    return p;
  }
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
};

}  // namespace

TEST_F(InterfacePorts, PairOpenByAddress) {
  struct Case {
    const char* name;
    const char* commandSet;
    bool vendor;
    // Handed to Open_address. For the same KXD4,D4 printer, 1 yields packet type 1 while 0 yields
    // 5.
    int setting;
    uint16_t packetType;
    bool vendorControl, d4Exit, orvekExit;
  } cases[] = {
      {"plain printer", "ESCPL2", false, 0, 0, false, false, false},
      {"KXD4 with D4, setting 1", "KXD4,D4", false, 1, 1, false, false, true},
      {"KXD4 with D4, no setting", "KXD4,D4", false, 0, 5, false, false, true},
      {"GENOV", "GENOV", true, 0, 7, true, true, false},
  };
  for (const auto& c : cases) {
    // Every row's printer is model M, so each row needs its own bus; on a shared one an earlier
    // row's printer would match as well.
    auto b = std::make_shared<plat::usb::SimBus>();
    plat::usb::useBus(b);
    UsbPrinterSetup s;
    s.productID = 0x1200;
    s.deviceID = std::string("MFG:ORVEK;CMD:") + c.commandSet + ";MDL:M;";
    s.vendorInterface = c.vendor;
    b->add(std::make_shared<SimUsbPrinter>(s));
    XUSBPort pair;
    XUSBBasePort *control = nullptr, *data = nullptr;
    // ASSERT rather than EXPECT, because the checks below mean nothing without an opened pair and
    // Write is handed the control pointer.
    ASSERT_EQ(pair.Open_address(S("M"), S(""), c.setting, 0, &control, &data), 0) << c.name;
    // Compares two truth values, so a row with vendorControl false also fails if the vendor port
    // turns up as control.
    EXPECT_EQ(control == &pair.VendorPort(), c.vendorControl) << c.name;
    EXPECT_EQ(data, &pair.PrintPort()) << c.name;
    EXPECT_EQ(pair.IsNeedD4ExitCommand(), c.d4Exit) << c.name;
    EXPECT_EQ(pair.IsNeedD4OrvekExitCommand(), c.orvekExit) << c.name;
    _IOMInfo info{};
    // Succeeds for the GENOV row too, although its print port has not opened its interface; after
    // Open_productID the same call answers -1.
    ASSERT_EQ(pair.GetInfo(&info), 0);
    EXPECT_EQ(info.packetType, c.packetType) << c.name;
    if (c.vendorControl) {
      EXPECT_TRUE(pair.VendorPort().IsOpenedInterface());
      EXPECT_FALSE(pair.PrintPort().IsOpenedInterface());  // opened later through the session
      EXPECT_NE(pair.PrintPort().GetMultiInterfaceSession(), nullptr);
    }
    // The length is passed by pointer and set afresh for each row: 3 for the three bytes of "abc".
    long n = 3;
    EXPECT_EQ(pair.Write(control, "abc", &n), 0) << c.name;
    pair.Close();
  }
}

TEST_F(InterfacePorts, FaxOnlyPrinterRefusesToOpen) {
  Add("FAXoutService");
  XUSBPort pair;
  XUSBBasePort *control = nullptr, *data = nullptr;
  EXPECT_EQ(pair.Open_address(S("M"), S(""), 0, 0, &control, &data), -1);
  // The caller's null is still there after the refusal, so no port pointer is handed out by a
  // failed open.
  EXPECT_EQ(control, nullptr);
}

TEST_F(InterfacePorts, SessionAndKeys) {
  Add("GENOV", true);
  XUSBPort first;
  XUSBBasePort *control = nullptr, *data = nullptr;
  ASSERT_EQ(first.Open_address(S("M"), S(""), 0, 0, &control, &data), 0);
  // The session comes out of first's print port, so first stays open until second has opened
  // through it.
  plat::usb::InterfaceRef* session = first.PrintPort().GetMultiInterfaceSession();
  ASSERT_NE(session, nullptr);
  XUSBPort second;
  ASSERT_EQ(second.Open_session(session, 0, &control, &data), 0);
  // The same GENOV printer gives control to the vendor port when opened by address, but to the
  // print port when opened through a session, and then no D4 exit command is due.
  EXPECT_EQ(control, &second.PrintPort());
  EXPECT_FALSE(second.IsNeedD4ExitCommand());
  first.Close();
  second.Close();

  XUSBPort byProduct;
  // Both earlier pairs are closed by now, so they no longer hold the printer's interfaces.
  ASSERT_EQ(byProduct.Open_productID(0x1200, 0, &control, &data), 0);
  EXPECT_EQ(control, &byProduct.VendorPort());
  EXPECT_TRUE(byProduct.IsNeedD4ExitCommand());
  _IOMInfo info{};
  EXPECT_EQ(byProduct.GetInfo(&info), -1);  // asked of the print port, which holds nothing
  EXPECT_EQ(byProduct.GetKXD4DDSSize(), 0u);
  byProduct.Close();
  XUSBPort byLocation;
  // Add leaves the location ID at its default, so a default-constructed setup supplies the key to
  // search for.
  ASSERT_EQ(byLocation.Open_locationID(UsbPrinterSetup{}.locationID, 0, &control, &data), 0);
  EXPECT_EQ(data, &byLocation.VendorPort());
}

TEST_F(InterfacePorts, AlternateSelectedOnlyWhenItDiffers) {
  auto several = Add("ESCPL2", false, 0x1200, 2);
  XUSBPort pair;
  XUSBBasePort *control = nullptr, *data = nullptr;
  ASSERT_EQ(pair.Open_address(S("M"), S(""), 0, 0, &control, &data), 0);
  // 0x01 with request 11 is the standard SET_INTERFACE request. With two alternates it is sent
  // once and leaves the first interface on alternate 1.
  EXPECT_EQ(several->count(0x01, 11), 1);
  EXPECT_EQ(several->currentAlternates()[0], 1);
  pair.Close();
  auto b = std::make_shared<plat::usb::SimBus>();
  // The first printer is also model M, so the single-alternate one goes on a bus of its own to be
  // the one found.
  plat::usb::useBus(b);
  UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = "MDL:M;CMD:ESCPL2;";
  auto one = std::make_shared<SimUsbPrinter>(s);
  b->add(one);
  XUSBPort single;
  ASSERT_EQ(single.Open_address(S("M"), S(""), 0, 0, &control, &data), 0);
  EXPECT_EQ(one->count(0x01, 11), 0);
}

TEST_F(InterfacePorts, TicksZeroMakesOneAttempt) {
  auto p = Add("ESCPL2");
  // -1 keeps every claim busy, so neither open below can succeed and the number of claims shows
  // how often each one tried.
  p->setBusyClaims(-1);
  XUSBPort pair;
  XUSBBasePort *control = nullptr, *data = nullptr;
  EXPECT_EQ(pair.Open_address(S("M"), S(""), 0, 0, &control, &data), plat::usb::kExclusiveAccess);
  EXPECT_EQ(p->claims(), 1);
  XUSBPort patient;
  // 150 ticks: at once, then every 60 ticks. The third attempt (due at 120) may come past
  // the limit on a loaded machine (it came 30 ticks late and more), so it may be missing;
  // a fourth (due at 180) would need a poll to skip from before 150 to past 180, and
  // attempts closer together would be more.
  EXPECT_EQ(patient.Open_address(S("M"), S(""), 0, 150, &control, &data), plat::usb::kExclusiveAccess);
  // The counter runs on from the first open: its 1 claim plus the 2 or 3 of this open gives 3 or
  // 4.
  EXPECT_GE(p->claims(), 1 + 2);
  EXPECT_LE(p->claims(), 1 + 3);
}

TEST_F(InterfacePorts, ReadAfterFailedWriteNeedsReadIndependence) {
  auto p = Add("ESCPL2");
  for (bool independent : {false, true}) {
    XUSBPort pair;
    XUSBBasePort *control = nullptr, *data = nullptr;
    ASSERT_EQ(pair.Open_address(S("M"), S(""), 0, 0, &control, &data), 0);
    // Set on the fresh pair before the write fails, since the flag decides whether that failure
    // also blocks reading.
    pair.PrintPort().SetReadIndependent(independent);
    p->failWriteAt(1);
    long n = 3;
    EXPECT_EQ(data->Write("abc", &n), kOVUSBWriteError);
    // With a byte waiting, a refused read in the false round comes from the port's state and not
    // from a printer with nothing to say.
    p->pushRead("r");
    char buf[4];
    // The length is both input and output, so the write's count is replaced by the buffer's
    // capacity.
    n = sizeof buf;
    EXPECT_EQ(data->Read(buf, &n) == 0, independent);
    pair.Close();
  }
}

TEST_F(InterfacePorts, ScannerListFilteredByTheCallersList) {
  Add("ESCPL2", true, 0x1200);
  // Builds a dictionary whose InfoScannerList is an array of name and product entries. A null name
  // leaves the InfoScannerName key out altogether, which is how the nameless case is made.
  auto list = [](std::vector<std::pair<const char*, const char*>> entries) {
    plat::Value d = plat::Value::dictionary();
    plat::Value a = plat::Value::array();
    for (auto [name, pid] : entries) {
      plat::Value e = plat::Value::dictionary();
      if (name) e.set("InfoScannerName", plat::Value::string(name));
      // The product is hexadecimal text without a prefix: "1200" matches product 0x1200.
      e.set("InfoProductID", plat::Value::string(pid));
      a.append(e);
    }
    d.set("InfoScannerList", a);
    return d;
  };
  struct Seen {
    std::vector<std::string> names;
    std::vector<uint16_t> products;
    std::vector<std::string> uris;
  };
  // The callback captures nothing, so it converts to a plain function pointer and reaches the
  // results through the context argument. The results are returned right after MakeUSBScanner, so
  // the callbacks must have run inside that call.
  auto run = [](const plat::Value& d) {
    Seen seen;
    XUSBPort pair;
    pair.MakeUSBScanner(
        d,
        [](void* c, const MakeXUSBBasePortListCallBackResult* r) {
          auto* s = static_cast<Seen*>(c);
          EXPECT_EQ(r->nativeType, 300);
          s->names.emplace_back(r->scannerName.str());
          s->products.push_back(r->productID);
          s->uris.emplace_back(r->address.get(kIoplexAddressURIKey).str());
        },
        &seen);
    return seen;
  };
  Seen hit = run(list({{"Scanner One", "1200"}}));
  EXPECT_EQ(hit.names, std::vector<std::string>{"Scanner One"});
  EXPECT_EQ(hit.products, std::vector<uint16_t>{0x1200});
  ASSERT_EQ(hit.uris.size(), 1u);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(hit.uris[0].rfind("usbscanner://", 0), 0u);
  // A matching product is not enough: an entry without a name reports nothing. Neither does a list
  // with another product, nor a dictionary without InfoScannerList.
  EXPECT_TRUE(run(list({{nullptr, "1200"}})).names.empty());
  EXPECT_TRUE(run(list({{"Other", "1300"}})).names.empty());
  EXPECT_TRUE(run(plat::Value::dictionary()).names.empty());
}

TEST_F(InterfacePorts, ProductRules) {
  // The rules are asked of ports that were never opened, so no printer is needed. 0 means
  // supported and -1 refused, and the answer depends on the port's class.
  XUSBBasePort base;
  XUSBPrintPort print;
  XUSBVendorPort vendor;
  EXPECT_EQ(base.CheckSupportProductID(0x150), 0);   // the base rule takes 0x100-0x1FF
  EXPECT_EQ(print.CheckSupportProductID(0x150), -1);  // the printer port's rule does not
  EXPECT_EQ(base.CheckSupportProductID(3), 0);
  EXPECT_EQ(print.CheckSupportProductID(3), -1);
  EXPECT_EQ(vendor.CheckSupportProductID(0x300), -1);
  EXPECT_EQ(vendor.CheckSupportProductID(0x1200), 0);
}
