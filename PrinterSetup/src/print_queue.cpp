// The print queue, add printer and test page.
#include "OVPrinterSetup.h"

void OVPrinterSetup::checkQues(const std::string&) { logRoadStub("checkQues:"); }
int OVPrinterSetup::showQueueMessage(const std::string&, const std::string&) {
  logRoadStub("showQueueMessage:withTitle:");
  return 0;  // no: nothing changes
}
