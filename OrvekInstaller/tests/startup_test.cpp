// Start-up of the host: the OS floor, the flags from the Info.plist and the control file,
// the region and version tests, and the cloud-service question.
#include <cstdlib>

#include "host_fixture.h"
#include "plat/log.h"
#include "plat/ui/application.h"

namespace {

using plat::ui::Application;

// Every text shown in the alerts that run.
std::vector<std::string>& alertTexts() {
  // Static, because the hook set by watchAlerts writes to it during an alert and the test reads it
  // after the alert has gone.
  static std::vector<std::string> t;
  return t;
}

// Wraps the modalBegan hook that is already set instead of replacing it. Call it after SetUp has
// installed the test interface, and before launch, since the alert can run while the window file
// loads.
void watchAlerts() {
  alertTexts().clear();
  auto& hooks = Application::shared().hooks();
  auto answer = hooks.modalBegan;
  hooks.modalBegan = [answer](plat::ui::Window& w) {
    w.contentView().forEachDescendant([](plat::ui::View& v) {
      // Field texts are stored as they are and button titles in brackets, so the expected list can
      // tell "[Leave]" from a message.
      if (auto* f = dynamic_cast<plat::ui::TextField*>(&v)) alertTexts().push_back(f->stringValue());
      if (auto* b = dynamic_cast<plat::ui::Button*>(&v)) alertTexts().push_back("[" + b->title() + "]");
    });
    // The earlier hook runs last, so the texts are collected before it can act on the alert.
    if (answer) answer(w);
  };
}

bool logged(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

using StartupTest = HostTest;

TEST_F(StartupTest, BelowTheFloorOnlyTheAlertThenQuit) {
  // The minor number 6 is below the floor of 7, so the host refuses to start.
  osVersion("10.6.8");
  infoInt("OSMinorFloor", 7);
  info("TigerTitle", "Too old");
  info("TigerMessage", "Needs %@ 10.7");  // text, not a format
  info("Quit", "Leave");
  // The control file and the cloud plug-in are both on offer, so the zero requests and the missing
  // log line below show that the refusal came first.
  server().serve("/ctl.txt", "[KX]\nZQV=1\n");
  info("CtlFilePath", server().url("/ctl.txt"));
  info("PrinterType", "KX");
  infoInt("TZB", 1);
  withCloudPlugIn();
  watchAlerts();
  // Queued before launch, because the alert runs inside it and would otherwise have no answer.
  plat::ui::testing::answerNextAlert("Leave");
  plat::startLogCapture();
  ASSERT_TRUE(launch());
  auto lines = plat::stopLogCapture();
  EXPECT_EQ(alertTexts(), (std::vector<std::string>{"Too old", "Needs %@ 10.7", "[Leave]"}));
  EXPECT_TRUE(Application::shared().isTerminated());
  EXPECT_FALSE(visible("introductionWindow"));
  EXPECT_EQ(server().requests(), 0);  // no control-file fetch after the refusal
  EXPECT_FALSE(logged(lines, "QRMT"));  // and no plug-in load
  for (const auto& t : trace()) EXPECT_EQ(t.find("Shown introductionWindow"), std::string::npos);
}

TEST_F(StartupTest, OsFlagsAndTheFloor) {
  struct Case {
    const char* version;
    int floor;  // -1: key absent
    bool refused;
    int mavericks;
  } cases[] = {
      {"10.6", -1, false, 0}, {"10.6", 6, false, 0}, {"10.8", 7, false, 0},
      {"10.9", 7, false, 1},  {"11.2", 7, false, 0}, {"10.3.9", 4, true, 0},
  };
  // The minor version is compared with the floor: 10.6 with floor 6 is equal and passes, while
  // 10.3.9 with floor 4 is refused because 3 is less than 4. Without the key there is no refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each row needs a fresh root, empty Info.plist options and a new host, or keys of the row
    // before would leak into it. The framework's own TearDown then pairs with the last SetUp.
    TearDown();
    SetUp();
    osVersion(c.version);
    if (c.floor >= 0) infoInt("OSMinorFloor", c.floor);
    info("Quit", "Quit");
    // An answer is queued just for the refused row, as the other rows show no alert.
    if (c.refused) plat::ui::testing::answerNextAlert("Quit");
    ASSERT_TRUE(launch());
    EXPECT_EQ(Application::shared().isTerminated(), c.refused);
    EXPECT_EQ(visible("introductionWindow"), !c.refused);
    EXPECT_EQ(master_->isAtLeastMavericks, c.mavericks);
    if (!c.refused) {
      EXPECT_EQ(master_->driverSelected, 1);
      EXPECT_TRUE(Application::shared().isActive());
      EXPECT_EQ(Application::shared().delegate(), master_.get());
    }
  }
}

// The control file, the Info.plist and the region decide the closing offers.
TEST_F(StartupTest, ControlFileTable) {
  // hasZQV needs a nonzero flag and a country on the list: "ZQV=256" leaves 0 in its low 8 bits,
  // and fr_FR is not in "US,CA". When the file is unreachable or not named, both offers stay on.
  // The registration limit is compared with the OS version, so 10.13 is refused by 10.12, while
  // 10.14 passes the section's 10.15.
  struct Case {
    const char* name;
    const char* section;  // nullptr: no CtlFilePath; "refused": unreachable; else the section's lines
    const char* zqvWhite;  // nullptr: absent
    const char* lang;
    const char* infoORegMax;
    const char* os;
    int hasZQV;
    bool hasOReg;
    bool redirect;
    int width, height;
    const char* oRegWebString;
    int allowed;
  } cases[] = {
      {"agent on, registration off", "ZQV=1\nReg=0\n", "US,CA", "en_CA.UTF-8", nullptr, "10.14", 1, false, false, 0, 0, "", 1},
      {"country not listed", "ZQV=1\n", "US,CA", "fr_FR.UTF-8", nullptr, "10.14", 0, true, false, 0, 0, "", 1},
      {"no ZQVWhite", "ZQV=1\n", nullptr, "en_US.UTF-8", nullptr, "10.14", 0, true, false, 0, 0, "", 1},
      {"section without ZQV or Reg", "Other=1\n", "US", "en_US.UTF-8", nullptr, "10.14", 0, true, false, 0, 0, "", 1},
      {"ZQV flag keeps the low 8 bits", "ZQV=256\n", "US", "en_US.UTF-8", nullptr, "10.14", 0, true, false, 0, 0, "", 1},
      {"unreachable", "refused", "US", "en_US.UTF-8", "10.12", "10.13", 1, true, false, 0, 0, "10.12", 0},
      {"no control file", nullptr, "US", "en_US.UTF-8", nullptr, "10.14", 1, true, false, 0, 0, "", 1},
      // A limit in the Info.plist without a control file: the empty string refuses.
      {"limit without control file", nullptr, "US", "en_US.UTF-8", "10.15", "10.14", 1, true, false, 0, 0, "", 0},
      {"section limit wins", "oRegMax=10.15\n", "US", "en_US.UTF-8", "10.12", "10.14", 0, true, false, 0, 0, "10.15", 1},
      {"RegURL with default sizes", "RegURL=https://reg.example/\n", "US", "en_US.UTF-8", nullptr, "10.14", 0, true, true, 700, 680, "", 1},
      {"RegURL with section sizes", "RegURL=x\nRegWidth=900\nRegHeight=500\n", "US", "en_US.UTF-8", nullptr, "10.14", 0, true, true, 900, 500, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    osVersion(c.os);
    locale(c.lang);
    info("PrinterType", "KX-2");
    if (c.zqvWhite) info("ZQVWhite", c.zqvWhite);
    if (c.infoORegMax) info("oRegMax", c.infoORegMax);
    // The marker word stands for an address that refuses connections, so the key is present but
    // the fetch fails.
    if (c.section && std::string(c.section) == "refused") {
      info("CtlFilePath", "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/ctl.txt");
    } else if (c.section) {
      // The row's lines go into the second section, whose header names two types. The first
      // section has both flags on, so choosing it by mistake would show, for example as
      // registration on in the row with "Reg=0".
      server().serve("/ctl.txt", std::string("[KX-1]\nZQV=1\nReg=1\n\n[KX-2 KX-3]\n") + c.section);
      info("CtlFilePath", server().url("/ctl.txt"));
    }
    ASSERT_TRUE(launch());
    EXPECT_EQ(master_->hasZQV, c.hasZQV);
    EXPECT_EQ(master_->hasOReg, c.hasOReg);
    EXPECT_EQ(hostProcessValues().isRegRedirect, c.redirect);
    // The sizes and the title are compared just for rows with a RegURL; the zeros in the other
    // rows are fillers.
    if (c.redirect) {
      EXPECT_EQ(hostProcessValues().oRegWidth, c.width);
      EXPECT_EQ(hostProcessValues().oRegHeight, c.height);
      EXPECT_EQ(master_->oRegWindowTitle, "Product Registration");
    }
    EXPECT_EQ(master_->oRegWebString, c.oRegWebString);
    EXPECT_EQ(master_->isOregAllowed, c.allowed);
  }
}

TEST_F(StartupTest, ControlFileFetchesAndInfoSizes) {
  server().serve("/ctl.txt", "[KX]\nZQV=1\nReg=1\nRegURL=u\n");
  info("CtlFilePath", server().url("/ctl.txt"));
  info("PrinterType", "KX");
  infoInt("RegWidth", 640);
  ASSERT_TRUE(launch());
  // A probe, the section, and a test and a read for each of ZQV and Reg.
  EXPECT_EQ(server().requests(), 6);
  // The section gives no sizes, so the width comes from the Info.plist and the height falls back
  // to 680.
  EXPECT_EQ(hostProcessValues().oRegWidth, 640);
  EXPECT_EQ(hostProcessValues().oRegHeight, 680);
  EXPECT_EQ(master_->regUrlString, "u");
}

TEST_F(StartupTest, InfoTextsAndTimeouts) {
  info("ZqvPath", "/tools/zqv");
  infoInt("ZQVAlertTimeout", 5);
  info("MDL", "KX-100 series");
  info("DataFilePath", "https://x/map.plist");
  ASSERT_TRUE(launch());
  EXPECT_EQ(master_->zqvPath, "/tools/zqv");
  EXPECT_EQ(master_->zqvTimerValue, 5);
  EXPECT_EQ(master_->oRegAlertTimer, 3);  // absent: 3
  EXPECT_EQ(master_->model, "KX-100 series");
  EXPECT_EQ(master_->isDownload, 1);
  EXPECT_EQ(master_->deleteTempFolder, 0);
  // The test sets no summary text, so this is the default one.
  EXPECT_EQ(master_->SummaryTextKey, "The software is installed. A printer you set up is ready to use; to set one up later, open this installer again.");
  EXPECT_EQ(hostProcessValues().mailcastAlertMessage,
            "The cloud print component is not installed. Install it again?");
}

// The question is asked when the Info.plist has TZB on, the section does not turn it off and the
// plug-in is there. The section can forbid but not permit: "TZB=1" does not help when the
// Info.plist says 0.
TEST_F(StartupTest, CloudServiceQuestion) {
  struct Case {
    const char* name;
    int infoTZB;          // -1 absent
    const char* section;  // TZB line of the section, or ""
    const char* inviteSetting;
    bool plugin;
    bool asked;
    bool invite;
  } cases[] = {
      {"asked and invited", 1, "", "1", true, true, true},
      {"asked, not invited", 1, "", "0", true, true, false},
      {"section forbids", 1, "TZB=0\n", "1", true, false, false},
      {"section agrees", 1, "TZB=1\n", "1", true, true, true},
      {"Info.plist off", 0, "TZB=1\n", "1", true, false, false},
      {"Info.plist absent", -1, "", "1", true, false, false},
      {"plug-in missing", 1, "", "1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // The invite variable has to be set after this call, because SetUp unsets it.
    SetUp();
    ::setenv("OV_QRMT_INVITE", c.inviteSetting, 1);
    if (c.infoTZB >= 0) infoInt("TZB", c.infoTZB);
    info("MDL", "KX-9");
    info("PrinterType", "KX");
    server().serve("/ctl.txt", std::string("[KX]\n") + c.section);
    info("CtlFilePath", server().url("/ctl.txt"));
    if (c.plugin) withCloudPlugIn();
    plat::startLogCapture();
    ASSERT_TRUE(launch());
    auto lines = plat::stopLogCapture();
    // The device ID passed on is the MDL text, not the PrinterType, which is why the two differ
    // here.
    EXPECT_EQ(logged(lines, "QRMT inviteWithDeviceID: KX-9"), c.asked);
    EXPECT_EQ(master_->isInvite(), c.invite);
    // The plug-in object is held just in the rows that ask, even where the plug-in is installed.
    EXPECT_EQ(master_->qrmtPlugin != nullptr, c.asked);
    // A failed load is logged only where a load was tried; an absent key is -1 here and so counts
    // as off.
    EXPECT_EQ(logged(lines, "could not load QRMT.plugin"), !c.plugin && c.infoTZB > 0);
  }
}

TEST_F(StartupTest, CloudServiceWithoutControlFile) {
  ::setenv("OV_QRMT_INVITE", "1", 1);
  infoInt("TZB", 1);
  withCloudPlugIn();
  ASSERT_TRUE(launch());
  // With no control file there is no section to forbid the question, so the Info.plist alone
  // decides.
  EXPECT_TRUE(master_->isInvite());
}

}  // namespace
