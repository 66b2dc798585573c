// The network printer search through the printer-information framework, its three timed
// searches (ordinary, cable screen, Wi-Fi Direct), the wired road's screens and the network
// set-up start screen.
#include "OVPrinterSetup.h"
#include "OVWindowControllerSU.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/object.h"
#include "plat/runloop.h"
#include "ov/wizard/config.h"
#include "plat/ui/alert.h"
#include "wifi_screens.h"

using wifiroad::enable;
using wifiroad::expired;
using wifiroad::hide;
using wifiroad::makeDefault;
using wifiroad::selected;
using wifiroad::startProgress;
using wifiroad::unselect;

namespace {

// Event-tracking mode is included so that the ticks keep coming while the user holds a control or
// menu, when the loop is not in its default mode.
constexpr plat::RunModes kSearchModes = plat::modes(plat::RunMode::Default) | plat::modes(plat::RunMode::EventTracking);
constexpr auto kOrdinaryTick = std::chrono::milliseconds(100);
constexpr auto kCableTick = std::chrono::milliseconds(500);

// The framework calls back on a thread of its choosing; the section hears it on the main loop.
class AccessDelegate : public OrvekPrinterAccessDelegate {
 public:
  // The section owns this delegate through accessDelegate_, so a strong pointer back would keep
  // both alive for good.
  explicit AccessDelegate(std::weak_ptr<OVPrinterSetup> section) : section_(std::move(section)) {}
  void didLoadNoConfPrinterList() override {
    // The task carries its own copy of the weak pointer and not this, so it may run after the
    // delegate is gone. An answer for a section that no longer exists is dropped.
    plat::RunLoop::main().post([s = section_] {
      if (auto section = s.lock()) section->didLoadNoConfPrinterList();
    });
  }
  void didLoadPrinterList() override {
    plat::RunLoop::main().post([s = section_] {
      if (auto section = s.lock()) section->didLoadPrinterList();
    });
  }

 private:
  std::weak_ptr<OVPrinterSetup> section_;
};

// Modal: the code after a call waits until the user has dismissed the box. The tick handlers
// cancel their timer before calling it, so a later tick cannot open a second box.
void notFoundAlert(const std::string& message) {
  plat::ui::Alert a;
  a.setMessageText("");
  a.setInformativeText(message);
  a.addButton("OK");
  a.runModal();
}

// The search messages take the markup of the screens' texts.
plat::ui::AttributedString formatted(const OVPrinterSetup& s, const std::string& text) {
  return s.so ? s.so->searchForFormattingAttributes(text) : plat::ui::AttributedString(text);
}

}  // namespace

void OVPrinterSetup::stopAndHide(const std::shared_ptr<plat::ui::ProgressIndicator>& p) {
  if (!p) return;
  p->stopAnimation();
  p->setHidden(true);
}

// Bundle failures return before printerAccessController is touched, so a controller from an
// earlier call stays in use. For the same reason the result is the flag as it stands, not the
// outcome of this one call.
bool OVPrinterSetup::loadOpaFramework() {
  auto main = plat::Bundle::main();
  if (!main) return opaFrameworkLoaded;
  auto framework = plat::Bundle::open(main->contentsPath() + "/Frameworks/Vantrel.framework");
  if (!framework.ok() || !(*framework)->load().ok()) return opaFrameworkLoaded;
  // The class is looked up by name, which can succeed only after load() above has brought the
  // framework in. An unknown class, or one that does not implement the protocol, ends as a null
  // controller.
  auto object = plat::ClassRegistry::create("OrvekPrinterAccessController");
  auto controller = std::dynamic_pointer_cast<OrvekPrinterAccessControllerProtocol>(object);
  if (controller && !controller->initWithAppFrameworkPath((*framework)->resourcesPath())) controller.reset();
  printerAccessController = controller;
  if (printerAccessController) {
    if (!accessDelegate_) accessDelegate_ = std::make_shared<AccessDelegate>(OVPrinterSetup::shared());
    printerAccessController->setDelegate(accessDelegate_);
    opaFrameworkLoaded = true;
  }
  return opaFrameworkLoaded;
}

// True means that the request was accepted, not that a printer was found. The answer comes back
// through AccessDelegate to didLoadNoConfPrinterList, which sets productFound, and the tick
// handlers poll that flag. Without a controller nothing is asked and the result is false.
bool OVPrinterSetup::searchPrinter() {
  return printerAccessController && printerAccessController->loadNoConfigPrinterList() == 0;
}

// Only sets productFound and does not clear it: a match stays valid even if a later list lacks the
// printer, until other code such as backFromFirstAddEnet resets the flag.
void OVPrinterSetup::didLoadNoConfPrinterList() {
  if (!printerAccessController) return;
  productList = printerAccessController->printerList();
  plat::Value list = printerAccessController->noConfPrinterList();
  for (const auto& entry : list.items()) {
    // The listed name has to occur inside printerType, not the other way round: with printerType
    // "X200 Series" the name "X200" matches, while "X200 Series B" does not.
    std::string_view name = entry.get("InfoPrinterName").str();
    // A missing or unreadable type counts as 0 and so does not rule the entry out; only type 1
    // does.
    auto type = ov::integerOfValue(entry.get("InfoIOXType")).value_or(0);
    // An empty name would be found in any printer type.
    if (type != 1 && !name.empty() && printerType.find(name) != std::string::npos) productFound = true;
  }
}

// All three searches share searchTimer_, and 0 means that none is set. Timers are added to and
// cancelled on the current thread's loop, so start and cancel have to happen on the same thread.
void OVPrinterSetup::cancelSearchTimer() {
  if (searchTimer_) plat::RunLoop::current().cancelTimer(searchTimer_);
  searchTimer_ = 0;
}

bool OVPrinterSetup::searchTimerRunning() const {
  return searchTimer_ != 0 && plat::RunLoop::current().timerPending(searchTimer_);
}

namespace {
// The deadline is worked out once, when the timer starts, and handed unchanged to each tick, so a
// restart gets the full time again. With a time-out of 30 seconds and the 100 ms interval, about
// 300 ticks pass before one sees it expired. The weak pointer turns ticks into no-ops once the
// section is gone.
template <typename Tick>
uint64_t startSearchTimer(std::weak_ptr<OVPrinterSetup> self, plat::Duration interval, int timeOutSeconds, Tick tick) {
  plat::Duration deadline = plat::deadlineAfter(std::chrono::seconds(timeOutSeconds));
  return plat::RunLoop::current().addTimer(
      interval,
      [self, deadline, tick] {
        if (auto s = self.lock()) ((*s).*tick)(deadline);
      },
      interval, kSearchModes);
}
}  // namespace

void OVPrinterSetup::startNetPrinterTimeout() {
  // Without this the new id would overwrite the old one, and the earlier timer would go on ticking
  // with nothing left to cancel it by.
  cancelSearchTimer();
  searchTimer_ = startSearchTimer(shared(), kOrdinaryTick, netTimeOut, &OVPrinterSetup::netPrinterTimeout);
}

// Each tick of this search sends a new request, so the interval is also the polling rate: a
// 30-second time-out means about 60 requests. The other two searches ask once at the start and
// then only watch productFound.
void OVPrinterSetup::startEthernetPrinterTimeout() {
  cancelSearchTimer();
  searchTimer_ = startSearchTimer(shared(), kCableTick, netTimeOut, &OVPrinterSetup::ethernetPrinterTimeout);
}

void OVPrinterSetup::startWifiDirectNetPrinterTimeout() {
  cancelSearchTimer();
  searchTimer_ =
      startSearchTimer(shared(), kOrdinaryTick, netTimeOut, &OVPrinterSetup::netPrinterTimeoutWifiDirect);
}

// The order of the tests counts: a stop request wins over expiry, and expiry over a found printer.
// If none applies, the timer is left running for the next tick.
void OVPrinterSetup::netPrinterTimeout(plat::Duration deadline) {
  if (stopNetSearch) {
    // The tick that sees the request also uses it up; left set, it would end the next search on
    // its first tick.
    stopNetSearch = false;
    cancelSearchTimer();
    return;
  }
  if (expired(deadline)) {
    cancelSearchTimer();
    // The selected wifiOnButton tells the two Wi-Fi screens apart, as both run with whichConn 0.
    // Each branch puts its own screen back to the state before the search, so that the user can
    // try again.
    if (whichConn == 0 && selected(wifiOnButton)) {
      unselect(wifiOnButton);
      stopAndHide(wifiLightProgress);
      hide(wifiLightSearchMessage, true);
      enable(wifiContinueButton, false);
      notFoundAlert(printerNotFoundWifilightString);
      buttonHasBeenPressed = false;
    } else if (whichConn == 0) {
      unselect(addWiFiButton);
      stopAndHide(firstAddWiFiProgress);
      hide(firstAddWiFiSearhMessage, true);
      enable(nextFirstAddWiFiButton, false);
      notFoundAlert(printerNotFoundString);
      buttonHasBeenPressed = false;
    } else if (whichConn == 2) {
      unselect(addENetButton);
      stopAndHide(firstAddENetProgress);
      hide(firstAddENetSearhMessage, true);
      enable(nextFirstAddENetButton, false);
      notFoundAlert(printerNotFoundString);
      buttonHasBeenPressed = false;
    }
    // A late answer may still find the printer for the next attempt.
    searchPrinter();
    for (const auto& b : {cancelFirstAddWiFiButton, backFirstAddWifiButton, cancelFirstAddENetButton,
                          backFirstAddENetButton, cancelWiFiLightButton, wifiBackButton})
      enable(b, true);
    return;
  }
  if (!productFound) return;
  cancelSearchTimer();
  printerSearchMessage = formatted(*this, printerFoundString);
  // Turns one screen from searching to found; the message outlet may be absent, the other controls
  // go through the helpers.
  auto found = [this](const std::shared_ptr<plat::ui::ProgressIndicator>& progress,
                      const ImagePtr& check, const FieldPtr& message, const ButtonPtr& next) {
    stopAndHide(progress);
    hide(check, false);
    if (message) {
      message->setHidden(false);
      message->setAttributedValue(printerSearchMessage);
    }
    makeDefault(next);
  };
  if (whichConn == 0) {
    found(firstAddWiFiProgress, wifiChecked, firstAddWiFiSearhMessage, nextFirstAddWiFiButton);
    // With the light road chosen, both Wi-Fi screens are brought up to date, and
    // wifiContinueButton is made default last.
    if (selected(wifiOnButton)) found(wifiLightProgress, wifiLightChecked, wifiLightSearchMessage, wifiContinueButton);
  } else if (whichConn == 2) {
    found(firstAddENetProgress, eNetChecked, firstAddENetSearhMessage, nextFirstAddENetButton);
  }
}

void OVPrinterSetup::ethernetPrinterTimeout(plat::Duration deadline) {
  // Unlike the ordinary tick this one leaves the flag set; nextFromEthernet clears it before it
  // starts the timer.
  if (stopNetSearch) {
    cancelSearchTimer();
    return;
  }
  // The answer is posted to the main loop, so productFound below normally reflects an earlier
  // tick's request.
  searchPrinter();
  if (expired(deadline)) {
    cancelSearchTimer();
    stopAndHide(ethernetProgress);
    notFoundAlert(printerNotFoundString);
    // nextFromEthernet ignores presses while this is set, so it has to be cleared together with
    // enabling the button, or a retry would do nothing.
    buttonHasBeenPressed = false;
    enable(nextFromEthernetButton, true);
    return;
  }
  if (!productFound) return;
  cancelSearchTimer();
  stopNetSearch = true;
  stopAndHide(ethernetProgress);
  if (shouldLaunchMarbelix) showMarbelixWindow();
  else loadAddPrinter();
  returnCurrentScreen(ethernetWindow);
}

// The search runs only when isAutoIP holds. Otherwise the progress and message switched on here
// are undone after the alert, and the button is unselected so that the choice can be made again.
void OVPrinterSetup::startWifiDirect() {
  startProgress(wifiDirectProgress);
  if (wifiDirectSearchMessage) {
    wifiDirectSearchMessage->setHidden(false);
    wifiDirectSearchMessage->setAttributedValue(formatted(*this, printerSearchString()));
  }
  if (isAutoIP) {
    // Each Wi-Fi Direct attempt works with a fresh controller; the other roads keep theirs.
    if (!opaFrameworkLoaded || renewControllerForWifiDirect) loadOpaFramework();
    renewControllerForWifiDirect = false;
    searchPrinter();
    startWifiDirectNetPrinterTimeout();
    return;
  }
  notFoundAlert(AutoIPAlertMessage);
  stopAndHide(wifiDirectProgress);
  hide(wifiDirectSearchMessage, true);
  unselect(wifiButton);
}

void OVPrinterSetup::netPrinterTimeoutWifiDirect(plat::Duration deadline) {
  if (stopNetSearch) {
    stopNetSearch = false;
    cancelSearchTimer();
    return;
  }
  // Set as soon as an attempt has ticked, so the next startWifiDirect loads a new controller
  // whether this attempt succeeds or expires.
  renewControllerForWifiDirect = true;
  if (expired(deadline)) {
    cancelSearchTimer();
    // The alert and the extra request are tied to isWifiDirect; the screen is reset in either
    // case.
    if (isWifiDirect) {
      notFoundAlert(printerNotFoundAlert);
      searchPrinter();
    }
    stopAndHide(wifiDirectProgress);
    unselect(wifiButton);
    hide(wifiDirectSearchMessage, true);
    return;
  }
  if (!productFound) return;
  cancelSearchTimer();
  stopAndHide(wifiDirectProgress);
  printerSearchMessage = formatted(*this, printerFoundString);
  if (wifiDirectSearchMessage) wifiDirectSearchMessage->setAttributedValue(printerSearchMessage);
  hide(wifiDirectChecked, false);
  makeDefault(nextUsbNetButton);
  wifiDirectReady = true;
}

void OVPrinterSetup::pickFirstAddENet(plat::ui::View* sender) {
  // Designated initialisers have to stay in the order in which the structure declares its members.
  wifiroad::pickFirstAddNetwork(
      *this, sender,
      {.roadButton = addENetButton, .searchButton = firstENetButton, .back = backFirstAddENetButton,
       .next = nextFirstAddENetButton, .cancel = cancelFirstAddENetButton, .progress = firstAddENetProgress,
       .message = firstAddENetSearhMessage, .checked = eNetChecked});
}

// whichTime 0 leads to the cable screen, with its progress hidden until nextFromEthernet starts
// it; other values skip that screen.
void OVPrinterSetup::nextFromFirstAddENet(plat::ui::View*) {
  if (whichTime == 0) {
    show(ethernetWindow);
    hide(ethernetProgress, true);
    makeDefault(nextFromEthernetButton);
    logScreen(kScreenFirstAddWired);
    logScreenOption(kNoOption);
  } else {
    unselect(addENetButton);
    if (nextFirstAddENetButton) nextFirstAddENetButton->setKeyEquivalent("");
    wifiroad::showSetupOrAddPrinter(*this);
  }
  returnCurrentScreen(firstAddENetWindow);
}

void OVPrinterSetup::backFromFirstAddEnet(plat::ui::View*) {
  if (selected(addENetButton)) {
    // The timer is not cancelled here: its next tick sees the flag and ends the search.
    // productFound is cleared too, or the next search would succeed at once on the old result.
    stopNetSearch = true;
    productFound = false;
    unselect(addENetButton);
    stopAndHide(firstAddENetProgress);
    hide(firstAddENetSearhMessage, true);
    hide(eNetChecked, true);
    printerSearchMessage = formatted(*this, printerSearchString());
  }
  goToPreviousScreen();
}

void OVPrinterSetup::nextFromEthernet(plat::ui::View*) {
  if (KXSForAll && !isSingleFunction) shouldLaunchMarbelix = true;
  if (buttonHasBeenPressed) return;
  startProgress(ethernetProgress);
  // A successful search and the Back button both leave this set, so it has to be cleared before
  // the timer starts, or the first tick would cancel the search.
  stopNetSearch = false;
  searchPrinter();
  startEthernetPrinterTimeout();
  enable(nextFromEthernetButton, false);
  buttonHasBeenPressed = true;
}

void OVPrinterSetup::backFromEthernet(plat::ui::View*) {
  stopNetSearch = true;
  goToPreviousScreen();
}

void OVPrinterSetup::showMarbelixWindow() {
  show(startMarbelixWindow);
  makeDefault(startMarbelixButton);
  enable(startMarbelixContinueButton, false);
}

// The screen is reached from the connection choice (nothing recorded: the back step shows the
// choice again) or from the wired search (the back step shows the first wired screen).
void OVPrinterSetup::backFromStartMarbelix(plat::ui::View*) { goToPreviousScreen(); }

void OVPrinterSetup::describeNetworkConnections(plat::ui::Connections& c) {
// The member's own name becomes the outlet name, so renaming a member also changes the name by
// which the screens must refer to it.
#define OV_PS_NET_OUTLET(n) c.outlet(#n, n);
  OV_PS_NET_OUTLET(backFirstAddENetButton) OV_PS_NET_OUTLET(nextFromEthernetButton)
  OV_PS_NET_OUTLET(backFromEthernetButton) OV_PS_NET_OUTLET(startMarbelixButton)
  OV_PS_NET_OUTLET(startMarbelixContinueButton) OV_PS_NET_OUTLET(optionsButton) OV_PS_NET_OUTLET(addWiFiButton)
  OV_PS_NET_OUTLET(cancelFirstAddWiFiButton) OV_PS_NET_OUTLET(backFirstAddWifiButton)
  OV_PS_NET_OUTLET(cancelWiFiLightButton) OV_PS_NET_OUTLET(wifiBackButton)
  OV_PS_NET_OUTLET(ethernetProgress) OV_PS_NET_OUTLET(firstAddWiFiProgress) OV_PS_NET_OUTLET(wifiLightProgress)
  OV_PS_NET_OUTLET(wifiLightSearchMessage) OV_PS_NET_OUTLET(wifiChecked)
  OV_PS_NET_OUTLET(wifiLightChecked) OV_PS_NET_OUTLET(autoConnectView) OV_PS_NET_OUTLET(wacFailedView)
#undef OV_PS_NET_OUTLET
  using plat::ui::View;
  // The handlers capture this directly, so the section has to outlive the connections. The strings
  // are looked up as spelled, including the colon and the small n in "backFromFirstAddEnet:".
  c.action("pickFirstAddENet:", [this](View& s) { pickFirstAddENet(&s); });
  c.action("nextFromFirstAddENet:", [this](View& s) { nextFromFirstAddENet(&s); });
  c.action("backFromFirstAddEnet:", [this](View& s) { backFromFirstAddEnet(&s); });
  c.action("nextFromEthernet:", [this](View& s) { nextFromEthernet(&s); });
  c.action("backFromEthernet:", [this](View& s) { backFromEthernet(&s); });
  c.action("startMarbelix:", [this](View& s) { startMarbelix(&s); });
  c.action("nextFromStartMarbelix:", [this](View& s) { nextFromStartMarbelix(&s); });
}
