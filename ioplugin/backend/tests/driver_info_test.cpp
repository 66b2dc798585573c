// Which products the backend's listing shows, over a fake driver tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_driver_tree.h"
#include "ioplex/backend/driver_info.h"
#include "plat/plist.h"

namespace {

using cattest::FakeDriverTree;
using plat::Value;

// Keeps the order of the list, so the comparisons below check the order of the products as well as
// their names.
std::vector<std::string> names(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.items()) out.emplace_back(v.str());
  return out;
}

// Builds one support-list entry. The interfaces are a single comma-separated string, and one test
// puts a blank after a comma on purpose.
Value item(const std::string& deviceID, const std::string& kind, const std::string& interfaces,
           const std::string& entity) {
  Value i = Value::dictionary();
  i.set("Printer Browser DeviceID", Value::string(deviceID));
  i.set("Printer Browser Kind", Value::string(kind));
  i.set("Support Interface", Value::string(interfaces));
  i.set("Printer Browser Info", Value::string(entity));
  return i;
}

// Gives the property list text of a whole support file, with the entries in the order passed, for
// AddRawFile to store.
std::string supportList(std::vector<Value> items) {
  Value list = Value::array();
  for (auto& i : items) list.append(i);
  Value top = Value::dictionary();
  top.set("Support Printer List", list);
  return *plat::writePlist(top);
}

// The support list is complete and only the PPD is missing, so the null results can come from
// nothing else.
TEST(BackendProducts, NoPPDNoProducts) {
  FakeDriverTree tree;
  tree.AddSupportList("PX100", "px100.xml", FakeDriverTree::KindData("PX-100", FakeDriverTree::KindString("PX 100", "0", "1")));
  const SupportedProducts s = BackendBrowserDriverInfo::CreateList(4);
  EXPECT_TRUE(s.products.isNull());
  EXPECT_TRUE(s.entityTypes.isNull());
  EXPECT_TRUE(s.nameIDs.isNull());
}

TEST(BackendProducts, InkjetModulesAndV3Bundles) {
  FakeDriverTree tree;
  tree.AddPPD("ORVEK PX-100.gz");
  tree.AddPPD("ORVEK PX-9PS.gz");
  tree.AddPPD("ORVEK PX-8 PS.gz");
  tree.AddPPD("ORVEK PX-7.gz");
  tree.AddClassicModule("PX100", "3.10", Value::dictionary(), true);
  tree.AddSupportList("PX100", "px100.xml", FakeDriverTree::KindData("PX-100", FakeDriverTree::KindString("PX 100", "0", "1")));
  // A module's own Info.plist is not read without a support-list folder.
  tree.AddClassicModule("PX7", "3.10", FakeDriverTree::KindData("PX-7", FakeDriverTree::KindString("PX 7", "0", "1")),
                        true);
  // PX-9 has no PPD of its own, but supports the PostScript option and "PX-9PS" exists;
  // "PX-8 PS" has a blank before PS and does not count.
  tree.AddV3Printer("PX-9", "1.00", "PX 9", "1", "", "1");
  // Set up just like PX-9, so the blank in its PPD's name is the one difference that keeps it out.
  tree.AddV3Printer("PX-8", "1.00", "PX 8", "1", "", "1");
  const SupportedProducts s = BackendBrowserDriverInfo::CreateList(4);
  // PX-9 comes first although its printer was added after the PX100 module: the expected order is
  // not the order of setup.
  EXPECT_EQ(names(s.products), (std::vector<std::string>{"PX-9", "PX-100"}));
  EXPECT_EQ(names(s.entityTypes), (std::vector<std::string>{"ORVEKZQ2", "ORVEKZQ2J"}));
  EXPECT_TRUE(s.nameIDs.isNull());
}

// Each entry names its interfaces, and the rows ask for one kind at a time. LP-1 has USB2 only and
// shows up under 1 and 1000; LP-2 has USB, TCPIP and AppleTalk and shows up under 1, 3, 4 and
// 1000.
TEST(BackendProducts, PagePrintersByInterfaceAndFirstSource) {
  FakeDriverTree tree;
  tree.AddPPD("ORVEK LP-1.gz");
  tree.AddPPD("ORVEK LP-2.gz");
  tree.AddPPD("ORVEK LP-3.gz");
  tree.AddRawFile("/Library/Printers/ORVEK/LaserPrinter/Common/PageLibraries/Resources/PrinterLP.bundle/Contents/"
                  "Resources/Support.xml",
                  supportList({item("MFG:ORVEK;MDL:LP-1;", "Kind:Page;NameID:L1;", "USB2", "LaserWriter"),
                               item("MODEL:LP-2;", "Kind:Page;NameID:L2;", "USB, TCPIP,AppleTalk", "ORVEKLP")}));
  // LP-2 again in a later source, naming FireWire: the first source judged it.
  tree.AddRawFile("/Library/Printers/ORVEK/LaserPrinter/Generic/SupportPrinters/more.xml",
                  supportList({item("MODEL:LP-2;", "Kind:Page;", "FireWire", "Other"),
                               item("MODEL:LP-3;", "Kind:Page;NameID:L3;", "AppleTalk", "LaserWriter")}));
  // LP-9 has no PPD and must appear in no row, not even under 1000, which lists the other three.
  tree.AddRawFile("/Library/Printers/ORVEK/LaserPrinter/Generic/SupportPrinterList.xml",
                  supportList({item("MODEL:LP-9;", "Kind:Page;", "TCPIP", "X")}));
  // Row 2 is empty because only the later entry for LP-2 names FireWire. In row 3 nameIDs is a
  // flat list of pairs, each NameID followed by its product: L2, LP-2, then L3, LP-3.
  struct Row {
    long kind;
    std::vector<std::string> products, entities, nameIDs;
  } rows[] = {
      {1, {"LP-1", "LP-2"}, {}, {}},
      {2, {}, {}, {}},
      {3, {"LP-2", "LP-3"}, {"ORVEKLP", "LaserWriter", "ORVEKZQ2"}, {"L2", "LP-2", "L3", "LP-3"}},
      {4, {"LP-2"}, {}, {}},
      {1000, {"LP-1", "LP-2", "LP-3"}, {}, {}},
  };
  for (const auto& r : rows) {
    // Names the kind in a failure message, since all rows share the same three checks.
    SCOPED_TRACE(r.kind);
    const SupportedProducts s = BackendBrowserDriverInfo::CreateList(r.kind);
    EXPECT_EQ(names(s.products), r.products);
    EXPECT_EQ(names(s.entityTypes), r.entities);
    EXPECT_EQ(names(s.nameIDs), r.nameIDs);
  }
}

}  // namespace
