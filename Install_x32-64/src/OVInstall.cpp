/*
 * Works through a list of packages, with each end marker triggering the next step. startInstall()
 * gets the authorization and beginInstallation() builds the list and starts the first package.
 * Output lines then arrive through setItemProgress(): a percentage moves the bar, and the end
 * marker counts the package and leads through continueInstallation() to the next package, the
 * retry alert or the end. finishInstallation() writes the item results before it hands over to the
 * host. List, counters and flags live in installState(), so a second object works on the same run.
 */
#include "OVInstall.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Auth.h"
#include "InstallPackage.h"
#include "ov/wizard/config.h"
#include "ov/wizard/system_checks.h"
#include "ov/wizard/window_style.h"
#include "plat/log.h"
#include "plat/ui/alert.h"

namespace {

// Used when the bundle's Info.plist lacks one of the retry alert's texts.
constexpr const char* kFallbackErrorTitle = "Installation failed";
constexpr const char* kFallbackErrorMessage =
    "A package could not be installed. Do you want to try the installation again?";

// The minor digit of the system's packed version number (0x10mp, each digit at most 9).
int packedMinorDigit() {
  ov::OSVersion v = ov::currentOSVersion();
  // 10.6 gives 6 and 10.15 gives 9; the next line gives 9 for 11 and later, so a test for "at
  // least 6" holds there too.
  if (v.major == 10) return std::clamp(v.minor, 0, 9);
  return v.major > 10 ? 9 : 0;
}

// Nothing when the marker is absent, 0 when no usable number follows it. "installer:%42.5" gives
// 42.5 and "installer:%250" gives 100.
std::optional<double> numberAfter(const std::string& line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + at + marker.size();
  // strtod would also take blanks, signs, "inf" and "nan"; only a digit or a point may start the
  // number.
  if (!(*start >= '0' && *start <= '9') && *start != '.') return 0.0;
  char* end = nullptr;
  double v = std::strtod(start, &end);
  if (end == start || !std::isfinite(v)) return 0.0;
  return std::min(v, 100.0);
}

}  // namespace

OVInstallState& installState() {
  static OVInstallState* s = new OVInstallState;  // lives as long as the process
  return *s;
}

OVInstall::OVInstall() {
  auto& st = installState();
  itemProgress_.clear();
  st.overallProgress = 0;
  st.packagesToInstall = 0;
  st.packagesInstalled = 0;
  // Quitting is refused from construction on, even before startInstall(), until
  // finishInstallation() clears this.
  st.busyInstalling = true;
  st.identifier = kIdentifier;
}

void OVInstall::describeConnections(plat::ui::Connections& c) {
  // The window file's title stays the window's title until "WindowTitle" says otherwise.
  c.outlet("mainWindow", [this](const plat::ui::OutletTarget& t) -> plat::Status {
    if (!t.window) return plat::makeError("cannot take " + t.description);
    mainWindow_ = t.window;
    windowTitleText_ = mainWindow_->title();
    return plat::okStatus();
  });
  c.outlet("contentView", contentView_);
  c.outlet("continueButton", continueButton_);
  c.outlet("progressBar", progressBar_);
  c.action("next:", [this](plat::ui::View& sender) { next(sender); });
  c.property("windowTitleText", [this] { return plat::ui::PropertyValue{windowTitleText_}; },
             [this](const plat::ui::PropertyValue& v) { setWindowTitleText(plat::ui::asString(v)); });
  // An absent title is shown to the window as an empty text.
  c.property("titleText", [this] { return plat::ui::PropertyValue{titleText_.value_or("")}; },
             [this](const plat::ui::PropertyValue& v) { setTitleText(plat::ui::asString(v)); });
  c.property("progressText", [this] { return plat::ui::PropertyValue{progressText_}; },
             [this](const plat::ui::PropertyValue& v) { setProgressText(plat::ui::asString(v)); });
}

void OVInstall::awakeFromNib() {
  if (mainWindow_ && !contentView_) contentView_ = mainWindow_->contentViewPtr();
  if (auto t = ownString("WindowTitle")) setWindowTitleText(*t);
  if (progressBar_) {
    // The same 0 to 100 scale that setProgress() works in.
    progressBar_->setMinValue(0);
    progressBar_->setMaxValue(100);
  }
  if (ov::infoInteger("Stellix") != 0) {
    doStellixImageStyle();
    if (continueButton_) ov::cloneButton(*continueButton_);
  }
}

std::shared_ptr<plat::Bundle> OVInstall::ownBundle() {
  if (auto b = plat::Bundle::withIdentifier(kIdentifier)) return b;
  return plat::ClassRegistry::bundleForClass("OVInstall");
}

// Gives nothing if the bundle or the key is missing or the value is not a string, so callers bring
// their own fallback.
std::optional<std::string> OVInstall::ownString(const std::string& key) {
  auto b = ownBundle();
  if (!b) return std::nullopt;
  plat::Value v = b->objectForInfoKey(key);
  if (v.kind() != plat::ValueKind::String) return std::nullopt;
  return std::string(v.str());
}

void OVInstall::setHostApp(OVHostApp* host) {
  hostApp_ = host;
  // A null host detaches the section but keeps the items it already has.
  if (host) setInstallItems(host->installItems());
}

void OVInstall::setWindowTitleText(std::string s) {
  // Stored before the notice, because the getters in describeConnections() read the member.
  windowTitleText_ = std::move(s);
  propertyChanged("windowTitleText");
}
void OVInstall::setTitleText(std::optional<std::string> s) {
  titleText_ = std::move(s);
  propertyChanged("titleText");
}
void OVInstall::setProgressText(std::string s) {
  progressText_ = std::move(s);
  propertyChanged("progressText");
}
void OVInstall::setItemProgress(std::string line) {
  itemProgress_ = std::move(line);
  observeValueForKeyPath("itemProgress", itemProgress_);
}

void OVInstall::next(plat::ui::View& sender) {
  if (hostApp_) hostApp_->sectionForward(sender);
}

std::string OVInstall::progressLabel(double percent) const {
  std::string label = ownString("Progress").value_or("");
  // The fraction is cut off, not rounded: 66.67 shows as 66.
  return label + ": " + std::to_string(static_cast<int>(percent)) + " %";
}

void OVInstall::startInstall() {
  auto& st = installState();
  st.myAuthorization = Auth::initWithInstallerPath(ownString("InstallerPath"));
  if (!st.myAuthorization) {
    // If no list has been built yet, reportResults() marks the items as failed.
    finishInstallation(5);
    return;
  }
  beginInstallation();
}

void OVInstall::beginInstallation() {
  auto& st = installState();
  // A retry also comes through here and starts from a fresh list, so packages that went well are
  // run again and old result codes are gone.
  st.installationList = std::make_shared<InstallPackageList>();
  buildInstallationList(installItems_, st.myAuthorization);
  // Must follow the building of the list, which sets the flag. Asking here, for no particular
  // tool, means a refusal stops the step before a package has run.
  if (st.needsAuthorization && Auth::copyAuthorization(0, nullptr) != 0) {
    finishInstallation(5);
    return;
  }
  st.packagesInstalled = 0;
  st.packagesToInstall = static_cast<int32_t>(st.installationList->size());
  st.overallProgress = 0;
  // Set directly, because setProgress() ignores a value below the current one and a retry has to
  // go back to zero.
  if (progressBar_) progressBar_->setValue(0);
  setTitleText(std::nullopt);
  setProgressText(progressLabel(0));
  if (st.packagesToInstall == 0) {
    finishInstallation(0);  // nothing ticked has a package: the step ends now
    return;
  }
  installPackages(st.installationList);
}

// Adds one package per path, an item's own before its children's: two paths and a ticked child
// with one path give three packages. An unticked item leaves out its whole branch.
void OVInstall::buildInstallationList(const OVInstallItemListPtr& items, const std::shared_ptr<Auth>& authorization) {
  if (!items) return;
  auto& st = installState();
  const OVInstallItemList copy = *items;
  for (const auto& item : copy) {
    if (!item || !item->isItemSelected()) continue;
    for (const auto& entry : item->itemPaths()) {
      auto pkg = InstallPackage::initWithSender(shared_from_this());
      if (!pkg) return;
      pkg->setName(item->itemName());
      pkg->setAuthorization(item->isRootNeeded());
      if (item->isRootNeeded()) st.needsAuthorization = true;
      // The title is looked up under the item's name, then its parent's; with neither, the title
      // text is cleared when the package starts.
      std::optional<std::string> title = packageTitle(item->itemName());
      if (!title)
        if (auto parent = item->parent()) title = packageTitle(parent->itemName());
      pkg->setTitle(title);
      pkg->setPath(entry);
      pkg->setAuthorizationReference(authorization);
      pkg->setPackageInstalled(false);
      pkg->setItem(item);
      st.installationList->push_back(pkg);
    }
    if (item->childCount() > 0) buildInstallationList(std::make_shared<OVInstallItemList>(*item->children()), authorization);
  }
}

std::optional<std::string> OVInstall::packageTitle(const std::string& itemName) const { return ownString(itemName); }

// Starts the first package not yet started and returns; the end marker brings control back for the
// next one.
void OVInstall::installPackages(const std::shared_ptr<InstallPackageList>& list) {
  if (!list) return;
  for (const auto& pkg : *list) {
    if (pkg->packageInstalled()) continue;
    setTitleText(pkg->title());
    // Means started, not succeeded, and is set before install() so the same entry is not picked
    // twice.
    pkg->setPackageInstalled(true);
    pkg->install();
    return;
  }
}

void OVInstall::observeValueForKeyPath(const std::string& keyPath, const std::string& line) {
  if (keyPath != "itemProgress") return;
  auto& st = installState();
  const double n = st.packagesInstalled;
  // At least 1, so the divisions below cannot divide by zero.
  const double total = std::max<int32_t>(st.packagesToInstall, 1);
  if (line == InstallPackage::kEndMarker) {
    // Counted before continueInstallation() compares the totals. The second of three packages
    // gives 2 * 100 / 3, about 66.7.
    st.packagesInstalled += 1;
    st.overallProgress = st.packagesInstalled * 100.0 / total;
    // The bar shows the finished package before the next one (or the retry alert) starts.
    setProgress(st.overallProgress);
    continueInstallation();
    return;
  }
  auto v = numberAfter(line, "installer:%");
  if (!v || *v == 0) return;
  float p;
  // Here the number is a percentage of the current package: one of four done and 50 read gives (1
  // + 0.5) * 100 / 4 = 37.5.
  if (packedMinorDigit() >= 6) p = (static_cast<float>(n) + static_cast<float>(*v) / 100.0f) * 100.0f / static_cast<float>(total);
  else p = (static_cast<float>(*v) + static_cast<float>(n)) * 100.0f / static_cast<float>(total);
  st.overallProgress = std::min(p, 100.0f);
  setProgress(st.overallProgress);
}

void OVInstall::setProgress(double p) {
  p = std::min(p, 100.0);
  if (!progressBar_) return;
  // The bar and its label only move forward; a lower or equal figure changes neither.
  if (p > progressBar_->value()) {
    progressBar_->setValue(p);
    setProgressText(progressLabel(installState().overallProgress));
  }
}

void OVInstall::continueInstallation() {
  auto& st = installState();
  // Errors come first, so a failed last package is not taken for a finished step and a failed
  // earlier one holds back the rest. True means the retry or the end has already been dealt with.
  if (checkForErrors()) return;
  if (st.packagesInstalled >= st.packagesToInstall) finishInstallation(0);
  else installPackages(st.installationList);
}

bool OVInstall::checkForErrors() {
  auto& st = installState();
  if (!st.installationList) return false;
  // Packages not yet started still have 0, so only those that ran can count as failed.
  bool failed = std::any_of(st.installationList->begin(), st.installationList->end(),
                            [](const auto& p) { return p->resultCode() > 0; });
  if (!failed) return false;
  plat::ui::Alert alert;
  alert.setMessageText(ownString("InstallationErrorTitle").value_or(kFallbackErrorTitle));
  alert.setInformativeText(ownString("InstallationErrorMessage").value_or(kFallbackErrorMessage));
  alert.addButton(ownString("Yes").value_or("Yes"));
  alert.addButton(ownString("No").value_or("No"));
  // "Yes" was added first. A retry replaces the whole list; code 6 records that the user declined.
  if (alert.runModal() == plat::ui::kAlertFirstButton) beginInstallation();
  else finishInstallation(6);
  return true;
}

void OVInstall::finishInstallation(int32_t code) {
  auto& st = installState();
  // No rights (5) or a declined retry (6) is written over each package, so items whose packages
  // succeeded are reported as failed too.
  if ((code == 5 || code == 6) && st.installationList)
    for (auto& p : *st.installationList) p->setResultCode(code);
  // Results are written and the busy flag cleared before the host takes over, so it finds final
  // values and may quit.
  reportResults(installItems_);
  st.busyInstalling = false;
  if (hostApp_ && continueButton_) hostApp_->sectionForward(*continueButton_);
}

void OVInstall::reportResults(const OVInstallItemListPtr& items) {
  if (!items) return;
  auto& st = installState();
  const OVInstallItemList copy = *items;
  for (const auto& item : copy) {
    if (!item) continue;
    // An item without a package, such as an unticked one, keeps 0 once a list exists.
    int64_t r = 0;
    if (!st.installationList) {
      r = 1;
    } else {
      for (const auto& p : *st.installationList)
        if (p->item() == item) r = p->resultCode() > 0 ? 1 : 0;
    }
    // The item's own result is written before its children are visited, so a failed child can
    // still mark its direct parent as failed afterwards.
    item->setResult(r);
    if (r > 0)
      if (auto parent = item->parent()) parent->setResult(r);
    if (item->childCount() > 0) reportResults(std::make_shared<OVInstallItemList>(*item->children()));
  }
}

// While packages are being installed the user gets a notice with one button and the quit is
// cancelled.
plat::ui::TerminateReply OVInstall::applicationShouldTerminate(plat::ui::Application&) {
  if (!installState().busyInstalling) return plat::ui::TerminateReply::Now;
  plat::ui::Alert alert;
  alert.setMessageText(ownString("QuitTitle").value_or(""));
  alert.setInformativeText(ownString("QuitMessage").value_or(""));
  alert.addButton("OK");
  alert.runModal();
  return plat::ui::TerminateReply::Cancel;
}

void OVInstall::doStellixImageStyle() {
  if (mainWindow_) stellixImageStyleForWindow(*mainWindow_);
}

void OVInstall::stellixImageStyleForWindow(plat::ui::Window& window) {
  using namespace plat::ui;
  bool boxDone = false;  // only the first box takes the style; later ones keep their look
  for (auto& v : window.contentView().subviews()) {
    // The class name decides the casts below, so it must match the real type. Only direct subviews
    // of the content view are visited.
    const std::string& cls = v->className();
    if (cls == "View") {
      v->setHidden(true);
    } else if (cls == "Box" && !boxDone) {
      ov::stellixBox(*static_cast<Box*>(v.get()));
      boxDone = true;
    } else if (cls == "TextField") {
      static_cast<TextField*>(v.get())->setTextColor(kWhiteColor);
    }
  }
}

OV_REGISTER_CLASS(OVInstall)
