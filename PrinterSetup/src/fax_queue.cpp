// The fax queue: the printer browser for the fax queue, the fax utility with the queue's name,
// and the default print queue.
#include "OVPrinterSetup.h"
#include "ov/closing/outside_program.h"
#include "ov/wizard/config.h"
#include "plat/log.h"
#include "plat/system.h"
#include "print_server.h"

namespace {
constexpr const char* kFaxUtility = "/Library/Printers/ORVEK/Fax/Utility/RUV Ozirudi.app";
}

void OVPrinterSetup::addFax(plat::ui::View* sender) {
  if (addFaxButton) addFaxButton->setKeyEquivalent("");
  addPrinter(sender);
  if (addFaxContinueButton) addFaxContinueButton->setKeyEquivalent("\r");
}

void OVPrinterSetup::nextFromAddFax(plat::ui::View* sender) {
  if (addFaxContinueButton) addFaxContinueButton->setKeyEquivalent("");
  checkQues(printerType);
  const bool network = whichConn == 0 || whichConn == 2;
  const bool registration = hasOReg && (isOregAllowed || printerSetupGlobals().isRegRedirect);
  auto toRegistration = [&] {
    show(oRegSetupWindow);
    returnCurrentScreen(addFaxWindow);
    std::weak_ptr<OVPrinterSetup> self = shared();
    plat::RunLoop::main().addTimer(std::chrono::milliseconds(100), [self] {
      if (auto p = self.lock()) p->launchingORegDelay();
    });
  };
  auto toCloudOffer = [&] {
    show(orvekConnectWindow);
    returnCurrentScreen(addFaxWindow);
    if (orvConnectBackButton) orvConnectBackButton->setEnabled(false);
    isNetConnect = false;
  };
  const bool present = network ? isNetFaxQ : isFaxQ;
  if (present) {
    if (isSkipFaxSetup) {
      internetIsAvailable = CheckInternetConnection();
      if (!internetIsAvailable) closeSetup(sender);
      else if (registration) toRegistration();
      else if (hasMCast && isNetConnect) toCloudOffer();
      else closeSetup(sender);
    } else {
      show(faxSetupWindow);
      returnCurrentScreen(addFaxWindow);
      if (setupFaxButton) setupFaxButton->setKeyEquivalent("\r");
      setDefaultQ();
    }
    return;
  }
  if (showQueueMessage(ov::infoString("PrintQueueMessage2"), ov::infoString("PrintQueueTitle2")) == 1) return;
  if (internetIsAvailable && registration) {
    toRegistration();
    if (addFaxTitle) addFaxTitle->setStringValue("");
    if (addFaxContinueButton) addFaxContinueButton->setHidden(true);
  } else if (internetIsAvailable && hasMCast && isNetConnect) {
    toCloudOffer();
  } else {
    cancelSetup(sender);
  }
}

void OVPrinterSetup::setDefaultQ() {
  const bool network = whichConn == 0 || whichConn == 2;
  const std::string& queue = network ? netQ : USBQ;
  if ((network ? !isNetQ : !isUSBQ) || !ps::isSafeQueueName(queue)) {
    plat::logInfo("OVPrinterSetup: no print queue to make the default");
    return;
  }
  ps::runTool(ps::kLpoptions, {"-d", queue});
}

void OVPrinterSetup::setupFax(plat::ui::View*) {
  if (setupFaxButton) setupFaxButton->setKeyEquivalent("");
  launchFaxUtility();  // a failed launch is not reported; the continue button still leads on
}

int OVPrinterSetup::launchFaxUtility() {
  const bool network = whichConn == 0 || whichConn == 2;
  const std::string& queue = network ? netFaxQ : faxQ;
  if (!ps::isSafeQueueName(queue)) {
    plat::logError("OVPrinterSetup: no fax queue to hand to the fax utility");
    return -43;
  }
  std::string app = plat::resolvePath(kFaxUtility);
  std::string exe = app + "/Contents/MacOS/RUV Ozirudi";
  if (!plat::isExecutableFile(exe)) {
    plat::logError("OVPrinterSetup: no fax utility at \"" + std::string(kFaxUtility) + "\"");
    return -43;
  }
  std::weak_ptr<OVPrinterSetup> self = shared();
  auto pid = std::make_shared<int>(0);
  // The queue name is an argument of its own, so no name is split or read as an option.
  auto started = ov::startOutsideProgram(exe, {"-f", "settings", "-p", queue}, [self, pid](const plat::ExitStatus&) {
    if (auto s = self.lock()) s->doneWithFaxSetup(*pid);
  });
  if (!started.ok()) {
    plat::logError("OVPrinterSetup: the fax utility: " + started.error().message);
    return -10810;
  }
  *pid = static_cast<int>(*started);
  faxUtilityPid = *pid;
  return 0;
}

void OVPrinterSetup::doneWithFaxSetup(int pid) {
  if (pid == 0 || pid != faxUtilityPid) return;
  faxUtilityPid = 0;
  if (faxSetupContinueButton) faxSetupContinueButton->setKeyEquivalent("\r");
}

void OVPrinterSetup::nextFromFaxSetup(plat::ui::View* sender) {
  if (faxSetupContinueButton) faxSetupContinueButton->setKeyEquivalent("");
  internetIsAvailable = CheckInternetConnection();
  if (internetIsAvailable && hasOReg && (isOregAllowed || printerSetupGlobals().isRegRedirect)) {
    show(oRegSetupWindow);
    returnCurrentScreen(faxSetupWindow);
    if (faxSetupTitle) faxSetupTitle->setStringValue("");
    if (faxSetupContinueButton) faxSetupContinueButton->setHidden(true);
    std::weak_ptr<OVPrinterSetup> self = shared();
    plat::RunLoop::main().addTimer(std::chrono::milliseconds(100), [self] {
      if (auto p = self.lock()) p->launchingORegDelay();
    });
    return;
  }
  if (internetIsAvailable && hasMCast && isNetConnect) {
    show(orvekConnectWindow);
    returnCurrentScreen(faxSetupWindow);
    if (orvConnectBackButton) orvConnectBackButton->setEnabled(false);
    isNetConnect = false;
    return;
  }
  closeSetup(sender);
}
