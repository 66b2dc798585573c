// The network list with its password, the manual entry form, the stored-password lookups and
// the automatic searches that follow a failed set-up run.
#include <algorithm>
#include <functional>
#include <strings.h>
#include <thread>

#include "OVPrinterSetup.h"
#include "Printer.h"
#include "kxsf/kxsf.h"
#include "ov/closing/closing_checks.h"
#include "ov/wizard/config.h"
#include "plat/log.h"
#include "plat/ui/alert.h"
#include "plat/ui/application.h"
#include "plat/wifi.h"
#include "section_timer.h"
#include "wifi_screens.h"
#include "wireless_library.h"

using namespace wifiroad;

namespace {

constexpr auto kListTick = std::chrono::milliseconds(500);
constexpr auto kAutoSearchTick = std::chrono::milliseconds(500);
// Gives a fresh or refreshed list a pause before the wait with its own deadline begins.
constexpr auto kListWaitDelay = std::chrono::seconds(2);

// A value as its text: YES and NO read "1" and "0", numbers in decimal.
std::string textOf(const plat::Value& v) {
  // Booleans are tried first, then integers, so a yes and the number 1 both read "1", which is
  // what compatibleNames compares with. Other kinds of value give empty text.
  if (auto b = v.asBool()) return *b ? "1" : "0";
  if (auto i = v.asInteger()) return std::to_string(*i);
  if (v.kind() == plat::ValueKind::String) return std::string(v.str());
  return {};
}

void wipe(std::string& secret) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeros as useless
  // before the clear. Copies of the text held elsewhere are not reached.
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// The title as the list's first item, never twice.
void titleFirst(plat::ui::PopUpList& list, const std::string& title) {
  // Goes from the back because a removal shifts the items after it. With the title T, the list T,
  // a, T loses items 2 and 0 and ends as T, a.
  for (size_t i = list.items().size(); i-- > 0;)
    if (list.items()[i].title == title) list.removeItem(i);
  list.insertItem(title, 0);
  list.selectIndex(0);
}

void emptyField(const OVPrinterSetup::FieldPtr& f) {
  if (!f) return;
  f->setEnabled(false);
  f->setStringValue("");
}

void focus(const OVPrinterSetup::FieldPtr& f) {
  if (f && f->window()) f->window()->makeFirstResponder(f.get());
}

// The section hears both fields' edits.
class FieldEdits : public plat::ui::TextFieldDelegate {
 public:
  // Holds a plain reference, which works because the section owns this object through
  // textDelegate_.
  explicit FieldEdits(OVPrinterSetup& s) : s_(s) {}
  void controlTextDidChange(plat::ui::TextField& f) override { s_.controlTextDidChange(f); }
  void controlTextDidEndEditing(plat::ui::TextField& f) override { s_.controlTextDidEndEditing(f); }

 private:
  OVPrinterSetup& s_;
};

}  // namespace

// Turns the library's answer into the names to offer. From "office", "Home", "office" and a 5 GHz
// "Fast", it gives "Home", "office".
std::vector<std::string> OVPrinterSetup::compatibleNames(const plat::Value& list) {
  std::vector<std::string> names;
  for (const auto& e : list.items()) {
    if (textOf(e.get("Is5GHz")) == "1") continue;  // the printer cannot join a 5 GHz network
    auto ssid = e.get("SSID");
    if (ssid.kind() != plat::ValueKind::String) continue;
    std::string name(ssid.str());
    // The comparison is exact, so "Home" and "home" both stay as separate networks.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // Sorted without regard to letter case; the stable sort keeps names that differ just in case in
  // the order they were found.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

// One search at a time; its answer reaches the main loop, the only reader of the list.
void OVPrinterSetup::checkForCompatibleSSIDs() {
  if (isSSIDListPopulated) return;
  bool idle = false;
  // Turns false into true in one step, so a caller that comes during a search leaves at once. The
  // main loop sets it back when the answer arrives.
  if (!isSSIDSearchInProgress.compare_exchange_strong(idle, true)) return;
  // A failed load does not stop here: the thread then finds no library, returns an empty answer
  // and frees the flag, so a later tick can try again.
  if (!currentWirelessLibrary() && !loadBundle(nullptr, "KXSF")) plat::logError("Unable to load KXSF library");
  auto kxsf = currentWirelessLibrary();
  std::weak_ptr<OVPrinterSetup> self = shared();
  // The query runs off the main thread so that the window keeps responding. The thread holds the
  // library itself but the section just weakly, because it is detached and may outlast it.
  std::thread([kxsf, self]() noexcept {
    plat::Value answer;
    // An exception that left the thread would end the whole program, so a failing library call
    // becomes an empty answer.
    try {
      if (auto* lib = dynamic_cast<KXSFIFProtocol*>(kxsf.get())) answer = lib->GetSSIDList(plat::Value());
    } catch (...) {
      plat::logError("OVPrinterSetup: the network list query failed");
    }
    // An empty array counts as no answer yet, so ssidListTimeout goes on asking until its
    // deadline.
    const bool ready = answer.kind() == plat::ValueKind::Array && answer.size() > 0;
    std::vector<std::string> names = ready ? compatibleNames(answer) : std::vector<std::string>{};
    plat::RunLoop::main().post([self, answer = std::move(answer), names = std::move(names), ready]() mutable {
      auto s = self.lock();
      if (!s) return;
      s->sList = std::move(answer);
      if (ready) {
        s->ssidNameList = std::move(names);
        s->isSSIDListPopulated = true;
      }
      // Freed after failed and empty answers too; otherwise no further search could start.
      s->isSSIDSearchInProgress = false;
    });
  }).detach();
}

void OVPrinterSetup::populateSSIDList() {
  if (!listBox2) return;
  listBox2->removeAllItems();
  // With the title at index 0 the networks start at 1, and processSelectedSSID relies on that.
  listBox2->insertItem(ssidBoxTitleString, 0);
  for (const auto& n : ssidNameList) listBox2->addItem(n);
  listBox2->selectIndex(0);
  listBox2->setEnabled(true);
}

void OVPrinterSetup::startSSIDListTimeout() {
  if (listBox2) titleFirst(*listBox2, ssidBoxTitleString);
  // A running wait is ended first, so that two timers cannot both fill the list.
  cancelWifiTimer(ssidListTimer);
  ssidListTimer = startDeadlineTimer(kListTick, ssidTimeoutVal, &OVPrinterSetup::ssidListTimeout);
}

// One tick of the wait. It ends when the list is ready or the deadline passes, and until then
// starts a new search whenever none is running.
void OVPrinterSetup::ssidListTimeout(plat::Duration deadline) {
  auto titleAndEmpty = [this] {
    if (!listBox2) return;
    listBox2->removeAllItems();
    listBox2->addItem(ssidBoxTitleString);
    listBox2->addItem("");
    listBox2->selectIndex(0);
  };
  if (isSSIDListPopulated) {
    cancelWifiTimer(ssidListTimer);
    // A list can be ready and still empty, when the answer held nothing but 5 GHz networks.
    if (ssidNameList.empty()) titleAndEmpty();
    else populateSSIDList();
    stopProgress(ssidListProgress);
    hide(refreshSSIDImage, false);
    if (listBox2) listBox2->setEnabled(true);
    enable(refreshSSIDButton, true);
    return;
  }
  // While a search is still out, a tick just looks at the deadline.
  if (!isSSIDSearchInProgress) checkForCompatibleSSIDs();
  if (!expired(deadline)) return;
  cancelWifiTimer(ssidListTimer);
  ssidNameList.clear();
  titleAndEmpty();
  // After a fruitless wait the refresh button is the user's way to search again.
  enable(refreshSSIDButton, true);
  stopProgress(ssidListProgress);
  hide(refreshSSIDImage, false);
  if (listBox2) listBox2->setEnabled(true);
}

// Takes the field by reference to set it to 0, the mark for "no timer", so a repeated call cancels
// nothing.
void OVPrinterSetup::cancelWifiTimer(plat::RunLoop::TimerId& timer) {
  if (timer) plat::RunLoop::main().cancelTimer(timer);
  timer = 0;
}

void OVPrinterSetup::loadSelSSIDImage() {
  if (selectSSIDView) selectSSIDView->setImage(namedPicture(selectSSIDImage));
}

void OVPrinterSetup::loadInputSSIDImage() {
  if (selectSSIDView) selectSSIDView->setImage(namedPicture("Input_SSID"));
}

// The caller decides through one table row which holder the old screen returns to and how the list
// starts. A ready list is shown at once; otherwise a wait begins.
void OVPrinterSetup::openSSIDList(ListCaller caller) {
  struct Row {
    WindowPtr OVPrinterSetup::*holder;
    // preselect takes ssidString as the chosen network when the list is ready; waitAtOnce skips
    // the two-second pause; continueOff disables the continue button; tempUSB marks the road that
    // needs a temporary USB connection.
    bool preselect, waitAtOnce, continueOff, tempUSB;
  };
  auto row = [](ListCaller c) -> Row {
    using C = ListCaller;
    switch (c) {
      case C::OldAutoConnect5GHz: return {&OVPrinterSetup::autoConnectWindow, true, true, false, false};
      case C::NewAutoConnectYes5GHz: return {&OVPrinterSetup::newAutoConnectWindow, true, true, false, false};
      case C::NewAutoConnectNo5GHz: return {&OVPrinterSetup::newAutoConnectWindow, true, true, false, true};
      case C::USBOrPanel5GHz: return {&OVPrinterSetup::usbOrCPanelWindow, true, true, true, true};
      case C::Wizard5GHzTempUSB: return {&OVPrinterSetup::knowYourNetworkWindow, false, false, true, false};
      case C::Wizard5GHz: return {&OVPrinterSetup::knowYourNetworkWindow, true, false, true, false};
      case C::CablelessFailureNoPanel: return {&OVPrinterSetup::wacFailed_01Window, false, true, true, true};
    }
    return {&OVPrinterSetup::SSIDWindow, false, true, true, false};
  }(caller);
  if (!textDelegate_) textDelegate_ = std::make_unique<FieldEdits>(*this);
  // The row can set the mark but does not clear it; resetSSIDList does that when asked.
  if (row.tempUSB) isTempUSB5WAC = true;
  if (row.continueOff) enable(nextSelectSSID, false);
  isManualSSID = false;
  loadSelSSIDImage();
  show(SSIDWindow);
  returnCurrentScreen(this->*row.holder);
  if (wifiPassField) wifiPassField->setDelegate(textDelegate_.get());
  if (isSSIDListPopulated) {
    if (row.preselect) {
      // The known network counts as chosen from the start, before the user touches the list.
      printerSetupGlobals().ssidName = ssidString;
      ssidSelectConfig = true;
    }
    populateSSIDList();
    stopProgress(ssidListProgress);
    hide(refreshSSIDImage, false);
    enable(refreshSSIDButton, true);
    return;
  }
  if (listBox2) listBox2->setEnabled(false);
  startProgress(ssidListProgress);
  enable(refreshSSIDButton, false);
  hide(refreshSSIDImage, true);
  if (listBox2) titleFirst(*listBox2, ssidBoxTitleString);
  if (row.waitAtOnce) {
    startSSIDListTimeout();
  } else {
    cancelWifiTimer(ssidListTimer);
    ssidListTimer = addSectionTimer(kListWaitDelay, [](OVPrinterSetup& s, plat::RunLoop::TimerId) {
      // The timer has fired, so its id is forgotten before startSSIDListTimeout puts a new one in
      // the same field.
      s.ssidListTimer = 0;
      s.startSSIDListTimeout();
    });
  }
}

// Uses the same screen as the list, with the name field in its place. It does not call
// returnCurrentScreen, so the former screen stays first on the sheet until that is done.
void OVPrinterSetup::openManualSSID() {
  if (!textDelegate_) textDelegate_ = std::make_unique<FieldEdits>(*this);
  loadSelSSIDImage();
  isManualSSID = true;
  show(SSIDWindow);
  showSSIDField();
  loadInputSSIDImage();
  if (ssidField) ssidField->setDelegate(textDelegate_.get());
  if (wifiPassField) wifiPassField->setDelegate(textDelegate_.get());
}

void OVPrinterSetup::showSSIDField() {
  enable(refreshSSIDButton, false);
  // The password stays off until a name is typed; controlTextDidChange turns it on.
  emptyField(wifiPassField);
  hide(refreshSSIDImage, true);
  if (listBox2) {
    listBox2->setEnabled(false);
    titleFirst(*listBox2, ssidBoxTitleString);
    listBox2->setHidden(true);
  }
  hide(ssidListProgress, true);
  if (ssidField) {
    ssidField->setHidden(false);
    ssidField->setEnabled(true);
  }
  focus(ssidField);
}

void OVPrinterSetup::hideSSIDField() {
  emptyField(ssidField);
  emptyField(wifiPassField);
  enable(nextSelectSSID, false);
}

void OVPrinterSetup::processSelectedSSID(plat::ui::View*) {
  if (!listBox2) return;
  // Index 0 is the title, and an unselected list gives no index above 0 either. For title, Home,
  // office, index 2 gives "office".
  std::string name = listBox2->selectedIndex() > 0 ? listBox2->selectedTitle() : std::string();
  if (name.empty()) return;  // the title or the empty item
  printerSetupGlobals().ssidName = name;
  if (wifiPassField) {
    wifiPassField->setEnabled(true);
    wifiPassField->setDelegate(textDelegate_.get());
  }
  focus(wifiPassField);
  enable(refreshSSIDButton, true);
}

void OVPrinterSetup::nextfromSSIDField(plat::ui::View*) {
  if (!ssidField) return;
  // Stored before the test for empty text, so an emptied field also clears the name chosen
  // earlier.
  printerSetupGlobals().ssidName = ssidField->stringValue();
  if (ssidField->stringValue().empty()) return;
  if (wifiPassField) {
    wifiPassField->setEnabled(true);
    wifiPassField->setDelegate(textDelegate_.get());
  }
  focus(wifiPassField);
}

void OVPrinterSetup::controlTextDidEndEditing(plat::ui::TextField&) {
  // An empty field leaves the stored name alone, so ending an edit in the list form does not wipe
  // a name picked there.
  if (ssidField && !ssidField->stringValue().empty()) printerSetupGlobals().ssidName = ssidField->stringValue();
}

// Any typed text lets the user go on, an open network's too: the list holds names alone, so
// one name may stand for an open and a secured network.
void OVPrinterSetup::controlTextDidChange(plat::ui::TextField&) {
  // In the typed form a password needs a name first; emptied with it, continue goes off too.
  if (isManualSSID && wifiPassField) {
    // Enabled on each edit while a name stands in the field; once the name is gone, the password
    // is cleared with it.
    if (ssidField && !ssidField->stringValue().empty()) {
      wifiPassField->setEnabled(true);
      wifiPassField->setDelegate(textDelegate_.get());
    } else {
      emptyField(wifiPassField);
    }
  }
  if (wifiPassField && !wifiPassField->stringValue().empty()) {
    makeDefault(nextSelectSSID);
  } else if (nextSelectSSID) {
    nextSelectSSID->setEnabled(false);
    // Without its key the Return key no longer presses the button.
    nextSelectSSID->setKeyEquivalent("");
  }
}

// Takes over the password and leaves the form by one of three roads: the typed name, the temporary
// USB connection, or straight on with the set-up. The typed form is tested first and so wins over
// isTempUSB5WAC.
void OVPrinterSetup::nextfromSelectSSID(plat::ui::View* sender) {
  auto& g = printerSetupGlobals();
  // The old password is overwritten before the new one is assigned, so its bytes do not linger in
  // the string.
  wipe(g.wirelessPassword);
  // Read before the roads below, each of which empties the field.
  if (wifiPassField) g.wirelessPassword = wifiPassField->stringValue();
  ssidSelectConfig = true;
  // Makes the next visit search again instead of showing this list.
  isSSIDListPopulated = false;
  // Records the option and the screen that goToPreviousScreen later looks up. With a panel and
  // USB_Wait set, that is option 1 with kScreenNetworkList; without a panel it is option 3.
  auto temporaryUSB = [this](bool withPanel) {
    if (!withPanel) {
      logScreenOption(3);
      showWifiUsbRequired();
    } else if (USB_Wait) {
      logScreenOption(1);
      showUSBWait();
    } else {
      logScreenOption(2);
      startUSBDetection();
    }
    logScreen(kScreenNetworkList);
  };
  if (isManualSSID) {
    loadSelSSIDImage();
    hideSSIDField();
    temporaryUSB(hasLCD);
    // The next screen has been requested by now, so the form can go home after it.
    returnCurrentScreen(SSIDWindow);
    return;
  }
  if (isTempUSB5WAC) {
    emptyField(wifiPassField);
    if (listBox2) {
      listBox2->setEnabled(false);
      listBox2->removeAllItems();
      listBox2->addItem(ssidBoxTitleString);
    }
    hideSSIDField();
    loadSelSSIDImage();
    temporaryUSB(hasLCD);
    returnCurrentScreen(SSIDWindow);
    return;
  }
  emptyField(wifiPassField);
  if (listBox2) {
    listBox2->setEnabled(false);
    listBox2->removeAllItems();
    listBox2->addItem(ssidBoxTitleString);
  }
  if (wac2PrinterFound || hasWacOption == 1) {
    // The form stays on the sheet while startMarbelix is called, so its buttons are turned off
    // against a second press.
    for (const auto& b : {refreshSSIDButton, nextSelectSSID, backSelectSSID, cancelSelectSSID}) enable(b, false);
    startMarbelix(sender);
  } else {
    returnCurrentScreen(SSIDWindow);
    nextFromWacWizard(sender);
  }
}

void OVPrinterSetup::refreshSSIDList(plat::Object*) {
  enable(refreshSSIDButton, false);
  emptyField(wifiPassField);
  hide(refreshSSIDImage, true);
  if (listBox2) {
    listBox2->setEnabled(false);
    titleFirst(*listBox2, ssidBoxTitleString);
    while (listBox2->items().size() > 1) listBox2->removeItem(1);
  }
  ssidNameList.clear();
  enable(nextSelectSSID, false);
  // With the flag down, the ticks of the new wait start a search instead of showing the old names.
  isSSIDListPopulated = false;
  startProgress(ssidListProgress);
  cancelWifiTimer(ssidListTimer);
  ssidListTimer = addSectionTimer(kListWaitDelay, [](OVPrinterSetup& s, plat::RunLoop::TimerId) {
    s.ssidListTimer = 0;
    s.startSSIDListTimeout();
  });
}

void OVPrinterSetup::backFromSelectSSID(plat::ui::View*) {
  if (isManualSSID) {
    hideSSIDField();
    loadSelSSIDImage();
  } else {
    if (listBox2) {
      listBox2->removeAllItems();
      listBox2->setEnabled(false);
    }
    // Opening the list again then begins a new search. The typed form leaves the flag alone, as it
    // did not touch the list's names.
    isSSIDListPopulated = false;
  }
  // The wait would fill a list that is no longer shown.
  cancelWifiTimer(ssidListTimer);
  stopProgress(ssidListProgress);
  forgetWirelessPassword();
  goToPreviousScreen();
}

void OVPrinterSetup::cancelFromSelectSSID(plat::ui::View*) {
  plat::ui::Alert a;
  a.setMessageText("");
  a.setInformativeText(ov::infoString("CancelConfirm"));
  a.addButton(ov::infoString("Yes"));
  a.addButton(ov::infoString("No"));
  // The first button is Yes; another answer leaves the form and its password as they were.
  if (a.runModal() != plat::ui::kAlertFirstButton) return;
  forgetWirelessPassword();
  if (mainWindow_) mainWindow_->close();
  plat::ui::Application::shared().terminate();
}

// Clears the password in the globals, in pwString and in the field, so a caller leaving the form
// needs just this one call.
void OVPrinterSetup::forgetWirelessPassword() {
  wipe(printerSetupGlobals().wirelessPassword);
  wipe(pwString);
  if (wifiPassField) wifiPassField->setStringValue("");
}

// --- Stored passwords (no step of the road asks for them) ---

void OVPrinterSetup::getNetworkPassword(plat::ui::View*) {
  if (!currentWirelessLibrary() && !loadBundle(nullptr, "KXSF")) plat::logError("Unable to load KXSF library");
  if (auto* lib = dynamic_cast<KXSFIFProtocol*>(currentWirelessLibrary().get())) {
    plat::Value answer = lib->GetWirelessLANKeychainPassword();
    auto p = answer.get("Password");
    // An answer without a text password leaves pwString as it was.
    if (p.kind() == plat::ValueKind::String) pwString = std::string(p.str());
  }
  if (!pwString.empty() && pwTextField) pwTextField->setStringValue(pwString);
}

// Asks the user's store first and then the system's, and returns 0 at the first hit. If both fail,
// "not found" is returned unless one gave another error, the later one winning.
int OVPrinterSetup::GetPasswordKeychain(std::string& password, size_t& length, std::string& ref) {
  int status = plat::wifi::kKeychainItemNotFound;
  for (auto domain : {plat::wifi::KeychainDomain::User, plat::wifi::KeychainDomain::System}) {
    auto found = plat::wifi::findPassword(ssidString, domain);
    if (found.ok()) {
      password = std::move(*found);
      length = password.size();
      ref = ssidString;
      return 0;
    }
    // An error whose code is 0 becomes -1, because callers read 0 as success.
    if (found.error().code != plat::wifi::kKeychainItemNotFound) status = found.error().code ? found.error().code : -1;
  }
  return status;
}

int OVPrinterSetup::getWiFiPassword() {
  std::string bytes, ref;
  size_t length = 0;
  int status = GetPasswordKeychain(bytes, length, ref);
  if (status == 0) pwString.assign(bytes.data(), std::min(length, bytes.size()));
  // The local copy is erased on failure as well as on success.
  wipe(bytes);
  return status;
}

// --- Automatic searches after a failed run ---

void OVPrinterSetup::showAutoSearch() {
  show(retrySearchWindow);
  bool pop = false;
  if (auto holder = cablelessFailureHolder(&pop)) returnCurrentScreen(holder);
  // The failure screen's entries leave both stacks, so a later back step does not lead to it.
  if (pop) {
    if (!screenLogger.empty()) screenLogger.pop_back();
    if (!screenOption.empty()) screenOption.pop_back();
  }
  isAutoSearchTime = false;
  startAutoDetect();
}

// Shared by the network and the USB search, which differ in the tick passed in. An earlier search
// timer is ended before the new one starts.
void OVPrinterSetup::startAutoSearch(void (OVPrinterSetup::*tick)(plat::Duration)) {
  startProgress(retrySearchProgress);
  cancelWifiTimer(autoSearchTimer);
  autoSearchTimer = startDeadlineTimer(kAutoSearchTick, autoSearchTimeVal, tick);
}

void OVPrinterSetup::autoSearchTick(plat::Duration deadline, int failure, const std::function<bool()>& found,
                                    void (OVPrinterSetup::*startSpecial)()) {
  // The deadline is tested before the printer, so on the first tick past it the failure screen
  // comes even if the printer has just appeared.
  if (expired(deadline)) {
    cancelWifiTimer(autoSearchTimer);
    stopProgress(retrySearchProgress);
    ov::enableQuit(true);
    returnCurrentScreen(retrySearchWindow);
    prepareSetupFailed(true, failure);
    return;
  }
  if (!found()) return;
  // The timer stops before the next step, or further ticks would start that step again.
  cancelWifiTimer(autoSearchTimer);
  stopProgress(retrySearchProgress);
  // A single-function printer goes straight to the add-printer screen; others run the special
  // set-up given by the caller.
  if (isSingleFunction) {
    loadAddPrinter();
    returnCurrentScreen(retrySearchWindow);
  } else {
    isAutoSearchTime = false;
    (this->*startSpecial)();
  }
}

void OVPrinterSetup::startAutoDetect() { startAutoSearch(&OVPrinterSetup::autoTimeout); }

void OVPrinterSetup::autoTimeout(plat::Duration deadline) {
  // Each tick asks for the printer again, and the result is read from productFound. The failure
  // shown at the deadline depends on whether a network was chosen in the list.
  searchPrinter();
  autoSearchTick(deadline, ssidSelectConfig ? kFailureCableless5GHz : kFailureCableless, [this] { return productFound; },
                 &OVPrinterSetup::startSpecialMarbelix);
}

void OVPrinterSetup::showUSBAutoSearch() {
  show(retrySearchWindow);
  returnCurrentScreen(startMarbelixWindow);
  isAutoSearchTime = false;
  startUSBAutoDetect();
}

void OVPrinterSetup::startUSBAutoDetect() { startAutoSearch(&OVPrinterSetup::autoUSBTimeout); }

void OVPrinterSetup::autoUSBTimeout(plat::Duration deadline) {
  // No search is needed on this road: each tick asks directly whether a printer with the
  // configured ProductID is connected.
  const auto connected = [] { return Printer::isConnected(static_cast<int>(ov::infoInteger("ProductID"))); };
  autoSearchTick(deadline, kFailureWiFi, connected, &OVPrinterSetup::startUSBSpecialMarbelix);
}
