// The section object: the shared instance, its window-file table, the hand-over to the host
// and the small accessors.
#include "OVPrinterSetup.h"

#include "OVWindowControllerSU.h"
#include "ov/closing/closing_checks.h"
#include "ov/wizard/system_checks.h"
#include "ov/wizard/window_style.h"
#include "plat/log.h"
#include "plat/notify.h"
#include "wireless_library.h"

namespace {
// Stays null until init has run, and shared hands out that null as it is.
std::shared_ptr<OVPrinterSetup>& sharedPrinterSetup() {
  static std::shared_ptr<OVPrinterSetup> object;
  return object;
}
}  // namespace

// Built on first use. The reset for tests assigns over it in place, so references taken earlier
// stay valid.
PrinterSetupGlobals& printerSetupGlobals() {
  static PrinterSetupGlobals g;
  return g;
}

// Makes a value fit for the log by keeping its last four characters: "ABC123456" becomes
// "...3456". A text of four or fewer is starred out completely, so "1234" becomes "****" and is
// not shown whole.
std::string redactedTail(const std::string& text) {
  if (text.size() <= 4) return std::string(text.size(), '*');
  return "..." + text.substr(text.size() - 4);
}

// A repeated call returns the existing object with its state untouched.
std::shared_ptr<OVPrinterSetup> OVPrinterSetup::init() {
  auto& object = sharedPrinterSetup();
  if (!object) object = std::make_shared<OVPrinterSetup>();
  return object;
}

std::shared_ptr<OVPrinterSetup> OVPrinterSetup::shared() { return sharedPrinterSetup(); }

// Drops only the holder's reference, so the object lives on while someone else keeps one. The
// globals and the wireless library are reset along with it because they would otherwise carry
// state into the next test.
void OVPrinterSetup::resetSharedForTesting() {
  sharedPrinterSetup().reset();
  printerSetupGlobals() = PrinterSetupGlobals{};
  resetWirelessLibraryForTesting();
}

// Ties the names in the window file to members and methods. The actions capture this, so they must
// not be called after the object is gone.
void OVPrinterSetup::describeConnections(plat::ui::Connections& c) {
  c.outlet("mainWindow", mainWindow_);
  c.outlet("contentView", contentView_);
// Makes one outlet for each entry of the lists, named exactly like the member. Renaming a member
// there therefore also changes the name the window file has to use.
#define OV_PS_OUTLET(n) c.outlet(#n, n);
  OV_PS_HOLDERS(OV_PS_OUTLET)
  OV_PS_WINDOWS(OV_PS_OUTLET)
  OV_PS_BUTTONS(OV_PS_OUTLET)
  OV_PS_FIELDS(OV_PS_OUTLET)
  OV_PS_TEXT_VIEWS(OV_PS_OUTLET)
  OV_PS_IMAGES(OV_PS_OUTLET)
#undef OV_PS_OUTLET
  c.outlet("listBox2", listBox2);
  c.outlet("oRegWindow", oRegWindow);
  c.outlet("aWebView", aWebView);
  c.outlet("mailcastFailWindow", mailcastFailWindow);
  c.outlet("orvConnectContinueButton", orvConnectContinueButton);
  c.outlet("orvConnectCancelButton", orvConnectCancelButton);
  c.outlet("orvConnDownloader", orvConnDownloader);
  c.outlet("ssidListProgress", ssidListProgress);
#define OV_PS_ROAD_OUTLET(n) c.outlet(#n, n);
  OV_PS_ROAD_OUTLETS(OV_PS_ROAD_OUTLET)
#undef OV_PS_ROAD_OUTLET

  using plat::ui::View;
  // Actions arrive with a reference but the methods take a pointer, so other code can call next or
  // goBack with null when no control is involved.
  c.action("next:", [this](View& s) { next(&s); });
  c.action("goBack:", [this](View& s) { goBack(&s); });
  c.action("setupStart:", [this](View& s) { setupStart(&s); });
  c.action("nextFromRetry:", [this](View& s) { nextFromRetry(&s); });
  c.action("showHelp:", [this](View& s) { showHelp(&s); });
  c.action("performClose:", [this](View& s) { performClose(&s); });
  c.action("backFromStartMarbelix:", [this](View& s) { backFromStartMarbelix(&s); });
  c.action("backFromOrvekConnect:", [this](View& s) { backFromOrvekConnect(&s); });
  c.action("pickUSBorNetwork:", [this](View& s) { pickUSBorNetwork(&s); });
  c.action("nextFromUSBorNetwork:", [this](View& s) { nextFromUSBorNetwork(&s); });
  c.action("inkInitChecked:", [this](View& s) { inkInitChecked(&s); });
  c.action("inkInitContinue:", [this](View& s) { inkInitContinue(&s); });
  c.action("cancelUSB:", [this](View& s) { cancelUSB(&s); });
  c.action("backFromUSB1:", [this](View& s) { backFromUSB1(&s); });
  c.action("backFromUSBWait:", [this](View& s) { backFromUSBWait(&s); });
  c.action("closeSetup:", [this](View& s) { closeSetup(&s); });
  c.action("cancelSetup:", [this](View& s) { cancelSetup(&s); });
  c.action("closeNoFaxQ:", [this](View& s) { closeNoFaxQ(&s); });
  c.action("nextFromWifiUsbRequired:", [this](View& s) { nextFromWifiUsbRequired(&s); });
  c.action("nextFromUSBWait:", [this](View& s) { nextFromUSBWait(&s); });
  c.action("addPrinter:", [this](View& s) { addPrinter(&s); });
  c.action("nextFromAddPrinter:", [this](View& s) { nextFromAddPrinter(&s); });
  c.action("printTestPage:", [this](View& s) { printTestPage(&s); });
  c.action("skipPrintTestPage:", [this](View& s) { skipPrintTestPage(&s); });
  c.action("nextFromPrintTestPage:", [this](View& s) { nextFromPrintTestPage(&s); });
  c.action("addFax:", [this](View& s) { addFax(&s); });
  c.action("nextFromAddFax:", [this](View& s) { nextFromAddFax(&s); });
  c.action("setupFax:", [this](View& s) { setupFax(&s); });
  c.action("nextFromFaxSetup:", [this](View& s) { nextFromFaxSetup(&s); });
  c.action("cancelWizard:", [this](View& s) { cancelWizard(&s); });
  c.action("cancelTips:", [this](View& s) { cancelTips(&s); });
  c.action("nextWithORegRedirect:", [this](View& s) { nextWithORegRedirect(&s); });
  c.action("nextFromORegSetup:", [this](View& s) { nextFromORegSetup(&s); });
  c.action("nextFromOrvekConnect:", [this](View& s) { nextFromOrvekConnect(&s); });
  c.action("cancelFromOrvekConnect:", [this](View& s) { cancelFromOrvekConnect(&s); });
  c.action("nextFromMailcastFail:", [this](View& s) { nextFromMailcastFail(&s); });
  describeNetworkConnections(c);
  describeWifiConnections(c);
  // Read through a getter at each query, so nothing has to be registered again when the text
  // changes.
  c.property("troubleshootText", [this] { return plat::ui::PropertyValue{troubleshootText_}; });
}

void OVPrinterSetup::setTroubleshootText(plat::ui::AttributedString s) {
  // Stored before the change is announced, because whoever reads the property in response gets
  // this member.
  troubleshootText_ = std::move(s);
  propertyChanged("troubleshootText");
}

// The invite state is read once, at this point, and a null host counts as no invite. The host is
// kept as a plain pointer and is not owned.
void OVPrinterSetup::setHostApp(OVHostApp* host) {
  hostApp = host;
  inviteStatus = host && host->isInvite();
}

void OVPrinterSetup::next(plat::ui::View* sender) {
  // Runs before the host check, so the password is forgotten and the observing ends even when
  // there is nobody to hand over to.
  forgetWirelessPassword();
  stopObservingAgent();
  if (!hostApp) {
    plat::logError("OVPrinterSetup: no host to hand over to");
    return;
  }
  plat::logInfo(std::string("OVPrinterSetup: print queue ") + (orvekQExist ? "exists" : "missing"));
  plat::logInfo("OVPrinterSetup: opt-in " + std::to_string(optInValue));
  if (hasSerialNumber) plat::logInfo("OVPrinterSetup: serial number " + redactedTail(serialNumber));
  if (hasTncURL) plat::logInfo("OVPrinterSetup: terms link " + redactedTail(tncURL));
  // Only true is ever passed on; a missing queue leaves the host's own value as it was.
  if (orvekQExist) hostApp->setOrvekQExist(true);
  // The terms need all three: opt-in 1, a serial number and a link. Otherwise the serial number
  // goes over alone, and only for an invite. With opt-in 1 and a serial number but no link, an
  // invited setup passes just the number and any other setup passes neither.
  if (optInValue == 1 && hasSerialNumber && hasTncURL) {
    hostApp->setShowTnC(true);
    hostApp->setSerialNumber(serialNumber);
    hostApp->setTncUrl(tncURL);
  } else if (hasSerialNumber && inviteStatus) {
    hostApp->setSerialNumber(serialNumber);
  }
  // Comes before the hand-over, so quitting is already allowed when the host moves on.
  ov::enableQuit(true);
  if (sender) {
    hostApp->sectionForward(*sender);
  } else {
    plat::ui::View none;  // a missing sender reads as tag 0
    hostApp->sectionForward(none);
  }
}

// Unlike next, going back keeps the wireless password and the agent observer, and does nothing
// without a host.
void OVPrinterSetup::goBack(plat::ui::View* sender) {
  if (!hostApp) return;
  if (sender) {
    hostApp->sectionBack(*sender);
  } else {
    plat::ui::View none;
    hostApp->sectionBack(none);
  }
}

void OVPrinterSetup::doStellixImageStyle() {
  // Outlets that were not connected are null and are skipped.
  for (const auto& w : {mainWindow_, netSetupFailedWindow, noPrintQWindow, noFaxQWindow})
    if (w) ov::stellixImageStyleForWindow(*w);
}

bool OVPrinterSetup::isSoftwareSupported(const std::string& version) const {
  return ov::isSystemAtLeast(version, osMajor, osMinor);
}

// The host creates the section by name; every creation answers the one shared object.
namespace {
// The initializer registers the factory during static initialization; the constant only gives that
// call a place to run. The factory goes through init because a fresh object for each creation
// would lack the state the shared one has gathered.
const bool kRegistered = plat::ClassRegistry::add(
    "OVPrinterSetup", [] { return std::static_pointer_cast<plat::Object>(OVPrinterSetup::init()); });
}  // namespace
