// The USB connection road.
#include "OVPrinterSetup.h"

void OVPrinterSetup::startUSBDetection() {
  logRoadStub("startUSBDetection");
  // The USB screen shows while the printer is looked for, so the sheet always holds a screen.
  show(usb1Window);
}
void OVPrinterSetup::cancelUSB(plat::ui::View*) { logRoadStub("cancelUSB:"); }
void OVPrinterSetup::backFromUSB1(plat::ui::View*) { logRoadStub("backFromUSB1:"); }
void OVPrinterSetup::backFromUSBWait(plat::ui::View*) { goToPreviousScreen(); }
void OVPrinterSetup::showUSBWait() { logRoadStub("showUSBWait"); }
void OVPrinterSetup::showWifiUsbRequired() { logRoadStub("showWifiUsbRequired"); }
