// The cloud print hand-off.
#include "OVPrinterSetup.h"

void OVPrinterSetup::startMailcastConfiguration() { logRoadStub("startMailcastConfiguration"); }
void OVPrinterSetup::cancelFromOrvekConnect(OVHostApp*) { logRoadStub("cancelFromOrvekConnect:"); }
