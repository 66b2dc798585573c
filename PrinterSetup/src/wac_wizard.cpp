// The cableless wizard: its numbered pictures, the wait for the printer's set-up network, the
// two failure screens, the way back to the ordinary Wi-Fi road and the restart of the computer.
#include "OVPrinterSetup.h"
#include "ov/wizard/config.h"
#include "plat/log.h"
#include "plat/session.h"
#include "plat/ui/application.h"
#include "wifi_screens.h"

using namespace wifiroad;

namespace {
// With two seconds between ticks and the default of 20 seconds, a wait that finds nothing looks
// for the printer about ten times before the deadline ends it.
constexpr auto kWac2Tick = std::chrono::seconds(2);
constexpr int kDefaultWac2Seconds = 20;
// The wizard's button tags: 5 opens it, 6 stands for its first picture.
constexpr int kOpenWizardTag = 5;
constexpr int kFirstPictureTag = 6;
}  // namespace

// The tag of the pressed button is the wizard's position: tag n stands for picture n - 5. Continue
// at tag 6 looks for WAC_Wizard_02 and moves both buttons to 7; Back at 7 shows WAC_Wizard_01 and
// returns both to 6. The two tags have to move together, since either button may be pressed next.
void OVPrinterSetup::nextFromWacWizard(plat::ui::View* sender) {
  const int t = tagOf(sender);
  if (t == kOpenWizardTag) {
    show(wacWizardWindow);
    if (ssidSelectConfig) {
      logScreen(kScreenNetworkList);
      logScreenOption(0);
    } else {
      logScreen(kScreenNewAutoConnect);
      logScreenOption(2);
    }
    return;
  }
  // The number of pictures is not stored: the first number without a picture in the bundle ends
  // the sequence and starts the wait for the printer. Adding or removing a numbered picture
  // changes the wizard's length.
  if (auto next = bundlePicture(numberedName("WAC_Wizard_", t - 4))) {
    if (wacWizardView) wacWizardView->setImage(*next);
    if (sender) sender->setTag(t + 1);
    setTag(wacWizBackButton, t + 1);
    enable(wacWizBackButton, true);
    return;
  }
  wac2DetectionWithTimeout();
}

void OVPrinterSetup::backFromWacWizard(plat::ui::View* sender) {
  const int t = tagOf(sender);
  if (t == kFirstPictureTag) {
    goToPreviousScreen();
    return;
  }
  if (wacWizardView) wacWizardView->setImage(namedPicture(numberedName("WAC_Wizard_", t - 6)));
  setTag(wacWizardContinueButton, t - 1);
  setTag(wacWizBackButton, t - 1);
}

void OVPrinterSetup::wac2DetectionWithTimeout() {
  setUsbAnimPosition(animCoordinates, 1);
  startProgress(wacWizardProgress);
  enable(wacWizBackButton, false);
  enable(wacWizardContinueButton, false);
  // Zero counts as no value; used as it stands, it would give a deadline that has already passed
  // at the first tick.
  if (wac2Timeout == 0) wac2Timeout = kDefaultWac2Seconds;
  // A timer left from an earlier wait is cancelled before its id is overwritten, because
  // afterwards nothing here could stop it and it would tick on with its old deadline.
  if (wac2Timer) plat::RunLoop::main().cancelTimer(wac2Timer);
  wac2Timer = startDeadlineTimer(kWac2Tick, wac2Timeout, &OVPrinterSetup::wac2TimeoutProcess);
}

void OVPrinterSetup::wac2TimeoutProcess(plat::Duration deadline) {
  auto stop = [this] {
    if (wac2Timer) plat::RunLoop::main().cancelTimer(wac2Timer);
    wac2Timer = 0;
    stopProgress(wacWizardProgress);
  };
  // The flag is tested before the deadline, so a printer found between the last two ticks still
  // counts as found even when the time has run out.
  if (wac2PrinterFound) {
    stop();
    logScreen(kScreenCablelessDetection);
    logScreenOption(kNoOption);
    startMarbelix(wacWizardContinueButton.get());
    return;
  }
  if (!expired(deadline)) {
    startWac2Check();  // at most one runs; a tick while it does starts none
    return;
  }
  // The timer stops before the screen changes; another tick would otherwise arrive with the same
  // expired deadline and run the failure steps again.
  stop();
  performingWAC = false;
  shouldLaunchMarbelix = true;
  if (hasWAC12Option == 1) {
    // From now on the printer is of the older cableless kind.
    performingWAC = true;
    // nextFromAutoConnect reads this value: with 1, a later Yes goes straight to startMarbelix on
    // a network that fits, while 2 would lead back into this wizard as long as the printer is not
    // found.
    hasWacOption = 1;
    logScreen(kScreenCablelessDetection);
    logScreenOption(kNoOption);
    startMarbelix(wacWizardContinueButton.get());
  } else if (hasLCD) {
    show(wacFailedWindow);
    returnCurrentScreen(wacWizardWindow);
    // nextFromWacFailed may have switched this button off on an earlier visit.
    enable(wacFailedBackButton, true);
    logScreen(kScreenCablelessDetection);
    logScreenOption(0);
  } else {
    show(wacFailed_01Window);
    returnCurrentScreen(wacWizardWindow);
    logScreen(kScreenCablelessDetection);
    logScreenOption(1);
  }
}

void OVPrinterSetup::nextFromWacFailed(plat::ui::View*) {
  show(usbOrCPanelWindow);
  returnCurrentScreen(wacFailedWindow);
  enable(usbOrCPanelBackButton, true);
  // The next button waits for a choice: pickUSBorCPanel hands it to makeDefault once one is made.
  enable(nextUsbOrCPanelButton, false);
  if (ssidSelectConfig) enable(wacFailedBackButton, false);
  logScreen(kScreenCablelessFailure);
  logScreenOption(0);
}

void OVPrinterSetup::backFromWacFailed(plat::ui::View*) {
  // The time-out cleared this flag on the way to the failure screen, so going back to the
  // cableless road has to set it again.
  performingWAC = true;
  goToPreviousScreen();
}

void OVPrinterSetup::nextFromWacFailed_01(plat::ui::View*) {
  // A 5 GHz network that the printer cannot join, on a model without a panel, needs another
  // network first, so the list opens. Other cases go on to the cable screen.
  if (printerSetupGlobals().isNet5G && !canDo5GHz && !hasLCD) {
    enable(wacFailed_01BackButton, false);
    openSSIDList(ListCaller::CablelessFailureNoPanel);
    isTempUSB5WAC = true;
    logScreen(kScreenCablelessFailureNoPanel);
    logScreenOption(2);
    return;
  }
  showWifiUsbRequired();
  returnCurrentScreen(wacFailed_01Window);
  logScreen(kScreenCablelessFailureNoPanel);
  logScreenOption(0);
}

void OVPrinterSetup::backFromWacFailed_01(plat::ui::View*) { goToPreviousScreen(); }

void OVPrinterSetup::showOptions(plat::ui::View* sender) {
  // Screens and options are logged as pairs, so the two histories are emptied together. The road
  // that begins here starts a new trail, and Back cannot lead into the cableless attempt.
  screenLogger.clear();
  screenOption.clear();
  performingWAC = false;
  makeDefault(startMarbelixButton);
  if (tempUsbEnabled) {
    firstWiFiWTempUsb();
    logScreen(kScreenAutoConnect);
    logScreenOption(1);
  } else {
    firstWiFiWOTempUsb();
    enable(wizBackButton, false);
  }
  // The sender's tag tells which screen the button sits on: 5 is the auto-connect screen, other
  // values the failure screen.
  if (tagOf(sender) == kOpenWizardTag) {
    returnCurrentScreen(autoConnectWindow);
  } else {
    returnCurrentScreen(wacFailedWindow);
    isWACFailed = true;
  }
}

void OVPrinterSetup::wacFailedRestart(plat::ui::View*) {
  if (showQueueMessage(ov::infoString("RestartConfirm"), "") == 0) return;
  // The section's own quit handling runs at quit, when it has one.
  if (auto* d = dynamic_cast<plat::ui::ApplicationDelegate*>(this)) plat::ui::Application::shared().setDelegate(d);
  // The restart is requested while the application still runs. A refused request is logged, and
  // the application quits all the same.
  auto asked = plat::session::requestRestart();
  if (!asked.ok()) plat::logError("OVPrinterSetup: " + asked.error().message);
  plat::ui::Application::shared().terminate();
}

void OVPrinterSetup::describeWifiConnections(plat::ui::Connections& c) {
// The member's own spelling becomes the outlet name, so renaming a member also changes the name
// under which it is registered.
#define OV_PS_WIFI_OUTLET(n) c.outlet(#n, n);
  OV_PS_WIFI_OUTLET(usbOrCPanelBackButton) OV_PS_WIFI_OUTLET(newKnowYourNetworkBackButton)
  OV_PS_WIFI_OUTLET(newKnowYourNetworkCancelButton) OV_PS_WIFI_OUTLET(wifiUSBRequiredBackButton)
  OV_PS_WIFI_OUTLET(wacWizCancelButton) OV_PS_WIFI_OUTLET(wacFailedBackButton)
  OV_PS_WIFI_OUTLET(wacFailedContinueButton) OV_PS_WIFI_OUTLET(wacFailedOptionsButton)
  OV_PS_WIFI_OUTLET(wacFailed_01BackButton) OV_PS_WIFI_OUTLET(wacFailed_01ContinueButton)
  OV_PS_WIFI_OUTLET(cancelSelectSSID) OV_PS_WIFI_OUTLET(backSelectSSID) OV_PS_WIFI_OUTLET(ssidTextField)
  OV_PS_WIFI_OUTLET(pwTextField) OV_PS_WIFI_OUTLET(ssidField) OV_PS_WIFI_OUTLET(wizardView)
  OV_PS_WIFI_OUTLET(selectSSIDView) OV_PS_WIFI_OUTLET(watchVideoOverview) OV_PS_WIFI_OUTLET(retrySearchWindow)
  OV_PS_WIFI_OUTLET(retrySearchProgress)
#undef OV_PS_WIFI_OUTLET
  using plat::ui::View;
// The action name is the method name plus a colon. The handler captures this, so the section must
// outlive the connections.
#define OV_PS_WIFI_ACTION(n) c.action(#n ":", [this](View& s) { n(&s); });
  OV_PS_WIFI_ACTION(pickFirstAddWiFi) OV_PS_WIFI_ACTION(nextFromFirstAddWifi) OV_PS_WIFI_ACTION(backFromFirstAddWifi)
  OV_PS_WIFI_ACTION(pickAutoConnect) OV_PS_WIFI_ACTION(nextFromAutoConnect) OV_PS_WIFI_ACTION(backFromNewAutoConnect)
  OV_PS_WIFI_ACTION(pickUSBorCPanel) OV_PS_WIFI_ACTION(nextFromUSBorCPanel) OV_PS_WIFI_ACTION(backToNewAutoConnect)
  OV_PS_WIFI_ACTION(nextFromNewKnowYourNetwork) OV_PS_WIFI_ACTION(backFromNewKnowYourNetwork)
  OV_PS_WIFI_ACTION(nextFromWizard) OV_PS_WIFI_ACTION(backFromWizard) OV_PS_WIFI_ACTION(pickWiFiLight)
  OV_PS_WIFI_ACTION(nextFromWiFiLight) OV_PS_WIFI_ACTION(backFromWiFiLight) OV_PS_WIFI_ACTION(nextFromWiFiRetry)
  OV_PS_WIFI_ACTION(backFromWiFiRetry) OV_PS_WIFI_ACTION(backFromWifiUsbRequired)
  OV_PS_WIFI_ACTION(processSelectedSSID) OV_PS_WIFI_ACTION(nextfromSSIDField) OV_PS_WIFI_ACTION(nextfromSelectSSID)
  OV_PS_WIFI_ACTION(backFromSelectSSID) OV_PS_WIFI_ACTION(cancelFromSelectSSID)
  OV_PS_WIFI_ACTION(getNetworkPassword) OV_PS_WIFI_ACTION(nextFromWacWizard) OV_PS_WIFI_ACTION(backFromWacWizard)
  OV_PS_WIFI_ACTION(nextFromWacFailed) OV_PS_WIFI_ACTION(backFromWacFailed) OV_PS_WIFI_ACTION(nextFromWacFailed_01)
  OV_PS_WIFI_ACTION(backFromWacFailed_01) OV_PS_WIFI_ACTION(showOptions) OV_PS_WIFI_ACTION(wacFailedRestart)
  c.action("refreshSSIDList:", [this](View&) { refreshSSIDList(this); });
#undef OV_PS_WIFI_ACTION
}
