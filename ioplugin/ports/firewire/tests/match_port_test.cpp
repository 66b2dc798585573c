/*
 * Checks on a simulated bus how OVFWMatchPort turns registry services into printer entries and how
 * OVFWDevicePort reads a configuration ROM. Tests attach printers or bare nodes to the fixture's
 * bus, fetch the services back by class name and hand them to the port under test. Services are
 * picked by position, so the order of the attach and addUnit calls decides which unit an index
 * means. CreateTargetInfo has three outcomes here: 0 with the values filled in, 1 for an SBP-2
 * unit that is passed over, and -1 for a unit that is refused or cannot be read.
 */
#include "ioplex/firewire/match_port.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "firewire_printer/printers.h"
#include "firewire_printer/rom_builder.h"
#include "ioplex/firewire/config_rom.h"
#include "plat/firewire_sim.h"

namespace fw = plat::firewire;

namespace {

// GoogleTest builds a new fixture for each test, so nodes never carry over. TearDown uninstalls
// the bus before the member lets go of it.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { fw::useBus(bus); }
  void TearDown() override { fw::useBus(nullptr); }
  simfw::FwPrinterOptions Options(uint64_t guid, const char* model) {
    simfw::FwPrinterOptions o;
    o.guid = guid;
    o.companyID = OVFWCompanyID();
    o.deviceID = std::string("MFG:Orvek;CMD:ORVEKSCRIPT;MDL:") + model + ";";
    return o;
  }
  std::shared_ptr<fw::SimBus> bus = std::make_shared<fw::SimBus>();
};

TEST_F(Registry, EachPrinterListedOnceWithItsName) {
  simfw::SimSbp2Printer sbp2(Options(0x0011000000000001ull, "FW Sbp"));
  simfw::SimPpdtPrinter ppdt(Options(0x0011000000000002ull, "FW Ppdt"));
  sbp2.attach(*bus);
  ppdt.attach(*bus);
  // Units that are not the maker's printers.
  auto other = bus->addNode(0x99, simfw::BuildPrinterRom({0x99, 0x123456, false, "MDL:Other;"}));
  plat::Value foreign = plat::Value::dictionary();
  foreign.set("Vendor_ID", plat::Value::integer(0x123456));
  foreign.set("Device_Type", plat::Value::integer(2));
  other->addUnit(foreign, nullptr);
  // Carries the maker's vendor ID, unlike the unit before it, but Device_Type 6: the vendor alone
  // must not make a unit a printer.
  plat::Value scanner = plat::Value::dictionary();
  for (const char* k : {"IOUnit", "Firmware_Revision"}) scanner.set(k, plat::Value::integer(0));
  scanner.set("Vendor_ID", plat::Value::integer(OVFWCompanyID()));
  scanner.set("Device_Type", plat::Value::integer(6));
  scanner.set("Command_Set_Spec_ID", plat::Value::integer(0x5029));
  scanner.set("Command_Set", plat::Value::integer(0x5029));
  other->addUnit(scanner, nullptr);

  const auto services = fw::bus().services("IOFireWireSBP2LUN");
  // Two units from the SBP-2 printer, one from the PPDT printer and two from the extra node.
  ASSERT_EQ(services.size(), 5u);
  OVFWMatchPort match;
  struct Expect {
    int result;
    uint32_t protocol;
    const char* name;
  };
  // Rows follow the service order. The SBP-2 printer appears twice, and result 1 on its first unit
  // is what keeps it from being listed twice.
  const Expect expected[] = {{1, kOVFWProtocolSBP2, nullptr},
                             {0, kOVFWProtocolSBP2, "FW Sbp"},
                             {0, kOVFWProtocolPPDT, "FW Ppdt"},
                             {-1, 0, nullptr},
                             {-1, 0, nullptr}};
  for (size_t i = 0; i < services.size(); ++i) {
    plat::Value guid, name, id;
    uint32_t protocol = 0;
    EXPECT_EQ(match.CreateTargetInfo(services[i], &guid, &name, &protocol, &id), expected[i].result) << i;
    if (expected[i].result == 0) {
      EXPECT_EQ(protocol, expected[i].protocol) << i;
      EXPECT_EQ(name.str(), expected[i].name) << i;
      EXPECT_NE(id.str().find(std::string("MDL:") + expected[i].name), std::string::npos) << i;
      EXPECT_EQ(guid.asInteger(), static_cast<int64_t>(i < 2 ? 0x0011000000000001ull : 0x0011000000000002ull));
    } else {
      // Any result but 0 must leave the three values null, so a caller has nothing to use from a
      // unit it skips.
      EXPECT_TRUE(guid.isNull() && name.isNull() && id.isNull()) << i;
    }
  }
  // The ROM is read once per printer: one quadlet per transaction.
  EXPECT_EQ(sbp2.node()->quadletReads(), simfw::BuildPrinterRom({0, 0, false, Options(0, "FW Sbp").deviceID}).size());

  // Starts at 9 so that the 1 expected below can only come from MatchTarget.
  uint32_t lun = 9, protocol = 0;
  EXPECT_EQ(match.MatchTarget(services[1], plat::Value::integer(0x0011000000000001ll), &lun, &protocol), 0);
  EXPECT_EQ(lun, 1u);
  EXPECT_EQ(protocol, kOVFWProtocolSBP2);
  EXPECT_EQ(match.MatchTarget(services[1], plat::Value::integer(0x0011000000000002ll), &lun, &protocol), -1);
  EXPECT_EQ(match.MatchTarget(services[2], plat::Value::string("x"), &lun, &protocol), -1);
  // The GUID is the node's own, so the refusal comes from the unit not being one of the maker's
  // printers.
  EXPECT_EQ(match.MatchTarget(services[3], plat::Value::integer(0x99), &lun, &protocol), -1);
}

TEST_F(Registry, UnreadableROMListsNothing) {
  simfw::SimPpdtPrinter ppdt(Options(7, "Broken"));
  ppdt.attach(*bus);
  ppdt.node()->failReadsFrom(9);
  OVFWMatchPort match;
  plat::Value guid, name, id;
  uint32_t protocol = 0;
  const auto s = fw::bus().services("IOFireWireSBP2LUN").at(0);
  EXPECT_EQ(match.CreateTargetInfo(s, &guid, &name, &protocol, &id), -1);
  // The protocol is set even though the ROM could not be read, so callers must go by the result
  // and not by this value.
  EXPECT_EQ(protocol, kOVFWProtocolPPDT);
  EXPECT_EQ(match.CreateTargetInfo(s, nullptr, &name, &protocol, &id), -1);
}

TEST_F(Registry, DevicePortReadsTheWholeROM) {
  const auto rom = simfw::BuildPrinterRom({5, OVFWCompanyID(), true, "MDL:Dev;"});
  auto node = bus->addNode(5, rom);
  // This unit supplies the IOFireWireSBP2LUN service looked up at the end of the test.
  node->addUnit(plat::Value(), nullptr);
  const auto device = fw::bus().services("IOFireWireDevice").at(0);
  OVFWDevicePort port;
  EXPECT_EQ(port.ReadAllConfigROM(), nullptr);  // not open
  ASSERT_EQ(port.Open(device), 0);
  uint8_t* image = port.ReadAllConfigROM();
  ASSERT_NE(image, nullptr);
  std::vector<uint8_t> want = simfw::RomBytes(rom);
  // The image has a fixed size whatever the ROM's length; the bytes past the ROM's end must be
  // zero.
  want.resize(kConfigROMBytes, 0);
  EXPECT_EQ(std::memcmp(image, want.data(), kConfigROMBytes), 0);
  // The image belongs to the caller and is released with free.
  std::free(image);
  uint32_t generation = 0;
  uint16_t nodeID = 0;
  EXPECT_EQ(port.GetGenerationAndNodeID(&generation, &nodeID), 0);
  // The upper ten bits of a FireWire node ID are the bus number, all ones for the local bus; the
  // lower six number the node and may vary.
  EXPECT_EQ(nodeID & 0xFFC0, 0xFFC0);

  // Counts outside 6..256 and failing reads give no image.
  for (uint32_t q0 : {0x04040000u, 0x05000000u}) {
    auto bad = rom;
    bad[0] = q0;
    node->setRom(bad);
    EXPECT_EQ(port.ReadAllConfigROM(), nullptr) << std::hex << q0;
  }
  // The good ROM goes back first, so that only the failing read can explain the missing image.
  // Failure starts one short of the ROM's size: a nearly complete read must not yield a partial
  // image.
  node->setRom(rom);
  node->failReadsFrom(static_cast<int>(rom.size()) - 1);
  EXPECT_EQ(port.ReadAllConfigROM(), nullptr);
  port.Close();
  // Inside a session: only through an open unit of the same node.
  const auto lunService = fw::bus().services("IOFireWireSBP2LUN").at(0);
  EXPECT_EQ(port.OpenWithSessionRef(device, nullptr), -1);  // the node entry has no node parent
  EXPECT_NE(port.OpenWithSessionRef(lunService, nullptr), 0);
}

}  // namespace
