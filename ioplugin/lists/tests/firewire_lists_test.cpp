// FireWire printers on the simulated bus: the per-pass builder's entries and the V3 list's
// FireWire part.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "firewire_printer/printers.h"
#include "ioplex/address.h"
#include "ioplex/firewire/match_port.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "plat/firewire_sim.h"
#include "test_root.h"

using plat::Value;

namespace {

// Puts three printers on a simulated FireWire bus, two of them named in the catalogue, and checks
// that both list builders return just those two, with the GUID as target name. The fixture
// installs the bus before a test and takes it out afterwards; Named and Catalogue make the device
// IDs and the catalogue lines that have to agree.
constexpr uint64_t kSbp = 0x0011AA0000000001ull, kPpdt = 0x0011AA00000000F2ull;

simfw::FwPrinterOptions Named(uint64_t guid, const char* model) {
  simfw::FwPrinterOptions o;
  o.guid = guid;
  o.companyID = OVFWCompanyID();
  // MDL is what ties a printer to its catalogue line, so the model must equal a name in Catalogue
  // for the printer to be listed.
  o.deviceID = std::string("MFG:Orvek;CMD:ORVEKSCRIPT;MDL:") + model + ";CLS:PRINTER;";
  return o;
}

Value Catalogue() {
  Value list = Value::array();
  for (const char* name : {"FW A", "FW P"}) {
    Value line = Value::dictionary();
    line.set(kInfoPrinterName, Value::string(name));
    line.set(kInfoInterface, Value::string("4"));
    line.set(kInfoPMInfo, Value::string("0"));
    line.set(kInfoDisplayName, Value::string(name));
    line.set(kInfoPMName, Value::string("PM"));
    // Without this key on the lines, the check that FireWire entries leave it out would prove
    // nothing.
    line.set(kInfoSpecialConnection, Value::string("USB only"));
    list.append(line);
  }
  Value c = Value::dictionary();
  c.set(kInfoPrinterList, list);
  return c;
}

class FireWireLists : public testing::Test {
 protected:
  void SetUp() override { plat::firewire::useBus(bus); }
  // Unset here so that the next test does not run on this bus.
  void TearDown() override { plat::firewire::useBus(nullptr); }
  lists_test::TestRoot root{"10.4.11"};
  std::shared_ptr<plat::firewire::SimBus> bus = std::make_shared<plat::firewire::SimBus>();
};

}  // namespace

TEST_F(FireWireLists, PassAndV3ListNameThePrintersByGUID) {
  simfw::SimSbp2Printer a(Named(kSbp, "FW A"));
  simfw::SimPpdtPrinter p(Named(kPpdt, "FW P"));
  // No catalogue line has this name, so the count of 2 below shows the filtering.
  simfw::SimSbp2Printer other(Named(0x0011AA0000000003ull, "FW OTHER"));
  a.attach(*bus);
  p.attach(*bus);
  other.attach(*bus);

  Value result = Value::array();
  IoplexIFireWire(Catalogue(), result);
  ASSERT_EQ(result.size(), 2u);
  for (const Value& e : result.items()) {
    const bool ppdt = e.get(kInfoPrinterName).str() == "FW P";
    // The 64-bit GUID is written as 16 uppercase hex digits, leading zeros kept.
    EXPECT_EQ(e.get(kInfoTargetName).str(), ppdt ? "0011AA00000000F2" : "0011AA0000000001");
    EXPECT_EQ(e.get(kInfoIOXType).asInteger(), 2);
    EXPECT_EQ(e.get(kInfoPacketType).asInteger(), ppdt ? 1 : 0);
    EXPECT_FALSE(e.contains(kInfoSpecialConnection));  // USB printers only
    EXPECT_EQ(e.get(kInfoIJUTDisplayName).str(), e.get(kInfoPrinterName).str());
    EXPECT_EQ(e.get(kInfoPortName).str(), "FireWire");
    EXPECT_NE(e.get(kInfoDeviceID).str().find("MDL:"), std::string_view::npos);
  }

  const Value catalogue = Catalogue();
  const Value list = CreateIoplexIListImmediateV3(catalogue, kInfoInterfaceFireWire, 0, nullptr);
  ASSERT_EQ(list.get(kInfoPrinterList).size(), 2u);
  for (const Value& e : list.get(kInfoPrinterList).items()) {
    EXPECT_EQ(e.get(kInfoIOXType).asInteger(), 2);
    EXPECT_EQ(e.get(kInfoTargetName).size(), 16u);
  }
}
