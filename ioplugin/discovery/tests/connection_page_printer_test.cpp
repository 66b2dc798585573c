// The connection-type interface in both builds: the 64-bit build never serves it; the
// 32-bit build answers by the page printer's interface list, the OS version and the module
// plug-ins' versions under the system root.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../src/connection_page_printer.h"
#include "ioplex/build_traits.h"
#include "ioplex/os_version.h"
#include "plat/system.h"

// Checks the connection-type call against a temporary system root, so its answers come from files
// the test writes and not from the machine it runs on. FakeRoot redirects the root and writes the
// product version and the modules' Info.plist files; Ask turns one Row into the five-argument
// call. The table sets the OS version and the USB module anew before each call, since both stay in
// the tree from row to row. The last test goes past the C interface to ConnectionPagePrinter,
// where the expected results don't depend on the build.
extern "C" IoplexResultCode IoplexXpPrnConnectionType(IoplexInterfaceRecord*, PlatRef, void*, void*, PlatRef) noexcept;

namespace {

// Swaps the process-wide system root for a temporary directory as long as the object lives. Each
// object restores the root it found, so two of them must be destroyed in reverse order of
// creation.
class FakeRoot {
 public:
  FakeRoot() {
    auto root = plat::makeTempDirectory("page-printer-root");
    EXPECT_TRUE(root.ok());
    root_ = *root;
    before_ = plat::systemRoot();
    plat::setSystemRoot(root_);
  }
  ~FakeRoot() {
    plat::setSystemRoot(before_);
    // A version cached from the temporary tree would otherwise outlive it and reach later tests in
    // the same process.
    ResetOSVersionCacheForTesting();
    EXPECT_TRUE(plat::removeTree(root_).ok());
  }
  void OS(const char* version) {
    EXPECT_TRUE(plat::writeProductVersion(version).ok());
    // The cache must go after the write, or the next table row could be answered with the previous
    // row's version.
    ResetOSVersionCacheForTesting();
  }
  // version empty: no module there.
  void Module(const std::string& bundle, const std::string& version) {
    const std::string contents = root_ + "/Library/Printers/ORVEK/" + bundle + "/Contents";
    // Removes the whole bundle, including one that an earlier row wrote. The result is ignored
    // because there may be nothing to remove.
    if (version.empty()) {
      (void)plat::removeTree(root_ + "/Library/Printers/ORVEK/" + bundle);
      return;
    }
    // In a helper, ASSERT leaves only the helper: the calling test is marked failed but runs on
    // without the module.
    ASSERT_TRUE(plat::makeDirectories(contents).ok());
    // Opening the file truncates it, so a new version replaces the old one. The temporary stream
    // closes at the end of the statement, and the plist is complete before the call that reads it.
    std::ofstream(contents + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" << version << "</string>\n</dict>\n</plist>\n";
  }

 private:
  std::string root_, before_;
};

struct Row {
  const char* name;
  const char* list;
  const char* os;
  // Applies to USB.plugin alone; the table installs the other modules once, with fixed versions.
  const char* usbVersion;
  bool fifth;
  int expected;  // of the 32-bit build
};

int Ask(const Row& row) {
  // The values are locals because the call gets bare nodes, which must stay valid until it
  // returns.
  IoplexInterfaceRecord record{};
  char third[16] = {};
  plat::Value name = plat::Value::string(row.name);
  plat::Value list = row.list ? plat::Value::string(row.list) : plat::Value();
  plat::Value fifth = plat::Value::string("x");
  return IoplexXpPrnConnectionType(&record, name.node(), third, row.list ? list.node() : nullptr,
                                   row.fifth ? fifth.node() : nullptr);
}

TEST(PagePrinterConnectionType, Table) {
  FakeRoot root;
  root.Module("FireWire.plugin", "3.00");
  root.Module("PAP.plugin", "3.00");
  root.Module("TCPIP.plugin", "2.99");
  const std::vector<Row> rows = {
      {"ORVEK USB", "USB2,TCPIP", "10.6", "3.00", false, 0},
      {"ORVEK USB", "USB2,TCPIP", "10.6", "2.99", false, -9786},
      {"ORVEK USB", "USB", "10.6", "3.00", false, 0},
      {"ORVEK USB", "USB", "10.6", "", false, -9786},
      {"ORVEK USB", "TCPIP", "10.6", "3.00", false, -9786},
      {"USB", "USB", "10.6", "3.00", false, -9786},  // only USB 2 serves plain USB
      {"USB", "USB2", "10.6", "3.00", false, 0},
      {"USB", "USB2,USB", "10.6", "3.00", false, 0},
      {"Rendezvous", "TCPIP", "10.3", "3.00", false, 0},
      {"Rendezvous", "FireWire", "10.6", "3.00", false, -9786},
      {"DNSSD", "USB", "10.3.9", "3.00", false, -9786},
      {"DNSSD", "USB", "10.4", "3.00", false, 0},
      {"ORVEK FireWire", "FireWire", "10.6", "3.00", false, 0},
      {"ORVEK TCP/IP", "TCPIP", "10.6", "3.00", false, -9786},  // its module is 2.99
      {"ORVEK AppleTalk", "AppleTalk", "10.4", "3.00", false, 0},
      {"ORVEK AppleTalk", "AppleTalk", "10.5", "3.00", false, -9786},
      {"ORVEK Test", "", "10.6", "", false, 0},
      {"ORVEK Test", "", "10.6", "", true, 0},
      {"USB", "USB2", "10.6", "3.00", true, -9786},
      {"ORVEK USB", "USB2", "10.6", "3.00", true, -9786},
      {"ORVEK Test", "USB2", "10.7", "3.00", false, -9786},
      {"USB", "USB2", "10.7", "3.00", false, -9786},
      {"ORVEK Test", nullptr, "10.6", "3.00", false, -9786},
      {"usb", "USB2", "10.6", "3.00", false, -9786},  // names are case-sensitive
      {"Bluetooth", "USB2,TCPIP,FireWire", "10.6", "3.00", false, -9786},
      {"ORVEK USB", " USB2", "10.6", "3.00", false, -9786},  // words are not trimmed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / " + (row.list ? row.list : "(none)") + " / " + row.os + " / USB " +
                 row.usbVersion + (row.fifth ? " / fifth" : ""));
    root.OS(row.os);
    root.Module("USB.plugin", row.usbVersion);
    // On the 64-bit build the same rows still run, and even those with an expected 0 must give
    // -9786.
    EXPECT_EQ(Ask(row), kIoplex32BitBuild ? row.expected : -9786);
  }
}

// Each refused call lacks one argument of the last call, which has the first four and succeeds on
// the 32-bit build. That ties each refusal to the missing argument.
TEST(PagePrinterConnectionType, MissingArguments) {
  FakeRoot root;
  root.OS("10.6");
  IoplexInterfaceRecord record{};
  char third[4] = {};
  plat::Value name = plat::Value::string("ORVEK Test");
  plat::Value list = plat::Value::string("USB2");
  EXPECT_EQ(IoplexXpPrnConnectionType(nullptr, name.node(), third, list.node(), nullptr), -9786);
  EXPECT_EQ(IoplexXpPrnConnectionType(&record, nullptr, third, list.node(), nullptr), -9786);
  EXPECT_EQ(IoplexXpPrnConnectionType(&record, name.node(), nullptr, list.node(), nullptr), -9786);
  EXPECT_EQ(IoplexXpPrnConnectionType(&record, name.node(), third, nullptr, nullptr), -9786);
  EXPECT_EQ(IoplexXpPrnConnectionType(&record, name.node(), third, list.node(), nullptr), kIoplex32BitBuild ? 0 : -9786);
}

TEST(PagePrinterConnectionType, CheckInterfaceWithoutNameOrList) {
  const ConnectionPagePrinter check;
  EXPECT_FALSE(check.CheckInterface(plat::Value(), plat::Value::string("USB2")));
  EXPECT_FALSE(check.CheckInterface(plat::Value::string("USB"), plat::Value()));
  EXPECT_TRUE(check.CheckInterface(plat::Value::string("ORVEK Test"), plat::Value::string("")));
}

}  // namespace
