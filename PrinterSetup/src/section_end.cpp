// The section's ends: the ordinary hand-over to the host and the no-queue windows.
#include "OVPrinterSetup.h"
#include "ov/closing/closing_checks.h"
#include "plat/log.h"
#include "plat/ui/application.h"

void OVPrinterSetup::closeSetup(plat::ui::View* sender) {
  plat::logInfo(std::string("OVPrinterSetup: closing with the print queue ") + (orvekQExist ? "found" : "missing"));
  if (orvekQExist && hostApp) hostApp->setOrvekQExist(true);
  next(setupContinueButton.get());
  if (setupPanelWindow && setupPanelWindow->sheetParent())
  {
    plat::ui::Application::shared().endSheet(*setupPanelWindow);
    setupPanelWindow->orderOut();
  }
  if (sender && sender->window()) sender->window()->close();
  ov::enableQuit(true);
}
void OVPrinterSetup::cancelSetup(plat::ui::View*) { logRoadStub("cancelSetup:"); }
void OVPrinterSetup::closeNoFaxQ(plat::ui::View*) { logRoadStub("closeNoFaxQ:"); }
