/*
 * Builds inkjet catalogues from a fake driver tree and checks which printers are listed, in what
 * order and with which keys. A test creates the tree, fills it with modules, bundles and PPD
 * files, and then calls Build, which keeps the dictionary and the count. The tree has to be filled
 * before Build, since the catalogue reads it during construction. Expected interfaces are hex sums
 * of USB 1, AppleTalk 2, FireWire 4 and TCP/IP 8.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_driver_tree.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/info_keys.h"

using cattest::FakeDriverTree;
using plat::Value;

namespace {

// Holds both results of one build, with lookups by printer name for the checks.
struct Catalogue {
  Value dictionary;
  // Starts at a value no build can give, so a count that was never written fails even where 0 is
  // expected.
  int64_t count = -1;
  Value Entry(std::string_view name) const {
    for (const auto& e : dictionary.get(kInfoPrinterList).items())
      if (e.get(kInfoPrinterName).str() == name) return e;
    // A missing printer gives an empty value, so a test fails at its expectation on the keys.
    return {};
  }
  // Keeps the order of the list, so comparing names checks the order as well.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : dictionary.get(kInfoPrinterList).items()) out.emplace_back(e.get(kInfoPrinterName).str());
    return out;
  }
};

// By default there are no version bounds, the I/O modules are asked and entries carry all their
// keys.
Catalogue Build(uint32_t minimum = 0, uint32_t maximum = 0, IoplexIPMAuto::Probe probe = IoplexIPMAuto::Probe::Ask,
                IoplexIPMAuto::Purpose purpose = IoplexIPMAuto::Purpose::Full) {
  Catalogue c;
  // A temporary is enough: both results are written before the constructor returns.
  IoplexIPMAuto(minimum, maximum, &c.dictionary, &c.count, probe, purpose);
  return c;
}

std::string Interface(const Catalogue& c, std::string_view name) {
  return std::string(c.Entry(name).get(kInfoInterface).str());
}

// A classic module with its kind data in its Info.plist.
std::string Classic(FakeDriverTree& tree, std::string_view name, bool companion, std::string_view pmInfo = "20",
                    std::string_view version = "2.10", std::string_view invitation = {}) {
  // For "Z100" the display name becomes "Z100 series"; the attribute is always "3". An empty
  // invitation stands for none.
  return tree.AddClassicModule(
      name, version,
      FakeDriverTree::KindData(name, FakeDriverTree::KindString(std::string(name) + " series", pmInfo, "3"), invitation),
      companion);
}

TEST(Catalogue, EmptyTreeGivesAnEmptyDictionary) {
  FakeDriverTree tree;
  const Catalogue c = Build();
  EXPECT_EQ(c.count, 0);
  // The kind is checked apart from the size, because an empty catalogue must be a dictionary and
  // not null.
  ASSERT_EQ(c.dictionary.kind(), plat::ValueKind::Dictionary);
  EXPECT_EQ(c.dictionary.size(), 0u);
  // Both result pointers may be null; the case passes if construction simply returns.
  IoplexIPMAuto nothing(0, 0, nullptr, nullptr, IoplexIPMAuto::Probe::Ask, IoplexIPMAuto::Purpose::Full);
}

TEST(Catalogue, ClassicModuleEntryAndTopLevel) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  // The companion is needed here: without it the I/O modules would not be asked and the printer
  // would be left out.
  const std::string core = Classic(tree, "Z100", true);
  const Catalogue c = Build();
  ASSERT_EQ(c.count, 1);
  EXPECT_EQ(c.dictionary.get(kInfoAppleTalkZone).str(), "*");
  const Value entities = c.dictionary.get(kInfoEntityList);
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities.at(0).str(), "ORVEKZQ2");
  EXPECT_EQ(entities.at(1).str(), "ORVEKZQ2J");
  const Value e = c.Entry("Z100");
  EXPECT_EQ(e.get(kInfoDisplayName).str(), "Z100 series");
  EXPECT_EQ(e.get(kInfoPMInfo).str(), "20");
  EXPECT_EQ(e.get(kInfoAttribute).str(), "3");
  EXPECT_EQ(e.get(kInfoPrinterType).str(), kInfoPrinterTypeInkjet);
  EXPECT_EQ(e.get(kInfoPMCoreVersion).str(), "2.10");
  EXPECT_EQ(e.get(kInfoCorePath).str(), core);
  EXPECT_EQ(e.get(kInfoPMName).str(), "Z100_Core.plugin");
  // The OS here is past AppleTalk: USB, FireWire and TCP/IP.
  EXPECT_EQ(e.get(kInfoInterface).str(), "D");
  // Values the driver does not have leave no key behind. The ink set key appears only for printers
  // from support lists.
  EXPECT_FALSE(e.contains(kInfoInvitationKind));
  EXPECT_FALSE(e.contains(kOVBrowserInkSetAPIVersion));
}

// Which interfaces a printer gets, from what is installed beside its driver.
TEST(Catalogue, InterfacesTable) {
  // One row is one installation: what lies beside the driver, whether modules are asked, the
  // system version and the interface text that should result.
  struct Row {
    const char* what;
    bool companion, ppd, testPlugin;
    std::vector<std::pair<const char*, const char*>> modules;  // I/O module plug-in, version
    IoplexIPMAuto::Probe probe;
    const char* os;
    const char* expected;  // nullptr: left out
  } rows[] = {
      {"no companion, no PPD", false, false, false, {}, IoplexIPMAuto::Probe::Ask, "10.9.5", nullptr},
      {"no companion, test plug-in", false, false, true, {}, IoplexIPMAuto::Probe::Ask, "10.9.5", "0"},
      {"PPD without any module", false, true, false, {}, IoplexIPMAuto::Probe::Ask, "10.9.5", "F"},
      {"companion, no I/O modules", true, false, false, {}, IoplexIPMAuto::Probe::Ask, "10.9.5", nullptr},
      {"companion, no I/O modules, test plug-in", true, false, true, {}, IoplexIPMAuto::Probe::Ask, "10.9.5", "0"},
      {"companion, probe skipped", true, false, false, {}, IoplexIPMAuto::Probe::Skip, "10.9.5", "F"},
      {"USB only", true, false, false, {{"USB", "3.00"}}, IoplexIPMAuto::Probe::Ask, "10.9.5", "1"},
      {"TCP/IP too old", true, false, false, {{"USB", "3.00"}, {"TCPIP", "2.99"}}, IoplexIPMAuto::Probe::Ask,
       "10.9.5", "1"},
      {"AppleTalk on 10.4", true, false, false, {{"PAP", "3.00"}, {"FireWire", "3.10"}}, IoplexIPMAuto::Probe::Ask,
       "10.4.11", "6"},
      {"all on 10.4", true, false, false, {{"USB", "3.00"}, {"PAP", "3.00"}, {"FireWire", "3.00"}, {"TCPIP", "3.00"}},
       IoplexIPMAuto::Probe::Ask, "10.4.11", "F"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row has a tree of its own, so nothing installed for one row can help the next.
    FakeDriverTree tree(r.os);
    Classic(tree, "Z100", r.companion);
    if (r.ppd) tree.AddPPD("ORVEK Z100.gz");
    if (r.testPlugin) tree.AddTestIOPlugin();
    for (const auto& [bundle, version] : r.modules) tree.AddIOModule(bundle, version);
    const Catalogue c = Build(0, 0, r.probe);
    // With no interface and no test plug-in the printer is dropped altogether, which differs from
    // being listed with "0".
    if (!r.expected) {
      EXPECT_EQ(c.count, 0);
      continue;
    }
    ASSERT_EQ(c.count, 1);
    // AppleTalk 2 and FireWire 4 make "6". A PPD file gives "F" even without a companion, because
    // it is looked for first.
    EXPECT_EQ(Interface(c, "Z100"), r.expected);
  }
}

TEST(Catalogue, PMInfoAboveTheMaskLeavesTheProbeEmpty) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  // The companion and all I/O modules are present, so only the PM info of "800" can keep the
  // connections from serving this printer.
  Classic(tree, "Z800", true, "800");
  EXPECT_EQ(Build().count, 0) << "no connection serves it";
  // The same tree is built again with the test plug-in, which turns the dropped printer into one
  // listed with "0".
  tree.AddTestIOPlugin();
  EXPECT_EQ(Interface(Build(), "Z800"), "0");
}

TEST(Catalogue, V3BundlesComeFirstAndNeedAModuleListingThem) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  // Z100 exists both as a V3 bundle and as a classic module, with different display names and
  // attributes, so the entry shows which one was kept.
  tree.AddV3Printer("Z100", "1.20", "Vega Z100", "8", "01");
  tree.AddV3Printer("V300", "1.20", "Vega 300", "8");
  tree.AddV3Printer("V400", "1.20", "Vega 400", "8");
  // V400 is missing from this list, so no module stands for it.
  tree.AddV3Module("VegaPM", {"Z100", "V300"});
  Classic(tree, "Z100", true);
  const Catalogue c = Build();
  // V300 comes before Z100 although it was added later: bundles are read in name order.
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"V300", "Z100"})) << "V400 has no module and no PPD";
  const Value z = c.Entry("Z100");
  EXPECT_EQ(z.get(kInfoDisplayName).str(), "Vega Z100") << "the V3 entry wins";
  // V3 bundles do not supply this value; it is the same for all of them.
  EXPECT_EQ(z.get(kInfoPMInfo).str(), "20");
  EXPECT_EQ(z.get(kInfoAttribute).str(), "8");
  EXPECT_EQ(z.get(kInfoInvitationKind).str(), "01");
  EXPECT_EQ(z.get(kInfoPMCoreVersion).str(), "1.20");
  // Were the classic module's data mixed in, this key and the next would be present.
  EXPECT_FALSE(z.contains(kInfoCorePath));
  EXPECT_FALSE(z.contains(kInfoPMName));
  EXPECT_FALSE(z.contains(kOVBrowserInkSetAPIVersion));
  EXPECT_EQ(z.get(kInfoInterface).str(), "D");
}

// V300 has no core path and passes on its fixed "20", whose last digit is 0. Z101 has "21", whose
// last digit is 1, and passes because a classic module brings its core path.
TEST(Catalogue, InkSetDriversNeedACorePath) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  tree.AddV3Module("VegaPM", {"V300"});
  tree.AddV3Printer("V300", "1.00", "Vega 300", "8");
  Classic(tree, "Z101", true, "21");
  const Catalogue c = Build();
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"V300", "Z101"}));
  EXPECT_EQ(c.Entry("Z101").get(kInfoPMInfo).str(), "21");
}

TEST(Catalogue, SupportListsReplaceTheInfoPlistAndMarkTheInkSetVersion) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  // The Info.plist describes a printer named ZQ. It must not show up in the result, since the
  // support list folder takes its place.
  Classic(tree, "ZQ", true);
  tree.AddSupportList("ZQ", "a.xml", FakeDriverTree::KindData("ZQ-A", FakeDriverTree::KindString("ZQ A", "21", "3")));
  tree.AddSupportList("ZQ", "b.xml", FakeDriverTree::KindData("ZQ-B", FakeDriverTree::KindString("ZQ B", "22", "3")));
  // The kind data is good, but the file does not end in ".xml".
  tree.AddSupportList("ZQ", "c.plist", FakeDriverTree::KindData("ZQ-C", FakeDriverTree::KindString("ZQ C", "20", "3")));
  // Four parts here and six in the next file, where exactly five are required.
  tree.AddSupportList("ZQ", "d.xml", FakeDriverTree::KindData("ZQ-D", "IJ, four, 20, 3"));
  tree.AddSupportList("ZQ", "e.xml", FakeDriverTree::KindData("ZQ-E", "IJ, six, 20, 3, x, y"));
  // A list that cannot be parsed is passed over without harming the others.
  tree.AddRawFile("/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/ZQ_Core.plugin/Contents/Resources/"
                  "SupportPrinters/f.xml",
                  "<plist><dict><key>broken");
  const Catalogue c = Build();
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"ZQ-A", "ZQ-B"}));
  EXPECT_EQ(c.Entry("ZQ-A").get(kOVBrowserInkSetAPIVersion).str(), "V2");
  // The module name is that of the shared core, not of the printer.
  EXPECT_EQ(c.Entry("ZQ-B").get(kInfoPMName).str(), "ZQ_Core.plugin");
}

TEST(Catalogue, VersionBoundsAndCoreNames) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  Classic(tree, "A", true, "20", "1.00");
  Classic(tree, "B", true, "20", "2.00");
  Classic(tree, "C", true, "20", "3.00");
  // This version text gives no number, so the module is missing even from the row without bounds.
  Classic(tree, "D", true, "20", "bad");
  // An empty name makes a core file that consists of the suffix alone, which is refused; F.plugin
  // below lacks the suffix.
  tree.AddClassicModule("", "2.00", FakeDriverTree::KindData("E", FakeDriverTree::KindString("E", "20", "0")), true);
  tree.AddRawFile("/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/F.plugin/Contents/Info.plist", "");
  struct Row {
    uint32_t minimum, maximum;
    std::vector<std::string> expected;
  } rows[] = {
      {0, 0, {"A", "B", "C"}},
      {0x200, 0, {"B", "C"}},
      {0, 0x200, {"A", "B"}},
      {0x200, 0x200, {"B"}},
  };
  // "2.00" reads as 0x200 and both bounds are inclusive, so the row with 0x200 on both sides
  // leaves just B.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.minimum) + "-" + std::to_string(r.maximum));
    EXPECT_EQ(Build(r.minimum, r.maximum).Names(), r.expected);
  }
}

TEST(Catalogue, FirstEntryPerPrinterNameWins) {
  FakeDriverTree tree;
  tree.AddAllIOModules();
  // Two cores describe the same printer under different display names; core A is read first, so
  // its entry stays.
  tree.AddClassicModule("A", "1.00", FakeDriverTree::KindData("Same", FakeDriverTree::KindString("from A", "20", "0")),
                        true);
  tree.AddClassicModule("B", "1.00", FakeDriverTree::KindData("Same", FakeDriverTree::KindString("from B", "20", "0")),
                        true);
  const Catalogue c = Build();
  ASSERT_EQ(c.count, 1);
  EXPECT_EQ(c.Entry("Same").get(kInfoDisplayName).str(), "from A");
}

// No I/O modules are installed, yet I1 is listed: in this mode the connections are not asked.
TEST(Catalogue, InvitationOnlyKeepsFourKeysAndKindsEndingInOne) {
  FakeDriverTree tree;
  Classic(tree, "I1", true, "20", "1.00", "01");
  // The kind holds a 1 but does not end in one, so I2 is left out; I3 has no kind at all.
  Classic(tree, "I2", true, "20", "1.00", "10");
  Classic(tree, "I3", true, "20", "1.00");
  Classic(tree, "I4", false, "20", "1.00", "11");  // no module, no PPD, no test plug-in
  // The PPD file makes up for the missing companion of I5, which is the only difference from I4.
  tree.AddPPD("ORVEK I5");
  Classic(tree, "I5", false, "20", "1.00", "21");
  const Catalogue c = Build(0, 0, IoplexIPMAuto::Probe::Ask, IoplexIPMAuto::Purpose::InvitationOnly);
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"I1", "I5"}));
  for (const auto& e : c.dictionary.get(kInfoPrinterList).items()) {
    // Four keys in all, and each of the four below present, so there can be no others.
    EXPECT_EQ(e.size(), 4u);
    for (const char* key : {kInfoPrinterName, kInfoAttribute, kInfoInvitationKind, kInfoPrinterType})
      EXPECT_TRUE(e.contains(key)) << key;
  }
}

TEST(Catalogue, NamesThatWouldBecomePathsAreRefused) {
  FakeDriverTree tree;
  // With the test plug-in a printer is listed even if no connection serves it, so only the name
  // check can remove the bad ones.
  tree.AddTestIOPlugin();
  for (const char* bad : {"..", "a/b"}) {
    // The core files get ordinary names, M1 and M2; the refused text stands only in the kind data.
    tree.AddClassicModule(std::string("M") + (bad[0] == '.' ? "1" : "2"), "1.00",
                          FakeDriverTree::KindData(bad, FakeDriverTree::KindString("x", "20", "0")), true);
  }
  Classic(tree, "Good", true);
  EXPECT_EQ(Build().Names(), (std::vector<std::string>{"Good"}));
}

}  // namespace
