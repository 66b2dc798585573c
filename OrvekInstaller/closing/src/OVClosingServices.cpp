#include "ov/closing/OVClosingServices.h"

#include <cctype>

#include "ov/closing/agent_bridge.h"
#include "ov/closing/closing_checks.h"
#include "ov/closing/closing_settings.h"
#include "ov/closing/monitoring_agent.h"
#include "ov/closing/outside_program.h"
#include "ov/wizard/QRMTProtocol.h"
#include "ov/wizard/config.h"
#include "ov/wizard/system_checks.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/net.h"
#include "plat/system.h"

using plat::ui::Application;
using plat::ui::Rect;

namespace {

// Starts a program already resolved to a real path, when a file is there; waits when asked.
// One that is not waited for outlives the wizard, which usually quits right after.
void runResolved(const std::string& path, const std::vector<std::string>& args, bool wait) {
  if (path.empty() || !plat::pathExists(path)) return;
  if (!wait) {
    auto started = ov::startOutsideProgram(path, args);
    if (!started.ok()) plat::logError(started.error().message);
    return;
  }
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = args;
  auto p = plat::Process::start(spec, {}, plat::RunLoop::current());
  if (p.ok()) p->waitFor();
}

void shrinkToOnePoint(plat::ui::Window& w) {
  Rect r = w.frame();
  w.setFrame(Rect(r.origin, {1, 1}), false);
}

}  // namespace

OVClosingServices::OVClosingServices(OVClosingFields fields) : f_(fields), alive_(std::make_shared<bool>(true)) {}

OVClosingServices::~OVClosingServices() {
  *alive_ = false;
  stopObservingAgentNotifications();
  if (waitTimer_) Application::shared().runLoop().cancelTimer(waitTimer_);
}

bool OVClosingServices::CheckInternetConnection() {
  if (ov::infoHas("CtlFilePath")) f_.controlFilePath = ov::infoString("CtlFilePath");
  return ov::checkInternetConnection(ov::infoString("CtlFilePath"));
}

// Timed alerts.

void OVClosingServices::runTimedAlert(const std::string& text, int32_t seconds) {
  alert_ = std::make_unique<plat::ui::Alert>();
  alert_->addButton("OK").setHidden(true);
  alert_->setMessageText(text);
  plat::RunLoop& loop = Application::shared().runLoop();
  plat::Duration after = std::chrono::seconds(seconds > 0 ? seconds : 0);
  std::weak_ptr<bool> alive = alive_;
  // Only in the modal-panel mode: the timer fires inside the alert's modal run.
  auto timer = loop.addTimer(after, [this, alive] {
    if (auto a = alive.lock(); a && *a) killWindow();
  }, plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
  alert_->runModal();  // the alert may be let go while it runs
  loop.cancelTimer(timer);
}

void OVClosingServices::killWindow() {
  if (!alert_) return;
  std::unique_ptr<plat::ui::Alert> going = std::move(alert_);
  going->window().close();
  Application::shared().abortModal();
}

void OVClosingServices::showZQVAlertPanel() { runTimedAlert(f_.zqvAlertText, f_.zqvTimerValue); }

void OVClosingServices::showORegAlertPanel() {
  // The software summary vanishes behind the alert.
  if (f_.softwareSummaryWindow) shrinkToOnePoint(*f_.softwareSummaryWindow);
  runTimedAlert(f_.oRegAlertText, f_.oRegAlertTimer);
}

// Closing the summaries.

void OVClosingServices::closeSummary(plat::ui::View*) {
  Application& app = Application::shared();
  if (plat::ui::Window* w = app.mainWindow()) shrinkToOnePoint(*w);
  app.setIconImage(plat::ui::Image{"", "", {1, 1}});
  enableQuit(false);
  if (f_.host.isInvite() && !f_.serialNumber.empty()) sendHubrinRegistrationInfo();
  if (f_.showTnC && !f_.serialNumber.empty() && !f_.tncUrl.empty()) f_.willLaunchZQV = true;
  if (f_.willLaunchZQV) {
    if (waiting_) return;  // a second close while the agent runs starts nothing more
    showZQVAlertPanel();
    if (startZqvTnCRequest()) return;  // the agent's end quits
  }
  app.terminate();
}

void OVClosingServices::sendHubrinRegistrationInfo() {
  auto* qrmt = dynamic_cast<QRMTProtocol*>(f_.qrmtPlugin.get());
  bool yes = qrmt && qrmt->registerWithSerialID(f_.serialNumber, f_.model);
  plat::logInfo("ID = " + f_.model + ", number = " + f_.serialNumber);
  plat::logInfo(std::string("reg = ") + (yes ? "yes" : "no"));
}

void OVClosingServices::closeSoftwareSummary(plat::ui::View*) {
  if (f_.hasOReg && CheckInternetConnection()) {
    if (f_.isRegRedirect) {
      showORegAlertPanel();
      doInitialWindowWithSize();
      loadLocation(f_.regUrlString);
      return;  // open until the registration window closes
    }
    if (f_.isOregAllowed) {
      showORegAlertPanel();
      launchOreg(false);
    }
  }
  Application::shared().terminate();
}

void OVClosingServices::launchOreg(bool wait) {
  std::string app = ov::registrationApplicationPath();
  if (app.empty()) {
    plat::logError("registration: no \"OrvekReg\" application is named");
    return;
  }
  runResolved(ov::registrationProgramPath(app), {}, wait);
}

// The registration web window.

void OVClosingServices::doInitialWindowWithSize() {
  if (!f_.oRegWindow) return;
  plat::ui::Window& w = *f_.oRegWindow;
  w.setFrame(Rect(0, 0, f_.oRegWidth, f_.oRegHeight), false);
  w.center();
  w.setTitle(f_.oRegWindowTitle);
  w.makeKeyAndOrderFront();
}

void OVClosingServices::loadLocation(const std::string& location) {
  std::string url;
  for (char c : location)
    if (c != '"') url += c;
  if (!plat::net::isValidUrl(url)) {
    plat::logError("registration: \"" + url + "\" is not an address");
    return;
  }
  // The address comes from the control file: only a web page may open in the window (never a
  // local file or another scheme).
  auto scheme = url.substr(0, url.find(':'));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") {
    plat::logError("registration: \"" + url + "\" is not a web address");
    return;
  }
  if (!f_.aWebView) return;
  f_.aWebView->setFrameLoadDelegate(this);
  f_.aWebView->loadURL(url);
}

void OVClosingServices::decidePolicyForNavigation(plat::ui::WebView&, const plat::ui::NavigationAction&,
                                                  const plat::ui::WebRequest&, plat::ui::WebFrame&,
                                                  plat::ui::PolicyListener& listener) {
  listener.use();  // every navigation stays in the view
}

plat::ui::WebView* OVClosingServices::createWebView(plat::ui::WebView& sender, const plat::ui::WebRequest&) {
  return &sender;  // a new window's page loads in place
}

void OVClosingServices::didFinishLoad(plat::ui::WebView& view, plat::ui::WebFrame& frame) {
  if (!frame.isMainFrame()) return;
  if (plat::ui::Window* w = view.window()) w->makeFirstResponder(&frame.documentView());
  view.setPolicyDelegate(this);
  view.setUIDelegate(this);
}

// The monitoring agent.

void OVClosingServices::launchZQV() {
  if (!f_.isAtLeastMavericks) return;
  // Started at quit: they must outlive the wizard.
  std::string launchctl = plat::resolvePath(ov::zqv::kLaunchctlPath);
  runResolved(launchctl, ov::zqv::loadArgs(), false);
  runResolved(launchctl, ov::zqv::startArgs(), false);
}

bool OVClosingServices::observeAgentNotifications() {
  // The wizard's own centre is observed either way; only the bus says whether the agent can be heard.
  if (!observer_) observer_ = ov::AgentNotificationCenter::shared().addObserver(this);
  return ov::OVAgentBridge::shared().connect();
}

void OVClosingServices::stopObservingAgentNotifications() {
  if (!observer_) return;
  ov::AgentNotificationCenter::shared().removeObserver(observer_);
  observer_ = 0;
}

bool OVClosingServices::startZqvTnCRequest() {
  // Before 10.9 (or on another major version) nothing starts, so nothing would end a wait.
  if (!f_.isAtLeastMavericks) return false;
  std::string path = plat::resolvePath(f_.zqvPath);
  if (f_.zqvPath.empty() || !plat::pathExists(path)) {
    plat::logError("monitoring agent: no agent tool at \"" + f_.zqvPath + "\"");
    return false;
  }
  bool bus = observeAgentNotifications();
  std::weak_ptr<bool> alive = alive_;
  auto onExit = [this, alive](const plat::ExitStatus& st) {
    auto a = alive.lock();
    if (!a || !*a || !waiting_) return;
    // A clean exit may leave the agent's window to others; a failed one ends the wait.
    if (st.kind == plat::ExitStatus::Kind::Signaled || (st.kind == plat::ExitStatus::Kind::Exited && st.code != 0))
      endAgentWait("the agent " + st.describe());
  };
  // The agent outlives the wizard: its window may still be closing when the wizard quits.
  auto p = ov::startOutsideProgram(path, ov::zqv::termsRequestArgs(f_.serialNumber, f_.tncUrl), onExit);
  if (!p.ok()) {
    plat::logError("monitoring agent: " + p.error().message);
    return false;
  }
  if (!bus) {
    plat::logError("monitoring agent: no session bus, so its end cannot be heard; not waiting");
    return false;
  }
  waiting_ = true;
  waitTimer_ = Application::shared().runLoop().addTimer(ov::closingSettings().agentWaitTimeout, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    waitTimer_ = 0;
    endAgentWait("no word from the agent in time");
  });
  return true;
}

void OVClosingServices::zqvDidClose(std::string_view notificationName) { endAgentWait(std::string(notificationName)); }

void OVClosingServices::endAgentWait(const std::string& why) {
  plat::logInfo("monitoring agent: done (" + why + ")");
  stopObservingAgentNotifications();
  if (waitTimer_) Application::shared().runLoop().cancelTimer(waitTimer_);
  waitTimer_ = 0;
  waiting_ = false;
  Application::shared().terminate();
}

void OVClosingServices::enableQuit(bool enable) { ov::enableQuit(enable); }

// Delegate answers.

plat::ui::TerminateReply OVClosingServices::applicationShouldTerminate(plat::ui::Application&) {
  if (f_.isDownload && f_.deleteTempFolder && ov::infoHas("DownloadFolder")) {
    auto removed = ov::removeDownloadFolder(ov::infoString("DownloadFolder"));
    if (!removed.ok()) plat::logError(removed.error().message);  // never stops the quit
  }
  if (f_.hasZQV && f_.orvekQExist) launchZQV();
  return plat::ui::TerminateReply::Now;
}

bool OVClosingServices::applicationShouldTerminateAfterLastWindowClosed(plat::ui::Application&) {
  closeSummary(nullptr);
  return true;
}

bool OVClosingServices::windowShouldClose(plat::ui::Window&) {
  Application::shared().terminate();
  return true;
}
