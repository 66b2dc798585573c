// The exchange with the outside network set-up application: the request written from the
// template, the application started and watched by the pid we started, the reply read and the
// wizard moved on by its code.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "OVPrinterSetup.h"
#include "ov/closing/closing_checks.h"
#include "ov/wizard/config.h"
#include "ov/wizard/window_style.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "wireless_library.h"

namespace {

constexpr const char* kReplyName = "orvektempQX.plist";
constexpr const char* kExecutable = "/Contents/MacOS/Marbelix Setup";
constexpr size_t kMaxReplyBytes = 1 << 20;

enum RunKind { kRunFromButton = 0, kRunAfterNetworkSearch = 1, kRunAfterUSBSearch = 2 };

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The file system stamps files with the coarse clock; so must the start of a run.
int64_t coarseNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return nanos(t);
}

std::string baseNameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void wipe(std::string& secret) {
  if (!secret.empty()) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  }
  secret.clear();
}

std::string resolvedApplicationPath() {
  std::string configured = ov::infoString("MarbelixSetup");
  if (configured.empty()) return {};
  return configured.front() == '/' ? plat::resolvePath(configured) : pathBesideInstaller(configured);
}

}  // namespace

std::string sharedTmp() { return plat::resolvePath("/private/tmp"); }

bool isBaseName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool OVPrinterSetup::deleteOrvekTempQX(const std::string& name) {
  if (!isBaseName(name)) {
    plat::logError("OVPrinterSetup: not a temporary file name: " + name);
    return false;
  }
  // A link is removed as a link.
  std::string path = sharedTmp() + "/" + name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    plat::logError("OVPrinterSetup: cannot remove " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

void OVPrinterSetup::startMarbelix(plat::ui::View* sender) {
  if (startMarbelixButton) startMarbelixButton->setEnabled(false);
  startMarbelixRun(sender, kRunFromButton);
}

void OVPrinterSetup::startSpecialMarbelix() { startMarbelixRun(newAutoConnectContinueButton.get(), kRunAfterNetworkSearch); }

void OVPrinterSetup::startUSBSpecialMarbelix() { startMarbelixRun(startMarbelixButton.get(), kRunAfterUSBSearch); }

void OVPrinterSetup::startMarbelixRun(plat::ui::View* cancelSender, int kind) {
  if (marbelixPid_ != 0) {
    plat::logError("OVPrinterSetup: the network set-up application still runs");
    return;
  }
  const std::string templatePath = pathBesideInstaller(ov::infoString("orvekTempQX"));
  requestName_ = baseNameOf(templatePath);
  const bool named = isBaseName(requestName_);
  // A name we cannot free may hold someone else's request: it must not be taken for ours.
  const bool nameFree = named && deleteOrvekTempQX(requestName_);
  // No reply of an earlier run may stand for this one.
  deleteOrvekTempQX(kReplyName);
  if (named && !nameFree) {
    plat::logError("OVPrinterSetup: the set-up request's name is held by a file that cannot be removed");
    endRunBeforeItStarts();
    return;
  }

  requestStamp_ = {};
  auto request = named ? plat::readPlistFile(templatePath, plat::Mutability::Mutable)
                       : plat::Result<plat::Value>(plat::makeError("no template configured", EINVAL));
  if (request.ok() && request->kind() == plat::ValueKind::Dictionary) {
    plat::Value& r = *request;
    auto put = [&r](const char* key, const std::string& value) { r.set(key, plat::Value::string(value)); };
    const auto& g = printerSetupGlobals();
    if (kind == kRunFromButton && performingWAC) {
      put("CablelessHelpPath", pathBesideInstaller(ov::infoString("CablelessHelpPath")));
      put("ConnectionType", "8");
      put("UI", "2");
      if (optionsButton) optionsButton->setEnabled(false);
      if (auto* c = dynamic_cast<plat::ui::Control*>(cancelSender)) c->setEnabled(false);
      if (ssidSelectConfig) put("SSID", g.ssidName);
      if (hasWAC12Option == 1 && hasWacOption == 2) put("wac_md", "4");
    } else {
      if (kind == kRunFromButton) {
        if (whichConn == 0 && panelButton && panelButton->state() == plat::ui::kStateOn) {
          put("ConnectionType", "2");
          put("UI", "2");
        } else if (whichConn == 2 && whichTime == 0) {
          put("ConnectionType", "3");
        } else if (whichTime == 1) {
          put("ConnectionType", "4");
          put("UI", "2");
        } else if (isWifiDirect) {
          put("ConnectionType", "4");
          put("UI", "7");
        }
      } else if (kind == kRunAfterNetworkSearch) {
        put("ConnectionType", "4");
        put("UI", "2");
      }
      if (ssidSelectConfig) put("SSID", g.ssidName);
    }
    auto text = plat::writePlist(r);
    const std::string path = sharedTmp() + "/" + requestName_;
    auto written = text.ok() ? plat::writeFileAtomic(path, *text, 0600) : plat::Status(text.error());
    if (!written.ok()) {
      plat::logError("OVPrinterSetup: cannot write the set-up request: " + written.error().message);
      endRunBeforeItStarts();
      return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
      requestStamp_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), nanos(st.st_mtim)};
  } else {
    plat::logError("OVPrinterSetup: no set-up request template at " + templatePath);
  }

  const std::string app = resolvedApplicationPath();
  if (app.empty() || !plat::pathExists(app)) {
    plat::logError("OVPrinterSetup: no network set-up application at " + app);
    wipe(printerSetupGlobals().wirelessPassword);
    cancelWizard(cancelSender);
    std::weak_ptr<OVPrinterSetup> self = shared();
    std::string name = requestName_;
    plat::RunLoop::main().addTimer(std::chrono::milliseconds(500), [self, name] {
      if (auto s = self.lock(); s && isBaseName(name)) s->deleteOrvekTempQX(name);
    });
    return;
  }

  plat::LaunchSpec spec;
  if (ssidSelectConfig) {
    // The application's interface takes the password as its argument: never logged, and
    // wiped once the run ends.
    spec.path = app + kExecutable;
    spec.args = {"-pwd", printerSetupGlobals().wirelessPassword};
  } else {
    auto bundle = plat::Bundle::open(app);
    spec.path = bundle.ok() && plat::isExecutableFile((*bundle)->executablePath()) ? (*bundle)->executablePath()
                                                                                    : app + kExecutable;
  }
  runStartNs_ = coarseNow();
  std::weak_ptr<OVPrinterSetup> self = shared();
  auto pid = std::make_shared<pid_t>(0);
  plat::ProcessCallbacks callbacks;
  callbacks.onExit = [self, pid](const plat::ExitStatus&) {
    if (auto s = self.lock()) s->doneWithMarbelixSetup(*pid);
  };
  auto started = plat::Process::start(spec, std::move(callbacks), plat::RunLoop::main());
  if (spec.args.size() > 1) wipe(spec.args[1]);
  if (!started.ok()) {
    plat::logError("OVPrinterSetup: cannot start " + spec.path + ": " + started.error().message);
    wipe(printerSetupGlobals().wirelessPassword);
    finishMarbelixRun(std::nullopt);
    return;
  }
  *pid = started->pid();
  marbelixPid_ = started->pid();
  plat::logInfo("OVPrinterSetup: network set-up application started as " + std::to_string(marbelixPid_));
  marbelixSetupDidLaunch(marbelixPid_);
}

// The application would read whatever sits at the request's name: the run ends before it
// starts, as a run without an answer does.
void OVPrinterSetup::endRunBeforeItStarts() {
  wipe(printerSetupGlobals().wirelessPassword);
  finishMarbelixRun(std::nullopt);
}

void OVPrinterSetup::marbelixSetupDidLaunch(pid_t pid) {
  if (pid == 0 || pid != marbelixPid_) return;
  // Starting it again would make a second copy; a desktop front end raises its window instead.
  marbelixLaunchObserved = true;
  plat::logInfo("OVPrinterSetup: network set-up application is up");
}

namespace {
// The reply, only from a regular file of ours written since the run started, and never the
// request we wrote ourselves (the two may be one file).
std::optional<std::string> readReplyCode(int64_t runStartNs, uint64_t requestDevice, uint64_t requestInode,
                                         int64_t requestMtimeNs) {
  const std::string path = sharedTmp() + "/" + kReplyName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                nanos(st.st_mtim) >= runStartNs && static_cast<size_t>(st.st_size) <= kMaxReplyBytes &&
                !(static_cast<uint64_t>(st.st_dev) == requestDevice && static_cast<uint64_t>(st.st_ino) == requestInode &&
                  nanos(st.st_mtim) == requestMtimeNs);
  if (usable) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxReplyBytes;)
      text.append(buffer, static_cast<size_t>(n));
  } else {
    plat::logError("OVPrinterSetup: the set-up reply is not this run's own file; ignored");
  }
  ::close(fd);
  if (!usable) return std::nullopt;
  auto reply = plat::parsePlist(text);
  if (!reply.ok()) {
    plat::logError("OVPrinterSetup: unreadable set-up reply: " + reply.error().message);
    return std::nullopt;
  }
  auto code = reply->get("ReturnCode");
  if (code.kind() != plat::ValueKind::String) return std::nullopt;
  return std::string(code.str());
}
}  // namespace

void OVPrinterSetup::doneWithMarbelixSetup(pid_t pid) {
  if (pid == 0 || pid != marbelixPid_) return;  // someone else's program
  marbelixPid_ = 0;
  marbelixLaunchObserved = false;
  wipe(printerSetupGlobals().wirelessPassword);
  finishMarbelixRun(readReplyCode(runStartNs_, requestStamp_.device, requestStamp_.inode, requestStamp_.mtimeNs));
}

void OVPrinterSetup::finishMarbelixRun(const std::optional<std::string>& code) {
  plat::logInfo("OVPrinterSetup: network set-up answered " + (code ? *code : std::string("nothing")));
  const bool stellix = ov::infoInteger("Stellix") != 0;
  if (removeUSBQ && !performingWAC) {
    checkQues(printerType);
    deleteUSBQ();
  }
  auto continueFromStart = [this] {
    if (startMarbelixContinueButton) {
      startMarbelixContinueButton->setEnabled(true);
      startMarbelixContinueButton->setKeyEquivalent("\r");
    }
  };
  if ((!performingWAC && !ssidSelectConfig) || isTempUSB5WAC) {
    if (code == "0") {
      continueFromStart();
      if (stellix) loadAddQueues();
      nextFromStartMarbelix(startMarbelixContinueButton.get());
    } else if (!isAutoSearchTime || whichConn != 0) {
      returnCurrentScreen(startMarbelixWindow);
      ov::enableQuit(true);
      if (whichConn == 0) prepareSetupFailed(true, kFailureWiFi);
      else if (whichConn == 2) prepareSetupFailed(true, kFailureWired);
    } else {
      showUSBAutoSearch();
    }
    return;
  }
  performingWAC = false;
  const bool lastWasNetworkList = !screenLogger.empty() && screenLogger.back() == kScreenNetworkList;
  if (code == "-1" || code == "-3" || code == "-4") {
    if (isAutoSearchTime) {
      showAutoSearch();
      return;
    }
    bool pop = false;
    if (WindowPtr holder = cablelessFailureHolder(&pop)) returnCurrentScreen(holder);
    if (pop) {
      screenLogger.pop_back();
      if (!screenOption.empty()) screenOption.pop_back();
    }
    ov::enableQuit(true);
    prepareSetupFailed(true, ssidSelectConfig ? kFailureCableless5GHz : kFailureCableless);
  } else if (code == "-98" || code == "-99") {
    if (wacRestartWindow) {
      if (mainWindow_) wacRestartWindow->setFrameOrigin(mainWindow_->frame().origin);
      if (stellix) {
        loadWiFiByPanel();
        ov::stellixImageStyleForWindow(*wacRestartWindow);
      }
      wacRestartWindow->makeKeyAndOrderFront();
    }
    if (mainWindow_) mainWindow_->close();
    ov::enableQuit(true);
  } else if (code == "0") {
    if (ssidSelectConfig) {
      returnCurrentScreen(lastWasNetworkList ? SSIDWindow : wacWizardWindow);
      loadAddPrinter();
    } else {
      continueFromStart();
      nextFromStartMarbelix(startMarbelixContinueButton.get());
    }
    if (stellix) {
      loadAddQueues();
      loadAddQueues();
    }
  } else {
    returnCurrentScreen(newAutoConnectWindow);
    ov::enableQuit(true);
    prepareSetupFailed(true, kFailureCableless);
  }
}

OVPrinterSetup::WindowPtr OVPrinterSetup::cablelessFailureHolder(bool* pop) {
  const bool lastWasNetworkList = !screenLogger.empty() && screenLogger.back() == kScreenNetworkList;
  WindowPtr holder;
  *pop = false;
  auto chosenNetworkRow = [&] {
    if (ssidSelectConfig && lastWasNetworkList) {
      holder = SSIDWindow;
      *pop = true;
    } else {
      holder = wacWizardWindow;
    }
  };
  if (hasWacOption == 1) {
    if (hasWAC12Option == 1) chosenNetworkRow();
    else holder = ssidSelectConfig ? SSIDWindow : newAutoConnectWindow;
  } else if (hasWacOption == 2) {
    if (ssidSelectConfig) chosenNetworkRow();
    else holder = startMarbelixWindow;
  }
  return holder;
}

void OVPrinterSetup::nextFromStartMarbelix(plat::ui::View*) {
  loadAddPrinter();
  returnCurrentScreen(startMarbelixWindow);
}
