// Registration, the serial number and the monitoring agent.
#include "OVPrinterSetup.h"

void OVPrinterSetup::initVtl() { logRoadStub("initVtl"); }
void OVPrinterSetup::observeAgentNotifications() { logRoadStub("observeAgentNotifications"); }
void OVPrinterSetup::processZqvStatusCheck(const plat::Value&) { logRoadStub("processZqvStatusCheck:"); }
void OVPrinterSetup::zqvDidClose(const plat::Value&) { logRoadStub("zqvDidClose:"); }
