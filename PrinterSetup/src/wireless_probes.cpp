// The wireless library's probes.
#include "OVPrinterSetup.h"

bool OVPrinterSetup::checkForWifiDirect() {
  logRoadStub("checkForWifiDirect");
  return false;
}
bool OVPrinterSetup::checkNetworkIs5G() {
  logRoadStub("checkNetworkIs5G");
  return false;
}
void OVPrinterSetup::initWAC() { logRoadStub("initWAC"); }
void OVPrinterSetup::showFirewallAlertPanel() { logRoadStub("showFirewallAlertPanel"); }
