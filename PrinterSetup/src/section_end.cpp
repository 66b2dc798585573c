// The section's ends: the ordinary hand-over to the host and the no-queue windows.
#include "OVPrinterSetup.h"
#include "OVWindowControllerSU.h"
#include "ov/closing/OVClosingServices.h"
#include "ov/closing/closing_checks.h"
#include "plat/log.h"
#include "plat/ui/application.h"

// The host's closing services over the section's own fields, with storage for those the
// section does not keep; only the agent's alert, terms request and wait are used here.
struct SectionClosing {
  bool showTnC = false, willLaunchZQV = false, isDownload = false, deleteTempFolder = false;
  std::shared_ptr<plat::ui::Window> softwareSummaryWindow;
  std::shared_ptr<plat::Object> qrmtPlugin;
  // Declared last and so destroyed first, before the members above that were handed to it.
  std::unique_ptr<OVClosingServices> services;
};

namespace {
// The host is dereferenced here, so hostApp must be set; closingServices tests it before calling.
std::shared_ptr<SectionClosing> makeClosing(OVPrinterSetup& s) {
  auto c = std::make_shared<SectionClosing>();
  PrinterSetupGlobals& g = printerSetupGlobals();
  c->services = std::make_unique<OVClosingServices>(OVClosingFields{
      .host = *s.hostApp,
      .hasOReg = s.hasOReg,
      .isOregAllowed = s.isOregAllowed,
      .isRegRedirect = g.isRegRedirect,
      .regUrlString = s.regUrlString,
      .oRegWindow = s.oRegWindow,
      .oRegWindowTitle = s.oRegWindowTitle,
      .aWebView = s.aWebView,
      .oRegWidth = g.oRegWidth,
      .oRegHeight = g.oRegHeight,
      .oRegAlertText = s.oRegAlertText,
      .oRegAlertTimer = s.oRegAlertTimer,
      .hasZQV = s.hasZQV,
      .zqvPath = s.zqvPath,
      .zqvAlertText = s.zqvAlertText,
      .zqvTimerValue = s.zqvTimerValue,
      .showTnC = c->showTnC,
      .serialNumber = s.serialNumber,
      .tncUrl = s.tncURL,
      .willLaunchZQV = c->willLaunchZQV,
      .orvekQExist = s.orvekQExist,
      .qrmtPlugin = c->qrmtPlugin,
      .model = s.model,
      .isDownload = c->isDownload,
      .deleteTempFolder = c->deleteTempFolder,
      .isAtLeastMavericks = s.isAtLeastMavericks,
      .internetIsAvailable = s.internetIsAvailable,
      .softwareSummaryWindow = c->softwareSummaryWindow,
      .controlFilePath = g.controlFilePath,
  });
  return c;
}

// The opt-in and the link come from processZqvStatusCheck. The internet state is read as it was
// last stored, so callers refresh it with CheckInternetConnection first.
bool agentTermsDue(const OVPrinterSetup& s) {
  return s.optInValue == 1 && s.internetIsAvailable && s.isAtLeastMavericks && s.hasZQV && s.orvekQExist &&
         s.hasTncURL;
}
}  // namespace

OVClosingServices* OVPrinterSetup::closingServices() {
  if (!hostApp) {
    plat::logError("OVPrinterSetup: no host for the closing services");
    return nullptr;
  }
  // Built on first use and kept, so later calls work on the same services object.
  if (!closing) closing = makeClosing(*this);
  return closing->services.get();
}

void OVPrinterSetup::closeSetup(plat::ui::View* sender) {
  plat::logInfo(std::string("OVPrinterSetup: closing with the print queue ") + (orvekQExist ? "found" : "missing"));
  // Just a found queue is reported; a missing one leaves the host's own value as it was.
  if (orvekQExist && hostApp) hostApp->setOrvekQExist(true);
  next(setupContinueButton.get());
  if (setupPanelWindow && setupPanelWindow->sheetParent())
  {
    plat::ui::Application::shared().endSheet(*setupPanelWindow);
    setupPanelWindow->orderOut();
  }
  // The sender decides which window closes, which is why registrationEnd passes a button of the
  // screen it ends. A null sender closes none.
  if (sender && sender->window()) sender->window()->close();
  // Gives back the quit that setupStart had switched off.
  ov::enableQuit(true);
}

void OVPrinterSetup::cancelSetup(plat::ui::View* sender) {
  // Read while the main window is still open, so the failure window appears in its place. Without
  // a main window the origin is the default point.
  plat::ui::Point origin = mainWindow_ ? mainWindow_->frame().origin : plat::ui::Point{};
  // Tag 0, or no sender at all, means the print queue is missing; another tag means the fax queue.
  const bool noPrintQueue = (sender ? sender->tag() : 0) == 0;
  if (noPrintQueue) {
    if (noPrintQWindow) {
      noPrintQWindow->setFrameOrigin(origin);
      noPrintQWindow->makeKeyAndOrderFront();
    }
  } else {
    // agentTermsDue reads this field on the next line, so it has to be current.
    internetIsAvailable = CheckInternetConnection();
    if (agentTermsDue(*this) && ZQVSummaryText && so)
      ZQVSummaryText->setAttributedValue(so->searchForFormattingAttributes(NoFaxQTextKey + "\n\n" + ZQVSummaryMsg));
    if (noFaxQWindow) {
      noFaxQWindow->setFrameOrigin(origin);
      noFaxQWindow->makeKeyAndOrderFront();
    }
    // The host's summary never comes on this end, so its quit handler would never start the
    // agent again: the section's own runs at quit instead.
    plat::ui::Application::shared().setDelegate(this);
  }
  // The sheet hangs on the main window, so it is ended before that window closes.
  if (setupPanelWindow && setupPanelWindow->sheetParent()) {
    plat::ui::Application::shared().endSheet(*setupPanelWindow);
    setupPanelWindow->orderOut();
  }
  if (mainWindow_) mainWindow_->close();
  ov::enableQuit(true);
}

void OVPrinterSetup::closeNoFaxQ(plat::ui::View*) {
  plat::ui::Application& app = plat::ui::Application::shared();
  if (plat::ui::Window* w = app.mainWindow()) w->setFrame(plat::ui::Rect(w->frame().origin, {1, 1}), false);
  app.setIconImage(plat::ui::Image{"", "", {1, 1}});
  // Tested again because the connection may have changed while the no-fax-queue window was open.
  internetIsAvailable = CheckInternetConnection();
  if (agentTermsDue(*this) && hostApp) {
    plat::logInfo("OVPrinterSetup: opt-in " + std::to_string(optInValue) + ", serial number " +
                  redactedTail(serialNumber) + ", terms link " + redactedTail(tncURL));
    // Not null here, as hostApp was tested just above. The call also fills closing, which the next
    // statement uses directly.
    closingServices()->showZQVAlertPanel();
    // The closing services' wait: the agent's close notification, its exit or the time-out
    // setting ends it and quits.
    if (closing->services->startZqvTnCRequest()) {
      // A request that is under way ends the program later by itself, so quitting is blocked and
      // the terminate call below is skipped. If no request starts, the program quits at once.
      ov::enableQuit(false);
      return;
    }
  }
  app.terminate();
}
