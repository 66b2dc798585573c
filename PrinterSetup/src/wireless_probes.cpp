// The wireless library's probes: the library loaded by path and created by name, the Wi-Fi
// Direct, 5 GHz and cableless capability probes, the WAC2 network check and the internet probe
// on threads of their own, the firewall state and its alert.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>
#include <vector>

#include "OVPrinterSetup.h"
#include "kxsf/kxsf.h"
#include "ov/wizard/config.h"
#include "ov/wizard/system_checks.h"
#include "plat/log.h"
#include "plat/netconfig.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "wireless_library.h"

namespace {

// The last instance made by a load: every query of the section goes to it. No instance is
// ever released: releasing one resets the library's shared state, which lives for the whole
// run (and at exit would run after the library's own statics are gone).
std::shared_ptr<plat::Object>& lastKXSF() {
  // Allocated with new and never deleted, so no destructor runs at exit as it would for a plain
  // static object.
  static auto* object = new std::shared_ptr<plat::Object>;
  return *object;
}
// Each load adds one more reference here, so replacing or resetting the last instance doesn't
// destroy the older ones. A null instance is skipped.
void keepForTheRun(const std::shared_ptr<plat::Object>& instance) {
  static auto* kept = new std::vector<std::shared_ptr<plat::Object>>;
  if (instance) kept->push_back(instance);
}

// Null when the last load left no instance. The pointer doesn't own the object; it stays valid
// across later loads because keepForTheRun holds a reference.
KXSFIFProtocol* library() { return dynamic_cast<KXSFIFProtocol*>(lastKXSF().get()); }

// A boolean under the key decides by itself; otherwise a nonzero integer means yes, so 1 is yes,
// while 0 or a value with no integer reading is no.
bool yes(const plat::Value& answer, std::string_view key) {
  auto v = answer.get(key);
  if (auto b = v.asBool()) return *b;
  return ov::integerOfValue(v).value_or(0) != 0;
}

// The buffer is sized for the longer IPv6 form and starts zeroed, so a family other than IPv4 and
// IPv6 gives an empty string.
std::string addressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  return text;
}

constexpr const char* kLoadFailed = "Unable to load KXSF library";

}  // namespace

std::shared_ptr<plat::Object> currentWirelessLibrary() { return lastKXSF(); }
void resetWirelessLibraryForTesting() { lastKXSF().reset(); }

// Trailing slashes go first, or the last one would be taken for the separator: "/Apps/Setup.app/"
// gives "/Apps". "/Setup.app" gives "/", and a bare "Setup.app" gives ".".
std::string installerFolder() {
  auto b = plat::Bundle::main();
  if (!b) return {};
  std::string path = b->path();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string pathBesideInstaller(const std::string& relative) {
  // An empty setting stays empty rather than turning into the installer's folder itself.
  if (relative.empty()) return {};
  return installerFolder() + "/" + relative;
}

// Returns true only when a usable instance was made. A non-null bundle argument returns false at
// once and leaves the last instance alone.
bool OVPrinterSetup::loadBundle(const std::shared_ptr<plat::Bundle>& bundle, const std::string& name) {
  if (bundle) return false;
  auto main = plat::Bundle::main();
  if (!main) return false;
  // The plug-ins folder under either spelling.
  auto opened = plat::Bundle::open(main->plugInsPath() + "/" + name + ".bundle");
  bool loaded = opened.ok() && (*opened)->load().ok();
  std::shared_ptr<plat::Object> instance;
  // The class must come from the very bundle just opened; one of the same name registered by
  // another bundle is not instantiated.
  if (loaded && plat::ClassRegistry::bundleForClass(name) == *opened) instance = plat::ClassRegistry::create(name);
  if (loaded && !dynamic_cast<KXSFIFProtocol*>(instance.get())) instance.reset();
  keepForTheRun(instance);
  // Stored even when null, so a load that fails at this stage clears the previous instance and
  // library() then returns null.
  lastKXSF() = instance;
  return loaded && instance;
}

// A failed load is only logged; without a library the query is made on an empty value.
bool OVPrinterSetup::checkForWifiDirect() {
  if (!loadBundle(nullptr, "KXSF")) plat::logError(kLoadFailed);
  plat::Value nic = library() ? library()->GetNICAvailability() : plat::Value();
  isWifiDirect = yes(nic, "HasEnableWiFiDirect");
  if (isWifiDirect) {
    auto addresses = plat::netconfig::interfaceAddresses();
    if (addresses.ok())
      for (const auto& a : *addresses)
        if (addressText(a.address).rfind("192.168.", 0) == 0) {
          isAutoIP = true;
          break;
        }
  }
  return isWifiDirect;
}

bool OVPrinterSetup::checkNetworkIs5G() {
  if (!loadBundle(nullptr, "KXSF")) plat::logError(kLoadFailed);
  auto* kxsf = library();
  if (!kxsf) return false;
  // The 5 GHz question is put to the library only when wireless is on.
  bool supported = yes(kxsf->GetWirelessLANStatus(), "IsWirelessOn") && kxsf->IsPCSupport5GHz();
  plat::Value capability = kxsf->GetCablelessSetupCapabilityWithHWType2(plat::Value());
  return supported && yes(capability, "Is5GHz");
}

// Preferences that are missing, unreadable or not a dictionary count as not blocking, as does any
// "globalstate" other than 2.
bool OVPrinterSetup::checkFW() {
  std::string configured = ov::infoHas("FirewallPrefsPath") ? ov::infoString("FirewallPrefsPath")
                                                             : std::string(kFirewallPreferencesPath);
  auto prefs = plat::readPlistFile(plat::resolvePath(configured));
  if (!prefs.ok() || prefs->kind() != plat::ValueKind::Dictionary) return false;
  return ov::integerOfValue(prefs->get("globalstate")).value_or(0) == 2;
}

// The setting names a file relative to the installer's folder. A missing file or a non-string
// entry gives no type, which startWac2Check passes on as an empty value.
std::optional<std::string> OVPrinterSetup::getHardwareType() const {
  auto tmpl = plat::readPlistFile(pathBesideInstaller(ov::infoString("orvekTempQX")));
  if (!tmpl.ok()) return std::nullopt;
  auto v = tmpl->get("HardwareType");
  if (v.kind() != plat::ValueKind::String) return std::nullopt;
  return std::string(v.str());
}

// A blocking firewall rules the attempt out before the library is loaded. If the load fails
// instead, tryWac and ssidString keep their earlier values.
void OVPrinterSetup::initWAC() {
  isFireWallBlocking = checkFW();
  if (isFireWallBlocking) {
    tryWac = false;
  } else if (loadBundle(nullptr, "KXSF")) {
    // No null check is needed, since loadBundle returns true only with an instance of this
    // protocol in place.
    auto* kxsf = library();
    plat::Value first = kxsf->GetCablelessSetupCapabilityWithHWType(plat::Value());
    plat::Value second = kxsf->GetCablelessSetupCapabilityWithHWType2(plat::Value());
    const plat::Value& answer = printerSetupGlobals().isNet5G ? second : first;
    tryWac = yes(answer, "CanCablelessSetup");
    ssidString = std::string(answer.get("ESSIDName").str());
  }
  if (tryWac && (isBelowSnowLeopard || tempUsbEnabled)) {
    if (autoConnectView) autoConnectView->setImage(plat::ui::Image{"AutoConnect_02", {}, {}});
    if (hasLCD && wacFailedView) wacFailedView->setImage(plat::ui::Image{"WAC_Failed", {}, {}});
    if (optionsButton) optionsButton->setTitle(ov::infoString("Options"));
  }
  if (hasWacOption == 2 && tryWac && !isSSIDSearchInProgress) startWac2Check();
}

bool OVPrinterSetup::startWac2Check() {
  bool idle = false;
  // The exchange lets one check run at a time; a second call returns false until the posted answer
  // has cleared the flag on the main loop.
  if (!wac2CheckRunning_.compare_exchange_strong(idle, true)) return false;
  // What the thread needs is taken here, on the main thread; its answer comes back by post.
  auto kxsf = lastKXSF();
  auto hwType = getHardwareType();
  bool wantSSIDList = printerSetupGlobals().isNet5G && !canDo5GHz && hasWacOption == 2;
  std::weak_ptr<OVPrinterSetup> self = OVPrinterSetup::shared();
  // The thread holds its own reference to the library, so a later load can't pull it away, but
  // only a weak one to the section, which may be gone when the answer arrives.
  std::thread([kxsf, hwType, wantSSIDList, self]() noexcept {
    bool found = false;
    try {
      if (auto* lib = dynamic_cast<KXSFIFProtocol*>(kxsf.get())) {
        plat::Value answer = lib->CheckExistWAC2Network(hwType ? plat::Value::string(*hwType) : plat::Value());
        // A missing "ReturnCode" is an empty optional, which doesn't equal 0, so it counts as not
        // found.
        found = ov::integerOfValue(answer.get("ReturnCode")) == std::optional<int64_t>(0);
      }
    } catch (...) {
      plat::logError("OVPrinterSetup: the WAC2 network check failed");
    }
    // Posted after a failure too, otherwise the running flag would stay set and block later
    // checks.
    plat::RunLoop::main().post([self, hwType, found, wantSSIDList] {
      auto s = self.lock();
      if (!s) return;
      s->WAC2_ID = hwType;
      // A negative answer leaves an earlier find standing.
      if (found) s->wac2PrinterFound = true;
      s->wac2CheckRunning_ = false;
      if (wantSSIDList) s->checkForCompatibleSSIDs();
    });
  }).detach();
  return true;
}

void OVPrinterSetup::CheckNetConnection() {
  // Set once when the section loaded, before any probe thread starts.
  const std::string url = printerSetupGlobals().controlFilePath;
  bool up = false;
  try {
    up = ov::CheckInternetConnection(url);
  } catch (...) {
    up = false;
  }
  if (!up) return;  // a failed probe keeps the previous answer
  std::weak_ptr<OVPrinterSetup> self = OVPrinterSetup::shared();
  // The member is written on the main loop, not on the probe's thread, and only if the section
  // still exists.
  plat::RunLoop::main().post([self] {
    if (auto s = self.lock()) s->internetIsAvailable = true;
  });
}

void OVPrinterSetup::showFirewallAlertPanel() {
  alert = std::make_unique<plat::ui::Alert>();
  alert->addButton("OK").setHidden(false);
  alert->setMessageText(firewallAlertText);
  // A nonzero result clears both network choices and turns Next off, so the user has to choose
  // again.
  if (alert->runModal() != 0) {
    if (wifiButton) wifiButton->setState(plat::ui::kStateOff);
    if (ethernetButton) ethernetButton->setState(plat::ui::kStateOff);
    if (nextUsbNetButton) nextUsbNetButton->setEnabled(false);
  }
}
