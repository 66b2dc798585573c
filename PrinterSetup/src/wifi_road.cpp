// The Wi-Fi road and the know-your-network wizard.
#include "OVPrinterSetup.h"

void OVPrinterSetup::cancelWizard(plat::ui::View* sender) {
  // Tag 0 asks first; the other cancel buttons leave at once. A missing sender reads as 0.
  if ((sender ? sender->tag() : 0) == 0 && showQueueMessage("", "CancelConfirm") != 1) return;
  prepareSetupFailed(false, failedMessageString);
}
void OVPrinterSetup::cancelTips(plat::ui::View*) { logRoadStub("cancelTips:"); }
void OVPrinterSetup::initVideoLink() { logRoadStub("initVideoLink"); }
void OVPrinterSetup::switchUsbOrCPanel() { logRoadStub("switchUsbOrCPanel"); }
