// The setup sheet: its opening, the swaps and the back table, with the holder rule checked
// after every step.
#include <algorithm>
#include <chrono>
#include <map>

#include "back_table.h"
#include "setup_fixture.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/ui/application.h"
#include "plat/ui/menu.h"
#include "plat/ui/testing.h"

namespace {

namespace ut = plat::ui::testing;
using Holder = OVPrinterSetup::WindowPtr OVPrinterSetup::*;

// Maps each holder's name to its member pointer, both made from the one OV_PS_HOLDERS list, so a
// table row can name a holder as text. Member pointers belong to no object, so the map, built
// once, still fits after a test makes a new section: s.*h picks that section's holder. A holder
// missing from the list can't be found here, and at() throws for it.
const std::map<std::string, Holder>& holders() {
  static const std::map<std::string, Holder> m = {
#define OV_PS_ENTRY(n) {#n, &OVPrinterSetup::n},
      OV_PS_HOLDERS(OV_PS_ENTRY)
#undef OV_PS_ENTRY
  };
  return m;
}


// Drives the section through its own members instead of through button presses, so a test can put
// the sheet on a chosen screen with a chosen pair on the back stacks.
class SheetTest : public PrinterSetupTest {
 protected:
  // Opens the sheet on the connection choice of a network model.
  void open() {
    info("NetworkInstallation", "1");
    // A fatal failure inside load() only returns from load(), so the wrapper is what stops this
    // helper before it uses section_. Callers wrap open() for the same reason.
    ASSERT_NO_FATAL_FAILURE(load());
    section_->mainWindow()->makeKeyAndOrderFront();
    section_->setupStart(section_->setupStartButton.get());
    ASSERT_EQ(sheetScreen(), "usbOrNetworkScreen");
    expectHolderInvariant("after opening");
  }
  // A forward step from the current screen to holder's, as the roads make it.
  void forwardTo(const OVPrinterSetup::WindowPtr& holder, int id, int option) {
    // The leaving screen and its home are both read before show() changes the sheet. front() needs
    // a view to be there, which the holder rule grants for an open sheet, so call this only after
    // the sheet is up.
    auto from = section_->setupPanelWindow->contentView().subviews().front();
    auto home = section_->screenHomes[from.get()].lock();
    section_->show(holder);
    section_->returnCurrentScreen(home);
    // One push on each stack keeps screenLogger and screenOption equally deep. The two tops form
    // the pair that goToPreviousScreen() looks up: forwardTo(usb1Window, 0, 1) leaves 0/1, whose
    // back step shows usbOrNetworkScreen again.
    section_->logScreen(id);
    section_->logScreenOption(option);
    expectHolderInvariant("after a forward step");
  }
};

TEST_F(SheetTest, StartOpensTheSheetOnTheConnectionChoice) {
  info("NetworkInstallation", "1");
  ASSERT_NO_FATAL_FAILURE(load());
  section_->mainWindow()->makeKeyAndOrderFront();
  // Capture begins after load(), so the count of two below covers only the lines logged by
  // setupStart().
  plat::startLogCapture();
  section_->setupStart(section_->setupStartButton.get());
  auto log = plat::stopLogCapture();
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
  EXPECT_EQ(section_->setupPanelWindow->sheetParent(), section_->mainWindow().get());
  EXPECT_FALSE(section_->setupStartButton->isDefaultButton());
  EXPECT_TRUE(section_->SSIDWindow) << "WiFiByPanel is loaded with the sheet";
  auto* quit = plat::ui::Application::shared().mainMenu().itemWithTag(0);
  ASSERT_NE(quit, nullptr);
  EXPECT_FALSE(quit->isEnabled()) << "no quitting while the sheet is up";
  // Both probes ask the wireless library, which this installer does not carry.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("Unable to load KXSF library") != std::string::npos; }),
            2);
  expectHolderInvariant("after opening");
}

// The connection kind and the first screen vary separately: whichConn is 0 with
// NetworkInstallation and 1 without it, while a notice takes the place of the first screen and
// leaves whichConn as it was. So Ink_Init alone gives inkInitScreen with 1, and together with
// NetworkInstallation the same screen with 0.
TEST_F(SheetTest, StartVariantsShowTheirFirstScreen) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* screen;
    int whichConn;
  } cases[] = {
      {"network with the ink notice", {{"NetworkInstallation", "1"}, {"Ink_Init", "1"}}, "inkInitScreen", 0},
      {"USB only", {}, "usb1Screen", 1},
      {"USB only with the ink notice", {{"Ink_Init", "1"}}, "inkInitScreen", 1},
      {"ink supply notice", {{"CISS", "1"}, {"NetworkInstallation", "1"}}, "unlockScreen", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework sets the fixture up once per test, so each case rebuilds it by hand. The calls
    // still pair up: the first TearDown() closes the framework's SetUp(), and the framework's own
    // TearDown() closes the last SetUp() here.
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.settings) info(k, v);
    ASSERT_NO_FATAL_FAILURE(load());
    section_->mainWindow()->makeKeyAndOrderFront();
    section_->setupStart(section_->setupStartButton.get());
    EXPECT_EQ(sheetScreen(), c.screen);
    EXPECT_EQ(section_->whichConn, c.whichConn);
    EXPECT_TRUE(section_->setupPanelWindow->sheetParent());
    expectHolderInvariant(c.name);
  }
}

TEST_F(SheetTest, TheInkSupplyNoticeContinuesToTheConnectionChoice) {
  info("CISS", "1");
  info("NetworkInstallation", "1");
  ASSERT_NO_FATAL_FAILURE(load());
  section_->mainWindow()->makeKeyAndOrderFront();
  section_->setupStart(section_->setupStartButton.get());
  ASSERT_EQ(sheetScreen(), "unlockScreen");
  EXPECT_FALSE(section_->isCISS);
  // Its continue button carries tag 11: the notice goes home and the choice shows.
  auto* cont = findId("unlockContinue", section_->setupPanelWindow.get());
  ASSERT_NE(cont, nullptr);
  EXPECT_EQ(cont->tag(), 11);
  ASSERT_TRUE(ut::press(*cont).ok());
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
  EXPECT_EQ(screenOf(section_->unlockWindow), "unlockScreen");
  expectHolderInvariant("after the notice");
}

// screen and option are the pair a forward step pushes. backTo is a holder's name, looked up in
// holders(), while shown is a window-file id as sheetScreen() returns it, so the two columns can't
// be swapped.
struct Row {
  int screen, option;
  const char* backTo;
  const char* shown;
};

// The back table as the section documents it: the holder that takes the current screen
// back, and the screen shown again.
const Row kRows[] = {
    {0, 0, "firstAddWiFiWindow", "usbOrNetworkScreen"},     {0, 1, "usb1Window", "usbOrNetworkScreen"},
    {0, 2, "firstAddENetWindow", "usbOrNetworkScreen"},     {0, 3, "USBWaitWindow", "usbOrNetworkScreen"},
    {1, 0, "newAutoConnectWindow", "firstAddWiFiScreen"},   {1, 1, "usbOrCPanelWindow", "firstAddWiFiScreen"},
    {1, 2, "knowYourNetworkWindow", "firstAddWiFiScreen"},  {1, 3, "SSIDWindow", "firstAddWiFiScreen"},
    {2, 99, "ethernetWindow", "firstAddENetScreen"},        {2, 5, "ethernetWindow", "firstAddENetScreen"},
    {3, 0, "usbOrCPanelWindow", "newAutoConnectScreen"},    {3, 1, "usb1Window", "usbOrCPanelScreen"},
    {3, 2, "newKnowYourNetworkWindow", "usbOrCPanelScreen"}, {3, 3, "USBWaitWindow", "usbOrCPanelScreen"},
    {3, 4, "knowYourNetworkWindow", "usbOrCPanelScreen"},   {3, 5, "SSIDWindow", "usbOrCPanelScreen"},
    {4, 0, "knowYourNetworkWindow", "usbOrCPanelScreen"},   {4, 1, "knowYourNetworkWindow", "firstAddWiFiScreen"},
    {4, 2, "usb1Window", "knowYourNetworkScreen"},          {4, 3, "WifiUsbRequiredWindow", "knowYourNetworkScreen"},
    {4, 4, "USBWaitWindow", "knowYourNetworkScreen"},       {4, 5, "SSIDWindow", "knowYourNetworkScreen"},
    {5, 0, "USBWaitWindow", "wifiUsbRequiredScreen"},       {5, 1, "usb1Window", "wifiUsbRequiredScreen"},
    {6, 1, "usbOrCPanelWindow", "autoConnectScreen"},       {6, 2, "SSIDWindow", "autoConnectScreen"},
    {7, 0, "usbOrCPanelWindow", "newAutoConnectScreen"},    {7, 1, "WifiUsbRequiredWindow", "newAutoConnectScreen"},
    {7, 2, "wacWizardWindow", "newAutoConnectScreen"},      {7, 3, "SSIDWindow", "newAutoConnectScreen"},
    {7, 4, "knowYourNetworkWindow", "newAutoConnectScreen"}, {8, 99, "wifiLightWindow", "knowYourNetworkScreen"},
    {10, 0, "usb1Window", "usbWaitScreen"},                 {10, 1, "usb1Window", "knowYourNetworkScreen"},
    {11, 0, "wacFailedWindow", "wacWizardScreen"},          {11, 1, "wacFailed_01Window", "wacWizardScreen"},
    {11, 2, "wacWizardWindow", "ssidScreen"},               {12, 0, "usbOrCPanelWindow", "wacFailedScreen"},
    {13, 0, "WifiUsbRequiredWindow", "wacFailed01Screen"},  {13, 1, "knowYourNetworkWindow", "wacFailed01Screen"},
    {13, 2, "SSIDWindow", "wacFailed01Screen"},             {16, 0, "wacWizardWindow", "ssidScreen"},
    {16, 1, "USBWaitWindow", "ssidScreen"},                 {16, 2, "usb1Window", "ssidScreen"},
    {16, 3, "WifiUsbRequiredWindow", "ssidScreen"},
};

// Walks each row forward and back on a fresh section. For {3, 1, "usb1Window",
// "usbOrCPanelScreen"} the sheet goes from the choice to usbOrCPanelScreen (pushing 0/0), then to
// the USB screen (pushing 3/1). The back step must show usbOrCPanelScreen, put usb1Screen back in
// usb1Window and take one entry off each stack.
TEST_F(SheetTest, EveryBackStepRestoresItsScreen) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(std::to_string(r.screen) + "/" + std::to_string(r.option));
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    // The road: from the choice to the screen shown again, then on to the screen left.
    if (r.shown != std::string("usbOrNetworkScreen")) {
      // Finds the holder by the screen resting in it, which works because only the choice has left
      // its holder so far. That is also why rows that go back to the choice skip this search: its
      // screen is in the sheet already.
      Holder shown = nullptr;
      for (const auto& [name, h] : holders())
        if (screenOf(s.*h) == r.shown) shown = h;
      ASSERT_NE(shown, nullptr) << r.shown;
      forwardTo(s.*shown, 0, 0);
    }
    // leftScreen must be read before the step, because the holder gives its screen to the sheet
    // and is empty afterwards.
    Holder back = holders().at(r.backTo);
    std::string leftScreen = screenOf(s.*back);
    forwardTo(s.*back, r.screen, r.option);
    ASSERT_EQ(sheetScreen(), leftScreen);
    // Taken after all pushes, so depth - 1 means that the back step popped exactly one entry from
    // each stack.
    size_t depth = s.screenLogger.size();
    // Raised by hand so that the check below can see the back step clear it.
    s.buttonHasBeenPressed = true;
    s.goToPreviousScreen();
    EXPECT_EQ(sheetScreen(), r.shown);
    EXPECT_EQ(screenOf(s.*back), leftScreen);
    EXPECT_EQ(s.screenLogger.size(), depth - 1);
    EXPECT_EQ(s.screenOption.size(), depth - 1);
    EXPECT_FALSE(s.buttonHasBeenPressed);
    expectHolderInvariant("after the back step");
  }
}

// Compares pairs only, in both directions, so a row added on one side alone fails. Holders and
// screens are left to the test that walks the rows. A step with kAnyOption counts as documented by
// any row of the same screen.
TEST_F(SheetTest, EveryRowOfTheTableIsDocumented) {
  // The section's table and the documented one name the same pairs.
  for (const auto& step : backTable()) {
    bool found = false;
    for (const auto& r : kRows)
      found = found || (r.screen == step.screen && (step.option == BackStep::kAnyOption || r.option == step.option));
    EXPECT_TRUE(found) << step.screen << "/" << step.option;
  }
  for (const auto& r : kRows) EXPECT_NE(findBackStep(r.screen, r.option), nullptr) << r.screen << "/" << r.option;
}

// The four parts share one sheet, and each starts on the screen where the part before it ended, so
// their order matters. Controls are first put in the state opposite to the expected one, otherwise
// a back step that resets nothing would pass.
TEST_F(SheetTest, BackStepsResetTheirControls) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // Choosing USB, then Back on the USB screen.
  s.usbButton->setState(plat::ui::kStateOn);
  s.nextUsbNetButton->setEnabled(true);
  forwardTo(s.usb1Window, 0, 1);
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
  EXPECT_EQ(s.usbButton->state(), plat::ui::kStateOff);
  EXPECT_FALSE(s.nextUsbNetButton->isEnabled());

  // The wizard's last step back from the Wi-Fi light screen.
  forwardTo(s.knowYourNetworkWindow, 0, 0);
  s.wizBackButton->setEnabled(false);
  s.wizCancelButton->setEnabled(true);
  s.wifiOnButton->setState(plat::ui::kStateOn);
  s.wifiContinueButton->setEnabled(true);
  s.wizBackButtonFlag = true;
  forwardTo(s.wifiLightWindow, 8, kNoOption);
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "knowYourNetworkScreen");
  EXPECT_FALSE(s.wizBackButton->isEnabled()) << "the flag keeps it disabled";
  EXPECT_FALSE(s.wizCancelButton->isEnabled());
  EXPECT_TRUE(s.helpButton->isHidden());
  EXPECT_FALSE(s.wizBackButtonFlag);
  EXPECT_EQ(s.wifiOnButton->state(), plat::ui::kStateOff);
  EXPECT_FALSE(s.wifiContinueButton->isEnabled());

  // Cableless failure back to the wizard's first picture.
  forwardTo(s.wacWizardWindow, 0, 0);
  s.wacWizardContinueButton->setEnabled(false);
  forwardTo(s.wacFailedWindow, 11, 0);
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "wacWizardScreen");
  EXPECT_EQ(s.wacWizardView->image().name, "WAC_Wizard_01");
  EXPECT_EQ(s.wacWizardContinueButton->tag(), 6);
  EXPECT_EQ(s.wacWizBackButton->tag(), 6);
  EXPECT_TRUE(s.wacWizardContinueButton->isEnabled());

  // From the cableless wizard to the network list: the list waits, its time-out starts 2 s later.
  s.ssidBoxTitleString = "Choose a network";
  s.isSSIDListPopulated = true;
  s.ssidNameList = {"home"};
  // The wizard is still in the sheet from the part above. This step sends it home and shows the
  // list, so the next one can take the wizard from its holder again and push 11/2, the pair that
  // leads back to the list.
  forwardTo(s.SSIDWindow, 0, 0);
  forwardTo(s.wacWizardWindow, 11, 2);
  plat::startLogCapture();
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "ssidScreen");
  EXPECT_FALSE(s.isSSIDListPopulated);
  EXPECT_TRUE(s.ssidNameList.empty());
  ASSERT_FALSE(s.listBox2->items().empty());
  EXPECT_EQ(s.listBox2->items().front().title, "Choose a network");
  EXPECT_FALSE(s.listBox2->isEnabled());
  EXPECT_TRUE(s.ssidListProgress->isAnimating());
  (void)plat::stopLogCapture();
  EXPECT_EQ(s.ssidListTimer, 0u);  // 2 s before the wait starts
  // Runs on the virtual clock, so no real time is spent; 2100 ms is just past the 2 s delay.
  plat::RunLoop::main().runFor(std::chrono::milliseconds(2100));
  // The wait for the list now ticks.
  EXPECT_NE(s.ssidListTimer, 0u);
  expectHolderInvariant("at the end");
}

TEST_F(SheetTest, ANetworkListBackStepRefreshesTheList) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  forwardTo(s.SSIDWindow, 0, 0);
  s.wifiPassField->setEnabled(true);
  s.wifiPassField->setStringValue("secret");
  forwardTo(s.usb1Window, 16, 2);
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "ssidScreen");
  EXPECT_EQ(s.wifiPassField->stringValue(), "");
  EXPECT_FALSE(s.wifiPassField->isEnabled());
  // The list picture, and a refresh under way: its button and picture off until the list comes.
  EXPECT_EQ(s.selectSSIDView->image().name, s.selectSSIDImage);
  EXPECT_FALSE(s.refreshSSIDButton->isEnabled());
  EXPECT_TRUE(s.refreshSSIDImage->isHidden());
  EXPECT_TRUE(s.ssidListProgress->isAnimating());
  EXPECT_FALSE(s.isSSIDListPopulated);
  EXPECT_NE(s.ssidListTimer, 0u);

  // Typed by hand: the field comes back instead.
  s.ssidListProgress->stopAnimation();
  // Ends the refresh from the first half by hand. With the progress stopped and the timer id back
  // at 0, the last two checks prove that a back step with isManualSSID set starts no new search.
  plat::RunLoop::main().cancelTimer(s.ssidListTimer);
  s.ssidListTimer = 0;
  s.isManualSSID = true;
  forwardTo(s.usb1Window, 16, 2);
  s.goToPreviousScreen();
  EXPECT_FALSE(s.ssidField->isHidden());
  EXPECT_TRUE(s.ssidField->isEnabled());
  EXPECT_TRUE(s.listBox2->isHidden());
  EXPECT_EQ(s.selectSSIDView->image().name, "Input_SSID");
  EXPECT_FALSE(s.ssidListProgress->isAnimating());
  EXPECT_EQ(s.ssidListTimer, 0u);
}

TEST_F(SheetTest, EmptyStacksShowTheChoiceAndSendTheScreenHome) {
  ASSERT_NO_FATAL_FAILURE(load());  // a USB-only model: the USB screen shows first
  section_->mainWindow()->makeKeyAndOrderFront();
  section_->setupStart(section_->setupStartButton.get());
  auto& s = *section_;
  ASSERT_EQ(sheetScreen(), "usb1Screen");
  s.wifiButton->setState(plat::ui::kStateOn);
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
  EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
  // The USB screen must go to its own holder, so this one still has just its own screen.
  EXPECT_EQ(screenOf(s.firstAddWiFiWindow), "firstAddWiFiScreen");
  EXPECT_EQ(s.wifiButton->state(), plat::ui::kStateOff);
  EXPECT_FALSE(s.nextUsbNetButton->isEnabled());
  EXPECT_TRUE(s.screenLogger.empty() && s.screenOption.empty());
  expectHolderInvariant("after an empty back step");
}

TEST_F(SheetTest, UnknownPairsAndDriftedStacksKeepTheSheet) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  forwardTo(s.wacWizardWindow, 11, kNoOption);  // cableless detection that ended without a road
  s.goToPreviousScreen();
  EXPECT_EQ(sheetScreen(), "wacWizardScreen");
  EXPECT_TRUE(s.screenLogger.empty());
  // Only the screen id pushed: the missing option reads 0.
  forwardTo(s.usb1Window, 0, 1);
  s.screenOption.clear();
  s.screenLogger.push_back(5);
  s.goToPreviousScreen();  // pair 5/0: back to the USB cable wait, which holds its own screen
  EXPECT_EQ(sheetScreen(), "wifiUsbRequiredScreen");
  expectHolderInvariant("after drifted stacks");
  EXPECT_EQ(s.screenLogger.size(), 1u);
  EXPECT_TRUE(s.screenOption.empty());
}

// The sheet was never started, so there is no screen to return. The holder passed in is already
// full, which shows that the call neither adds a second view to it nor takes its own away.
TEST_F(SheetTest, ReturningFromAnEmptySheetDoesNothing) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.returnCurrentScreen(s.usb1Window);
  EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
  EXPECT_EQ(sheetScreen(), "");
}

}  // namespace
