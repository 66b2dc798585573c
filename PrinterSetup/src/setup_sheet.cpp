// The setup sheet: its opening, the screen swaps between the sheet and the holder windows,
// the back stacks and the back step.
#include "OVPrinterSetup.h"
#include "back_table.h"
#include "ov/closing/closing_checks.h"
#include "plat/log.h"
#include "plat/ui/application.h"
#include "plat/ui/window_file.h"

namespace {

plat::ui::View* sheetContent(const OVPrinterSetup& s) {
  return s.setupPanelWindow ? &s.setupPanelWindow->contentView() : nullptr;
}

}  // namespace

void OVPrinterSetup::setupStart(plat::ui::View* sender) {
  if (setupStartButton) setupStartButton->setKeyEquivalent("");
  if (isCISS) {
    // Cleared first, so the next press of start takes the ordinary road.
    isCISS = false;
    showCISS();
  } else {
    if (sender && sender->tag() == 11) {
      // The notice (or the screen a retry left behind) goes home before the first screen.
      if (auto* sheet = sheetContent(*this); sheet && !sheet->subviews().empty()) {
        // A copy of the shared pointer, so the view stays alive while it is taken off the sheet.
        auto view = sheet->subviews().front();
        auto home = screenHomes[view.get()].lock();
        // A holder takes one screen at most. A view whose home is unknown, gone or already full is
        // just removed from the sheet.
        if (home && home->contentView().subviews().empty()) home->contentView().addSubview(view);
        else view->removeFromSuperview();
      }
    }
    if (hasNetwork) {
      if (inkInitReady) {
        show(inkInitWindow);
      } else {
        prepareUSBorNetworkBtns();
        show(usbOrNetworkWindow);
      }
      checkForWifiDirect();
      printerSetupGlobals().isNet5G = checkNetworkIs5G();
    } else {
      // waitForTnCStatus waits for the agent just when this is 1.
      whichConn = 1;
      if (inkInitReady) show(inkInitWindow);
      else startUSBDetection();
    }
    // The test keeps a sheet that already hangs on the main window from being opened a second
    // time.
    if (setupPanelWindow && mainWindow_ && setupPanelWindow->sheetParent() != mainWindow_.get())
      plat::ui::Application::shared().beginSheet(setupPanelWindow, *mainWindow_);
    loadWiFiByPanel();
  }
  // Quitting stays off until closeSetup or cancelSetup turns it on again.
  ov::enableQuit(false);
}

void OVPrinterSetup::showCISS() {
  show(unlockWindow);
  if (setupPanelWindow && mainWindow_ && setupPanelWindow->sheetParent() != mainWindow_.get())
    plat::ui::Application::shared().beginSheet(setupPanelWindow, *mainWindow_);
}

// Moves the holder's first view onto the sheet behind the current one. Callers then use
// returnCurrentScreen to send the old screen away, in that order.
void OVPrinterSetup::show(const WindowPtr& holder) {
  auto* sheet = sheetContent(*this);
  if (!sheet || !holder) return;
  const auto& views = holder->contentView().subviews();
  if (views.empty()) {
    plat::logError("OVPrinterSetup: " + holder->displayName() + " holds no screen to show");
    return;
  }
  auto view = views.front();
  // Remembered before the move, since this is how returnCurrentScreen and currentScreenHome find
  // the way back.
  screenHomes[view.get()] = holder;
  sheet->addSubview(view);
}

void OVPrinterSetup::returnCurrentScreen(const WindowPtr& holder) {
  auto* sheet = sheetContent(*this);
  if (!sheet || sheet->subviews().empty()) return;
  // The front view is the oldest one. With A on the sheet, show(B) gives A, B; this then takes A
  // away and leaves B.
  auto view = sheet->subviews().front();
  WindowPtr target = holder;
  // A holder keeps one screen: a full one (stacks out of step, or a holder loaded anew) sends
  // the screen to its own home instead.
  if (!target || !target->contentView().subviews().empty()) {
    target = screenHomes[view.get()].lock();
    if (target && !target->contentView().subviews().empty()) target = nullptr;
    plat::logError("OVPrinterSetup: the current screen goes back to its own holder");
  }
  // With no empty holder to go to, the screen stays on the sheet.
  if (!target) return;
  target->contentView().addSubview(view);
}

OVPrinterSetup::WindowPtr OVPrinterSetup::currentScreenHome() {
  auto* sheet = sheetContent(*this);
  if (!sheet || sheet->subviews().empty()) return nullptr;
  // find is used instead of the index operator so that a mere question adds no entry to the map.
  auto it = screenHomes.find(sheet->subviews().front().get());
  return it == screenHomes.end() ? nullptr : it->second.lock();
}

std::vector<int64_t>& OVPrinterSetup::logScreen(int id) {
  screenLogger.push_back(id);
  return screenLogger;
}

std::vector<int64_t>& OVPrinterSetup::logScreenOption(int option) {
  screenOption.push_back(option);
  return screenOption;
}

// The tops of both stacks choose a row of the back table; an empty stack counts as 0. The row
// names the screen to show and the holder for the current one, with optional work before and after
// the swap.
void OVPrinterSetup::goToPreviousScreen() {
  const bool empty = screenLogger.empty() && screenOption.empty();
  const int id = screenLogger.empty() ? 0 : static_cast<int>(screenLogger.back());
  const int option = screenOption.empty() ? 0 : static_cast<int>(screenOption.back());
  if (const BackStep* step = findBackStep(id, option)) {
    if (step->before) step->before(*this);
    const WindowPtr& showHolder = this->*(step->show);
    auto* sheet = sheetContent(*this);
    // A holder without a screen would leave the sheet with nothing new to show, so the swap is
    // skipped and the current screen stays.
    bool canShow = showHolder && !showHolder->contentView().subviews().empty();
    if (sheet && canShow) {
      // Asked before show, which adds a view itself and would make the answer true each time.
      bool hadScreen = !sheet->subviews().empty();
      show(showHolder);
      if (hadScreen) {
        if (empty) {
          // Nothing was recorded: the current screen goes home, not into the Wi-Fi holder.
          auto view = sheet->subviews().front();
          auto home = screenHomes[view.get()].lock();
          returnCurrentScreen(home);
        } else {
          returnCurrentScreen(this->*(step->backTo));
        }
      }
    }
    if (step->after) step->after(*this);
  }
  buttonHasBeenPressed = false;
  // The entries go even when no row was found, and each stack is tested alone because their
  // lengths may differ.
  if (!screenLogger.empty()) screenLogger.pop_back();
  if (!screenOption.empty()) screenOption.pop_back();
}

// Puts the network form back to its unused state. The caller chooses whether the temporary USB
// mark goes too, as a step back may still need it.
void OVPrinterSetup::resetSSIDList(bool clearTempUSB5WAC) {
  if (isSSIDListPopulated) {
    ssidNameList.clear();
    isSSIDListPopulated = false;
  }
  if (refreshSSIDImage) refreshSSIDImage->setHidden(true);
  if (refreshSSIDButton) refreshSSIDButton->setEnabled(false);
  if (wifiPassField) {
    wifiPassField->setEnabled(false);
    wifiPassField->setStringValue("");
  }
  if (listBox2) {
    listBox2->setEnabled(false);
    listBox2->insertItem(ssidBoxTitleString, 0);
  }
  if (nextSelectSSID) nextSelectSSID->setEnabled(false);
  if (clearTempUSB5WAC) isTempUSB5WAC = false;
}

namespace {
bool loadSectionFile(const char* name) {
  // The file is loaded with the live section as its owner, so without a section nothing is loaded.
  auto owner = OVPrinterSetup::shared();
  if (!owner) return false;
  plat::ui::WindowFileOptions options;
  // These windows hold screens for the sheet and are not meant to appear themselves on loading.
  options.showVisibleAtLaunch = false;
  auto file = plat::ui::loadWindowFileForOwner(name, owner, options);
  if (!file.ok()) {
    plat::logError(std::string("OVPrinterSetup: ") + file.error().message);
    return false;
  }
  return true;
}
}  // namespace

bool OVPrinterSetup::loadWiFiByPanel() { return loadSectionFile("WiFiByPanel"); }
bool OVPrinterSetup::loadAddQueues() { return loadSectionFile("AddQueues"); }
