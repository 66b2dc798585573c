// The network printer search and the wired road.
#include "OVPrinterSetup.h"

void OVPrinterSetup::loadOpaFramework() { logRoadStub("loadOpaFramework"); }
