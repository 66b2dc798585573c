// Registration, the serial number and the monitoring agent.
#include <algorithm>
#include <cctype>

#include "OVPrinterSetup.h"
#include "ov/closing/OVClosingServices.h"
#include "ov/closing/agent_bridge.h"
#include "ov/closing/closing_checks.h"
#include "ov/closing/monitoring_agent.h"
#include "ov/closing/outside_program.h"
#include "ov/wizard/agent_notifications.h"
#include "ov/wizard/config.h"
#include "plat/local_notify.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "vantrel/Vantrel.h"

// Hands the agent's subscription answers from the wizard's agent centre to the section.
struct AgentObserver : ov::AgentNotificationObserver {
  // The pointer is weak because the section owns this observer through agentObserverObject; a
  // strong pointer back would keep both alive for good. An answer that comes after the section is
  // gone finds nothing to lock and is dropped.
  std::weak_ptr<OVPrinterSetup> section;
  void zqvSubscriptionDidReceive(const plat::Value& userInfo) override {
    if (auto s = section.lock()) s->processZqvStatusCheck(userInfo);
  }
};

namespace {

std::string lowered(std::string text) {
  // std::tolower takes values of unsigned char, and plain char may hold a negative one for bytes
  // above 127, so the cast comes first.
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Starts an outside program of the agent's road by its path under the system root, only when
// it is there, not waited for.
void runAgentProgram(const std::string& path, const std::vector<std::string>& args) {
  // An empty path ends here without a log line, unlike a path that names no program.
  if (path.empty()) return;
  std::string resolved = plat::resolvePath(path);
  if (!plat::isExecutableFile(resolved)) {
    plat::logInfo("OVPrinterSetup: no program at \"" + path + "\"");
    return;
  }
  // A failed start is logged and goes no further: callers get no result, so stopZQV and launchZQV
  // go on to their second command either way.
  auto started = ov::startOutsideProgram(resolved, args);
  if (!started.ok()) plat::logError("OVPrinterSetup: " + path + ": " + started.error().message);
}

// The origin stays as it is, which is why restoreFrames can grow the main window again from its
// current origin. Frames must be saved before this, or the saved size would be 1 by 1.
void shrink(plat::ui::Window* w) {
  if (w) w->setFrame(plat::ui::Rect(w->frame().origin, {1, 1}), false);
}

// A negative setting counts as no delay: -5 gives 0 seconds, 30 gives 30.
plat::Duration seconds(int s) { return std::chrono::seconds(std::max(s, 0)); }

}  // namespace

// The centres outlive the section: nothing may call into it after it is gone.
OVPrinterSetup::~OVPrinterSetup() {
  // The agent centre was given a raw pointer to agentObserverObject, so it must let go of it
  // before the members are destroyed.
  stopObservingAgent();
  if (vtlObserver) plat::notify::LocalCenter::defaultCenter().removeObserver(vtlObserver);
  if (oRegWindow) oRegWindow->setDelegate(nullptr);
  // cancelSetup may have made the section the application's delegate. Another object's delegacy is
  // left alone.
  if (plat::ui::Application::shared().delegate() == this) plat::ui::Application::shared().setDelegate(nullptr);
}

// Registration.

void OVPrinterSetup::launchingORegDelay() {
  // The redirect flag wins over isOregAllowed; with neither set no timer starts. The weak pointer
  // makes a timer that fires after the section is gone do nothing.
  std::weak_ptr<OVPrinterSetup> self = shared();
  auto& loop = plat::RunLoop::main();
  if (printerSetupGlobals().isRegRedirect) {
    loop.addTimer(seconds(oRegAlertTimer), [self] {
      if (auto s = self.lock()) s->nextWithORegRedirect(nullptr);
    });
  } else if (isOregAllowed) {
    loop.addTimer(seconds(oRegAlertTimer), [self] {
      if (auto s = self.lock()) s->nextFromORegSetup(nullptr);
    });
  }
}

namespace {
// Must run before shrink, since it reads the sizes that shrink overwrites. The main window's
// origin is not saved because shrinking keeps it.
void saveFrames(OVPrinterSetup& s) {
  PrinterSetupGlobals& g = printerSetupGlobals();
  if (auto w = s.mainWindow()) g.windowSize = w->frame().size;
  if (s.setupPanelWindow) {
    g.sheetOrigin = s.setupPanelWindow->frame().origin;
    g.sheetSize = s.setupPanelWindow->frame().size;
  }
}

// Back from the registration: the main window at its origin with its old size, the sheet
// where it was. Nothing to restore before the frames were saved.
void restoreFrames(OVPrinterSetup& s) {
  // Unhiding comes before the size test, because nextFromORegSetup hides the application even on
  // roads where no frame was saved yet.
  plat::ui::Application::shared().unhide();
  PrinterSetupGlobals& g = printerSetupGlobals();
  if (g.windowSize.width <= 0 || g.windowSize.height <= 0) return;
  // With 800 by 600 saved and the shrunk window at (100, 50), the window returns to 800 by 600 at
  // (100, 50).
  if (auto w = s.mainWindow()) w->setFrame(plat::ui::Rect(w->frame().origin, g.windowSize), true);
  if (s.setupPanelWindow) s.setupPanelWindow->setFrame(plat::ui::Rect(g.sheetOrigin, g.sheetSize), true);
}
}  // namespace

// Registration as a web page in a window of its own. It ends when the user closes that window:
// windowShouldClose restores the frames and calls registrationEnd.
void OVPrinterSetup::nextWithORegRedirect(plat::ui::View*) {
  saveFrames(*this);
  shrink(setupPanelWindow.get());
  shrink(mainWindow_.get());
  // The window and its web view are built on the first call and used again on later ones.
  if (!oRegWindow) {
    oRegWindow = plat::ui::Window::make(plat::ui::Rect(0, 0, 700, 680), oRegWindowTitle);
    aWebView = std::make_shared<plat::ui::WebView>(plat::ui::Rect(0, 0, 700, 680));
    oRegWindow->contentView().addSubview(aWebView);
  }
  oRegWindow->setDelegate(this);
  OVClosingServices* closing = closingServices();
  if (!closing) return;
  closing->doInitialWindowWithSize();
  closing->loadLocation(regUrlString);
}

std::string OVPrinterSetup::registrationApplicationPath() const { return ov::registrationApplicationPath(); }

// Registration by a separate application. A missing application leads to cancelWizard, while one
// that is there but fails to start counts as a finished registration, and the set-up goes on.
void OVPrinterSetup::nextFromORegSetup(plat::ui::View*) {
  std::string app = registrationApplicationPath();
  std::string program = ov::registrationProgramPath(app);
  plat::ui::Application::shared().hide();
  if (app.empty() || !plat::pathExists(app) || !plat::isExecutableFile(program)) {
    plat::logError("OVPrinterSetup: no registration application at \"" + app + "\"");
    // The application was hidden above, so it must come back before the failure window can be
    // seen.
    plat::ui::Application::shared().unhide();
    // The user asked for nothing: the failure window comes without a question.
    plat::ui::View noQuestion;
    noQuestion.setTag(1);
    cancelWizard(&noQuestion);
    return;
  }
  // Set before the start, because donewithOReg ignores an end that comes while observingORegEnd is
  // false.
  observingORegLaunch = observingORegEnd = true;
  std::weak_ptr<OVPrinterSetup> self = shared();
  // The exit callback is built before the process id exists. Both share this cell, which is filled
  // after a good start and read when the program ends.
  auto pid = std::make_shared<int>(0);
  auto started = ov::startOutsideProgram(program, {}, [self, app, pid](const plat::ExitStatus&) {
    if (auto s = self.lock()) s->donewithOReg({app, *pid});
  });
  if (!started.ok()) {
    plat::logError("OVPrinterSetup: the registration application: " + started.error().message);
    // With nothing to watch, the flags go down again and registrationEnd moves on to the next
    // screen.
    observingORegLaunch = observingORegEnd = false;
    restoreFrames(*this);
    registrationEnd();
    return;
  }
  *pid = static_cast<int>(*started);
  oRegPid = *pid;
  // What the workspace would announce once the application runs.
  plat::RunLoop::main().post([self, app, p = *pid] {
    if (auto s = self.lock()) s->oRegDidLaunch({app, p});
  });
}

void OVPrinterSetup::oRegDidLaunch(const WorkspaceEvent& event) {
  // The flag also covers an application that ended early: donewithOReg has cleared it by then, so
  // a late launch event cannot shrink windows that were just restored.
  if (!observingORegLaunch) return;
  if (event.pid != oRegPid || lowered(event.applicationPath) != lowered(registrationApplicationPath())) return;
  observingORegLaunch = false;
  // Already running: it is only brought to the front.
  plat::logInfo("OVPrinterSetup: the registration application runs");
  saveFrames(*this);
  shrink(setupPanelWindow.get());
  shrink(mainWindow_.get());
}

void OVPrinterSetup::donewithOReg(const WorkspaceEvent& event) {
  if (!observingORegEnd) return;
  restoreFrames(*this);
  // An id of 0 means no registration application is being followed, so no event can match. The
  // paths are compared without regard to letter case.
  if (oRegPid == 0 || event.pid != oRegPid ||
      lowered(event.applicationPath) != lowered(registrationApplicationPath()))
    return;
  // Cleared before registrationEnd, which may run a nested loop in waitForTnCStatus; a second end
  // event arriving there returns at the top.
  observingORegLaunch = observingORegEnd = false;
  oRegPid = 0;
  registrationEnd();
}

// Closing the registration window is the end of the redirect road. The answer is true for other
// windows too, so no close is held back here.
bool OVPrinterSetup::windowShouldClose(plat::ui::Window& window) {
  if (oRegWindow && &window == oRegWindow.get()) {
    restoreFrames(*this);
    registrationEnd();
  }
  return true;
}

// Picks what follows the registration: the orvekConnectWindow offer or the close. For example,
// without hasFax and with isNetConnect false, it waits for the agent's status and then closes from
// the test page, even when hasMCast is true.
void OVPrinterSetup::registrationEnd() {
  auto toOffer = [this](bool backOff) {
    plat::ui::Application::shared().activate(true);
    show(orvekConnectWindow);
    returnCurrentScreen(oRegSetupWindow);
    if (backOff && orvConnectBackButton) orvConnectBackButton->setEnabled(false);
    // Cleared so that a later registrationEnd does not make the offer through this flag again.
    isNetConnect = false;
  };
  if (hasFax) {
    if (hasMCast && isNetConnect) toOffer(true);
    else if (isSkipFaxSetup && hasMCast) toOffer(false);
    else closeSetup(faxSetupContinueButton.get());
    return;
  }
  if (hasMCast && isNetConnect) {
    toOffer(true);
    return;
  }
  // The wait comes before the close so that the opt-in and the terms link can still arrive before
  // the hand-over.
  waitForTnCStatus(nullptr);
  closeSetup(printTestPageContinueButton.get());
}

// Serial number.

void OVPrinterSetup::initVtl() {
  auto object = plat::ClassRegistry::create("Vantrel");
  // An object of another type is dropped, so a non-null vtl means one that
  // startSerialNumberDetection can use.
  if (!dynamic_cast<VantrelProtocol*>(object.get())) object.reset();
  vtl = object;
  if (!vtl) return;
  auto& centre = plat::notify::LocalCenter::defaultCenter();
  // Removing the earlier observer first keeps a repeated call from handling each notification
  // twice.
  if (vtlObserver) centre.removeObserver(vtlObserver);
  std::weak_ptr<OVPrinterSetup> self = shared();
  vtlObserver = centre.addObserver(kVantrelPrinterAccessDidEndNotification, [self](const plat::Value& info) {
    if (auto s = self.lock()) s->printerAccessDidEndNotification(info);
  });
}

void OVPrinterSetup::startSerialNumberDetection() {
  auto* v = dynamic_cast<VantrelProtocol*>(vtl.get());
  if (!v) return;
  // The result is not returned here but read in printerAccessDidEndNotification, so initVtl has to
  // subscribe first.
  v->loadPrinterInformation();
  plat::logInfo("serial number detection started.");
}

void OVPrinterSetup::printerAccessDidEndNotification(const plat::Value& userInfo) {
  // Set before the checks: it says that the search has ended, not that a number was found.
  // hasSerialNumber tells the latter.
  serialNumberReceived = true;
  plat::Value list = userInfo.get("informationArray");
  if (list.kind() != plat::ValueKind::Array || list.size() == 0) return;
  std::optional<std::string> found;
  int matches = 0;
  for (const auto& entry : list.items()) {
    plat::Value name = entry.get("ModelName"), id = entry.get("IDKey");
    if (name.kind() != plat::ValueKind::String || id.kind() != plat::ValueKind::String) continue;
    // The model may stand anywhere in the name: model "AB10" matches "AB10 series" and also
    // "AB100".
    if (std::string_view(name.str()).find(model) == std::string_view::npos) continue;
    found = std::string(id.str());  // the last match wins
    ++matches;
  }
  if (!found) return;
  if (matches > 1)
    plat::logInfo("OVPrinterSetup: " + std::to_string(matches) + " printers of model " + model +
                  " answered; the last one's serial number is taken");
  // The number later becomes a command argument in startZqvStatusCheck, so it is tested before it
  // is stored.
  if (!ov::zqv::isPassableArgument(*found)) {
    plat::logError("OVPrinterSetup: the printer's serial number " + redactedTail(*found) + " is not usable; none is kept");
    return;
  }
  serialNumber = *found;
  hasSerialNumber = true;
  plat::logInfo("OVPrinterSetup: serial number " + redactedTail(serialNumber));
}

// Monitoring agent.

void OVPrinterSetup::stopZQV() {
  if (!isAtLeastMavericks) return;
  runAgentProgram(ov::zqv::kLaunchctlPath, ov::zqv::unloadArgs());
  runAgentProgram(ov::zqv::kLaunchctlPath, ov::zqv::stopArgs());
}

void OVPrinterSetup::launchZQV() {
  // Loading also needs the print queue, while stopZQV does not ask for it.
  if (!isAtLeastMavericks || !orvekQExist) return;
  runAgentProgram(ov::zqv::kLaunchctlPath, ov::zqv::loadArgs());
  runAgentProgram(ov::zqv::kLaunchctlPath, ov::zqv::startArgs());
}

void OVPrinterSetup::startZqvStatusCheck() {
  // Without a serial number the answer could not be matched, as processZqvStatusCheck compares it
  // with the one held here.
  if (!isAtLeastMavericks || !hasSerialNumber) return;
  if (!ov::zqv::isPassableArgument(serialNumber) || !ov::zqv::isPassableArgument(model)) {
    plat::logError("OVPrinterSetup: no status check: the serial number or the model is not usable");
    return;
  }
  runAgentProgram(zqvPath, ov::zqv::statusCheckArgs(serialNumber, model));
  plat::logInfo("TnC status check started");
}

void OVPrinterSetup::observeAgentNotifications() {
  if (!agentObserverObject) {
    agentObserverObject = std::make_shared<AgentObserver>();
    agentObserverObject->section = shared();
  }
  // A non-zero id means already registered, so calling this again adds no second observer.
  if (!agentObserver) agentObserver = ov::AgentNotificationCenter::shared().addObserver(agentObserverObject.get());
  // A failed connection is logged but not passed on; with no answer coming, waitForTnCStatus runs
  // to its limit.
  if (!ov::OVAgentBridge::shared().connect())
    plat::logError("OVPrinterSetup: no session bus: the agent's answer cannot be heard");
}

void OVPrinterSetup::stopObservingAgent() {
  if (agentObserver) ov::AgentNotificationCenter::shared().removeObserver(agentObserver);
  // Zero marks "not registered", which makes a second call harmless and lets
  // observeAgentNotifications register anew.
  agentObserver = 0;
}

void OVPrinterSetup::processZqvStatusCheck(const plat::Value& userInfo) {
  plat::logInfo("Status notification was received");
  if (userInfo.kind() == plat::ValueKind::Dictionary && userInfo.size() > 0) {
    plat::Value serial = userInfo.get("serialNumber");
    // An answer about another printer changes neither the opt-in nor the link.
    if (hasSerialNumber && serial.kind() == plat::ValueKind::String && serial.str() == serialNumber) {
      optInValue = static_cast<int>(ov::integerOfValue(userInfo.get("isOptIn")).value_or(0));
      if (optInValue == 1) {
        plat::Value link = userInfo.get("link");
        std::string text = link.kind() == plat::ValueKind::String ? std::string(link.str()) : std::string();
        // The link is later handed to the agent's program as an argument, so hasTncURL is set just
        // for text that passes the same test as the serial number.
        if (ov::zqv::isPassableArgument(text)) {
          tncURL = text;
          hasTncURL = true;
        } else {
          plat::logError("OVPrinterSetup: the agent's terms link " + redactedTail(text) + " is not usable");
        }
      }
    }
    plat::logInfo("Info dictionary has data");
  }
  // Set for an empty or foreign answer as well, since it is what ends the loop in
  // waitForTnCStatus.
  checkedTnCStatus = true;
}

void OVPrinterSetup::waitForTnCStatus(plat::ui::View* sender) {
  if (!vtl || whichConn != 1 || checkedTnCStatus || !isAtLeastMavericks || !hasZQV) return;
  // The nested loop runs presses and timers: the junction's buttons stay off meanwhile and the
  // junction refuses to run again, so the host is handed over to once.
  std::vector<std::pair<plat::ui::Control*, bool>> was;
  // The sender may also be one of the buttons listed below. Recorded twice, it would be saved
  // first as enabled and then as disabled, and the restoring loop would leave it off.
  auto off = [&was](plat::ui::Control* c) {
    if (!c || std::any_of(was.begin(), was.end(), [c](const auto& w) { return w.first == c; })) return;
    was.emplace_back(c, c->isEnabled());
    c->setEnabled(false);
  };
  off(dynamic_cast<plat::ui::Control*>(sender));
  for (const auto& b : {printTestPageContinueButton, printTestPageButton, addPrinterContinueButton, addPrinterButton,
                        usb1ContinueButton})
    off(b.get());
  inTnCWait = true;
  // At most 11 rounds of one second. The flag is looked at between rounds, so an answer after 3.2
  // seconds is noticed when the fourth round ends.
  for (int i = 0; i < 11 && !checkedTnCStatus; ++i) plat::RunLoop::main().runFor(std::chrono::seconds(1));
  inTnCWait = false;
  // Each control gets back the state it had, so a button that was off before the wait stays off.
  for (auto& [c, on] : was) c->setEnabled(on);
}

void OVPrinterSetup::startZqvTnCRequest() {
  // The serial number comes from printerAccessDidEndNotification and the link from
  // processZqvStatusCheck; lacking either, there is nothing to request.
  if (!isAtLeastMavericks || !hasSerialNumber || !hasTncURL) return;
  if (!ov::zqv::isPassableArgument(serialNumber) || !ov::zqv::isPassableArgument(tncURL)) return;
  runAgentProgram(zqvPath, ov::zqv::termsRequestArgs(serialNumber, tncURL));
}

plat::ui::TerminateReply OVPrinterSetup::applicationShouldTerminate(plat::ui::Application&) {
  // What the host's handler would have done for the web-installer build's download folder,
  // once asked to (the cloud offer's end asks before the no-fax-queue end).
  if (deleteTempFolderAtQuit && ov::infoHas("DataFilePath") && ov::infoHas("DownloadFolder")) {
    auto removed = ov::removeDownloadFolder(ov::infoString("DownloadFolder"));
    if (!removed.ok()) plat::logError("OVPrinterSetup: " + removed.error().message);  // never stops the quit
  }
  // launchZQV makes its own checks for the queue and the system, and its commands are not waited
  // for, so the quit is not held up.
  if (hasZQV) launchZQV();
  return plat::ui::TerminateReply::Now;
}
