// USB printers on the simulated bus through the per-pass builder, the immediate list (type 6)
// and the V3 list (type 20).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/append_list.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/info_session.h"
#include "usb_printer/usb_printer.h"

using ovsim::SimUsbPrinter;
using ovsim::UsbPrinterSetup;
using plat::Value;

namespace {

Value S(const char* s) { return Value::string(s); }

// A fresh fixture, and with it a fresh bus, is made per test, so printers added in one test do not
// reach the next. The bus starts empty; a test fills it with Add and then asks the list code under
// test.
class UsbLists : public testing::Test {
 protected:
  void SetUp() override { plat::usb::useBus(bus); }
  void TearDown() override { plat::usb::useBus(nullptr); }
  // Builds the device ID from its parts: Add("PX-A", "ESCPL2,BDC", "SA") gives
  // "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-A;CLS:PRINTER;". The lists take the printer name from MDL and
  // the target name from the serial, and the CMD text decides the packet type filter.
  void Add(const char* model, const char* commands, const char* serial, uint16_t product = 0x1200) {
    UsbPrinterSetup s;
    s.productID = product;
    s.deviceID = std::string("MFG:ORVEK;CMD:") + commands + ";MDL:" + model + ";CLS:PRINTER;";
    s.serial = serial;
    bus->add(std::make_shared<SimUsbPrinter>(s));
  }
  // Two catalogue lines that differ in name alone. PX-C and OTHER are left out on purpose: a list
  // that honours the catalogue must drop them.
  static Value Catalogue() {
    Value list = Value::array();
    for (const char* name : {"PX-A", "PX-B"}) {
      Value line = Value::dictionary();
      line.set(kInfoPrinterName, S(name));
      line.set(kInfoInterface, S("1"));
      line.set(kInfoPMInfo, S("0"));
      line.set(kInfoDisplayName, S(name));
      line.set(kInfoPMName, S("PM"));
      line.set(kInfoAttribute, S("3"));
      list.append(line);
    }
    Value c = Value::dictionary();
    c.set(kInfoPrinterList, list);
    return c;
  }
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
};

// Flattens a list into one comparable text in list order, with a space after each entry, so
// expected texts end in a space. An entry with no target name shows nothing after the slash, as in
// "PX-B/ ".
std::string Names(const Value& list) {
  std::string out;
  for (const Value& e : list.get(kInfoPrinterList).items())
    out += std::string(e.get(kInfoPrinterName).str()) + "/" + std::string(e.get(kInfoTargetName).str()) + " ";
  return out;
}

}  // namespace

TEST_F(UsbLists, ImmediateListAndItsPacketTypeFilter) {
  Add("PX-A", "ESCPL2,BDC", "SA");
  Add("PX-B", "ESCPL2,BDC,D4", "SB");
  Add("PX-C", "ESCPL2,BDC,D4", "");
  auto all = IoplexCreateInfoSession(6, nullptr);
  ASSERT_NE(all, nullptr);
  const Value list = Value::share(all->GetList());
  EXPECT_EQ(Names(list), "PX-A/SA PX-B/SB PX-C/ ");
  for (const Value& e : list.get(kInfoPrinterList).items()) {
    // Entries of the immediate list carry no connection type of their own, unlike those of the
    // pass and of the V3 list, so the type is read back from the address.
    EXPECT_FALSE(e.contains(kInfoIOXType));
    EXPECT_EQ(IoplexAddressGetNativeType(IoplexAddressCreateFromDataRef(e.get(kInfoAddress))), 1);
  }
  // The value is 0 and the filter still applies, so passing a pointer is what turns it on here.
  // PX-A drops out because its CMD list lacks D4.
  int anything = 0;
  auto filtered = IoplexCreateInfoSession(6, &anything);
  EXPECT_EQ(Names(Value::share(filtered->GetList())), "PX-B/SB PX-C/ ");
  // The session made before the swap is asked again below: it must look at the bus now in use, not
  // at printers remembered from its first GetList.
  bus = std::make_shared<plat::usb::SimBus>();
  plat::usb::useBus(bus);
  // An empty bus gives an empty list, not none.
  const Value empty = Value::share(all->GetList());
  ASSERT_FALSE(empty.isNull());
  EXPECT_EQ(empty.get(kInfoPrinterList).size(), 0u);
}

TEST_F(UsbLists, PassListsCataloguePrintersOnly) {
  Add("PX-A", "ESCPL2,BDC", "SA");
  Add("OTHER", "ESCPL2,BDC", "SO");
  Value result = Value::array();
  // The pass appends to an array the caller supplies. OTHER is on the bus but not in the
  // catalogue, which leaves one entry.
  IoplexIUSB(Catalogue(), result);
  ASSERT_EQ(result.size(), 1u);
  const Value e = result.at(0);
  EXPECT_EQ(e.get(kInfoPrinterName).str(), "PX-A");
  EXPECT_EQ(e.get(kInfoTargetName).str(), "SA");
  EXPECT_EQ(e.get(kInfoIOXType).asInteger(), 1);
  EXPECT_NE(e.get(kInfoDeviceID).str().find("MDL:PX-A"), std::string_view::npos);
  // Without a catalogue every printer is listed; a catalogue without printers lists nothing.
  Value any = Value::array();
  IoplexIUSB(Value(), any);
  EXPECT_EQ(any.size(), 2u);
  Value none = Value::array();
  IoplexIUSB(Value::dictionary(), none);
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(UsbLists, V3ListOfCataloguePrinters) {
  Add("PX-A", "ESCPL2,BDC", "SA");
  Add("PX-B", "ESCPL2,BDC", "");
  Add("OTHER", "ESCPL2,BDC", "SO");
  // Held in a local because the sessions and records below get the bare node; declared first, it
  // outlives them.
  const Value catalogue = Catalogue();
  auto session = IoplexCreateInfoSession(20, catalogue.node());
  ASSERT_NE(session, nullptr);
  const Value list = Value::share(session->GetList());
  EXPECT_EQ(Names(list), "PX-A/SA PX-B/ ");
  const Value first = list.get(kInfoPrinterList).at(0);
  EXPECT_EQ(first.get(kInfoIOXType).asInteger(), 1);
  // Type 20 has no option to ask for a status, so the key must be absent. The test with
  // kIoplexInfoOptionV3Status covers the opposite case.
  EXPECT_FALSE(first.contains(kInfoStatus));
  // Names prints a missing key and an empty text alike, so the absence of the key is checked
  // separately.
  EXPECT_FALSE(list.get(kInfoPrinterList).at(1).contains(kInfoTargetName));
  // The "3" comes from the catalogue line, not from the printer: the builder has to carry the
  // attribute over into the address.
  EXPECT_EQ(IoplexAddressCopyValue(IoplexAddressCreateFromDataRef(first.get(kInfoAddress)), "Attribute").str(), "3");
  // Bad parameters leave nothing to list.
  EXPECT_EQ(IoplexCreateInfoSession(20, nullptr)->GetList(), nullptr);
  // Type 21 takes a record around the catalogue instead of the bare node. Without a catalogue the
  // session object still exists, but its GetList gives null.
  IoplexXPrnInfoV3Record noCatalogue{1, nullptr, nullptr, 0};
  EXPECT_EQ(IoplexCreateInfoSession(21, &noCatalogue)->GetList(), nullptr);
  IoplexXPrnInfoV3Record emptyPath{1, catalogue.node(), "", 0};
  EXPECT_EQ(IoplexCreateInfoSession(21, &emptyPath)->GetList(), nullptr);
  // With no options set, the record form must give the same list as type 20 does for this
  // catalogue.
  IoplexXPrnInfoV3Record good{1, catalogue.node(), nullptr, 0};
  EXPECT_EQ(Names(Value::share(IoplexCreateInfoSession(21, &good)->GetList())), "PX-A/SA PX-B/ ");
}

TEST_F(UsbLists, V3ListWithStatusOfLocalPrinters) {
  Add("PX-A", "ESCPL2,BDC", "SA");
  Add("PX-B", "ESCPL2,BDC", "SB");
  const Value catalogue = Catalogue();
  IoplexXPrnInfoV3Record record{kInfoInterfaceUSB, catalogue.node(), nullptr, kIoplexInfoOptionV3Status};
  auto session = IoplexCreateInfoSession(21, &record);
  const Value list = Value::share(session->GetList());
  ASSERT_EQ(list.get(kInfoPrinterList).size(), 2u);
  for (const Value& e : list.get(kInfoPrinterList).items()) {
    const Value status = e.get(kInfoStatus);
    ASSERT_FALSE(status.isNull()) << e.get(kInfoPrinterName).str();
    // The status is raw bytes with a length, so the view is built from both and does not look for
    // a terminator.
    const std::string_view text(reinterpret_cast<const char*>(status.bytes().data()), status.size());
    EXPECT_EQ(text.substr(0, 7), "@BDC ST");
    EXPECT_EQ(text.back(), '\f');  // cut to the reply's own length
  }
}

TEST_F(UsbLists, InkSetRuleReadsThePrintersStatusOverAConnection) {
  Add("PX-A", "ESCPL2,BDC", "SA");
  Value line = Value::dictionary();
  line.set(kInfoPrinterName, S("PX-A"));
  line.set(kInfoInterface, S("1"));
  line.set(kInfoPMInfo, S("13"));  // ink set 3
  line.set(kInfoPMName, S("PM"));
  line.set(kInfoCorePath, S("/core"));
  Value printers = Value::array();
  printers.append(line);
  IoplexAppendListHooks hooks = IoplexDefaultAppendListHooks();
  std::string seen;
  // Stands in for the ink set rule and copies the status it is handed, since the reference is good
  // for the length of the call. Returning 3 agrees with the line's ink set, so the entry is kept.
  hooks.inkSet = [&](const Value&, const Value& status, const Value&, const Value&) -> uint32_t {
    seen.assign(reinterpret_cast<const char*>(status.bytes().data()), status.size());
    return 3;
  };
  _IoplexXPrnInfoAddressList* found = nullptr;
  const _IOMInfo usb{.ioType = 1, .reverse = 1, .packetType = 0, .flag = 0, .specific = {}};
  // Name and serial match the printer on the bus, which lets the append step connect to it. The
  // test supplies no status itself, so the bytes seen by the hook must have come from that
  // printer.
  ASSERT_TRUE(PushIoplexIPrinterList(&found, usb, IoplexAddressCreate(1, S("PX-A"), S("SA")), {}));
  Value result = Value::array();
  IoplexXPrnInfoAppendList(printers, found, result, hooks);
  EXPECT_EQ(result.size(), 1u);
  EXPECT_EQ(seen.substr(0, 7), "@BDC ST");
  EXPECT_EQ(seen.back(), '\f');
}
