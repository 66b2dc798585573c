// The exchange with the network set-up application.
#include "OVPrinterSetup.h"

void OVPrinterSetup::deleteOrvekTempQX(const std::string&) { logRoadStub("deleteOrvekTempQX:"); }
void OVPrinterSetup::showMarbelixWindow() { logRoadStub("showMarbelixWindow"); }
