// The network printer search and the wired road.
#include "OVPrinterSetup.h"

void OVPrinterSetup::loadOpaFramework() { logRoadStub("loadOpaFramework"); }
void OVPrinterSetup::searchPrinter() { logRoadStub("searchPrinter"); }
void OVPrinterSetup::startWifiDirect() { logRoadStub("startWifiDirect"); }
