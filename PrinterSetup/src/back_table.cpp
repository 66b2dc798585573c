/*
 * Builds the table that turns a back press into a screen change. Rows hold pointers to members of
 * OVPrinterSetup rather than windows or buttons, so the table is built once and reads whatever the
 * section object holds when a step runs. Callbacks get that object as their argument; small
 * helpers produce the common resets, and an empty function means nothing to reset. Lookup takes
 * the first row that fits, so the order of rows counts wherever an any-option row is used.
 */
#include "back_table.h"

#include <chrono>

#include "plat/bundle.h"
#include "plat/runloop.h"

namespace {

using PS = OVPrinterSetup;
using BtnField = PS::ButtonPtr PS::*;

// The member pointer is resolved at the call, so a button that is still null is skipped instead of
// dereferenced.
void off(PS& s, BtnField b) {
  if (s.*b) (s.*b)->setState(plat::ui::kStateOff);
}
void enable(PS& s, BtnField b, bool on) {
  if (s.*b) (s.*b)->setEnabled(on);
}

// Choice screens: the choice off, continue disabled.
std::function<void(PS&)> choiceReset(std::vector<BtnField> offButtons, std::vector<BtnField> disabled) {
  // Captures both lists by value: the returned function lives on in the static table, long after
  // the parameters are gone.
  return [offButtons, disabled](PS& s) {
    for (auto b : offButtons) off(s, b);
    for (auto b : disabled) enable(s, b, false);
  };
}

// The name is set in every case, the path only when the bundle has the file. Extensions are tried
// in order, so a png wins over a tiff of the same name; with no match the image goes out with an
// empty path.
plat::ui::Image bundleImage(const std::string& name) {
  plat::ui::Image img;
  img.name = name;
  if (auto b = plat::Bundle::main())
    for (const char* ext : {"png", "tiff", "jpg", "gif"}) {
      std::string p = b->pathForResource(name, ext);
      if (!p.empty()) {
        img.path = p;
        break;
      }
    }
  return img;
}

// After a return to the network list.
void networkListAgain(PS& s) {
  // With a manually entered network name only the entry field and its picture come back; the
  // return keeps the list from being reset and searched again.
  if (s.isManualSSID) {
    s.showSSIDField();
    s.loadInputSSIDImage();
    return;
  }
  if (s.wifiPassField) {
    s.wifiPassField->setEnabled(false);
    s.wifiPassField->setStringValue("");
  }
  enable(s, &PS::nextSelectSSID, false);
  if (s.listBox2) {
    s.listBox2->insertItem(s.ssidBoxTitleString, 0);
    s.listBox2->setEnabled(false);
  }
  enable(s, &PS::refreshSSIDButton, true);
  if (s.refreshSSIDImage) s.refreshSSIDImage->setHidden(false);
  // Comes last, so the password is empty and the continue button and list are disabled before the
  // new search starts.
  s.refreshSSIDList(&s);
}

std::vector<BackStep> build() {
  const int any = BackStep::kAnyOption;
  auto none = std::function<void(PS&)>{};
  std::vector<BackStep> t;
  // Takes the callbacks by value and moves them into the row, so a shared one such as firstWiFi
  // can be passed to several rows and stays usable.
  auto row = [&](int i, int o, PS::WindowPtr PS::*back, PS::WindowPtr PS::*show, std::function<void(PS&)> before,
                 std::function<void(PS&)> after) { t.push_back({i, o, back, show, std::move(before), std::move(after)}); };

  // Connection choice.
  row(0, 0, &PS::firstAddWiFiWindow, &PS::usbOrNetworkWindow, none, choiceReset({&PS::wifiButton}, {&PS::nextUsbNetButton}));
  row(0, 1, &PS::usb1Window, &PS::usbOrNetworkWindow, none, choiceReset({&PS::usbButton}, {&PS::nextUsbNetButton}));
  row(0, 2, &PS::firstAddENetWindow, &PS::usbOrNetworkWindow, none, choiceReset({&PS::ethernetButton}, {&PS::nextUsbNetButton}));
  row(0, 3, &PS::USBWaitWindow, &PS::usbOrNetworkWindow, none, choiceReset({&PS::usbButton}, {&PS::nextUsbNetButton}));
  // First/add Wi-Fi.
  auto firstWiFi = choiceReset({&PS::firstWiFiButton}, {&PS::nextFirstAddWiFiButton});
  // Also disables the continue button of the automatic connection screen being left, so that it
  // does not come back enabled on the next visit.
  row(1, 0, &PS::newAutoConnectWindow, &PS::firstAddWiFiWindow, none,
      choiceReset({&PS::firstWiFiButton}, {&PS::nextFirstAddWiFiButton, &PS::newAutoConnectContinueButton}));
  row(1, 1, &PS::usbOrCPanelWindow, &PS::firstAddWiFiWindow, none, firstWiFi);
  row(1, 2, &PS::knowYourNetworkWindow, &PS::firstAddWiFiWindow, none, firstWiFi);
  row(1, 3, &PS::SSIDWindow, &PS::firstAddWiFiWindow, [](PS& s) { s.hideSSIDField(); s.loadSelSSIDImage(); }, firstWiFi);
  // First/add wired.
  row(2, any, &PS::ethernetWindow, &PS::firstAddENetWindow, none, choiceReset({&PS::firstENetButton}, {&PS::nextFirstAddENetButton}));
  // USB cable or control panel.
  auto panelBoth = choiceReset({&PS::tempUsbButton, &PS::panelButton}, {&PS::nextUsbOrCPanelButton});
  // The first number does not settle which screen is shown: 3/0 shows newAutoConnectWindow, while
  // 3/1 to 3/5 show usbOrCPanelWindow.
  row(3, 0, &PS::usbOrCPanelWindow, &PS::newAutoConnectWindow, none, none);
  row(3, 1, &PS::usb1Window, &PS::usbOrCPanelWindow, none, choiceReset({&PS::tempUsbButton}, {&PS::nextUsbOrCPanelButton}));
  row(3, 2, &PS::newKnowYourNetworkWindow, &PS::usbOrCPanelWindow, none, choiceReset({&PS::panelButton}, {&PS::nextUsbOrCPanelButton}));
  row(3, 3, &PS::USBWaitWindow, &PS::usbOrCPanelWindow, none, choiceReset({&PS::tempUsbButton}, {&PS::nextUsbOrCPanelButton}));
  row(3, 4, &PS::knowYourNetworkWindow, &PS::usbOrCPanelWindow, none, panelBoth);
  row(3, 5, &PS::SSIDWindow, &PS::usbOrCPanelWindow,
      [](PS& s) {
        // isManualSSID picks the branch, so it is cleared last. The manual road puts the field and
        // picture back; the other one resets the list.
        if (s.isManualSSID) {
          s.hideSSIDField();
          s.loadSelSSIDImage();
          s.isManualSSID = false;
        } else {
          s.resetSSIDList(true);
        }
      },
      panelBoth);
  // Network wizard.
  auto wizCancelOn = [](PS& s) { enable(s, &PS::wizCancelButton, true); };
  row(4, 0, &PS::knowYourNetworkWindow, &PS::usbOrCPanelWindow, none,
      choiceReset({&PS::panelButton, &PS::tempUsbButton}, {&PS::nextUsbOrCPanelButton}));
  row(4, 1, &PS::knowYourNetworkWindow, &PS::firstAddWiFiWindow, none, firstWiFi);
  // Row 8 disables the cancel button when it shows this same screen, so these returns enable it
  // again.
  row(4, 2, &PS::usb1Window, &PS::knowYourNetworkWindow, none, wizCancelOn);
  row(4, 3, &PS::WifiUsbRequiredWindow, &PS::knowYourNetworkWindow, none, wizCancelOn);
  row(4, 4, &PS::USBWaitWindow, &PS::knowYourNetworkWindow, none, wizCancelOn);
  row(4, 5, &PS::SSIDWindow, &PS::knowYourNetworkWindow,
      [](PS& s) {
        // Unlike 3/5, the list is reset in both modes, with false as the argument, and this
        // callback leaves isManualSSID as it is.
        s.resetSSIDList(false);
        if (s.isManualSSID) {
          s.hideSSIDField();
          s.loadSelSSIDImage();
        }
      },
      none);
  // Wi-Fi needs USB.
  row(5, 0, &PS::USBWaitWindow, &PS::WifiUsbRequiredWindow, none, none);
  row(5, 1, &PS::usb1Window, &PS::WifiUsbRequiredWindow, none, none);
  // Automatic connection.
  row(6, 1, &PS::usbOrCPanelWindow, &PS::autoConnectWindow, none, none);
  row(6, 2, &PS::SSIDWindow, &PS::autoConnectWindow, [](PS& s) { s.resetSSIDList(true); }, none);
  // New automatic connection.
  auto autoNoOff = choiceReset({&PS::autoConnectNoButton}, {&PS::newAutoConnectContinueButton});
  row(7, 0, &PS::usbOrCPanelWindow, &PS::newAutoConnectWindow, none, autoNoOff);
  row(7, 1, &PS::WifiUsbRequiredWindow, &PS::newAutoConnectWindow, none, autoNoOff);
  // The yes and no buttons become usable again but keep their states; 7/3 turns both off as well.
  row(7, 2, &PS::wacWizardWindow, &PS::newAutoConnectWindow, none, [](PS& s) {
    enable(s, &PS::newAutoConnectContinueButton, false);
    for (auto b : {&PS::newAutoConnectBackButton, &PS::autoConnectYesButton, &PS::autoConnectNoButton}) enable(s, b, true);
  });
  row(7, 3, &PS::SSIDWindow, &PS::newAutoConnectWindow,
      [](PS& s) {
        for (auto b : {&PS::autoConnectYesButton, &PS::autoConnectNoButton}) {
          enable(s, b, true);
          off(s, b);
        }
        enable(s, &PS::newAutoConnectContinueButton, false);
        enable(s, &PS::newAutoConnectBackButton, true);
        s.resetSSIDList(true);
      },
      none);
  // The reset is passed as the before step here, whereas 7/0 and 7/1 run the same one after the
  // swap.
  row(7, 4, &PS::knowYourNetworkWindow, &PS::newAutoConnectWindow, autoNoOff, none);
  // Network wizard, last step.
  row(8, any, &PS::wifiLightWindow, &PS::knowYourNetworkWindow,
      [](PS& s) {
        // wizBackButtonFlag holds the back button as it is for one return: it is tested before the
        // swap and cleared after it, so clearing it earlier would lose its effect.
        if (!s.wizBackButtonFlag) enable(s, &PS::wizBackButton, true);
        enable(s, &PS::wizCancelButton, false);
        if (s.helpButton) s.helpButton->setHidden(true);
      },
      [](PS& s) {
        s.wizBackButtonFlag = false;
        off(s, &PS::wifiOnButton);
        off(s, &PS::wifiOffButton);
        enable(s, &PS::wifiContinueButton, false);
      });
  // USB cable wait.
  row(10, 0, &PS::usb1Window, &PS::USBWaitWindow, none, none);
  row(10, 1, &PS::usb1Window, &PS::knowYourNetworkWindow, none, none);
  // Cableless detection.
  auto wizardFirstPicture = [](PS& s) {
    // Picture and tags go back together before the wizard is shown; the buttons are enabled only
    // by the after step, once the swap is done.
    if (s.wacWizardView) s.wacWizardView->setImage(bundleImage("WAC_Wizard_01"));
    for (auto b : {&PS::wacWizardContinueButton, &PS::wacWizBackButton})
      if (s.*b) (s.*b)->setTag(6);
  };
  auto wizardButtonsOn = [](PS& s) {
    enable(s, &PS::wacWizardContinueButton, true);
    enable(s, &PS::wacWizBackButton, true);
  };
  row(11, 0, &PS::wacFailedWindow, &PS::wacWizardWindow, wizardFirstPicture, wizardButtonsOn);
  row(11, 1, &PS::wacFailed_01Window, &PS::wacWizardWindow, wizardFirstPicture, wizardButtonsOn);
  row(11, 2, &PS::wacWizardWindow, &PS::SSIDWindow, [](PS& s) { s.loadSelSSIDImage(); }, [](PS& s) {
    enable(s, &PS::nextSelectSSID, false);
    // Here the refresh button is disabled and its image hidden, the reverse of networkListAgain,
    // because the progress indicator runs and the list is filled anew.
    enable(s, &PS::refreshSSIDButton, false);
    if (s.wifiPassField) {
      s.wifiPassField->setEnabled(false);
      s.wifiPassField->setStringValue("");
    }
    if (s.refreshSSIDImage) s.refreshSSIDImage->setHidden(true);
    if (s.listBox2) {
      s.listBox2->setEnabled(false);
      s.listBox2->insertItem(s.ssidBoxTitleString, 0);
    }
    s.ssidNameList.clear();
    s.isSSIDListPopulated = false;
    if (s.ssidListProgress) {
      s.ssidListProgress->setHidden(false);
      s.ssidListProgress->startAnimation();
    }
    // The timer holds a weak pointer, so it does not keep the section object alive; if the object
    // is gone when the two seconds end, nothing happens.
    std::weak_ptr<PS> weak = OVPrinterSetup::shared();
    plat::RunLoop::main().addTimer(std::chrono::seconds(2), [weak] {
      if (auto p = weak.lock()) p->startSSIDListTimeout();
    });
  });
  // Cableless failures.
  row(12, 0, &PS::usbOrCPanelWindow, &PS::wacFailedWindow, none, none);
  row(13, 0, &PS::WifiUsbRequiredWindow, &PS::wacFailed_01Window, none, none);
  row(13, 1, &PS::knowYourNetworkWindow, &PS::wacFailed_01Window, none, none);
  row(13, 2, &PS::SSIDWindow, &PS::wacFailed_01Window, none, none);
  // Network list.
  auto listFirst = [](PS& s) { s.loadSelSSIDImage(); };
  // The four rows differ only in the holder that takes the list screen back; the picture is set
  // before the swap and the list restarted after it.
  row(16, 0, &PS::wacWizardWindow, &PS::SSIDWindow, listFirst, networkListAgain);
  row(16, 1, &PS::USBWaitWindow, &PS::SSIDWindow, listFirst, networkListAgain);
  row(16, 2, &PS::usb1Window, &PS::SSIDWindow, listFirst, networkListAgain);
  row(16, 3, &PS::WifiUsbRequiredWindow, &PS::SSIDWindow, listFirst, networkListAgain);
  return t;
}

}  // namespace

const std::vector<BackStep>& backTable() {
  // Built on the first call and kept until the program ends, so pointers handed out by
  // findBackStep stay valid and must not be freed.
  static const std::vector<BackStep> t = build();
  return t;
}

const BackStep* findBackStep(int screen, int option) {
  // For example, 2/7 fits the any-option row of screen 2, while 0/4 fits none and gives nullptr.
  // An any-option row placed ahead of specific rows for the same screen would hide them.
  for (const auto& r : backTable())
    if (r.screen == screen && (r.option == BackStep::kAnyOption || r.option == option)) return &r;
  return nullptr;
}
