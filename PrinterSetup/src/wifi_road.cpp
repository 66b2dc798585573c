// The Wi-Fi road and the know-your-network wizard: the first/add screen, the auto-connect
// screens, the USB-or-control-panel choice, the wizard's numbered pictures, the Wi-Fi light
// screen, the tips and wizard cancels and the video link.
#include "OVPrinterSetup.h"
#include "OVWindowControllerSU.h"
#include "ov/wizard/config.h"
#include "ov/wizard/markup.h"
#include "plat/bundle.h"
#include "wifi_screens.h"

using namespace wifiroad;

namespace wifiroad {

// Tries the extensions in the order given, so a png wins over a gif of the same name. An empty
// result means that no bundle or no such picture exists; both wizards use it to recognise their
// last picture.
std::optional<plat::ui::Image> bundlePicture(const std::string& name) {
  auto b = plat::Bundle::main();
  if (!b) return std::nullopt;
  for (const char* ext : {"png", "tiff", "tif", "jpg", "gif"}) {
    std::string p = b->pathForResource(name, ext);
    if (!p.empty()) return plat::ui::Image{name, p, {}};
  }
  return std::nullopt;
}

// For callers that need some image whatever happens: a picture that is not found comes back with
// its name and an empty path, so this function cannot be used to test for existence.
plat::ui::Image namedPicture(const std::string& name) {
  if (auto found = bundlePicture(name)) return *found;
  return plat::ui::Image{name, {}, {}};
}

// Pads to two digits, so 2 gives "02" and 12 gives "12". The picture files have to be named the
// same way, or a wizard ends early.
std::string numberedName(const char* prefix, int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", n);
  return std::string(prefix) + digits;
}

// The deadline is fixed once, here, and the same value goes to the method on each tick. The timer
// repeats and does not stop at the deadline: the method has to compare the time and cancel the
// timer itself, as wac2TimeoutProcess does.
plat::RunLoop::TimerId startDeadlineTimer(plat::Duration interval, int seconds,
                                          void (OVPrinterSetup::*tick)(plat::Duration)) {
  // A weak pointer keeps the timer from holding the section alive. When the section is gone, the
  // next tick cancels the timer.
  std::weak_ptr<OVPrinterSetup> self = OVPrinterSetup::shared();
  const plat::Duration deadline = plat::deadlineAfter(std::chrono::seconds(seconds));
  constexpr plat::RunModes kModes = plat::modes(plat::RunMode::Default) | plat::modes(plat::RunMode::EventTracking);
  // The callback needs the timer's id, which exists only after addTimer returns. The shared value
  // is captured first and filled in afterwards, and the callback reads it when it runs.
  auto id = std::make_shared<plat::RunLoop::TimerId>(0);
  *id = plat::RunLoop::main().addTimer(
      interval,
      [self, deadline, tick, id] {
        if (auto s = self.lock()) ((*s).*tick)(deadline);
        else plat::RunLoop::main().cancelTimer(*id);
      },
      interval, kModes);
  return *id;
}

}  // namespace wifiroad

namespace {

// Gives the search message its starting text again, formatted when s.so is set and plain
// otherwise. The paths that abandon a search call it, so that the next one does not open with an
// old message.
plat::ui::AttributedString formattedSearch(const OVPrinterSetup& s) {
  return s.so ? s.so->searchForFormattingAttributes(s.printerSearchString())
              : plat::ui::AttributedString(s.printerSearchString());
}

void showPanelChoice(OVPrinterSetup& s) {
  s.show(s.usbOrCPanelWindow);
  // isWACFailed works for one visit: it switches Back off for this showing and is cleared at once,
  // so the next visit has Back again.
  enable(s.usbOrCPanelBackButton, !s.isWACFailed);
  s.isWACFailed = false;
  unselect(s.tempUsbButton);
  unselect(s.panelButton);
}

// Writes the screen and the option together, so that the two histories keep the same length. The
// option records which way the user left the screen, so the callers give different numbers for
// different branches.
void logPair(OVPrinterSetup& s, int id, int option) {
  s.logScreen(id);
  s.logScreenOption(option);
}

// Tag 0 stands for the opening picture, so the picture and both tags are reset together. If the
// tags kept their last value, the next visit would show the opening picture but continue from the
// end.
void resetWizardForLaterVisit(OVPrinterSetup& s) {
  if (s.wizardView) s.wizardView->setImage(namedPicture("KnowYourNetwork"));
  setTag(s.wizBackButton, 0);
  setTag(s.wizContinueButton, 0);
  enable(s.wizBackButton, false);
  enable(s.wizCancelButton, false);
  hide(s.helpButton, false);
  hide(s.watchVideoOverview, false);
}

}  // namespace

// Can switch shouldLaunchMarbelix on but leaves a value that is already true alone, so an earlier
// decision for the set-up application stands even when KXSForAll is off.
void wifiroad::showSetupOrAddPrinter(OVPrinterSetup& s) {
  if (s.KXSForAll && !s.isSingleFunction) s.shouldLaunchMarbelix = true;
  if (s.shouldLaunchMarbelix) {
    s.noVideoLink = true;
    s.showMarbelixWindow();
  } else {
    s.loadAddPrinter();
  }
}

// Tag 0 chooses the set-up of a new printer and stops a search; another tag starts a search for a
// printer already on the network. The tag is kept in whichTime, which nextFromFirstAddWifi later
// reads to choose the road. The controls come in through the screen argument, so the logic is not
// tied to one window.
void wifiroad::pickFirstAddNetwork(OVPrinterSetup& s, plat::ui::View* sender, const FirstAddScreen& screen) {
  s.whichTime = tagOf(sender);
  if (s.whichTime == 0) {
    s.stopNetSearch = true;
    enable(screen.back, true);
    unselect(screen.roadButton);
    stopProgress(screen.progress);
    hide(screen.checked, true);
    hide(screen.message, true);
    s.productFound = false;
    s.printerSearchMessage = formattedSearch(s);
    makeDefault(screen.next);
    // Clearing this lets the search choice start a new search after the user has switched to the
    // other button and back.
    s.buttonHasBeenPressed = false;
    return;
  }
  // A second press on the same choice must not start a second search. It restores the selection
  // and keeps the next button off until a printer is found.
  if (s.buttonHasBeenPressed) {
    unselect(screen.searchButton);
    if (!s.productFound) enable(screen.next, false);
    return;
  }
  s.buttonHasBeenPressed = true;
  unselect(screen.searchButton);
  if (!s.opaFrameworkLoaded) return;
  enable(screen.cancel, false);
  enable(screen.next, false);
  startProgress(screen.progress);
  if (screen.message) {
    screen.message->setHidden(false);
    screen.message->setAttributedValue(s.printerSearchMessage);
  }
  // The other choice leaves this flag set, so it is cleared before the new search begins.
  s.stopNetSearch = false;
  // The search's answer comes later, on the main loop.
  s.searchPrinter();
  s.startNetPrinterTimeout();
}

// --- First/add Wi-Fi ---

void OVPrinterSetup::pickFirstAddWiFi(plat::ui::View* sender) {
  // The two button fields are named for the branch that clears them: picking tag 0 unselects
  // addWiFiButton, and the search choice unselects firstWiFiButton.
  pickFirstAddNetwork(*this, sender,
                      {.roadButton = addWiFiButton, .searchButton = firstWiFiButton, .back = backFirstAddWifiButton,
                       .next = nextFirstAddWiFiButton, .cancel = cancelFirstAddWiFiButton,
                       .progress = firstAddWiFiProgress, .message = firstAddWiFiSearhMessage, .checked = wifiChecked});
}

void OVPrinterSetup::nextFromFirstAddWifi(plat::ui::View*) {
  if (whichTime == 0) {
    if (tryWac && hasNewWacOption) {
      // A printer with the new option but another value here has no cableless road to offer, so it
      // falls through to the cable or the network wizard.
      if (hasWacOption == 1 || hasWacOption == 2) {
        show(newAutoConnectWindow);
        logPair(*this, kScreenFirstAddWiFi, 0);
      } else if (hasLCD) {
        firstWiFiWTempUsb();
        logPair(*this, kScreenFirstAddWiFi, 1);
      } else {
        show(knowYourNetworkWindow);
        logPair(*this, kScreenFirstAddWiFi, 2);
      }
    } else if (tryWac) {
      if (isBelowSnowLeopard || tempUsbEnabled) {
        if (autoConnectView) autoConnectView->setImage(namedPicture("AutoConnect_02"));
        if (hasLCD && wacFailedView) wacFailedView->setImage(namedPicture("WAC_Failed"));
        if (optionsButton) optionsButton->setTitle(ov::infoString("Options"));
      }
      show(autoConnectWindow);
      // The old auto-connect screen has no back button; the stacks stay in step.
      logPair(*this, kScreenFirstAddWiFi, kNoOption);
    } else if (tempUsbEnabled) {
      firstWiFiWTempUsb();
      unselect(tempUsbButton);
      unselect(panelButton);
      enable(nextUsbOrCPanelButton, false);
      // tryWac is false on this branch, so firstWiFiWTempUsb ends in openManualSSID for a model
      // without a panel. That is logged as 3, and the panel model's screens as 1.
      logPair(*this, kScreenFirstAddWiFi, hasLCD ? 1 : 3);
    } else {
      firstWiFiWOTempUsb();
      logPair(*this, kScreenFirstAddWiFi, 2);
    }
  } else {
    unselect(addWiFiButton);
    if (nextFirstAddWiFiButton) nextFirstAddWiFiButton->setKeyEquivalent("");
    // The same choice as in showSetupOrAddPrinter, except that noVideoLink is set on both branches
    // here.
    if (KXSForAll && !isSingleFunction) shouldLaunchMarbelix = true;
    if (shouldLaunchMarbelix) showMarbelixWindow();
    else loadAddPrinter();
    noVideoLink = true;
  }
  returnCurrentScreen(firstAddWiFiWindow);
  // The auto-connect choice is emptied so that an answer from an earlier pass is not taken for a
  // new one.
  unselect(autoConnectYesButton);
  unselect(autoConnectNoButton);
}

void OVPrinterSetup::backFromFirstAddWifi(plat::ui::View*) {
  // With this button selected a search may be running or finished, so it is stopped and its result
  // dropped before the screen is left.
  if (selected(addWiFiButton)) {
    stopNetSearch = true;
    productFound = false;
    printerSearchMessage = formattedSearch(*this);
  }
  shouldLaunchMarbelix = false;
  goToPreviousScreen();
}

// The choice between cable and panel makes sense only when the printer has a panel and set-up is
// not limited to it. Otherwise the network wizard opens directly.
void OVPrinterSetup::firstWiFiWOTempUsb() {
  if (isPanelSetupOnly || !hasLCD) {
    show(knowYourNetworkWindow);
    return;
  }
  showPanelChoice(*this);
}

void OVPrinterSetup::firstWiFiWTempUsb() {
  if (hasLCD) {
    // The firewall is checked again on each pass. When it blocks, the cable choice is not offered
    // and the network wizard opens instead; otherwise the set-up application is marked for launch
    // and the user chooses.
    isFireWallBlocking = checkFW();
    if (isFireWallBlocking) {
      if (!isBelowSnowLeopard) shouldLaunchMarbelix = false;
      show(knowYourNetworkWindow);
    } else {
      shouldLaunchMarbelix = true;
      showPanelChoice(*this);
    }
  } else if (tryWac) {
    showWifiUsbRequired();
    // The same one-visit use of isWACFailed as in showPanelChoice, applied to the cable screen's
    // Back button.
    enable(wifiUSBRequiredBackButton, !isWACFailed);
    isWACFailed = false;
  } else {
    openManualSSID();
  }
}

// Each visit shows the configured order: the buttons take each other's places as the window
// file laid them out, so calling this again never swaps them back.
void OVPrinterSetup::switchUsbOrCPanel() {
  if (!tempUsbButton || !panelButton) return;
  static std::weak_ptr<plat::ui::Button> laidOut;
  static plat::ui::Rect usbPlace, panelPlace;
  // The places are read once for a given button. Reading them again after a swap would take the
  // exchanged frames for the original ones. A newly loaded window brings another button, or the
  // old one has expired, and then the comparison fails and the places are read afresh.
  if (laidOut.lock() != tempUsbButton) {
    laidOut = tempUsbButton;
    usbPlace = tempUsbButton->frame();
    panelPlace = panelButton->frame();
  }
  tempUsbButton->setFrame(panelPlace);
  panelButton->setFrame(usbPlace);
}

// --- Auto-connect ---

void OVPrinterSetup::pickAutoConnect(plat::ui::View* sender) {
  unselect(tagOf(sender) == 0 ? autoConnectNoButton : autoConnectYesButton);
  makeDefault(newAutoConnectContinueButton);
}

void OVPrinterSetup::nextFromAutoConnect(plat::ui::View* sender) {
  const bool net5G = printerSetupGlobals().isNet5G;
  // False in one case: a 5 GHz network with a printer that cannot use it. The user then has to
  // pick another network from the list.
  const bool fits = canDo5GHz || !net5G;
  if (!hasNewWacOption) {
    performingWAC = true;
    if (fits) {
      startMarbelix(sender);
    } else {
      openSSIDList(ListCaller::OldAutoConnect5GHz);
      logPair(*this, kScreenAutoConnect, 2);
    }
    return;
  }
  // The answer is read before the lines below unselect the button. Of the printers on a network
  // that fits, kind 1 starts at once, and kind 2 does so if it has been found and otherwise goes
  // through the picture wizard.
  if (selected(autoConnectYesButton)) {
    performingWAC = true;
    enable(newAutoConnectBackButton, false);
    enable(autoConnectYesButton, false);
    enable(autoConnectNoButton, false);
    unselect(autoConnectYesButton);
    if (fits) {
      if (hasWacOption == 1) {
        startMarbelix(sender);
      } else if (hasWacOption == 2) {
        if (wac2PrinterFound) {
          startMarbelix(sender);
        } else {
          returnCurrentScreen(newAutoConnectWindow);
          // The pressed button is passed on with its tag, which must be 5 for the wizard to open;
          // another tag would be taken as a position among the pictures.
          nextFromWacWizard(sender);
        }
      }
    } else {
      openSSIDList(ListCaller::NewAutoConnectYes5GHz);
      logPair(*this, kScreenNewAutoConnect, 3);
    }
    return;
  }
  // After No the test is for a 5 GHz network alone, so a printer that can use 5 GHz takes this
  // branch too.
  if (net5G) {
    if (!hasLCD) {
      isTempUSB5WAC = true;
      openSSIDList(ListCaller::NewAutoConnectNo5GHz);
      logPair(*this, kScreenNewAutoConnect, 3);
      return;
    }
    enable(usbOrCPanelBackButton, true);
    logPair(*this, kScreenNewAutoConnect, 0);
    show(usbOrCPanelWindow);
  } else if (tempUsbEnabled) {
    firstWiFiWTempUsb();
    // Option 1 marks the case in which firstWiFiWTempUsb shows the cable screen: tryWac without a
    // panel. The panel model's screens are logged as 0.
    logPair(*this, kScreenNewAutoConnect, tryWac && !hasLCD ? 1 : 0);
  } else {
    firstWiFiWOTempUsb();
  }
  returnCurrentScreen(newAutoConnectWindow);
}

void OVPrinterSetup::backFromNewAutoConnect(plat::ui::View*) { goToPreviousScreen(); }

// --- USB cable or control panel ---

void OVPrinterSetup::pickUSBorCPanel(plat::ui::View* sender) {
  unselect(tagOf(sender) == 0 ? panelButton : tempUsbButton);
  makeDefault(nextUsbOrCPanelButton);
}

void OVPrinterSetup::backToNewAutoConnect(plat::ui::View*) {
  goToPreviousScreen();
  // The choice is emptied and the next button switched off, so a later visit has to begin with a
  // new pick.
  enable(nextUsbOrCPanelButton, false);
  unselect(tempUsbButton);
  unselect(panelButton);
}

void OVPrinterSetup::nextFromUSBorCPanel(plat::ui::View*) {
  const bool net5G = printerSetupGlobals().isNet5G;
  if ((hasWacOption == 1 || hasWacOption == 2) && !net5G) initWAC();
  // Whatever is not the panel choice counts as the cable, including a state in which neither
  // button is selected.
  if (!selected(panelButton)) {
    if (isBelowSnowLeopard) shouldLaunchMarbelix = true;
    if (!tryWac) {
      isTempUSB5WAC = true;
      openManualSSID();
      logPair(*this, kScreenUSBOrControlPanel, 5);
    } else if (canDo5GHz || !net5G) {
      if (!hasLCD) {
        showWifiUsbRequired();
        logPair(*this, kScreenUSBOrControlPanel, 1);
      } else if (USB_Wait) {
        logPair(*this, kScreenUSBOrControlPanel, 3);
        showUSBWait();
      } else {
        logPair(*this, kScreenUSBOrControlPanel, 1);
        startUSBDetection();
      }
    } else {
      isTempUSB5WAC = true;
      openSSIDList(ListCaller::USBOrPanel5GHz);
      logPair(*this, kScreenUSBOrControlPanel, 5);
    }
  } else {
    // firstWiFiWTempUsb set this flag with the cable in mind. Choosing the panel decides it anew,
    // and it stays true only for the older system or when KXSForAll is set.
    if (tempUsbEnabled) shouldLaunchMarbelix = isBelowSnowLeopard || KXSForAll;
    if (!tryWac || (!canDo5GHz && net5G)) {
      show(knowYourNetworkWindow);
      logPair(*this, kScreenUSBOrControlPanel, 4);
    } else {
      if (ssidTextField && !ssidString.empty()) ssidTextField->setStringValue(ssidString);
      show(newKnowYourNetworkWindow);
      // A fixed mask of eight asterisks, whatever the length of the real password.
      if (pwTextField) pwTextField->setStringValue("********");
      logPair(*this, kScreenUSBOrControlPanel, 2);
    }
  }
  returnCurrentScreen(usbOrCPanelWindow);
}

// --- New know-your-network ---

void OVPrinterSetup::nextFromNewKnowYourNetwork(plat::ui::View*) {
  enable(newKnowYourNetworkCancelButton, false);
  // Advances the hidden wizard before it is shown. With its tag at 0 and the panel chosen it loads
  // Wizard_01, so the user does not see the opening picture, whose place this screen has taken.
  nextFromWizard(wizContinueButton.get());
  usingNewKnowYourNetwork = true;
  show(knowYourNetworkWindow);
  returnCurrentScreen(newKnowYourNetworkWindow);
  if (pwTextField) pwTextField->setStringValue("********");
}

void OVPrinterSetup::backFromNewKnowYourNetwork(plat::ui::View*) { goToPreviousScreen(); }

// --- Know-your-network wizard ---

void OVPrinterSetup::nextFromWizard(plat::ui::View* sender) {
  const int a = tagOf(sender);
  const bool net5G = printerSetupGlobals().isNet5G;
  if (whichConn == 0 && net5G && !canDo5GHz && !selected(panelButton) && !oldAutoConnectWay) {
    openSSIDList(isTempUSB5WAC ? ListCaller::Wizard5GHzTempUSB : ListCaller::Wizard5GHz);
    logPair(*this, kScreenNetworkWizard, 5);
    return;
  }
  if (whichConn != 0 || tryWac || selected(panelButton)) {
    if (a == 0) {
      enable(wizCancelButton, false);
      hide(helpButton, true);
      hide(watchVideoOverview, true);
      if (!hasLCD) {
        shouldLaunchMarbelix = true;
        showWifiUsbRequired();
        logPair(*this, kScreenNetworkWizard, 3);
        returnCurrentScreen(knowYourNetworkWindow);
        return;
      }
      if (selected(tempUsbButton)) {
        if (USB_Wait) {
          showUSBWait();
          logPair(*this, kScreenNetworkWizard, 4);
        } else {
          logPair(*this, kScreenNetworkWizard, 2);
          startUSBDetection();
        }
        returnCurrentScreen(knowYourNetworkWindow);
        return;
      }
    }
    if (auto next = bundlePicture(numberedName("Wizard_", a + 1))) {
      if (wizardView) wizardView->setImage(*next);
      if (sender) sender->setTag(a + 1);
      setTag(wizBackButton, a + 1);
      enable(wizBackButton, true);
      // Keeps the tag from before this step, one less than the picture now on show.
      // backFromWiFiLight counts on that difference.
      finalTag = a;
      return;
    }
    // The pictures are over.
    show(wifiLightWindow);
    returnCurrentScreen(knowYourNetworkWindow);
    logPair(*this, kScreenNetworkWizardLast, kNoOption);
    resetWizardForLaterVisit(*this);
    // Tells cancelTips that the Wi-Fi light screen is the one to put away.
    whichCancelTips = 2;
    return;
  }
  openManualSSID();
  returnCurrentScreen(knowYourNetworkWindow);
  logPair(*this, kScreenNetworkWizard, 5);
}

// Steps back by one: at tag 3 it shows Wizard_02 and sets both tags to 2. Tag 1 returns to the
// opening picture and brings back the help, the video link and Cancel that the first press took
// away. Tag 0 leaves the wizard.
void OVPrinterSetup::backFromWizard(plat::ui::View* sender) {
  const int a = tagOf(sender);
  if (a == 0) {
    isTempUSB5WAC = false;
    goToPreviousScreen();
    return;
  }
  if (a == 1) {
    enable(wizCancelButton, true);
    hide(helpButton, false);
    hide(watchVideoOverview, false);
    if (wizBackButtonFlag || oldAutoConnectWay) enable(wizBackButton, false);
  }
  if (wizardView) wizardView->setImage(namedPicture(a == 1 ? "KnowYourNetwork" : numberedName("Wizard_", a - 1)));
  setTag(wizContinueButton, a - 1);
  setTag(wizBackButton, a - 1);
  // When the wizard was entered from the newer screen, that screen stands in for the opening
  // picture, so Back goes there.
  if (a == 1 && usingNewKnowYourNetwork) {
    show(newKnowYourNetworkWindow);
    returnCurrentScreen(knowYourNetworkWindow);
  }
}

// --- Wi-Fi light ---

void OVPrinterSetup::pickWiFiLight(plat::ui::View* sender) {
  // Here tag 0 is the choice that searches, the reverse of pickFirstAddNetwork. The other choice
  // stops the search and clears its state, so that a later pick of tag 0 can start again.
  if (tagOf(sender) == 0) {
    if (buttonHasBeenPressed) {
      if (!productFound) enable(wifiContinueButton, false);
      return;
    }
    buttonHasBeenPressed = true;
    unselect(wifiOffButton);
    if (!opaFrameworkLoaded) return;
    startProgress(wifiLightProgress);
    if (wifiLightSearchMessage) {
      wifiLightSearchMessage->setHidden(false);
      wifiLightSearchMessage->setAttributedValue(printerSearchMessage);
    }
    enable(cancelWiFiLightButton, false);
    enable(wifiContinueButton, false);
    stopNetSearch = false;
    searchPrinter();
    startNetPrinterTimeout();
    return;
  }
  unselect(wifiOnButton);
  enable(wifiBackButton, true);
  stopProgress(wifiLightProgress);
  hide(wifiLightChecked, true);
  hide(wifiLightSearchMessage, true);
  stopNetSearch = true;
  productFound = false;
  printerSearchMessage = formattedSearch(*this);
  buttonHasBeenPressed = false;
  makeDefault(wifiContinueButton);
}

void OVPrinterSetup::nextFromWiFiLight(plat::ui::View*) {
  if (!selected(wifiOnButton)) {
    // A failure the user can retry: the message resets the search text for that retry.
    prepareSetupFailed(true, kFailureWiFi);
  } else {
    showSetupOrAddPrinter(*this);
  }
  returnCurrentScreen(wifiLightWindow);
}

void OVPrinterSetup::backFromWiFiLight(plat::ui::View* sender) {
  // Restores the last picture, since the wizard was reset on leaving. If Wizard_03 was last,
  // finalTag is 2 and the tag becomes 4, so backFromWizard shows Wizard_03 and sets both wizard
  // tags to 3.
  if (sender) sender->setTag(finalTag + 2);
  backFromWizard(sender);
  stopNetSearch = true;
  productFound = false;
  unselect(wifiOnButton);
  stopProgress(wifiLightProgress);
  hide(wifiLightSearchMessage, true);
  printerSearchMessage = formattedSearch(*this);
  hide(wifiLightChecked, true);
  hide(wifiChecked, true);
  goToPreviousScreen();
}

// --- Wi-Fi retry (no step of the road shows it) ---

void OVPrinterSetup::nextFromWiFiRetry(plat::ui::View*) {
  if (usingNewKnowYourNetwork) {
    show(newKnowYourNetworkWindow);
    enable(newKnowYourNetworkBackButton, false);
  } else {
    show(knowYourNetworkWindow);
    enable(wizBackButton, false);
    screenLogger.clear();
    screenOption.clear();
  }
  returnCurrentScreen(wifiRetryWindow);
  // From now on backFromWizard switches Back off at the opening picture, so the user cannot go
  // back beyond the retry.
  wizBackButtonFlag = true;
}

void OVPrinterSetup::backFromWiFiRetry(plat::ui::View*) { goToPreviousScreen(); }
void OVPrinterSetup::backFromWifiUsbRequired(plat::ui::View*) { goToPreviousScreen(); }

// --- Cancels and the video link ---

void OVPrinterSetup::cancelTips(plat::ui::View*) {
  // Set before the switch, so a repeated press stops the search as well.
  stopNetSearch = true;
  switch (whichCancelTips) {
    // Codes 1 and 2 reset the search text so that a retry starts searching: offered here too.
    case 0:
      returnCurrentScreen(firstAddWiFiWindow);
      prepareSetupFailed(true, kFailureWiFi);
      break;
    case 1:
      returnCurrentScreen(firstAddENetWindow);
      prepareSetupFailed(true, kFailureWired);
      break;
    case 2:
      returnCurrentScreen(wifiLightWindow);
      prepareSetupFailed(true, kFailureWiFi);
      break;
    default:
      return;  // pressed again: only the search stops
  }
  // No case has this value, so a second press does not put the screen away or report the failure
  // again until another step sets a new code.
  whichCancelTips = 10;
}

void OVPrinterSetup::cancelWizard(plat::ui::View* sender) {
  // Tag 0 asks first; the other cancel buttons leave at once. A missing sender reads as 0.
  if (tagOf(sender) == 0 && showQueueMessage(ov::infoString("CancelConfirm"), "") != 1) return;
  // The first argument is false here, unlike in cancelTips: a cancelled wizard is not offered as a
  // failure to retry.
  prepareSetupFailed(false, failedMessageString);
}

void OVPrinterSetup::initVideoLink() {
  if (!watchVideoOverview) return;
  // The link's text and address are both read from the configuration. The field is then made
  // read-only and loses its background, so that it looks like part of the window and not like an
  // input field.
  watchVideoOverview->setContent(
      ov::OVURLHyperLink::hyperlinkFromString(ov::infoString("VideoString"), ov::infoString("VideoURL")));
  watchVideoOverview->setEditable(false);
  watchVideoOverview->setDrawsBackground(false);
}
