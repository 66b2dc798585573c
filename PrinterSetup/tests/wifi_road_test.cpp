// The Wi-Fi road on the virtual clock: the road table from the first/add screen to each end
// with the pairs pushed and the way back, the know-your-network and cableless wizards' pictures,
// the USB-or-control-panel order on a second visit, the cancels, the automatic searches and the
// restart request.
#include <algorithm>
#include <functional>

#include "ov/wizard/markup.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/session.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "setup_fixture.h"

namespace {

namespace ut = plat::ui::testing;
using PS = OVPrinterSetup;
using Btn = PS::ButtonPtr PS::*;
using std::chrono::milliseconds;

// Drives the sheet by pressing its real buttons. Order matters in a test: info() and pictures()
// come before open(), which loads the section; apply() comes after it, because it writes to the
// loaded section, and before the presses whose road it decides.
class WifiRoadTest : public PrinterSetupTest {
 protected:
  // Serves two purposes: pictures() writes here, and fileFrame() reads the section's window file
  // from here.
  std::string resources() const { return root_ + "/Installer/Orvek Installer.app/Contents/Resources"; }
  // Pictures of the main bundle, written before the section loads.
  void pictures(const char* prefix, int first, int last) {
    ASSERT_TRUE(plat::makeDirectories(resources()).ok());
    // Both ends are included and the number is padded to two digits, so ("Wizard_", 1, 12) writes
    // Wizard_01.png to Wizard_12.png.
    for (int i = first; i <= last; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%02d.png", prefix, i);
      // The content is just the word "png", not image data, which is enough as the tests compare
      // image names only.
      ASSERT_TRUE(plat::writeFileAtomic(resources() + "/" + name, "png").ok());
    }
  }
  // The sheet on the first/add Wi-Fi screen, as the connection choice leaves it.
  void open() {
    // These entries go in before load(), like those a test adds ahead of open().
    info("NetworkInstallation", "1");
    info("SelectSSIDBoxTitle", "Choose a network");
    info("Yes", "Yes");
    info("No", "No");
    ASSERT_NO_FATAL_FAILURE(load());
    section_->mainWindow()->makeKeyAndOrderFront();
    section_->setupStart(section_->setupStartButton.get());
    toWifi();
  }
  // Kept apart from open() so that a test which has gone back to the connection choice can come
  // here again without loading a new section.
  void toWifi() {
    ASSERT_TRUE(ut::press(*section_->wifiButton).ok());
    ASSERT_TRUE(ut::press(*section_->nextUsbNetButton).ok());
    ASSERT_EQ(sheetScreen(), "firstAddWiFiScreen");
  }
  // Takes a pointer to member, so a table can name a button before the section that holds it
  // exists; each row then resolves it on its own fresh section. The holder invariant is checked
  // after each press, which ties a breach to the button that caused it. A failed ASSERT leaves
  // only this function, so loops that must stop wrap the call.
  void press(Btn b) {
    auto& button = (*section_).*b;
    ASSERT_TRUE(button) << "no such button";
    ASSERT_TRUE(ut::press(*button).ok()) << button->identifier();
    expectHolderInvariant("after pressing " + button->identifier());
  }
  // Builds the expected plain text of a message: the English string parsed as the screens' texts
  // are, with the markup gone. at() throws for an unknown key instead of yielding an empty
  // expectation.
  std::string stripped(const char* key) {
    return ov::searchForFormattingAttributes(demoStrings("en").at(key), ov::MarkupForm::Links).string();
  }
  // An element's frame as the section's window file gives it.
  plat::ui::Rect fileFrame(const std::string& id) {
    // Reads the frame from the file and not from the live button, which may already have been
    // moved. An id that is not found leaves the zero rectangle.
    auto file = plat::readPlistFile(resources() + "/WiFiByPanel.window");
    EXPECT_TRUE(file.ok());
    plat::ui::Rect r{};
    // A std::function, because the lambda has to call itself by name. The walk visits the whole
    // tree and does not stop at a match, so with a repeated id the last one would win.
    std::function<void(const plat::Value&)> walk = [&](const plat::Value& v) {
      if (v.kind() == plat::ValueKind::Dictionary) {
        if (v.get("id").kind() == plat::ValueKind::String && v.get("id").str() == id) {
          auto f = v.get("frame");
          // The frame is an array in the order x, y, width, height; an entry that is not an
          // integer counts as 0.
          r = {{static_cast<double>(f.at(0).asInteger().value_or(0)), static_cast<double>(f.at(1).asInteger().value_or(0))},
               {static_cast<double>(f.at(2).asInteger().value_or(0)), static_cast<double>(f.at(3).asInteger().value_or(0))}};
        }
        for (const auto& [k, c] : v.entries()) walk(c);
      } else if (v.kind() == plat::ValueKind::Array) {
        for (const auto& c : v.items()) walk(c);
      }
    };
    if (file.ok()) walk(*file);
    return r;
  }
  // Takes fractional seconds, so a test can stop between two ticks of a timer, and runs the main
  // loop for that long.
  void advance(double seconds) {
    plat::RunLoop::main().runFor(std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(seconds)));
  }
};

// The defaults describe the barest case: no cableless set-up, no panel, no cable, and 5 GHz no
// obstacle. A row names only what differs. The 5 GHz rows set two fields together, net5G on and
// canDo5GHz off.
struct Flags {
  bool tryWac = false, newWac = false, lcd = false, tempUsb = false, net5G = false, canDo5GHz = true, usbWait = false,
       kxsfForAll = false;
  // Which cableless kind the printer has. In the road table 0 stands for the unknown kind, while 2
  // leads on to the cableless wizard.
  int wacOption = 0;
};

// Overwrites what loading found. oldAutoConnectWay has no flag of its own: it is the opposite of
// newWac, so the two ways cannot both be on. isNet5G lives in the globals and not in the section,
// and writing it on each call keeps one row's value from leaking into the next.
void apply(PS& s, const Flags& f) {
  s.tryWac = f.tryWac;
  s.hasNewWacOption = f.newWac;
  s.oldAutoConnectWay = !f.newWac;
  s.hasLCD = f.lcd;
  s.tempUsbEnabled = f.tempUsb;
  s.canDo5GHz = f.canDo5GHz;
  s.USB_Wait = f.usbWait;
  s.KXSForAll = f.kxsfForAll;
  s.hasWacOption = f.wacOption;
  printerSetupGlobals().isNet5G = f.net5G;
}

// Each row is one road: flags, presses, the screen reached, the pairs logged and the way back.
// Take "nothing: the wizard": two presses end on knowYourNetworkScreen with the pairs (0, 0) and
// (1, 2), then two back steps show firstAddWiFiScreen and usbOrNetworkScreen.
TEST_F(WifiRoadTest, RoadTableReachesEachScreenWithItsPairsAndGoesBack) {
  struct Row {
    const char* name;
    Flags flags;
    std::vector<Btn> presses;
    const char* screen;
    // Parallel lists: entry n of both together is the n-th pair pushed, so they must have the same
    // length.
    std::vector<int64_t> ids, options;
    // May be shorter than the way there; an empty list leaves the way back unchecked for that row.
    std::vector<const char*> back;  // screens shown by each back step
  } rows[] = {
      {"cableless, new screen", {.tryWac = true, .newWac = true, .wacOption = 1},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "newAutoConnectScreen", {0, 1}, {0, 0},
       {"firstAddWiFiScreen", "usbOrNetworkScreen"}},
      {"cableless unknown kind, panel", {.tryWac = true, .newWac = true, .lcd = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "usbOrCPanelScreen", {0, 1}, {0, 1},
       {"firstAddWiFiScreen"}},
      {"cableless unknown kind, no panel", {.tryWac = true, .newWac = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "knowYourNetworkScreen", {0, 1}, {0, 2},
       {"firstAddWiFiScreen"}},
      {"cableless, old screen", {.tryWac = true}, {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton},
       "autoConnectScreen", {0, 1}, {0, 99}, {}},
      {"temporary USB with a panel", {.lcd = true, .tempUsb = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "usbOrCPanelScreen", {0, 1}, {0, 1},
       {"firstAddWiFiScreen"}},
      {"temporary USB without a panel: typed network", {.tempUsb = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "ssidScreen", {0, 1}, {0, 3}, {"firstAddWiFiScreen"}},
      {"panel, no cable", {.lcd = true}, {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "usbOrCPanelScreen",
       {0, 1}, {0, 2}, {"firstAddWiFiScreen"}},
      {"nothing: the wizard", {}, {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton}, "knowYourNetworkScreen",
       {0, 1}, {0, 2}, {"firstAddWiFiScreen", "usbOrNetworkScreen"}},
      {"WAC2: the cableless wizard", {.tryWac = true, .newWac = true, .wacOption = 2},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectYesButton,
        &PS::newAutoConnectContinueButton},
       "wacWizardScreen", {0, 1, 7}, {0, 0, 2}, {"newAutoConnectScreen", "firstAddWiFiScreen"}},
      {"Yes on 5 GHz: the network list", {.tryWac = true, .newWac = true, .net5G = true, .canDo5GHz = false, .wacOption = 1},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectYesButton,
        &PS::newAutoConnectContinueButton},
       "ssidScreen", {0, 1, 7}, {0, 0, 3}, {"newAutoConnectScreen", "firstAddWiFiScreen"}},
      {"No on 5 GHz with a panel", {.tryWac = true, .newWac = true, .lcd = true, .net5G = true, .canDo5GHz = false, .wacOption = 1},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectNoButton,
        &PS::newAutoConnectContinueButton},
       "usbOrCPanelScreen", {0, 1, 7}, {0, 0, 0}, {"newAutoConnectScreen"}},
      {"No on 5 GHz without a panel", {.tryWac = true, .newWac = true, .net5G = true, .canDo5GHz = false, .wacOption = 1},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectNoButton,
        &PS::newAutoConnectContinueButton},
       "ssidScreen", {0, 1, 7}, {0, 0, 3}, {"newAutoConnectScreen"}},
      {"No with a temporary cable", {.tryWac = true, .newWac = true, .tempUsb = true, .wacOption = 1},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectNoButton,
        &PS::newAutoConnectContinueButton},
       "wifiUsbRequiredScreen", {0, 1, 7}, {0, 0, 1}, {"newAutoConnectScreen"}},
      {"cable chosen, waiting for it", {.tryWac = true, .newWac = true, .lcd = true, .usbWait = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::tempUsbButton, &PS::nextUsbOrCPanelButton},
       "usbWaitScreen", {0, 1, 3}, {0, 1, 3}, {"usbOrCPanelScreen"}},
      {"panel chosen: the new wizard", {.tryWac = true, .newWac = true, .lcd = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::panelButton, &PS::nextUsbOrCPanelButton},
       "newKnowYourNetworkScreen", {0, 1, 3}, {0, 1, 2}, {"usbOrCPanelScreen", "firstAddWiFiScreen"}},
      {"cable chosen without cableless: typed network", {.lcd = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::tempUsbButton, &PS::nextUsbOrCPanelButton},
       "ssidScreen", {0, 1, 3}, {0, 2, 5}, {"usbOrCPanelScreen"}},
      {"panel chosen without cableless: the wizard", {.lcd = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::panelButton, &PS::nextUsbOrCPanelButton},
       "knowYourNetworkScreen", {0, 1, 3}, {0, 2, 4}, {"usbOrCPanelScreen"}},
      {"the wizard's manual route", {}, {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::wizContinueButton},
       "ssidScreen", {0, 1, 4}, {0, 2, 5}, {"knowYourNetworkScreen"}},
      {"the wizard without pictures ends on the light", {.lcd = true},
       {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::panelButton, &PS::nextUsbOrCPanelButton,
        &PS::wizContinueButton},
       "wifiLightScreen", {0, 1, 3, 8}, {0, 2, 4, 99}, {"knowYourNetworkScreen"}},
      {"already set up: the set-up start screen", {.kxsfForAll = true},
       {&PS::addWiFiButton, &PS::nextFirstAddWiFiButton}, "startMarbelixScreen", {0}, {0}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows run inside one test, so each needs its own fixture. The framework has already
    // called SetUp() once and will call TearDown() at the end, so tearing down first and setting
    // up afterwards keeps the calls paired.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    apply(s, r.flags);
    for (auto b : r.presses) {
      // Stops at the first press that fails, so that a wrong screen further on is not reported in
      // its place.
      ASSERT_NO_FATAL_FAILURE(press(b));
      if (b == &PS::addWiFiButton) s.nextFirstAddWiFiButton->setEnabled(true);  // as a found printer does
    }
    EXPECT_EQ(sheetScreen(), r.screen);
    // The whole lists are compared, not just their last entries, so a pair pushed twice or left
    // out fails too. This comes before the back steps, while the logs still describe the way here.
    EXPECT_EQ(s.screenLogger, r.ids);
    EXPECT_EQ(s.screenOption, r.options);
    for (const char* back : r.back) {
      // Calls the shared back step directly, so the loop needs no knowledge of which back button
      // each screen has.
      s.goToPreviousScreen();
      EXPECT_EQ(sheetScreen(), back);
      expectHolderInvariant(std::string("back to ") + back);
    }
  }
}

// Follows the form through its dependencies: a network name enables the password, a password
// enables continue, and emptying the name undoes both.
TEST_F(WifiRoadTest, TheTypedNetworkFormAndItsContinue) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // A temporary cable without a panel is the combination that leads straight to the typed form.
  apply(s, {.tempUsb = true});
  press(&PS::firstWiFiButton);
  press(&PS::nextFirstAddWiFiButton);
  ASSERT_EQ(sheetScreen(), "ssidScreen");
  // The screen serves both typing and choosing a network; in manual mode the field is visible and
  // the list hidden.
  EXPECT_TRUE(s.isManualSSID);
  EXPECT_FALSE(s.ssidField->isHidden());
  EXPECT_TRUE(s.listBox2->isHidden());
  EXPECT_EQ(s.selectSSIDView->image().name, "Input_SSID");
  // No network name: the password stays off, and so does continue.
  EXPECT_FALSE(s.wifiPassField->isEnabled());
  ASSERT_TRUE(ut::typeInto(*s.ssidField, "Cottage").ok());
  EXPECT_TRUE(s.wifiPassField->isEnabled());
  // The name alone is not enough: continue stays off until there is a password too.
  EXPECT_FALSE(s.nextSelectSSID->isEnabled());
  ASSERT_TRUE(ut::typeInto(*s.wifiPassField, "s3cret").ok());
  EXPECT_TRUE(s.nextSelectSSID->isEnabled());
  EXPECT_TRUE(s.nextSelectSSID->isDefaultButton());
  // Emptying the name empties the password too.
  ASSERT_TRUE(ut::typeInto(*s.ssidField, "").ok());
  EXPECT_FALSE(s.wifiPassField->isEnabled());
  EXPECT_EQ(s.wifiPassField->stringValue(), "");
  EXPECT_FALSE(s.nextSelectSSID->isEnabled());
  ASSERT_TRUE(ut::typeInto(*s.ssidField, "Cottage").ok());
  // Called with the field as sender, as the control's own action would be. The password has to be
  // typed again afterwards because emptying the name cleared it.
  s.nextfromSSIDField(s.ssidField.get());
  ASSERT_TRUE(ut::typeInto(*s.wifiPassField, "s3cret").ok());
  press(&PS::nextSelectSSID);
  // Without a panel the cable screen follows; the network and password wait for the run.
  EXPECT_EQ(sheetScreen(), "wifiUsbRequiredScreen");
  EXPECT_EQ(printerSetupGlobals().ssidName, "Cottage");
  EXPECT_EQ(printerSetupGlobals().wirelessPassword, "s3cret");
  EXPECT_TRUE(s.ssidSelectConfig);
  EXPECT_EQ(s.screenLogger.back(), 16);
  EXPECT_EQ(s.screenOption.back(), 3);
  // The entry field is emptied once the password has been taken over into the globals.
  EXPECT_EQ(s.wifiPassField->stringValue(), "");
  // The section's end forgets the password.
  s.next(nullptr);
  EXPECT_EQ(printerSetupGlobals().wirelessPassword, "");
}

// The tag is the number of the picture shown, with 0 for the opening KnowYourNetwork picture.
// Continue shows tag + 1, back shows tag - 1, and both buttons then carry the new number.
TEST_F(WifiRoadTest, KnowYourNetworkPicturesForwardBackAndFromTheLight) {
  // With the files there, continue turns pages. Without them, as in the road table, the first
  // continue already ends the wizard.
  ASSERT_NO_FATAL_FAILURE(pictures("Wizard_", 1, 12));
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  apply(s, {.lcd = true});
  press(&PS::firstWiFiButton);
  press(&PS::nextFirstAddWiFiButton);
  press(&PS::panelButton);
  press(&PS::nextUsbOrCPanelButton);
  ASSERT_EQ(sheetScreen(), "knowYourNetworkScreen");
  EXPECT_EQ(s.wizardView->image().name, "KnowYourNetwork");
  // Tag 9 forward shows picture 10; tag 11 back shows picture 10 too.
  s.wizContinueButton->setTag(9);
  press(&PS::wizContinueButton);
  EXPECT_EQ(s.wizardView->image().name, "Wizard_10");
  EXPECT_EQ(s.wizContinueButton->tag(), 10);
  EXPECT_EQ(s.wizBackButton->tag(), 10);
  EXPECT_TRUE(s.wizBackButton->isEnabled());
  // Only the back button's tag is set here; finding 10 on the continue button afterwards shows
  // that a step rewrites both.
  s.wizBackButton->setTag(11);
  press(&PS::wizBackButton);
  EXPECT_EQ(s.wizardView->image().name, "Wizard_10");
  EXPECT_EQ(s.wizContinueButton->tag(), 10);
  // Back to the first picture.
  s.wizBackButton->setTag(1);
  press(&PS::wizBackButton);
  EXPECT_EQ(s.wizardView->image().name, "KnowYourNetwork");
  EXPECT_TRUE(s.wizCancelButton->isEnabled());
  EXPECT_EQ(s.wizBackButton->tag(), 0);

  // Three steps on, then the light screen's back shows the last picture again.
  for (int i = 0; i < 3; ++i) press(&PS::wizContinueButton);
  EXPECT_EQ(s.wizardView->image().name, "Wizard_03");
  s.wizContinueButton->setTag(12);  // the last picture: the next continue ends the wizard
  // Set by hand, independently of the tag 12 above. Coming back from the light screen shows the
  // picture after it: finalTag 2 gives Wizard_03 and tag 3 on both buttons.
  s.finalTag = 2;
  press(&PS::wizContinueButton);
  ASSERT_EQ(sheetScreen(), "wifiLightScreen");
  EXPECT_EQ(s.whichCancelTips, 2);
  // The view is already reset to the opening picture while the light screen is up, so the picture
  // expected after going back has to be restored, not merely left in place.
  EXPECT_EQ(s.wizardView->image().name, "KnowYourNetwork");
  press(&PS::wifiBackButton);
  EXPECT_EQ(sheetScreen(), "knowYourNetworkScreen");
  EXPECT_EQ(s.wizardView->image().name, "Wizard_03");
  EXPECT_EQ(s.wizContinueButton->tag(), 3);
  EXPECT_EQ(s.wizBackButton->tag(), 3);
}

TEST_F(WifiRoadTest, TheLightScreenChoices) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  apply(s, {.lcd = true});
  // The last press leaves the wizard at once, since this test writes no pictures.
  for (auto b : {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::panelButton, &PS::nextUsbOrCPanelButton,
                 &PS::wizContinueButton})
    press(b);
  ASSERT_EQ(sheetScreen(), "wifiLightScreen");
  // Light off: continue opens the Wi-Fi failure.
  press(&PS::wifiOffButton);
  EXPECT_TRUE(s.wifiContinueButton->isEnabled());
  // The search is stopped by the choice itself, before continue is pressed.
  EXPECT_TRUE(s.stopNetSearch);
  press(&PS::wifiContinueButton);
  EXPECT_EQ(s.troubleshootText().string(), stripped("RetryWifiMsg"));
  // Being the key window shows that the failure window was really brought forward, not just given
  // its text.
  EXPECT_EQ(plat::ui::Application::shared().keyWindow(), s.netSetupFailedWindow.get());
  // The failure can be retried.
  EXPECT_FALSE(s.retrySetupBtn->isHidden());
  EXPECT_TRUE(s.retrySetupBtn->isEnabled());
}

// With the order set to 1 the two choices trade places. The risk is a swap repeated on each visit,
// which would put them back on the second, so each visit is compared with the frames in the file
// and not with the visit before.
TEST_F(WifiRoadTest, UsbAndPanelKeepTheConfiguredOrderOnEveryVisit) {
  info("USBCPanelOrder", "1");
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // What the window file lays out.
  const plat::ui::Rect usbPlace = fileFrame("usbOrCPanelUSB"), panelPlace = fileFrame("usbOrCPanelPanel");
  // With equal positions a swap could not be seen. Two ids missing from the file would both give
  // the zero rectangle and stop here as well.
  ASSERT_NE(usbPlace.origin.x, panelPlace.origin.x);
  // A swap done afresh each time would pass on visits 1 and 3 and fail on visit 2.
  for (int visit = 1; visit <= 3; ++visit) {
    SCOPED_TRACE("visit " + std::to_string(visit));
    if (visit > 1) {
      // One back step reaches the connection choice, and toWifi() then returns on the same
      // section, so the same button objects are laid out again.
      s.goToPreviousScreen();
      ASSERT_EQ(sheetScreen(), "usbOrNetworkScreen");
      toWifi();
    }
    EXPECT_EQ(s.tempUsbButton->frame(), panelPlace);
    EXPECT_EQ(s.panelButton->frame(), usbPlace);
    EXPECT_EQ(s.tempUsbButton->tag(), 0);
    EXPECT_EQ(s.panelButton->tag(), 1);
  }
  // Asked again on the same screens, the order holds.
  s.switchUsbOrCPanel();
  EXPECT_EQ(s.tempUsbButton->frame(), panelPlace);
}

// The second cancel arrives when the failure window is already open and must not show it again.
// The trace of window events tells the difference, as the window's final state would be the same.
TEST_F(WifiRoadTest, TipsCancelTwiceOpensTheFailureOnce) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  size_t shown = 0;
  // Remembers where the trace stands, so that lines from loading and opening are not counted.
  auto before = ut::traceLines().size();
  press(&PS::cancelFirstAddWiFiButton);
  EXPECT_EQ(s.whichCancelTips, 10);
  EXPECT_EQ(s.troubleshootText().string(), stripped("RetryWifiMsg"));
  EXPECT_FALSE(s.retrySetupBtn->isHidden());
  EXPECT_TRUE(s.retrySetupBtn->isEnabled());
  // Called directly, not through the button, to repeat the request after the failure window has
  // opened.
  s.cancelTips(nullptr);
  for (size_t i = before; i < ut::traceLines().size(); ++i)
    shown += ut::traceLines()[i].find("netSetupFailedWindow") != std::string::npos &&
             ut::traceLines()[i].rfind("Shown", 0) == 0;
  EXPECT_EQ(shown, 1u);
  EXPECT_TRUE(s.stopNetSearch);
}

// The sender's tag decides whether the user is asked. With tag 0, No leaves the wizard where it
// was and Yes opens the failure window.
TEST_F(WifiRoadTest, WizardCancelAsksOnlyFromATagZeroButton) {
  info("CancelConfirm", "Stop the printer setup?");
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  press(&PS::firstWiFiButton);
  press(&PS::nextFirstAddWiFiButton);
  ASSERT_EQ(sheetScreen(), "knowYourNetworkScreen");
  ASSERT_EQ(s.wizCancelButton->tag(), 0);
  // The answer is queued before the press, because the alert takes it while the press is being
  // handled. No pending answers afterwards proves that the question was asked.
  ut::answerNextAlert("No");
  press(&PS::wizCancelButton);
  EXPECT_EQ(sheetScreen(), "knowYourNetworkScreen");
  EXPECT_EQ(ut::pendingAnswers(), 0u);
  ut::answerNextAlert("Yes");
  press(&PS::wizCancelButton);
  EXPECT_EQ(s.failedSetupAttributedString().string(), s.failedMessageString);
  EXPECT_EQ(plat::ui::Application::shared().keyWindow(), s.netSetupFailedWindow.get());
  // Another tag: no question.
  plat::ui::View other;
  other.setTag(1);
  // Nothing is queued for this call, as the tag 1 sender is not expected to raise a question.
  s.cancelWizard(&other);
  EXPECT_EQ(ut::pendingAnswers(), 0u);
}

// After picture p both tags are p + 5, so the first picture has tag 6. Continue shows picture tag
// - 4: 6 gives 02 and 13 gives 09. Back shows picture tag - 6: 14 gives 08 and 11 gives 05.
TEST_F(WifiRoadTest, CablelessWizardPicturesAndTheirArithmetic) {
  ASSERT_NO_FATAL_FAILURE(pictures("WAC_Wizard_", 1, 12));
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  apply(s, {.tryWac = true, .newWac = true, .wacOption = 2});
  for (auto b : {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectYesButton,
                 &PS::newAutoConnectContinueButton})
    press(b);
  ASSERT_EQ(sheetScreen(), "wacWizardScreen");
  struct Step {
    Btn button;
    int tag;
    const char* picture;
    // Expected on both buttons, whichever of them was pressed.
    int tagsAfter;
  } steps[] = {
      {&PS::wacWizardContinueButton, 6, "WAC_Wizard_02", 7},
      {&PS::wacWizardContinueButton, 13, "WAC_Wizard_09", 14},
      {&PS::wacWizBackButton, 14, "WAC_Wizard_08", 13},
      {&PS::wacWizBackButton, 11, "WAC_Wizard_05", 10},
  };
  // Each step sets the tag of the button it presses, so the steps do not build on each other.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.picture);
    (s.*st.button)->setTag(st.tag);
    press(st.button);
    EXPECT_EQ(s.wacWizardView->image().name, st.picture);
    EXPECT_EQ(s.wacWizardContinueButton->tag(), st.tagsAfter);
    EXPECT_EQ(s.wacWizBackButton->tag(), st.tagsAfter);
  }
  // Back from the first picture leaves the wizard.
  s.wacWizBackButton->setTag(6);
  press(&PS::wacWizBackButton);
  EXPECT_EQ(sheetScreen(), "newAutoConnectScreen");
}

// Only the first picture is written, so continue finds no second one and starts looking for the
// printer's network. When the time is up, the panel decides the end: with one wacFailedScreen and
// the pair (11, 0), without one wacFailed01Screen and (11, 1).
TEST_F(WifiRoadTest, AMissingSecondPictureStartsTheDetectionWhichEndsOnTheFailureScreens) {
  struct Case {
    bool lcd;
    int wac12;
    const char* screen;
    std::vector<int64_t> lastPair;
  } cases[] = {{true, 0, "wacFailedScreen", {11, 0}}, {false, 0, "wacFailed01Screen", {11, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(pictures("WAC_Wizard_", 1, 1));
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    apply(s, {.tryWac = true, .newWac = true, .lcd = c.lcd, .wacOption = 2});
    // It is 0 in both cases. With 1 the detection can fall back to the older cableless run instead
    // of ending on a failure screen.
    s.hasWAC12Option = c.wac12;
    for (auto b : {&PS::firstWiFiButton, &PS::nextFirstAddWiFiButton, &PS::autoConnectYesButton,
                   &PS::newAutoConnectContinueButton, &PS::wacWizardContinueButton})
      press(b);
    // The detection: progress on, the wizard's buttons off, "WAC2Time" absent gives 20 s.
    EXPECT_EQ(s.wac2Timeout, 20);
    EXPECT_TRUE(s.wacWizardProgress->isAnimating());
    EXPECT_FALSE(s.wacWizardContinueButton->isEnabled());
    EXPECT_FALSE(s.wacWizBackButton->isEnabled());
    // Ticks every 2 s; the one at 20 s is still in time, the next gives up.
    advance(21.0);
    EXPECT_EQ(sheetScreen(), "wacWizardScreen");
    advance(1.5);
    EXPECT_EQ(sheetScreen(), c.screen);
    EXPECT_FALSE(s.wacWizardProgress->isAnimating());
    // Giving up has to end the cableless run completely: its flag is off, the progress has stopped
    // and the timer id below is back to 0.
    EXPECT_FALSE(s.performingWAC);
    EXPECT_TRUE(s.shouldLaunchMarbelix);
    EXPECT_EQ((std::vector<int64_t>{s.screenLogger.back(), s.screenOption.back()}), c.lastPair);
    EXPECT_EQ(s.wac2Timer, 0u);
  }
}

// Starts on the failure screens directly, without waiting for a detection to expire, and checks
// where continue leads and the last pair it logs.
TEST_F(WifiRoadTest, CablelessFailureScreensLeadOn) {
  struct Case {
    const char* name;
    Flags flags;
    bool ssidChosen;
    Btn button;
    const char* screen;
    std::vector<int64_t> lastPair;
  } cases[] = {
      {"with a panel: the cable or panel choice", {.lcd = true}, false, &PS::wacFailedContinueButton,
       "usbOrCPanelScreen", {12, 0}},
      {"without a panel on 5 GHz: the network list", {.net5G = true, .canDo5GHz = false}, false,
       &PS::wacFailed_01ContinueButton, "ssidScreen", {13, 2}},
      {"without a panel: the cable screen", {}, false, &PS::wacFailed_01ContinueButton, "wifiUsbRequiredScreen",
       {13, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    apply(s, c.flags);
    s.ssidSelectConfig = c.ssidChosen;
    // The button under test also tells which of the two failure windows to show first.
    s.show(c.button == &PS::wacFailedContinueButton ? s.wacFailedWindow : s.wacFailed_01Window);
    s.returnCurrentScreen(s.firstAddWiFiWindow);
    press(c.button);
    EXPECT_EQ(sheetScreen(), c.screen);
    EXPECT_EQ((std::vector<int64_t>{s.screenLogger.back(), s.screenOption.back()}), c.lastPair);
    if (c.button == &PS::wacFailedContinueButton) {
      // The choice screen opens with the way back available but next still off.
      EXPECT_TRUE(s.usbOrCPanelBackButton->isEnabled());
      EXPECT_FALSE(s.nextUsbOrCPanelButton->isEnabled());
    }
    if (std::string(c.screen) == "ssidScreen") {
      // Checked only for the row that ends on the network screen, where the flag is set and the
      // failure screen's back button is switched off.
      EXPECT_TRUE(s.isTempUSB5WAC);
      EXPECT_FALSE(s.wacFailed_01BackButton->isEnabled());
    }
  }
}

// The options buttons of both cableless screens must lead to the cable or panel choice with an
// empty screen log and the cableless run ended. The one difference is isWACFailed, set only when
// coming from the failure screen.
TEST_F(WifiRoadTest, OptionsLeaveTheCablelessRoad) {
  for (bool fromFailure : {false, true}) {
    SCOPED_TRACE(fromFailure ? "from the failure screen" : "from the old auto-connect screen");
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    apply(s, {.lcd = true});
    // Puts one pair into the logs, so that the empty log expected below shows it was removed.
    s.logScreen(1);
    s.logScreenOption(0);
    s.performingWAC = true;
    s.show(fromFailure ? s.wacFailedWindow : s.autoConnectWindow);
    s.returnCurrentScreen(s.firstAddWiFiWindow);
    press(fromFailure ? &PS::wacFailedOptionsButton : &PS::optionsButton);
    EXPECT_EQ(sheetScreen(), "usbOrCPanelScreen");
    EXPECT_TRUE(s.screenLogger.empty());
    EXPECT_FALSE(s.performingWAC);
    EXPECT_EQ(s.isWACFailed, fromFailure);
    // The window that was left must have its own screen back; otherwise it could not be shown
    // there again.
    EXPECT_EQ(screenOf(fromFailure ? s.wacFailedWindow : s.autoConnectWindow),
              fromFailure ? "wacFailedScreen" : "autoConnectScreen");
    if (fromFailure) {
      // The next choice screen has no back button, once.
      s.firstWiFiWOTempUsb();
      EXPECT_FALSE(s.usbOrCPanelBackButton->isEnabled());
      // The call that acts on the flag also clears it.
      EXPECT_FALSE(s.isWACFailed);
    }
  }
}

// The restart goes through a question first, and both answers are tried on the same window.
TEST_F(WifiRoadTest, RestartAsksFirstAndOnlyRecordsTheRequest) {
  info("RestartConfirm", "Restart the computer now?");
  // The recorder counts restart requests in place of the real session backend, so a Yes does not
  // restart the machine running the tests.
  auto recorder = std::make_shared<plat::session::RecordingBackend>();
  plat::session::setBackend(recorder);
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // The window the set-up application's restart answer shows.
  s.wacRestartWindow->makeKeyAndOrderFront();
  auto* restart = findId("wacRestartRestartButton", s.wacRestartWindow.get());
  ASSERT_TRUE(restart);
  // Queued ahead of the press, which runs the alert. After No the count stays 0 and the
  // application keeps running; after Yes the count is 1.
  ut::answerNextAlert("No");
  ASSERT_TRUE(ut::press(*restart).ok());
  EXPECT_EQ(recorder->restarts(), 0);
  EXPECT_FALSE(plat::ui::Application::shared().isTerminated());
  ut::answerNextAlert("Yes");
  ASSERT_TRUE(ut::press(*restart).ok());
  EXPECT_EQ(recorder->restarts(), 1);
  EXPECT_EQ(ut::pendingAnswers(), 0u);
  // Takes the recorder out again, so it does not stay installed for the tests that follow.
  plat::session::setBackend(nullptr);
}

// Covers both ways a search can end. Expiry opens the failure window, whose text depends on the
// road: RetryWAC5Msg for a chosen network, RetryWACMsg for other network searches, RetryWifiMsg
// over USB. A single-function printer found in time leads to addPrinterScreen.
TEST_F(WifiRoadTest, AutomaticSearchFindsOrExpiresOnTheVirtualClock) {
  struct Case {
    const char* name;
    bool usb, chosenNetwork, singleFunction;
    double foundAfter;  // < 0: never
    // A null failure or screen means that this outcome is not checked for the row.
    const char* failure;
    const char* screen;
  } cases[] = {
      {"network search expires, chosen network", false, true, false, -1, "RetryWAC5Msg", nullptr},
      {"network search expires", false, false, false, -1, "RetryWACMsg", nullptr},
      {"network search finds a single-function printer", false, false, true, 3.0, nullptr, "addPrinterScreen"},
      {"USB search expires", true, false, false, -1, "RetryWifiMsg", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Shortens the search to 10 s; the entry has to be there before open() loads the section.
    info("WACRetry", "10");
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    s.isSingleFunction = c.singleFunction;
    s.ssidSelectConfig = c.chosenNetwork;
    s.hasWacOption = 1;
    s.show(s.startMarbelixWindow);
    s.returnCurrentScreen(s.firstAddWiFiWindow);
    if (c.usb) s.showUSBAutoSearch();
    else s.showAutoSearch();
    EXPECT_EQ(sheetScreen(), "retrySearchScreen");
    EXPECT_FALSE(s.isAutoSearchTime);
    if (c.foundAfter >= 0) {
      advance(c.foundAfter);
      // Set by hand at 3 s, as a discovery would do, and left for the running search to notice.
      s.productFound = true;
    }
    // 11 s from the start is past the 10 s limit. In the row with a printer found, the clock ends
    // at 3 + 11 = 14 s, so a search that missed the printer would have expired by then.
    advance(11.0);
    if (c.failure) {
      EXPECT_EQ(s.troubleshootText().string(), stripped(c.failure));
    }
    if (c.screen) {
      EXPECT_EQ(sheetScreen(), c.screen);
    }
    // Found or expired, the timer must be gone, or it would go on ticking after the search has
    // ended.
    EXPECT_EQ(s.autoSearchTimer, 0u);
    // The search window gets its screen back once the sheet has moved on.
    EXPECT_EQ(screenOf(s.retrySearchWindow), "retrySearchScreen");
  }
}

}  // namespace

namespace {

// The text comes from VideoString and its link from VideoURL, both set before open(). The link is
// looked up at the first character. The view must be neither editable nor draw a background, so
// that it reads as a label and not as an entry field.
TEST_F(WifiRoadTest, TheVideoLinkOfTheWizardIsAReadOnlyLink) {
  info("VideoURL", "https://video.orvek.example/setup");
  info("VideoString", "Watch how to connect");
  ASSERT_NO_FATAL_FAILURE(open());
  auto& v = *section_->watchVideoOverview;
  EXPECT_EQ(v.string(), "Watch how to connect");
  EXPECT_EQ(v.content().attributesAt(0).link, "https://video.orvek.example/setup");
  EXPECT_FALSE(v.isEditable());
  EXPECT_FALSE(v.drawsBackground());
}

}  // namespace
