// Reading the section's configuration once, when its first window file has loaded: the
// installer's settings, the remote control file, the localized texts and the OS flags.
#include <optional>

#include "OVPrinterSetup.h"
#include "OVWindowControllerSU.h"
#include "ov/wizard/config.h"
#include "ov/wizard/control_file.h"
#include "ov/wizard/markup.h"
#include "ov/wizard/system_checks.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/ui/html.h"

namespace {

// A localized text: an absent one reads as its key, unless a fallback is given.
std::string text(std::string_view key, std::optional<std::string_view> fallback = std::nullopt) {
  // Without a main bundle the result follows the same rule: the fallback if one was given, else
  // the key.
  auto b = plat::Bundle::main();
  if (!b) return fallback ? std::string(*fallback) : std::string(key);
  return b->localizedString(key, fallback);
}

bool flag(std::string_view key) { return ov::flagOf(ov::infoInteger(key)) != 0; }
int integer(std::string_view key, int absent = 0) { return static_cast<int>(ov::infoInteger(key, absent)); }

// An absent key gives nullopt, which callers can tell from a key with an empty value; the
// fallbacks to the installer's own settings depend on that.
std::optional<std::string> value(const plat::StringTable& t, const std::string& key) {
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Only web addresses become links in the failure window; anything else is dropped.
bool isWebAddress(std::string_view url) {
  auto starts = [&](std::string_view p) {
    if (url.size() <= p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  // Refuses spaces, control characters and DEL. The cast matters: where char is signed, bytes
  // above 0x7f would be negative and be refused too.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop below would not end.
  if (from.empty()) return s;
  // Goes on searching after the inserted text, so a replacement containing the pattern is not
  // replaced again: "a" to "aa" in "ba" gives "baa" and stops.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Only the first two letters count, so "fr_CA" and "fr_FR" both give VideoUrl_CF. A shorter or
// empty identifier matches no prefix and gets VideoUrl.
std::string videoUrlKeyForLocale(std::string_view identifier) {
  auto prefix = [&](std::string_view p) { return identifier.substr(0, p.size()) == p; };
  if (prefix("fr")) return "VideoUrl_CF";
  if (prefix("es")) return "VideoUrl_MS";
  if (prefix("pt")) return "VideoUrl_BP";
  return "VideoUrl";
}

// Runs its body once; later calls return at the guard. The order of steps matters, since later
// settings are derived from earlier ones: the OS flags, printerType, the control file's values and
// the formatter.
void OVPrinterSetup::awakeFromNib() {
  if (mainNibIsLoaded) return;
  auto& g = printerSetupGlobals();

  isSingleFunction = flag("SingleFunction");
  hasNetwork = flag("NetworkInstallation");
  hasLCD = flag("LCDPanelOption");
  hasFax = flag("FaxOption");
  isCISS = flag("CISS");
  // Kept as flagOf's number rather than a bool; a 1 here makes hasWacOption 2 further down,
  // whatever the WAC setting says.
  hasWAC12Option = ov::flagOf(ov::infoInteger("WAC12"));

  isAtLeastMavericks = isAtLeastMountainLion = isAtLeastLion = isBelowSnowLeopard = isBelowLeopard = false;
  isWifiDirect = wifiDirectReady = false;
  ov::OSVersion os = ov::currentOSVersion();
  osMajor = os.major;
  osMinor = os.minor;
  // On 10.8, for example, the Lion and Mountain Lion flags are set and the Mavericks one is not;
  // on 10.4 both "below" flags are set.
  if (osMajor == 10) {
    isAtLeastMavericks = osMinor > 8;
    isAtLeastMountainLion = osMinor > 7;
    isAtLeastLion = osMinor > 6;
    isBelowSnowLeopard = osMinor <= 5;
    isBelowLeopard = osMinor <= 4;
  }

  hasWacOption = hasWAC12Option == 1 ? 2 : ov::flagOf(ov::infoInteger("WAC"));
  hasNewWacOption = flag("AutoConnectScreenKey");
  if (!hasNewWacOption) oldAutoConnectWay = true;

  windowName = text("WindowName");
  for (const auto& w : {mainWindow_, netSetupFailedWindow, noPrintQWindow, noFaxQWindow, wacRestartWindow,
                        downloadOrvekConnectWindow})
    if (w) w->setTitle(windowName);

  switchUsbOrCPanelOrder = flag("USBCPanelOrder");
  tempUsbEnabled = flag("TempUSB");
  hasConnectionOrder = ov::infoHas("ConnectionOrder");
  connectionOrder = hasConnectionOrder ? ov::infoString("ConnectionOrder") : std::string();
  // The comparison binds before the choice: an order without a capital E, such as "WU", gives
  // Select_SSID, while "WE" or no order at all gives the Ethernet picture.
  selectSSIDImage = hasConnectionOrder && connectionOrder.find('E') == std::string::npos ? "Select_SSID"
                                                                                          : "Select_SSID_Ethernet";
  USB_Wait = flag("USB_Wait");
  checkOrvekQ = flag("CheckOrvekQ");
  orvekQExist = false;
  netTimeOut = integer("NetTimeOut", 20);
  isRetry = false;
  KXSForAll = flag("KXS_All_OS");
  inkInitReady = flag("Ink_Init");
  printerType = ov::infoString("PrinterType");
  buttonHasBeenPressed = false;

  g.hasControlFilePath = ov::infoHas("CtlFilePath");
  if (g.hasControlFilePath) {
    g.controlFilePath = ov::infoString("CtlFilePath");
    // A failed fetch leaves the section empty, so the lookups below fall back to the installer's
    // settings; fetched itself is tested later to tell failure from a file without the key.
    std::optional<std::string> fetched = ov::fetchControlFileText(g.controlFilePath);
    plat::StringTable section;
    if (fetched) section = ov::parseControlFile(*fetched, printerType, ov::ControlValueForm::KeepEquals).values;
    g.oRegDict = section;
    if (auto v = value(g.oRegDict, "oRegMax")) oRegWebString = *v;
    else oRegWebString = ov::infoString("oRegMax");
    if (auto url = value(g.oRegDict, "RegURL")) {
      regUrlString = *url;
      auto h = value(g.oRegDict, "RegHeight");
      // Height and width fall back separately: the control file's value, then the installer's
      // setting, then 680 or 700.
      g.oRegHeight = h ? static_cast<int>(ov::integerOfText(*h)) : integer("RegHeight", 680);
      auto w = value(g.oRegDict, "RegWidth");
      g.oRegWidth = w ? static_cast<int>(ov::integerOfText(*w)) : integer("RegWidth", 700);
      oRegWindowTitle = text("oRegWindowTitleString");
      g.isRegRedirect = true;
    }
    // A file that could not be fetched leaves both features on; in a fetched file, an absent ZQV
    // or Reg key turns its feature off.
    if (!fetched) {
      hasZQV = true;
      hasOReg = true;
    } else {
      auto zqv = value(section, "ZQV");
      hasZQV = zqv && ov::flagOf(ov::integerOfText(*zqv)) != 0;
      if (hasNetwork) {
        auto mcast = value(section, "Mcast");
        // Needs a nonzero Mcast and both settings; the OS requirement is read and checked only
        // then. Without a network, hasMCast is not touched.
        bool on = mcast && ov::integerOfText(*mcast) != 0 && ov::infoHas("itemNameMailcast") &&
                  ov::infoHas("minOS_mailcast");
        if (on) {
          osSupport = ov::infoString("minOS_mailcast");
          on = isSoftwareSupported(osSupport);
        }
        hasMCast = on;
      }
      auto reg = value(section, "Reg");
      hasOReg = reg && ov::flagOf(ov::integerOfText(*reg)) != 0;
    }
    if (ov::infoHas("minOS_videoLink") && isSoftwareSupported(ov::infoString("minOS_videoLink"))) {
      std::string key = videoUrlKeyForLocale(plat::currentLocale().identifier);
      auto url = value(section, key);
      if (url && !isWebAddress(*url)) {
        plat::logError("OVPrinterSetup: the control file's " + key + " is not a web address; no video link");
        url.reset();
      }
      if (url) {
        videoURLString = *url;
        auto b = plat::Bundle::main();
        std::string message = b ? b->localizedString("VideoLinkMsg", std::nullopt) : std::string("VideoLinkMsg");
        // The address is escaped because it goes into a message with markup. It takes the place of
        // "video_message" there, and the finished message replaces the bare address stored above.
        videoURLString = replaceAll(message, "video_message", plat::ui::escapeHtml(*url));
      }
    }
    noVideoLink = false;
  } else {
    hasZQV = true;
    hasOReg = true;
  }

  oRegAlertText = text("LaunchingOReg");
  oRegAlertTimer = integer("ORegAlertTimeout", 3);
  // Can only turn the feature off: it stays on if it was on already and the region list exists and
  // includes this region.
  if (hasZQV) hasZQV = ov::infoHas("ZQVWhite") && ov::isRegionSupported(ov::infoString("ZQVWhite"));

  NoFaxQTextKey = text("NoFaxQText");
  ZQVSummaryMsg = text("ZqvMessage");
  if (noFaxQoRegBtn) noFaxQoRegBtn->setHidden(true);
  isSkipFaxSetup = flag("SuppressFaxSetup");
  model = ov::infoString("MDL");
  zqvPath = ov::infoString("ZqvPath");

  if (ov::infoHas("5G_WAC")) enable5GHzOption = flag("5G_WAC");
  // True unless 5G_WAC is on and a 5G setting exists; then that setting decides. With 5G_WAC at 1
  // and 5G at 0 the result is false.
  canDo5GHz = enable5GHzOption && ov::infoHas("5G") ? flag("5G") : true;

  wac2Timeout = integer("WAC2Time");
  qDetectTime = integer("QDetectTimeout");
  ssidTimeoutVal = integer("SSIDTime", 15);

  if (setupStartButton) setupStartButton->setKeyEquivalent("\r");

  shouldLaunchMarbelix = !isSingleFunction && isBelowSnowLeopard;
  isPanelSetupOnly = !tempUsbEnabled && hasLCD && !isBelowSnowLeopard;

  removeUSBQ = false;
  // Needs printerType, read above, and must come before isUSBQ is tested.
  checkQues(printerType);
  if (!isUSBQ) removeUSBQ = true;

  // Set before the remaining steps, so if one of them leads back into this method, the guard
  // returns at once.
  mainNibIsLoaded = true;
  loadOpaFramework();
  // Must exist before the search text is formatted below, which goes through it.
  so = std::make_shared<OVWindowControllerSU>();

  AutoIPAlertMessage = text("AutoIPFailed", "Not Found");
  printerNotFoundAlert = text("PrinterNotFound", "Not Found");
  printerNotFoundString = text("PrinterNotFoundPopup");
  printerSearchString_ = text("PrinterSearching");
  printerFoundString = text("PrinterFound");
  printerNotFoundWifilightString = text("PrinterNotFoundWifilightPopup");
  printerSearchMessage = so->searchForFormattingAttributes(printerSearchString_);

  if (ov::infoInteger("Stellix") != 0) doStellixImageStyle();

  initVtl();
  // Comes after initVtl, since the observers are registered only when vtl is there.
  if (hasZQV && vtl) observeAgentNotifications();

  zqvAlertText = text("ZqvAlertMessage");
  prodSKU = ov::infoString("ProductSKU");
  failedMessageString = text("SetupFailedText", "Not found");
  zqvTimerValue = integer("ZQVAlertTimeout");
  firewallAlertText = text("FirewallAlertMessage");

  failedSetupAttributedString_ = plat::ui::AttributedString(failedMessageString);
  assignSetupFailedAttributedString(failedMessageString, setupFailedView);

  // The control file's limit wins over the installer's own; with neither, registration is allowed
  // on any OS version.
  if (value(g.oRegDict, "oRegMax")) {
    oRegWebString = *value(g.oRegDict, "oRegMax");
    isOregAllowed = ov::isLimitAtLeast(oRegWebString, osMajor, osMinor);
  } else if (ov::infoHas("oRegMax")) {
    isOregAllowed = ov::isLimitAtLeast(ov::infoString("oRegMax"), osMajor, osMinor);
  } else {
    isOregAllowed = true;
  }

  isSSIDListPopulated = false;
  ssidSelectConfig = false;
  ssidBoxTitleString = text("SelectSSIDBoxTitle");

  animCoordinates = ov::infoHas("USBAnim") ? ov::infoString("USBAnim") : std::string("498,279");
  autoSearchTimeVal = integer("WACRetry", 10);
}
