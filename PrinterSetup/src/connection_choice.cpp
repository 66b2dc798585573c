// The ink notice and the connection choice.
#include "OVPrinterSetup.h"

void OVPrinterSetup::prepareUSBorNetworkBtns() { logRoadStub("prepareUSBorNetworkBtns"); }
void OVPrinterSetup::pickUSBorNetwork(plat::ui::View*) { logRoadStub("pickUSBorNetwork:"); }
void OVPrinterSetup::nextFromUSBorNetwork(plat::ui::View*) { logRoadStub("nextFromUSBorNetwork:"); }
void OVPrinterSetup::inkInitChecked(plat::ui::View*) { logRoadStub("inkInitChecked:"); }
void OVPrinterSetup::inkInitContinue(plat::ui::View*) { logRoadStub("inkInitContinue:"); }
