/*
 * Runs one child process at a time and passes its output lines to the package that asked for it,
 * closing each run with the end marker. run() picks the privileged or the plain route; on both,
 * lines go to readPipe() and the exit to taskExited(), while a run that cannot start ends through
 * endSoon(). The state is one process-wide RunnerState, and its run counter lets late callbacks of
 * an earlier run be told apart and dropped. createAuthorization() must have succeeded before
 * rights are requested, which both factory methods see to.
 */
#include "Auth.h"

#include <algorithm>
#include <cctype>

#include "InstallPackage.h"
#include "OVInstall.h"
#include "ov/wizard/system_checks.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/text_encoding.h"
#include "plat/ui/alert.h"

namespace {

// Shared by all runners: one package runs at a time.
struct RunnerState {
  std::shared_ptr<plat::security::Authorization> myAuthorizationRef;
  std::optional<std::string> installerPath;
  // 0 good, 1 empty path, 2 no installer path or a plain start that failed, 4 an error line or a
  // failed exit, 5 rights refused or a privileged start that failed.
  int32_t result = 0;
  std::shared_ptr<InstallPackage> senderClass;
  // Set by plain runs only; a privileged child is held by the authorization layer.
  std::optional<plat::Process> task;
  uint64_t run = 0;       // which run the callbacks belong to
  bool stopped = false;   // an error line was seen: later lines are read and dropped
  bool privileged = false;
};

// Never destroyed: a helper still running at exit ends with our end of its pipe.
RunnerState& state() {
  static RunnerState* s = new RunnerState;
  return *s;
}

bool containsError(const std::string& line) {
  static const std::string word = "error";
  // Only the line's side is lowered, so the word itself must stay lower case. It matches anywhere
  // in the line: "Installer ERROR 3" counts.
  auto it = std::search(line.begin(), line.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != line.end();
}

// Invalid UTF-8 is kept readable (replacement characters), so the line still counts.
std::string asText(const std::string& line) {
  if (plat::isValidUtf8(line)) return line;
  std::string out;
  // Each byte from 0x80 up becomes one replacement character, so a valid two-byte letter in a
  // broken line turns into two of them.
  for (unsigned char c : line) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
  return out;
}

bool hasExtension(const std::string& path, std::string_view ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/tmp/a.pkg/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string e = path.substr(dot + 1);
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e == ext;
}

}  // namespace

std::shared_ptr<Auth> Auth::initWithInstallerPath(std::optional<std::string> path) {
  // An absent or empty path is accepted here; it shows up later as result 2, when a package is
  // run.
  state().installerPath = std::move(path);
  if (createAuthorization() != 0) return nullptr;
  auto a = std::make_shared<Auth>();
  state().result = 0;
  ov::OSVersion v = ov::currentOSVersion();
  a->osMajor = v.major;
  a->osMinor = v.minor;
  // 10.6 gives true, 10.7 false, and 11.0 false because the major number differs.
  a->isBelowLion = v.major == 10 && v.minor <= 6;
  return a;
}

// Leaves the version fields at zero, so isBelowLion stays false, and keeps the installer path
// stored earlier.
std::shared_ptr<Auth> Auth::init() {
  if (createAuthorization() != 0) return nullptr;
  state().result = 0;
  return std::make_shared<Auth>();
}

int32_t Auth::result() { return state().result; }
std::optional<std::string> Auth::installerPath() { return state().installerPath; }

int32_t Auth::createAuthorization() {
  auto& s = state();
  if (s.myAuthorizationRef) return 0;
  // An authority that asks yes or no (the demo's) asks in the installer's own window model.
  if (!plat::security::confirmHandler()) {
    plat::security::setConfirmHandler([](const std::string& prompt) {
      plat::ui::Alert alert;
      alert.setMessageText(prompt);
      alert.addButton(OVInstall::ownString("Yes").value_or("Yes"));
      alert.addButton(OVInstall::ownString("No").value_or("No"));
      // The answer depends on button order: "Yes" must be added first.
      return alert.runModal() == plat::ui::kAlertFirstButton;
    });
  }
  auto ref = plat::security::Authorization::create(plat::security::defaultAuthority());
  if (!ref) {
    plat::logError("Authorization: " + ref.error().message);
    return static_cast<int32_t>(plat::security::AuthStatus::Internal);
  }
  auto& store = (*ref)->store();
  // A right that is already stored is left as it is; only a missing one is made from the
  // administrator rule.
  if (!store.hasOwnRule(rightName)) {
    auto admin = store.rule(adminRightName);
    if (!admin) return static_cast<int32_t>(plat::security::AuthStatus::Denied);
    // The change below is made on a copy, so the administrator rule keeps its own time-out.
    plat::Value rule = admin->deepCopy(plat::Mutability::Mutable);
    if (rule.contains("timeout")) rule.set("timeout", plat::Value::string("3600"));
    auto st = store.setRule(rightName, rule);
    if (!st) {
      plat::logError("Authorization: cannot store the installer's right: " + st.error().message);
      return static_cast<int32_t>(plat::security::AuthStatus::Internal);
    }
  }
  // Stored last, so after a failure above the next call starts the set-up again.
  s.myAuthorizationRef = *ref;
  return 0;
}

int32_t Auth::copyAuthorization(size_t length, const char* path) {
  auto& s = state();
  if (!s.myAuthorizationRef) return static_cast<int32_t>(plat::security::AuthStatus::Internal);
  std::optional<std::string> value;
  // The terminator is dropped if length counts it: "tool" with length 5 or 4 gives the same four
  // characters.
  if (path) value = std::string(path, length > 0 && path[length - 1] == '\0' ? length - 1 : length);
  return static_cast<int32_t>(
      s.myAuthorizationRef->copyRights(rightName, std::move(value), plat::security::AuthFlags{true, true}));
}

bool Auth::isPackagePath(const std::string& path) { return hasExtension(path, "pkg") || hasExtension(path, "mpkg"); }

std::vector<std::string> Auth::installerArguments(const std::string& path) const {
  // The -verboseR output carries the "installer:%" lines from which the section reads its
  // percentage.
  if (isBelowLion) return {"-verboseR", "-pkg", path, "-target", "/"};
  return {"-verboseR", "-allowUntrusted", "-pkg", path, "-target", "/"};
}

plat::LaunchSpec Auth::launchSpec(const std::string& tool, std::vector<std::string> args) const {
  plat::LaunchSpec spec;
  spec.path = tool;
  spec.args = std::move(args);
  // The tool installs onto the system we run on.
  if (plat::systemRoot() != "/") spec.env.emplace_back("OV_SYSTEM_ROOT", plat::systemRoot());
  return spec;
}

// A return of 0 does not mean success: later failures are told through result() and the end
// marker.
int32_t Auth::run(const std::shared_ptr<InstallPackage>& package, const std::string& path, bool authorization) {
  auto& s = state();
  s.result = 0;
  // If this stayed set from a failed run, readPipe() would drop the next run's lines.
  s.stopped = false;
  if (path.empty()) {
    s.result = 1;
    s.senderClass = package;
    endSoon();  // the run goes on with the next package
    return 1;
  }
  if (authorization) runWithAuthorization(package, path);
  else runWithoutAuthorization(package, path);
  return 0;
}

// Posts the end instead of calling setInstalled() directly, because the marker can start the next
// package and so enter run() again before this call has returned. The new run number also makes
// callbacks of a failed start stale.
void Auth::endSoon() {
  auto& s = state();
  uint64_t run = ++s.run;
  auto self = shared_from_this();
  plat::RunLoop::main().post([self, run] {
    if (state().run == run) self->setInstalled();
  });
}

void Auth::runWithAuthorization(const std::shared_ptr<InstallPackage>& package, const std::string& path) {
  state().senderClass = package;
  runWithAuthorizationInSeparateThread(path);
}

void Auth::runWithAuthorizationInSeparateThread(const std::string& path) {
  auto& s = state();
  std::string tool;
  std::vector<std::string> args;
  if (isPackagePath(path)) {
    if (!s.installerPath || s.installerPath->empty()) {
      s.result = 2;
      endSoon();
      return;
    }
    tool = plat::resolvePath(*s.installerPath);
    args = installerArguments(path);
  } else if (hasExtension(path, "app") && plat::isDirectory(path)) {
    auto bundle = plat::Bundle::open(path);
    if (bundle) tool = (*bundle)->executablePath();
  }
  if (tool.empty()) {
    // Neither a package nor an application (the "bonus" marker): nothing to run.
    endSoon();
    return;
  }
  std::string text = tool;  // UTF-8 with its terminator, as the rights request takes it
  // Asked before a run number is taken or anything is started; a refusal ends the run with result
  // 5.
  if (copyAuthorization(text.size() + 1, text.c_str()) != 0) {
    plat::logError("Install with authorization: the rights for " + tool + " were not given");
    s.result = 5;
    endSoon();
    return;
  }
  uint64_t run = ++s.run;
  s.privileged = true;
  auto self = shared_from_this();
  // The authority reads the output on its own worker thread; every line and the end come
  // back to the main thread, where the package and the section live.
  plat::ProcessCallbacks cb;
  cb.onStdout = [self, run](const std::string& line) {
    plat::RunLoop::main().post([self, run, line] {
      // The check is made here on the main thread, not in the worker's callback, so the shared
      // state is not touched from two threads.
      if (state().run == run) self->readPipe(line, true);
    });
  };
  cb.onExit = [self, run](const plat::ExitStatus& st) {
    plat::RunLoop::main().post([self, run, st] {
      if (state().run == run) self->taskExited(st);
    });
  };
  auto st = s.myAuthorizationRef->executeWithPrivileges(rightName, launchSpec(tool, args), std::move(cb));
  if (!st) {
    plat::logError("Install with authorization: cannot start " + tool + ": " + st.error().message);
    s.result = 5;
    endSoon();
  }
}

void Auth::runWithoutAuthorization(const std::shared_ptr<InstallPackage>& package, const std::string& path) {
  auto& s = state();
  s.senderClass = package;
  // Checked before the extension, unlike on the privileged route, so without an installer path
  // even a non-package entry ends with result 2.
  if (!s.installerPath || s.installerPath->empty()) {
    s.result = 2;
    endSoon();
    return;
  }
  if (!isPackagePath(path)) {
    endSoon();  // only packages go to the installer tool
    return;
  }
  std::string tool = plat::resolvePath(*s.installerPath);
  uint64_t run = ++s.run;
  s.privileged = false;
  auto self = shared_from_this();
  plat::ProcessCallbacks cb;
  // The main loop is handed to Process::start below, so these callbacks do not post again.
  cb.onStdout = [self, run](const std::string& line) {
    if (state().run == run) self->readPipe(line, false);
  };
  cb.onExit = [self, run](const plat::ExitStatus& st) {
    if (state().run == run) self->taskExited(st);
  };
  auto p = plat::Process::start(launchSpec(tool, installerArguments(path)), std::move(cb), plat::RunLoop::main());
  if (!p) {
    plat::logError("Install without authorization: cannot start " + tool + ": " + p.error().message);
    s.result = 2;
    endSoon();
    return;
  }
  s.task = *p;
}

void Auth::readPipe(const std::string& raw, bool privileged) {
  auto& s = state();
  if (s.stopped) return;  // read to the end so the tool never blocks, but not used
  std::string line = asText(raw);
  if (containsError(line)) {
    // Stays 4 even if the tool then exits with success.
    s.result = 4;
    s.stopped = true;
    plat::logError(std::string(privileged ? "Install with authorization error: " : "Install without authorization error: ") + line);
    return;
  }
  if (s.senderClass) s.senderClass->setProgress(line);
}

void Auth::taskExited(const plat::ExitStatus& status) {
  auto& s = state();
  s.task.reset();
  // A result set by an error line is kept, and the failure is not logged twice.
  if (!status.success() && s.result == 0) {
    s.result = 4;
    plat::logError("Install " + std::string(s.privileged ? "with" : "without") + " authorization: the installer " + status.describe());
  }
  // Must come before setInstalled(): the marker can start the next run at once, and raising the
  // counter afterwards would make that run's callbacks stale.
  ++s.run;  // nothing more of this run is read
  setInstalled();
}

void Auth::setInstalled() {
  // The local copy keeps the package alive while a following run replaces senderClass.
  auto pkg = state().senderClass;
  if (pkg) pkg->setProgress(kEndMarker);
}

void Auth::resetForTesting() {
  auto& s = state();
  s.myAuthorizationRef.reset();
  s.installerPath.reset();
  s.result = 0;
  s.senderClass.reset();
  s.task.reset();
  // Raised, not zeroed, so callbacks still waiting do not match a later run.
  ++s.run;
  s.stopped = false;
}
