// The cloud print hand-off: the offer's acceptance, the item rewrite, the component's
// download in the web-installer build, the host's hand-back and the end of the offer.
#include <cctype>

#include "OVPrinterSetup.h"
#include "ov/closing/outside_program.h"
#include "ov/wizard/config.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/ui/application.h"

namespace {
std::string lowered(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// The program inside an application folder: its Info.plist's executable, else the folder's
// own name in Contents/MacOS.
std::string programOf(const std::string& app) {
  if (!plat::isDirectory(app)) return app;
  if (auto b = plat::Bundle::open(app); b.ok() && !(*b)->executablePath().empty()) return (*b)->executablePath();
  std::string name = app.substr(app.rfind('/') + 1);
  if (name.size() > 4 && name.substr(name.size() - 4) == ".app") name.resize(name.size() - 4);
  return app + "/Contents/MacOS/" + name;
}
}  // namespace

// The offer keeps its back button only where it replaced the registration screen (the other
// roads disable it): back shows that screen again.
void OVPrinterSetup::backFromOrvekConnect(plat::ui::View*) {
  if (!oRegSetupWindow || oRegSetupWindow->contentView().subviews().empty()) return;
  show(oRegSetupWindow);
  returnCurrentScreen(orvekConnectWindow);
}

void OVPrinterSetup::nextFromOrvekConnect(plat::ui::View* sender) {
  installString = ov::localized("Install");
  mailcastPath = ov::infoString("pathMailcast");
  mailcastName = ov::infoString("itemNameMailcast");
  if (!hostApp) {
    plat::logError("OVPrinterSetup: no host to hand the cloud component to");
    return;
  }
  OVInstallItemListPtr host = hostApp->installItems();
  if (!host) {
    host = makeInstallItemList();
    hostApp->setInstallItems(host);
  }
  while (host->size() > 1) host->pop_back();
  // A host without items still gets the component's item.
  if (host->empty()) host->push_back(std::make_shared<OVInstallItem>());
  OVInstallItemPtr item = host->at(0);
  item->setItemName(mailcastName);
  item->setIsItemSelected(true);
  item->setIsRootNeeded(true);
  item->setItemAction(installString);
  item->setItemSize("1 MB");
  item->setChildren(nullptr);
  item->itemPaths().clear();
  item->itemPaths().push_back(mailcastPath);
  item->setResult(int64_t{5});
  // Accepted twice (back and on again), the component is still installed once.
  items->clear();
  items->push_back(item);

  if (ov::infoHas("DataFilePath") && ov::infoHas("DownloadFolder")) {
    if (downloadOrvekConnectWindow) {
      if (mainWindow_) downloadOrvekConnectWindow->setFrameOrigin(mainWindow_->frame().origin);
      downloadOrvekConnectWindow->makeKeyAndOrderFront();
    }
    if (mainWindow_) mainWindow_->orderOut();
    std::weak_ptr<OVPrinterSetup> self = shared();
    plat::RunLoop::main().addTimer(std::chrono::milliseconds(100), [self] {
      if (auto s = self.lock()) s->emailDelayedDownloader();
    });
    return;
  }
  hostApp->setInstallItems(items);
  next(sender);
}

void OVPrinterSetup::emailDelayedDownloader() {
  if (!orvConnDownloader) {
    plat::logError("OVPrinterSetup: no cloud component downloader");
    showMailcastFailScreen();
    return;
  }
  orvConnDownloader->startWithItems(items, shared());
}

void OVPrinterSetup::closeEmailDownloadWindow() {
  auto list = makeInstallItemList();
  if (orvConnDownloader && orvConnDownloader->emailItem() && !orvConnDownloader->emailItem()->empty())
    list->push_back(orvConnDownloader->emailItem()->front());
  if (hostApp) hostApp->setInstallItems(list);
  next(orvConnectContinueButton.get());
  if (downloadOrvekConnectWindow) downloadOrvekConnectWindow->close();
}

void OVPrinterSetup::showMailcastFailScreen() {
  if (!mailcastFailWindow || !downloadOrvekConnectWindow) {
    // Without the sheet there is nothing to press: the offer ends here.
    plat::logError("OVPrinterSetup: no failure sheet for the cloud component download");
    cancelFromOrvekConnect(static_cast<plat::ui::View*>(nullptr));
    if (downloadOrvekConnectWindow) downloadOrvekConnectWindow->close();
    return;
  }
  plat::ui::Application::shared().beginSheet(mailcastFailWindow, *downloadOrvekConnectWindow);
}

void OVPrinterSetup::nextFromMailcastFail(plat::ui::View* sender) {
  cancelFromOrvekConnect(sender);
  if (mailcastFailWindow) {
    plat::ui::Application::shared().endSheet(*mailcastFailWindow);
    mailcastFailWindow->orderOut();
  }
  if (downloadOrvekConnectWindow) downloadOrvekConnectWindow->close();
}

// The host's hand-back after the component's installation.

void OVPrinterSetup::startMailcastConfiguration() {
  std::string configured = ov::infoString("OrvekConnectPrinter");
  std::string app = configured.empty() ? std::string() : plat::resolvePath(configured);
  std::string program = app.empty() ? std::string() : programOf(app);
  if (app.empty() || !plat::pathExists(app) || !plat::isExecutableFile(program)) {
    plat::logError("OVPrinterSetup: no cloud print application at \"" + configured + "\"");
    cancelFromOrvekConnect(static_cast<plat::ui::View*>(nullptr));
    return;
  }
  observingMailcastLaunch = observingMailcastEnd = true;
  std::weak_ptr<OVPrinterSetup> self = shared();
  auto pid = std::make_shared<int>(0);
  auto started = ov::startOutsideProgram(program, {}, [self, app, pid](const plat::ExitStatus&) {
    if (auto s = self.lock()) s->doneWithMailcast({app, *pid});
  });
  if (!started.ok()) {
    plat::logError("OVPrinterSetup: the cloud print application: " + started.error().message);
    observingMailcastLaunch = observingMailcastEnd = false;
    cancelFromOrvekConnect(static_cast<plat::ui::View*>(nullptr));
    return;
  }
  *pid = static_cast<int>(*started);
  mailcastPid = *pid;
  plat::RunLoop::main().post([self, app, p = *pid] {
    if (auto s = self.lock()) s->mailcastDidLaunch({app, p});
  });
}

namespace {
bool isMailcast(const WorkspaceEvent& e, int pid) {
  std::string configured = ov::infoString("OrvekConnectPrinter");
  return pid != 0 && e.pid == pid && !configured.empty() &&
         lowered(plat::resolvePath(configured)) == lowered(e.applicationPath);
}
}  // namespace

void OVPrinterSetup::mailcastDidLaunch(const WorkspaceEvent& event) {
  if (!observingMailcastLaunch || !isMailcast(event, mailcastPid)) return;
  observingMailcastLaunch = false;
  // Already running: brought forward, then the installer stays in front of it.
  plat::logInfo("OVPrinterSetup: the cloud print application runs");
  plat::ui::Application::shared().activate(true);
}

void OVPrinterSetup::doneWithMailcast(const WorkspaceEvent& event) {
  if (!observingMailcastEnd || !isMailcast(event, mailcastPid)) return;
  observingMailcastLaunch = observingMailcastEnd = false;
  mailcastPid = 0;
  cancelFromOrvekConnect(static_cast<plat::ui::View*>(nullptr));
}

// The end of the offer.

void OVPrinterSetup::cancelFromOrvekConnect(OVHostApp* host) {
  if (host && !hostApp) hostApp = host;
  cancelFromOrvekConnect(static_cast<plat::ui::View*>(nullptr));
}

void OVPrinterSetup::cancelFromOrvekConnect(plat::ui::View*) {
  checkQues(printerType);
  if (hostApp) hostApp->setDeleteTempFolder(true);
  deleteTempFolderAtQuit = true;  // for the section's own quit handling on the no-fax-queue end
  if (!hasFax) {
    closeSetup(printTestPageContinueButton.get());
    return;
  }
  // The fax queue of the road the user took: the USB one on the USB road.
  const bool faxQueue = whichConn == 1 ? isFaxQ : isNetFaxQ;
  // The fax screens' buttons come with their window file.
  if (!addFaxContinueButton || !faxSetupContinueButton) loadAddQueues();
  if (faxQueue) closeSetup(faxSetupContinueButton.get());
  else cancelSetup(addFaxContinueButton.get());
}
