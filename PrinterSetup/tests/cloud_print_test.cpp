// The cloud print hand-off: the item rewrite, the web-installer download and its failure
// sheet, the end chosen by the printer's fax queues (a private CUPS server), and the cloud
// print application's hand-back (a real child).
#include <unistd.h>

#include <chrono>

#include "ov/download/package_transfer.h"
#include "ov/wizard/config.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "road_fixture.h"
#include "sim/argv_record.h"

namespace ui = plat::ui;
using namespace std::chrono_literals;

namespace {
OVInstallItemPtr namedItem(const std::string& name, std::vector<std::string> paths) {
  auto i = std::make_shared<OVInstallItem>();
  i->setItemName(name);
  i->itemPaths() = std::move(paths);
  i->setChildren(std::make_shared<OVInstallItemList>(OVInstallItemList{std::make_shared<OVInstallItem>()}));
  return i;
}
}  // namespace

class CloudPrintTest : public PrinterSetupTest {
 protected:
  void SetUp() override {
    PrinterSetupTest::SetUp();
    info("pathMailcast", "/Library/Orvek/Packages/OrvekConnect.pkg");
    info("itemNameMailcast", "OrvekConnect");
    info("minOS_mailcast", "10.9");
  }
  void hostList() {
    host_.items = makeInstallItemList();
    host_.items->push_back(namedItem("Driver", {"/pkgs/Driver.pkg"}));
    host_.items->push_back(namedItem("Fax", {"/pkgs/Fax.pkg"}));
    host_.items->push_back(namedItem("Scan", {"/pkgs/Scan.pkg"}));
  }
};

// The host's three items become one: its former first item, rewritten field by field.
TEST_F(CloudPrintTest, OfferRewritesTheFirstItem) {
  ASSERT_NO_FATAL_FAILURE(load());
  hostList();
  OVInstallItemListPtr hostItems = host_.items;
  OVInstallItemPtr first = hostItems->at(0);
  auto& s = *section_;
  ASSERT_TRUE(s.orvConnectContinueButton);
  EXPECT_EQ(s.orvConnectContinueButton->tag(), 5);
  s.nextFromOrvekConnect(s.orvConnectContinueButton.get());
  ASSERT_EQ(hostItems->size(), 1u);
  EXPECT_EQ(hostItems->at(0), first);
  EXPECT_EQ(first->itemName(), "OrvekConnect");
  EXPECT_TRUE(first->isItemSelected());
  EXPECT_TRUE(first->isRootNeeded());
  EXPECT_EQ(first->itemAction(), ov::localized("Install"));
  EXPECT_FALSE(first->itemAction().empty());
  EXPECT_EQ(first->itemSize(), "1 MB");
  EXPECT_EQ(first->childCount(), 0u);
  EXPECT_EQ(first->itemPaths(), (std::vector<std::string>{"/Library/Orvek/Packages/OrvekConnect.pkg"}));
  EXPECT_EQ(first->result(), std::optional<int64_t>(5));
  EXPECT_EQ(host_.items, s.items);
  ASSERT_EQ(s.items->size(), 1u);
  EXPECT_EQ(s.items->at(0), first);
  EXPECT_EQ(host_.forward, (std::vector<int64_t>{5}));
  // Accepted again: still one item to install.
  s.nextFromOrvekConnect(s.orvConnectContinueButton.get());
  EXPECT_EQ(s.items->size(), 1u);
  EXPECT_EQ(host_.items->size(), 1u);
}

// The web-installer build needs both keys: then the download window, and no hand-over yet.
class WebBuildTest : public CloudPrintTest, public ::testing::WithParamInterface<std::pair<bool, bool>> {};

TEST_P(WebBuildTest, DownloadOnlyWithMapAndFolder) {
  const auto& [map, folder] = GetParam();
  if (map) info("DataFilePath", "https://127.0.0.1:9/map.plist");
  if (folder) info("DownloadFolder", "/Library/Caches/OrvekConnect");
  ASSERT_NO_FATAL_FAILURE(load());
  hostList();
  auto& s = *section_;
  s.mainWindow()->makeKeyAndOrderFront();
  s.nextFromOrvekConnect(s.orvConnectContinueButton.get());
  const bool web = map && folder;
  EXPECT_EQ(host_.forward.empty(), web);
  EXPECT_EQ(s.downloadOrvekConnectWindow->isVisible(), web);
  EXPECT_EQ(s.mainWindow()->isVisible(), !web);
  if (!web) {
    EXPECT_EQ(host_.items->at(0)->itemPaths(), (std::vector<std::string>{"/Library/Orvek/Packages/OrvekConnect.pkg"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, WebBuildTest,
                         ::testing::Values(std::make_pair(true, true), std::make_pair(true, false),
                                           std::make_pair(false, true), std::make_pair(false, false)));

// The fail screen and the end it leads to, by the printer's fax queues on the road taken.
struct EndCase {
  const char* name;
  bool fax;
  int whichConn;
  const char* faxQueue;  // a fax queue on the private server (nullptr: none)
  const char* uri;
  const char* end;  // "closeSetup" or "no fax queue"
};

class CloudEndTest : public RoadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CloudEndTest, DownloadFailureReachesTheFailScreenAndEnds) {
  const EndCase& c = GetParam();
  info("pathMailcast", "orvekconnect");
  info("itemNameMailcast", "OrvekConnect");
  // A map that cannot be read: its server refuses.
  info("DataFilePath", "https://127.0.0.1:9/map.plist");
  info("DownloadFolder", "/Library/Caches/OrvekConnect");
  info("DLTimeOut", "1");
  if (c.fax) info("FaxOption", "1");
  if (c.faxQueue) {
    ASSERT_TRUE(cups_->addQueue(c.faxQueue, c.uri, "KX-100"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  s.whichConn = c.whichConn;
  s.hasFax = c.fax;
  host_.items = makeInstallItemList();
  host_.items->push_back(std::make_shared<OVInstallItem>());
  s.nextFromOrvekConnect(s.orvConnectContinueButton.get());
  ASSERT_TRUE(s.orvConnDownloader);
  ui::testing::answerNextAlert("Cancel");  // the map's retry question
  advance(0.2);
  ASSERT_TRUE(s.mailcastFailWindow);
  EXPECT_EQ(s.mailcastFailWindow->sheetParent(), s.downloadOrvekConnectWindow.get());
  EXPECT_FALSE(ui::Application::shared().isTerminated());
  EXPECT_TRUE(host_.forward.empty());
  auto* cont = findId("mailcastFailContinueButton", s.mailcastFailWindow.get());
  ASSERT_TRUE(cont);
  ASSERT_TRUE(ui::testing::press(*cont).ok());
  EXPECT_FALSE(s.downloadOrvekConnectWindow->isVisible());
  EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), "setDeleteTempFolder: YES"), host_.calls.end());
  std::string end = !host_.forward.empty() ? "closeSetup" : s.noFaxQWindow->isVisible() ? "no fax queue" : "none";
  EXPECT_EQ(end, c.end);
  // The section remembers the ask for its own quit handling on the no-fax-queue end.
  EXPECT_TRUE(s.deleteTempFolderAtQuit);
  if (end == "no fax queue") {
    EXPECT_EQ(ui::Application::shared().delegate(), static_cast<ui::ApplicationDelegate*>(&s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloudEndTest,
    ::testing::Values(EndCase{"printer", false, 2, nullptr, nullptr, "closeSetup"},
                      EndCase{"fax_network_with_queue", true, 2, "KX100_FAX", "socket://127.0.0.1:9100", "closeSetup"},
                      EndCase{"fax_network_without", true, 2, nullptr, nullptr, "no fax queue"},
                      EndCase{"fax_usb_with_usb_queue", true, 1, "KX100_FAX", "usb://Orvek/KX-100?fax", "closeSetup"},
                      EndCase{"fax_usb_network_queue_only", true, 1, "KX100_FAX", "socket://127.0.0.1:9100",
                              "no fax queue"}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// The host hands back after installing the component: the cloud print application runs, and
// only its own end closes the section; missing, the offer ends at once.
class HandBackTest : public CloudPrintTest {
 protected:
  void SetUp() override {
    CloudPrintTest::SetUp();
    record_ = root_ + "/cloud.argv";
    ::setenv("OV_CLOUD_PRINT_ARGV_FILE", record_.c_str(), 1);
    info("OrvekConnectPrinter", "/Applications/Orvek Connect.app");
  }
  void TearDown() override {
    ::unsetenv("OV_CLOUD_PRINT_ARGV_FILE");
    CloudPrintTest::TearDown();
  }
  void placeApp() {
    std::string exe = root_ + "/Applications/Orvek Connect.app/Contents/MacOS/Orvek Connect";
    ASSERT_TRUE(plat::makeDirectories(exe.substr(0, exe.rfind('/'))).ok());
    ASSERT_EQ(::symlink(OV_SIM_CLOUD_PRINT, exe.c_str()), 0);
  }
  std::string record_;
};

TEST_F(HandBackTest, ApplicationEndClosesTheSection) {
  ASSERT_NO_FATAL_FAILURE(placeApp());
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  ::setenv("OV_CLOUD_PRINT_STAY_MS", "300", 1);
  s.startMailcastConfiguration();
  ::unsetenv("OV_CLOUD_PRINT_STAY_MS");
  ASSERT_NE(s.mailcastPid, 0);
  std::string app = plat::resolvePath("/Applications/Orvek Connect.app");
  // Another application's end, and a launch of something else: nothing.
  s.mailcastDidLaunch({"/usr/bin/other", 1});
  EXPECT_TRUE(s.observingMailcastLaunch);
  s.doneWithMailcast({"/usr/bin/other", 1});
  s.doneWithMailcast({app, s.mailcastPid + 1});
  EXPECT_TRUE(host_.forward.empty());
  for (int i = 0; i < 600 && host_.forward.empty(); ++i) {
    plat::RunLoop::main().runFor(1ms);
    ::usleep(5000);
  }
  EXPECT_FALSE(s.observingMailcastLaunch);  // the launch was seen first
  EXPECT_EQ(host_.forward.size(), 1u);
  EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), "setDeleteTempFolder: YES"), host_.calls.end());
  auto runs = sim::readArgvRecords(record_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size(), 1u);
  EXPECT_TRUE(ui::Application::shared().isActive());
}

TEST_F(HandBackTest, PathInAnotherCaseStillMatches) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  std::string app = plat::resolvePath("/Applications/Orvek Connect.app");
  std::string upper = app;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  s.observingMailcastLaunch = s.observingMailcastEnd = true;
  s.mailcastPid = 4242;
  s.mailcastDidLaunch({upper, 4242});
  EXPECT_FALSE(s.observingMailcastLaunch);
  s.doneWithMailcast({upper, 4242});
  EXPECT_EQ(host_.forward.size(), 1u);
}

TEST_F(HandBackTest, MissingApplicationEndsTheOfferAtOnce) {
  ASSERT_NO_FATAL_FAILURE(load());
  section_->startMailcastConfiguration();
  EXPECT_EQ(section_->mailcastPid, 0);
  EXPECT_EQ(host_.forward.size(), 1u);
  EXPECT_TRUE(sim::readArgvRecords(record_).empty());
}
