// The SSID list, the password and the automatic search.
#include "OVPrinterSetup.h"

void OVPrinterSetup::hideSSIDField() { logRoadStub("hideSSIDField"); }
void OVPrinterSetup::showSSIDField() { logRoadStub("showSSIDField"); }
void OVPrinterSetup::loadSelSSIDImage() { logRoadStub("loadSelSSIDImage"); }
void OVPrinterSetup::loadInputSSIDImage() { logRoadStub("loadInputSSIDImage"); }
void OVPrinterSetup::refreshSSIDList(plat::Object*) { logRoadStub("refreshSSIDList:"); }
void OVPrinterSetup::startSSIDListTimeout() { logRoadStub("startSSIDListTimeout"); }
void OVPrinterSetup::checkForCompatibleSSIDs() { logRoadStub("checkForCompatibleSSIDs"); }
