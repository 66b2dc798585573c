/*
 * Drives the wizard from start-up to its end. Waking from the window file checks the system
 * version, then merges the bundle's settings with the control file's into fields. After that,
 * button tags reach a forward and a back switch, which load section plug-ins on first use, show
 * the next window and close the previous one. Results of the install items and the driver choice
 * decide between failure, printer setup and summary. The closing services share the fields by
 * reference, so they see what start-up and the sections write later.
 */
#include "ov/host/OVInstallMaster.h"

#include <algorithm>

#include "ov/host/OVRuntimeData.h"
#include "ov/wizard/config.h"
#include "ov/wizard/control_file.h"
#include "ov/wizard/system_checks.h"
#include "ov/wizard/window_style.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/alert.h"
#include "plat/ui/window_file.h"

OV_REGISTER_CLASS(OVInstallMaster)

using plat::ui::Application;
using plat::ui::Rect;

OVHostProcessValues& hostProcessValues() {
  // Allocated once and never deleted, so references to it, such as those given to the closing
  // services, stay valid until the process ends, whatever the order of destruction.
  static OVHostProcessValues* v = new OVHostProcessValues();
  return *v;
}

OVInstallMaster::OVInstallMaster() : installItems_(makeInstallItemList()) {
  OVHostProcessValues& pv = hostProcessValues();
  // Binds references, not values: the fields are still at their defaults here and are filled by
  // awakeFromNib. Designated initializers must follow the order in which OVClosingFields declares
  // its members.
  closing_ = std::make_unique<OVClosingServices>(OVClosingFields{
      .host = *this,
      .hasOReg = hasOReg,
      .isOregAllowed = isOregAllowed,
      .isRegRedirect = pv.isRegRedirect,
      .regUrlString = regUrlString,
      .oRegWindow = oRegWindow,
      .oRegWindowTitle = oRegWindowTitle,
      .aWebView = aWebView,
      .oRegWidth = pv.oRegWidth,
      .oRegHeight = pv.oRegHeight,
      .oRegAlertText = oRegAlertText,
      .oRegAlertTimer = oRegAlertTimer,
      .hasZQV = hasZQV,
      .zqvPath = zqvPath,
      .zqvAlertText = zqvAlertText,
      .zqvTimerValue = zqvTimerValue,
      .showTnC = showTnC,
      .serialNumber = serialNumber,
      .tncUrl = tncUrl,
      .willLaunchZQV = willLaunchZQV,
      .orvekQExist = orvekQExist,
      .qrmtPlugin = qrmtPlugin,
      .model = model,
      .isDownload = isDownload,
      .deleteTempFolder = deleteTempFolder,
      .isAtLeastMavericks = isAtLeastMavericks,
      .internetIsAvailable = internetIsAvailable,
      .softwareSummaryWindow = softwareSummaryWindow,
      .controlFilePath = pv.controlFilePath,
  });
}

// The strings are the names used for connecting, so renaming a field needs no change here, but
// changing a string does break the link. Windows that come from sections have no outlet; the
// display methods fill those fields through the loader.
void OVInstallMaster::describeConnections(plat::ui::Connections& c) {
  c.outlet("introductionWindow", introductionWindow);
  c.outlet("summaryWindow", summaryWindow);
  c.outlet("softwareSummaryWindow", softwareSummaryWindow);
  c.outlet("networkSetupFailed", networkSetupFailed);
  c.outlet("installFailedWindow", installFailedWindow);
  c.outlet("oRegButton", oRegButton);
  c.outlet("softwareSummaryoRegButton", softwareSummaryoRegButton);
  c.outlet("windowControllerObject", windowControllerObject);
  c.outlet("ZQVSummaryText", ZQVSummaryText);
  c.outlet("oRegWindow", oRegWindow);
  c.outlet("aWebView", aWebView);
  c.action("sectionForward:", [this](plat::ui::View& s) { sectionForward(s); });
  c.action("sectionBack:", [this](plat::ui::View& s) { sectionBack(s); });
  c.action("exit:", [this](plat::ui::View& s) { exit(&s); });
  c.action("closeSummary:", [this](plat::ui::View& s) { closeSummary(&s); });
  c.action("closeSoftwareSummary:", [this](plat::ui::View& s) { closeSoftwareSummary(&s); });
}

// Depends on osMajor and osMinor, which are 0 until awakeFromNib has read the system version.
bool OVInstallMaster::isOregSupported(const std::string& limit) const {
  return ov::isLimitAtLeast(limit, osMajor, osMinor);
}
bool OVInstallMaster::isRegionSupported(const std::string& list) const { return ov::isRegionSupported(list); }
bool OVInstallMaster::userBelongsToAdmin() const { return ov::userBelongsToAdmin(); }
void OVInstallMaster::runTask(const std::string& path, const std::vector<std::string>& args, bool waiting) const {
  ov::runTask(path, args, waiting);
}

void OVInstallMaster::awakeFromNib() {
  Application& app = Application::shared();
  OVHostProcessValues& pv = hostProcessValues();

  isAtLeastMavericks = false;
  ov::OSVersion os = ov::currentOSVersion();
  osMajor = os.major;
  osMinor = os.minor;

  // The floor is compared only for major version 10: with a floor of 6, 10.5 is refused, while
  // 11.0 is not compared at all. The check comes before the application is activated or any
  // control file is fetched.
  if (osMajor == 10 && osMinor < ov::infoInteger("OSMinorFloor")) {
    plat::ui::Alert alert;
    alert.setMessageText(ov::infoString("TigerTitle"));
    alert.setInformativeText(ov::infoString("TigerMessage"));  // shown as text, never a format
    alert.addButton(ov::infoString("Quit"));
    alert.runModal();
    app.terminate();
    return;  // nothing follows the refusal: no fetch, no plug-in
  }
  if (osMajor == 10 && osMinor > 8) isAtLeastMavericks = true;

  app.activate(true);
  driverSelected = true;
  if (introductionWindow) introductionWindow->center();

  if (ov::infoInteger("Stellix") != 0) doStellixImageStyle();

  // Presence of the key is what counts here, not its value.
  isDownload = ov::infoHas("DataFilePath");
  deleteTempFolder = false;
  printerType = ov::infoString("PrinterType");
  model = ov::infoString("MDL");

  if (ov::infoHas("CtlFilePath")) {
    pv.controlFilePath = ov::infoString("CtlFilePath");
    // Readability is kept apart from the parsed section because it picks the defaults below: a
    // file that was read can switch features off by omission, an unreadable one leaves both on.
    bool readable = ov::fetchControlFileText(pv.controlFilePath).has_value();
    pv.oRegDict = ov::getControlfileData(pv.controlFilePath, printerType);
    // Means that a control file was named, not that it could be read; the table may be empty.
    pv.hasORegDict = true;
    // Returns a pointer into the table, or null when the key is absent, so an empty value still
    // counts as present. The pointer is good only while the table is unchanged.
    auto section = [&](const char* key) -> const std::string* {
      auto it = pv.oRegDict.find(key);
      return it == pv.oRegDict.end() ? nullptr : &it->second;
    };
    if (const std::string* v = section("oRegMax")) oRegWebString = *v;
    else oRegWebString = ov::infoString("oRegMax");
    if (const std::string* url = section("RegURL")) {
      regUrlString = *url;
      // The control file wins over the bundle, and the bundle over the fallback. With RegHeight in
      // neither, the height is 680; a control file value of 500 is used even if the bundle says
      // 600. Sizes are set only when the section has a RegURL.
      auto size = [&](const char* key, int32_t fallback) -> int32_t {
        if (const std::string* v = section(key)) return static_cast<int32_t>(ov::integerOfText(*v));
        if (ov::infoHas(key)) return static_cast<int32_t>(ov::infoInteger(key));
        return fallback;
      };
      pv.oRegHeight = size("RegHeight", 680);
      pv.oRegWidth = size("RegWidth", 700);
      oRegWindowTitle = ov::localized("oRegWindowTitleString");
      pv.isRegRedirect = true;
    }
    if (readable) {
      // Each key is tested and then read, each a fresh fetch.
      hasZQV = false;
      if (ov::getControlfileData(pv.controlFilePath, printerType, "ZQV")) {
        auto v = ov::getControlfileData(pv.controlFilePath, printerType, "ZQV");
        // Only the low 8 bits count: 256 reads as off, 257 as on. A missing key leaves the agent
        // off.
        hasZQV = ov::flagOf(ov::integerOfText(v.value_or(""))) != 0;  // the low 8 bits, as the file means them
      }
      // The opposite default to the agent's: registration stays on unless the key is there and
      // reads as 0. The whole integer is compared, so 256 leaves it on.
      hasOReg = true;
      if (ov::getControlfileData(pv.controlFilePath, printerType, "Reg")) {
        auto v = ov::getControlfileData(pv.controlFilePath, printerType, "Reg");
        if (ov::integerOfText(v.value_or("")) == 0) hasOReg = false;
      }
    } else {
      hasZQV = true;
      hasOReg = true;
    }
  } else {
    hasZQV = true;
    hasOReg = true;
  }

  // Can only narrow the result: the agent also needs a region list in the bundle that admits this
  // region, and no list means off.
  if (hasZQV) hasZQV = ov::infoHas("ZQVWhite") && isRegionSupported(ov::infoString("ZQVWhite"));
  // Without oRegMax in the bundle no version test is made and registration is allowed.
  isOregAllowed = !ov::infoHas("oRegMax") || isOregSupported(oRegWebString);

  showTnC = false;
  orvekQExist = false;
  zqvPath = ov::infoString("ZqvPath");
  SummaryTextKey = ov::localized("SummaryText");
  ZQVSummaryMsg = ov::localized("ZqvMessage");
  zqvAlertText = ov::localized("ZqvAlertMessage");
  zqvTimerValue = static_cast<int32_t>(ov::infoInteger("ZQVAlertTimeout"));
  oRegAlertText = ov::localized("LaunchingOReg");
  // The registration alert falls back to 3 seconds when the bundle gives no time-out; the agent's
  // line above passes no fallback.
  oRegAlertTimer = static_cast<int32_t>(ov::infoInteger("ORegAlertTimeout", 3));
  pv.mailcastAlertMessage = ov::localized("EmailAlertMessage");

  // The bundle has to carry the key for any of this to happen. The control file can then only
  // veto: a missing key leaves it allowed, a zero forbids it, and the plug-in is loaded only if
  // both agree.
  if (ov::infoHas("TZB")) {
    isHubrin = ov::flagOf(ov::infoInteger("TZB")) != 0;
    isHubrinAllowed = true;
    if (pv.hasORegDict) {
      auto it = pv.oRegDict.find("TZB");
      if (it != pv.oRegDict.end()) isHubrinAllowed = ov::flagOf(ov::integerOfText(it->second)) != 0;
    }
    if (isHubrin && isHubrinAllowed) checkInviteStatus();
  }
}

// Needs model, so it runs after the bundle settings are read. Each failure is logged and leaves
// isInvite_ and qrmtPlugin as they were; start-up goes on without the plug-in.
void OVInstallMaster::checkInviteStatus() {
  std::string path = OVRuntimeData::pluginsPath() + "/QRMT.plugin";
  auto bundle = plat::Bundle::open(path);
  if (!bundle.ok() || !(*bundle)->load().ok()) {
    plat::logError("could not load QRMT.plugin");
    return;
  }
  auto object = plat::ClassRegistry::create((*bundle)->principalClass());
  auto* qrmt = dynamic_cast<QRMTProtocol*>(object.get());
  if (!qrmt) {
    plat::logError("could not load QRMT.plugin");
    return;
  }
  qrmtPlugin = object;  // kept for the whole run
  isInvite_ = qrmt->inviteWithDeviceID(model);
}

// The section loader.

OVInstallMaster::WindowPtr OVInstallMaster::loadBundle(const std::shared_ptr<plat::Bundle>& bundle,
                                                       const std::string& name) {
  if (bundle) return nullptr;
  return loadSection(name + ".bundle", name);
}

OVInstallMaster::WindowPtr OVInstallMaster::loadBundleTiger(const std::shared_ptr<plat::Bundle>& bundle,
                                                            const std::string& name) {
  if (bundle) return nullptr;
  // Only the bundle's file name gets the suffix. The class and window file keep the plain name, so
  // OVPackageSelection_tg.bundle must hold a class OVPackageSelection.
  return loadSection(name + "_tg.bundle", name);
}

OVInstallMaster::WindowPtr OVInstallMaster::loadSection(const std::string& bundleFile, const std::string& name) {
  std::string path = OVRuntimeData::pluginsPath() + "/" + bundleFile;
  // Cleared first, so after a failed load the callers' casts of pluginObject give null and no
  // earlier section is started by mistake.
  pluginObject = nullptr;
  auto bundle = plat::Bundle::open(path);
  if (!bundle.ok()) {
    plat::logError("section " + name + ": no bundle at " + path);
    return nullptr;
  }
  if (auto s = (*bundle)->load(); !s.ok()) {
    plat::logError("section " + name + ": cannot load " + path + ": " + s.error().message);
    return nullptr;
  }
  // Creation below goes by name alone, so this makes sure that the bundle just loaded really
  // provides the class.
  auto classes = plat::ClassRegistry::classesOf(**bundle);
  if (std::find(classes.begin(), classes.end(), name) == classes.end()) {
    plat::logError("section " + name + ": " + bundleFile + " holds no class " + name);
    return nullptr;
  }
  auto object = plat::ClassRegistry::create(name);
  auto* section = dynamic_cast<OVSectionProtocol*>(object.get());
  if (!section) {
    plat::logError("section " + name + ": class " + name + " is not a section");
    return nullptr;
  }
  pluginObject = object;
  // Keeps the section alive after the next load replaces pluginObject; its window may still be on
  // screen.
  sections_.push_back(object);
  plat::ui::WindowFileOptions options;
  options.showVisibleAtLaunch = false;  // the step switch shows it where it belongs
  auto file = plat::ui::loadWindowFileForOwner(name, object, options);
  // A window file that fails to load is only logged. The method then returns whatever window the
  // section reports, and a null one is tolerated by show and closeWindow.
  if (!file.ok()) plat::logError("section " + name + ": " + file.error().message);
  WindowPtr window = section->mainWindow();
  // Set after the window file is loaded, so a section cannot count on its host while it is being
  // woken, but has it before startInstall.
  section->setHostApp(this);
  return window;
}

// The step switch.

void OVInstallMaster::show(const WindowPtr& w, plat::ui::Point origin) {
  if (!w) return;
  // Positioned before it is brought forward, so the window appears where the previous one stood.
  w->setFrameOrigin(origin);
  w->makeKeyAndOrderFront();
}

void OVInstallMaster::closeWindow(const WindowPtr& w) {
  if (w) w->close();
}

void OVInstallMaster::sectionForward(plat::ui::View& sender) {
  // A sender outside any window gives an empty rectangle, which puts the next window at origin
  // 0,0.
  Rect frame = sender.window() ? sender.window()->frame() : Rect{};
  // Tags are read as unsigned: -1 is no step.
  switch (static_cast<OVStepTag>(static_cast<uint64_t>(sender.tag()))) {
    case OVStepTag::kIntroductionContinue: displayLicense(true, frame); break;
    case OVStepTag::kLicense: displayInstallationType(true, frame); break;
    case OVStepTag::kPackageSelection: displayInstall(true, frame); break;
    case OVStepTag::kInstallEnded:
      // The same tag ends both installations; the flag set by displayOrvekConnectInstall tells
      // which one it was.
      if (cloudInstallerRun) nextFromOrvekConnectInstall();
      else nextFromInstall(frame);
      break;
    case OVStepTag::kPrinterSetupFinish:
      // Must come before displaySummary, which reads the result to decide on the agent's text.
      internetIsAvailable = CheckInternetConnection();
      displaySummary(frame);
      break;
    case OVStepTag::kCloudContinue: displayOrvekConnectInstall(sender); break;
    default: break;
  }
}

void OVInstallMaster::sectionBack(plat::ui::View& sender) {
  Rect frame = sender.window() ? sender.window()->frame() : Rect{};
  switch (static_cast<OVStepTag>(static_cast<uint64_t>(sender.tag()))) {
    case OVStepTag::kLicense: displayIntroduction(frame); break;
    case OVStepTag::kPackageSelection: displayLicense(false, frame); break;
    default: break;
  }
}

void OVInstallMaster::setInstallItems(OVInstallItemListPtr items) {
  // A null list becomes an empty one, so the other methods can dereference installItems_ without a
  // check.
  installItems_ = items ? std::move(items) : makeInstallItemList();
}

void OVInstallMaster::displayIntroduction(Rect frame) {
  // The next window is shown before the old one closes, here and in the other steps, so the wizard
  // is not left without a window in between.
  show(introductionWindow, frame.origin);
  closeWindow(licenseWindow);
}

void OVInstallMaster::displayLicense(bool forward, Rect frame) {
  if (forward) {
    if (!licenseWindow) licenseWindow = loadBundle(nullptr, "OVLicense");
    show(licenseWindow, frame.origin);
    closeWindow(introductionWindow);
  } else {
    // Going back loads nothing: the licence window was kept from the way forward, with its
    // section's state.
    show(licenseWindow, frame.origin);
    closeWindow(installationTypeWindow);
  }
}

void OVInstallMaster::displayInstallationType(bool forward, Rect frame) {
  if (!forward) return;
  if (!installationTypeWindow) {
    // Version 10.4 gets the separate bundle of this section; the other sections have one bundle
    // for all systems.
    if (osMajor == 10 && osMinor == 4) installationTypeWindow = loadBundleTiger(nullptr, "OVPackageSelection");
    else installationTypeWindow = loadBundle(nullptr, "OVPackageSelection");
  }
  show(installationTypeWindow, frame.origin);
  closeWindow(licenseWindow);
}

void OVInstallMaster::displayInstall(bool forward, Rect frame) {
  if (!forward) return;
  if (!installWindow) installWindow = loadBundle(nullptr, "OVInstall");
  show(installWindow, frame.origin);
  closeWindow(installationTypeWindow);
  // Let the new window draw before the installation takes over.
  plat::RunLoop::main().runFor(std::chrono::milliseconds(100));
  // pluginObject is the section loaded last, which is the installation's after the load above. If
  // that load failed it is null and nothing starts.
  if (auto* s = dynamic_cast<OVSectionProtocol*>(pluginObject.get())) s->startInstall();
  // The first item stands for the driver: leaving it unselected sends nextFromInstall to the
  // software summary instead of printer setup. An empty list leaves driverSelected as it was.
  if (!installItems_->empty() && !installItems_->front()->isItemSelected()) driverSelected = false;
}

void OVInstallMaster::displayPrinterSetup(bool forward, Rect frame) {
  if (!forward) return;
  if (!printerSetupWindow) printerSetupWindow = loadBundle(nullptr, "OVPrinterSetup");
  show(printerSetupWindow, frame.origin);
  closeWindow(installWindow);
}

void OVInstallMaster::displayInstallFailed(Rect frame) {
  show(installFailedWindow, frame.origin);
  closeWindow(installWindow);
}

// One non-zero result is enough: results 0, 0, 5 give 1. An empty list gives 0, and null items are
// skipped.
int OVInstallMaster::checkInstallResult() const {
  for (const auto& item : *installItems_)
    if (item && item->resultValue() != 0) return 1;
  return 0;
}

void OVInstallMaster::nextFromInstall(Rect frame) {
  Application::shared().setDelegate(this);
  // Failure is tested first, so a failed item leads to the failure window even when the driver was
  // selected.
  if (checkInstallResult() == 1) {
    displayInstallFailed(frame);
    return;
  }
  if (driverSelected) {
    displayPrinterSetup(true, frame);
    return;
  }
  internetIsAvailable = CheckInternetConnection();
  displaySummary(frame);
}

void OVInstallMaster::displaySummary(Rect frame) {
  Application::shared().activate(true);
  if (driverSelected) {
    if (oRegButton) oRegButton->setHidden(true);
    // Both conditions are needed: a section must have asked for the terms through setShowTnC and
    // the connection check must have succeeded. The two texts are joined before formatting, so the
    // markup is read over the whole string.
    if (internetIsAvailable && showTnC) {
      closing_->observeAgentNotifications();
      if (ZQVSummaryText && windowControllerObject)
        ZQVSummaryText->setAttributedValue(
            windowControllerObject->searchForFormattingAttributes(SummaryTextKey + "\n\n" + ZQVSummaryMsg));
    }
    show(summaryWindow, frame.origin);
    closeWindow(printerSetupWindow);
  } else {
    if (softwareSummaryoRegButton) softwareSummaryoRegButton->setHidden(true);
    show(softwareSummaryWindow, frame.origin);
    closeWindow(installWindow);
  }
  // Set for both kinds of summary. The closing services hold a reference to this field and so see
  // the change.
  deleteTempFolder = 1;
}

void OVInstallMaster::displayOrvekConnectInstall(plat::ui::View&) {
  // Saved before loadBundle replaces pluginObject, because the printer setup section is needed
  // again when the cloud installation ends.
  MailcastPlugIn = pluginObject;
  if (!cloudInstallWindow) cloudInstallWindow = loadBundle(nullptr, "OVInstall");
  // Without a cloud window the printer setup window stays, so something is left to quit from.
  if (cloudInstallWindow) {
    if (printerSetupWindow) cloudInstallWindow->setFrameOrigin(printerSetupWindow->frame().origin);
    cloudInstallWindow->makeKeyAndOrderFront();
    // Hidden, not closed, unlike the windows of the other steps: control goes back to the printer
    // setup section afterwards.
    if (printerSetupWindow) printerSetupWindow->orderOut();
  }
  plat::RunLoop::main().runFor(std::chrono::milliseconds(100));
  // Set before startInstall, so an end reported during that call already takes the cloud branch of
  // sectionForward.
  cloudInstallerRun = true;
  if (auto* s = dynamic_cast<OVSectionProtocol*>(pluginObject.get())) s->startInstall();
}

void OVInstallMaster::nextFromOrvekConnectInstall() {
  Application& app = Application::shared();
  auto* setup = dynamic_cast<OVSectionProtocol*>(MailcastPlugIn.get());
  // The application's delegate changes only if the saved section also implements that interface;
  // otherwise the current one stays.
  if (auto* d = dynamic_cast<plat::ui::ApplicationDelegate*>(MailcastPlugIn.get())) app.setDelegate(d);
  std::string appPath = ov::infoString("OrvekConnectPrinter");
  // Success is judged by whether the application is on disk, not by the item results that
  // checkInstallResult reads.
  if (!appPath.empty() && plat::pathExists(plat::resolvePath(appPath))) {
    if (setup) setup->startMailcastConfiguration();
    closeWindow(cloudInstallWindow);
    return;
  }
  plat::ui::Alert alert;
  alert.addButton("Yes");
  alert.addButton("No");
  alert.setMessageText(hostProcessValues().mailcastAlertMessage);
  // Yes starts the same section again, and its end comes back to this method, so the user can
  // retry repeatedly.
  if (alert.runModal() == plat::ui::kAlertFirstButton) {
    if (cloudInstallWindow) cloudInstallWindow->makeKeyAndOrderFront();
    if (auto* s = dynamic_cast<OVSectionProtocol*>(pluginObject.get())) s->startInstall();
    return;
  }
  // The window is hidden before the printer setup section handles the cancellation and closed only
  // after it, so it is out of sight but still open during that call.
  if (cloudInstallWindow) cloudInstallWindow->orderOut();
  if (setup) setup->cancelFromOrvekConnect(this);
  closeWindow(cloudInstallWindow);
}

void OVInstallMaster::exit(plat::ui::View*) { Application::shared().terminate(); }

void OVInstallMaster::doStellixImageStyle() {
  // Covers only the host's own five windows and skips unconnected ones. Section windows do not
  // exist yet when start-up calls this.
  for (const auto& w : {introductionWindow, summaryWindow, softwareSummaryWindow, networkSetupFailed, installFailedWindow})
    if (w) stellixImageStyleForWindow(*w);
}

void OVInstallMaster::stellixImageStyleForWindow(plat::ui::Window& window) { ov::stellixImageStyleForWindow(window); }

// The end of the road: the closing services answer for the host.

bool OVInstallMaster::CheckInternetConnection() { return closing_->CheckInternetConnection(); }

void OVInstallMaster::closeSummary(plat::ui::View* sender) { closing_->closeSummary(sender); }

void OVInstallMaster::closeSoftwareSummary(plat::ui::View* sender) { closing_->closeSoftwareSummary(sender); }

// Reached only while the host is the application's delegate: nextFromInstall makes it so, and
// nextFromOrvekConnectInstall can hand that role to the printer setup section.
plat::ui::TerminateReply OVInstallMaster::applicationShouldTerminate(plat::ui::Application& app) {
  return closing_->applicationShouldTerminate(app);
}

bool OVInstallMaster::applicationShouldTerminateAfterLastWindowClosed(plat::ui::Application& app) {
  return closing_->applicationShouldTerminateAfterLastWindowClosed(app);
}

bool OVInstallMaster::windowShouldClose(plat::ui::Window& window) { return closing_->windowShouldClose(window); }
