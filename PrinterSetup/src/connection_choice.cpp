// The ink notice and the connection choice.
#include <array>

#include "OVPrinterSetup.h"
#include "ov/wizard/config.h"
#include "plat/log.h"

namespace {

using plat::ui::Button;

// "ConnectionOrder": the buttons from place 1 on ('W', 'U', 'E'); anything else keeps the
// window file's places.
const char* placesFor(const std::string& order, bool present) {
  static const std::array<const char*, 11> known = {"EU", "EW", "EUW", "EWU", "UE", "UW",
                                                    "UEW", "UWE", "WE", "WU", "WEU"};
  if (present)
    for (const char* k : known)
      if (order == k) return k;
  return "WUE";
}

}  // namespace

void OVPrinterSetup::prepareUSBorNetworkBtns() {
  for (auto* b : {&usbButton, &ethernetButton, &wifiButton})
    if (*b) (*b)->setState(plat::ui::kStateOff);
  if (nextUsbNetButton) nextUsbNetButton->setEnabled(false);
  if (isRetry) return;  // laid out once per run
  if (!wifiButton || !usbButton || !ethernetButton) return;
  // Place frames as the window file put them, before anything moves.
  const std::array<plat::ui::Rect, 3> place = {wifiButton->frame(), usbButton->frame(), ethernetButton->frame()};
  auto buttonOf = [this](char c) -> Button* {
    return c == 'W' ? wifiButton.get() : c == 'U' ? usbButton.get() : ethernetButton.get();
  };
  std::string order = placesFor(connectionOrder, hasConnectionOrder);
  for (char c : std::string("WUE")) {
    Button* b = buttonOf(c);
    size_t at = order.find(c);
    if (at == std::string::npos) {
      b->setHidden(true);
      b->setFrameOrigin({10, 10});
    } else {
      b->setFrame(place[at]);
    }
  }
}

void OVPrinterSetup::inkInitChecked(plat::ui::View*) {
  if (!inkInitContinueButton) return;
  if (inkInitCheckButton && inkInitCheckButton->state() == plat::ui::kStateOn) {
    inkInitContinueButton->setEnabled(true);
    inkInitContinueButton->setKeyEquivalent("\r");
  } else {
    inkInitContinueButton->setEnabled(false);
  }
}

void OVPrinterSetup::inkInitContinue(plat::ui::View*) {
  if (inkInitCheckButton) inkInitCheckButton->setState(plat::ui::kStateOff);
  if (hasNetwork) {
    prepareUSBorNetworkBtns();
    show(usbOrNetworkWindow);
    returnCurrentScreen(inkInitWindow);
    if (nextUsbNetButton) nextUsbNetButton->setEnabled(false);
    return;
  }
  if (USB_Wait) {
    loadWiFiByPanel();
    showUSBWait();
    returnCurrentScreen(inkInitWindow);
    if (USBWaitBackButton) USBWaitBackButton->setEnabled(false);
  } else {
    startUSBDetection();
    returnCurrentScreen(inkInitWindow);
  }
}

void OVPrinterSetup::pickUSBorNetwork(plat::ui::View* sender) {
  whichConn = sender ? static_cast<int>(sender->tag()) : 0;
  auto off = [](const ButtonPtr& b) {
    if (b) b->setState(plat::ui::kStateOff);
  };
  auto resetWifiDirect = [this] {
    if (wifiDirectProgress) {
      wifiDirectProgress->stopAnimation();
      wifiDirectProgress->setHidden(true);
    }
    if (wifiDirectSearchMessage) wifiDirectSearchMessage->setHidden(true);
    if (wifiDirectChecked) wifiDirectChecked->setHidden(true);
  };
  switch (whichConn) {
    case 0:
      off(usbButton);
      off(ethernetButton);
      if (checkForWifiDirect()) {
        // The search enables the continue button when it ends.
        if (nextUsbNetButton) nextUsbNetButton->setEnabled(false);
        stopNetSearch = false;
        startWifiDirect();
        return;
      }
      wifiDirectReady = false;
      resetWifiDirect();
      productFound = false;
      if (checkForWifiDirect()) {
        if (nextUsbNetButton) nextUsbNetButton->setEnabled(false);
        stopNetSearch = false;
        startWifiDirect();
      }
      break;
    case 1:
      off(wifiButton);
      off(ethernetButton);
      resetWifiDirect();
      productFound = false;
      isNetConnect = false;
      break;
    case 2:
      off(wifiButton);
      off(usbButton);
      resetWifiDirect();
      productFound = false;
      break;
    default:
      break;
  }
  if (nextUsbNetButton) {
    nextUsbNetButton->setEnabled(true);
    nextUsbNetButton->setKeyEquivalent("\r");
  }
}

void OVPrinterSetup::nextFromUSBorNetwork(plat::ui::View*) {
  productFound = false;
  isAutoSearchTime = true;
  if (hasWacOption == 1 || hasWacOption == 2) initWAC();
  if ((whichConn == 0 || whichConn == 2) && isFireWallBlocking && !isSingleFunction) {
    showFirewallAlertPanel();
    return;
  }
  switch (whichConn) {
    case 1:
      performingWAC = false;
      if (USB_Wait) {
        loadWiFiByPanel();
        showUSBWait();
        logScreenOption(3);
      } else {
        startUSBDetection();
        logScreenOption(1);
      }
      break;
    case 2:
      if (opaFrameworkLoaded) searchPrinter();
      loadWiFiByPanel();
      removeUSBQ = false;
      if (nextFirstAddENetButton) nextFirstAddENetButton->setEnabled(false);
      if (cancelFirstAddENetButton) cancelFirstAddENetButton->setEnabled(false);
      whichCancelTips = 1;
      performingWAC = false;
      for (auto* b : {&firstENetButton, &addENetButton})
        if (*b && (*b)->state() == plat::ui::kStateOn) (*b)->setState(plat::ui::kStateOff);
      if (firstAddENetProgress) {
        firstAddENetProgress->stopAnimation();
        firstAddENetProgress->setHidden(true);
      }
      if (firstAddENetSearhMessage) firstAddENetSearhMessage->setHidden(true);
      if (eNetChecked) eNetChecked->setHidden(true);
      show(firstAddENetWindow);
      logScreenOption(2);
      isNetConnect = true;
      break;
    case 0:
      if (wifiDirectReady) {
        showMarbelixWindow();
        if (wifiDirectSearchMessage) wifiDirectSearchMessage->setHidden(true);
        if (wifiDirectChecked) wifiDirectChecked->setHidden(true);
        if (wifiButton) wifiButton->setState(plat::ui::kStateOff);
        returnCurrentScreen(usbOrNetworkWindow);
        return;
      }
      if (opaFrameworkLoaded) searchPrinter();
      loadWiFiByPanel();
      if (ov::infoHas("VideoURL") && ov::infoHas("VideoString")) initVideoLink();
      show(firstAddWiFiWindow);
      logScreenOption(0);
      whichCancelTips = 0;
      if (switchUsbOrCPanelOrder) switchUsbOrCPanel();
      isNetConnect = true;
      if (printerSetupGlobals().isNet5G && !canDo5GHz && hasWacOption == 1) checkForCompatibleSSIDs();
      break;
    default:
      break;
  }
  returnCurrentScreen(usbOrNetworkWindow);
  logScreen(kScreenConnectionChoice);
  if (hasZQV) stopZQV();
}
