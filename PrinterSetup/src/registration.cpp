// Registration, the serial number and the monitoring agent.
#include "OVPrinterSetup.h"

void OVPrinterSetup::initVtl() { logRoadStub("initVtl"); }
void OVPrinterSetup::observeAgentNotifications() { logRoadStub("observeAgentNotifications"); }
void OVPrinterSetup::processZqvStatusCheck(const plat::Value&) { logRoadStub("processZqvStatusCheck:"); }
void OVPrinterSetup::zqvDidClose(const plat::Value&) { logRoadStub("zqvDidClose:"); }
void OVPrinterSetup::stopZQV() { logRoadStub("stopZQV"); }
void OVPrinterSetup::startSerialNumberDetection() { logRoadStub("startSerialNumberDetection"); }
void OVPrinterSetup::startZqvStatusCheck() { logRoadStub("startZqvStatusCheck"); }
void OVPrinterSetup::launchingORegDelay() { logRoadStub("launchingORegDelay"); }
void OVPrinterSetup::waitForTnCStatus(plat::ui::View*) { logRoadStub("waitForTnCStatus:"); }
