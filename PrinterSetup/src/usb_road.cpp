// The USB connection road: the USB screen's two-phase poll for the printer, the pause before
// the queue step, and the two cable screens that lead to it.
#include "OVPrinterSetup.h"
#include "Printer.h"
#include "section_timer.h"
#include "ov/wizard/config.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/usb.h"

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kSecondPhase = std::chrono::seconds(18000);
constexpr auto kMoveOnPause = std::chrono::seconds(3);

// The USB wait polls in two phases: after the first one's time-out the screen offers Cancel
// and a much longer second phase begins.
enum class UsbWait { kFirst, kSecond };

void usbWaitTick(OVPrinterSetup& s, plat::RunLoop::TimerId timer, UsbWait phase) {
  auto& loop = plat::RunLoop::main();
  auto end = [&] {
    loop.cancelTimer(timer);
    if (s.usbTimer == timer) s.usbTimer = 0;
  };
  if (s.stopTheSearch) {
    s.stopTheSearch = false;
    end();
    return;
  }
  if (s.usbDeadline < plat::now()) {
    end();
    if (phase == UsbWait::kSecond) return;  // the screen stays; Cancel still works
    if (s.usb1View) s.usb1Image = s.usb1View->image();
    if (s.usb1View && s.usb4View) s.usb1View->setImage(s.usb4View->image());
    if (s.backFromUSB1Button) s.backFromUSB1Button->setEnabled(false);
    if (s.cancelUsbWifiButton) {
      s.cancelUsbWifiButton->setEnabled(true);
      s.cancelUsbWifiButton->setHidden(false);
    }
    s.usbDeadline = plat::now() + kSecondPhase;
    s.usbTimer = addSectionTimer(kPollInterval, [](OVPrinterSetup& o, plat::RunLoop::TimerId t) { o.timeout2(t); },
                                 kPollInterval);
    return;
  }
  if (!Printer::isConnected(static_cast<int>(ov::infoInteger("ProductID")))) return;
  end();
  if (phase == UsbWait::kFirst && s.usb1View) s.usb1Image = s.usb1View->image();
  if (s.usb1View && s.usb3View) s.usb1View->setImage(s.usb3View->image());
  const OVPrinterSetup::ButtonPtr& offered = phase == UsbWait::kFirst ? s.backFromUSB1Button : s.cancelUsbWifiButton;
  if (offered) offered->setEnabled(false);
  if (ov::infoInteger("Stellix") != 0) s.loadAddQueues();
  addSectionTimer(kMoveOnPause, [](OVPrinterSetup& o, plat::RunLoop::TimerId) { o.moveOn(); });
}

}  // namespace

bool Printer::isConnected(int productID) {
  if (productID < 0 || productID > 0xFFFF) return false;
  for (const auto& i : plat::usb::bus().interfaces()) {
    auto info = i->info();
    if (info.vendorID == kVendorID && info.productID == productID) return true;
  }
  return false;
}

void OVPrinterSetup::startUSBDetection() {
  if (cancelUsbWifiButton) cancelUsbWifiButton->setEnabled(false);
  stopTheSearch = false;
  if (backFromUSB1Button) backFromUSB1Button->setEnabled(hasNetwork);
  show(usb1Window);
  if (setupUSBTitle) setupUSBTitle->setHidden(false);
  if (usb1ContinueButton) usb1ContinueButton->setHidden(false);
  setUsbAnimPosition(animCoordinates, 0);
  if (usbProgress) {
    usbProgress->setHidden(false);
    usbProgress->startAnimation();
  }
  auto& loop = plat::RunLoop::main();
  if (usbTimer) loop.cancelTimer(usbTimer);
  usbDeadline = plat::now() + std::chrono::seconds(ov::infoInteger("TimeOut"));
  usbTimer = addSectionTimer(kPollInterval, [](OVPrinterSetup& s, plat::RunLoop::TimerId t) { s.timeout(t); }, kPollInterval);
}

void OVPrinterSetup::timeout(plat::RunLoop::TimerId timer) { usbWaitTick(*this, timer, UsbWait::kFirst); }

void OVPrinterSetup::timeout2(plat::RunLoop::TimerId timer) { usbWaitTick(*this, timer, UsbWait::kSecond); }

void OVPrinterSetup::setUsbAnimPosition(const std::string& coordinates, int connection) {
  if (animCoordinates.empty()) return;
  size_t comma = coordinates.find(',');
  auto number = [](const std::string& s) {
    try {
      return std::stod(s);
    } catch (...) {
      return 0.0;
    }
  };
  double x = number(coordinates.substr(0, comma));
  double y = comma == std::string::npos ? 0.0 : number(coordinates.substr(comma + 1));
  if (connection == 0) {
    if (usbProgress) usbProgress->setFrameOrigin({x, y});
  } else if (wacWizardProgress) {
    wacWizardProgress->setFrameOrigin({x, y});
  }
}

void OVPrinterSetup::backFromUSB1(plat::ui::View* sender) {
  stopTheSearch = true;
  if (auto* c = dynamic_cast<plat::ui::Control*>(sender)) c->setEnabled(false);
  addSectionTimer(std::chrono::milliseconds(200), [](OVPrinterSetup& s, plat::RunLoop::TimerId) { s.goToPreviousScreen(); });
}

void OVPrinterSetup::cancelUSB(plat::ui::View*) {
  if (usbProgress) usbProgress->stopAnimation();
  if (usb1View) usb1View->setImage(usb1Image);
  returnCurrentScreen(usb1Window);
  stopTheSearch = true;
  prepareSetupFailed(true, kFailureUSBNotDetected);
}

void OVPrinterSetup::moveOn() {
  // Every row leaves exactly one screen on the sheet: a screen goes back to its holder only
  // while another one stands behind it.
  auto* sheet = setupPanelWindow ? &setupPanelWindow->contentView() : nullptr;
  auto returnFirstScreen = [&](const WindowPtr& holder) {
    if (sheet && sheet->subviews().size() > 1) returnCurrentScreen(holder);
  };
  if (whichConn == 1) {
    if (!isBelowLeopard) {
      loadAddQueues();
      setQueTimerForLeopard();
      return;  // the queue step replaces the USB screen
    }
    loadAddPrinter();
    if (addPrinterView && addPrinterTgView) addPrinterView->setImage(addPrinterTgView->image());
  } else if (whichConn == 0) {
    const bool net5G = printerSetupGlobals().isNet5G;
    auto returnKnowYourNetwork = [&] {
      if (knowYourNetworkWindow && knowYourNetworkWindow->contentView().subviews().empty())
        returnFirstScreen(knowYourNetworkWindow);
    };
    if (!shouldLaunchMarbelix && !net5G) {
      loadAddPrinter();
    } else if (canDo5GHz || !net5G) {
      showMarbelixWindow();
      returnKnowYourNetwork();
    } else {
      // A 5 GHz network the printer cannot use. A panel model without the temporary cable
      // flag would otherwise end with no screen at all: it goes on to the set-up
      // application as the same printer does with the flag.
      if (usbProgress) {
        usbProgress->stopAnimation();
        usbProgress->setHidden(true);
      }
      showMarbelixWindow();
      returnKnowYourNetwork();
    }
  }
  returnFirstScreen(usb1Window);
  if (usbProgress) usbProgress->stopAnimation();
  if (usb1View) usb1View->setImage(usb1Image);
}

void OVPrinterSetup::showWifiUsbRequired() {
  shouldLaunchMarbelix = true;
  show(WifiUsbRequiredWindow);
}

void OVPrinterSetup::nextFromWifiUsbRequired(plat::ui::View*) {
  if (USB_Wait) {
    showUSBWait();
    logScreenOption(0);
  } else {
    logScreenOption(1);
    startUSBDetection();
  }
  returnCurrentScreen(WifiUsbRequiredWindow);
  logScreen(kScreenWiFiNeedsUSB);
}

void OVPrinterSetup::showUSBWait() { show(USBWaitWindow); }

void OVPrinterSetup::nextFromUSBWait(plat::ui::View*) {
  startUSBDetection();
  returnCurrentScreen(USBWaitWindow);
  logScreenOption(0);
  logScreen(kScreenUSBCableWait);
}

void OVPrinterSetup::backFromUSBWait(plat::ui::View*) { goToPreviousScreen(); }
