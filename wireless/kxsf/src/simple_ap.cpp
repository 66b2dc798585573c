#include "kxsf/simple_ap.h"

#include <mutex>

#include "kxsf/airport.h"
#include "kxsf/os_version.h"
#include "kxsf/ssid.h"

namespace {

using plat::Value;

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KXSFSimpleAPAirPortSetup>& sharedSlot() {
  static std::shared_ptr<KXSFSimpleAPAirPortSetup> p;
  return p;
}

Value returnCode(int code) {
  Value d = Value::dictionary();
  d.set("ReturnCode", Value::integer(code, plat::IntWidth::W32));
  return d;
}

}  // namespace

std::shared_ptr<KXSFSimpleAPAirPortSetup> KXSFSimpleAPAirPortSetup::SharedSimpleAPAirPortSetup() {
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = std::make_shared<KXSFSimpleAPAirPortSetup>();
  return sharedSlot();
}

void KXSFSimpleAPAirPortSetup::CleanupSharedSimpleAPAirPortSetup() {
  std::shared_ptr<KXSFSimpleAPAirPortSetup> old;
  {
    std::lock_guard lock(sharedMutex());
    old.swap(sharedSlot());
  }
}

KXSFSimpleAPAirPortSetup::KXSFSimpleAPAirPortSetup() { m_bSetupCompleted = Setup(); }

KXSFSimpleAPAirPortSetup::~KXSFSimpleAPAirPortSetup() {
  if (m_objNetworkInterfaceStateMonitor && m_objNetworkInterfaceStateMonitor->IsMonitoring())
    m_objNetworkInterfaceStateMonitor->StopMonitoring();
}

bool KXSFSimpleAPAirPortSetup::Setup() {
  int enabled = 0;
  if (auto list = KXSFNetworkInterface::NetworkInterfaces()) {
    for (const auto& nic : *list) {
      const std::string& type = nic->Type();
      bool counted = type == KXSFNetworkInterfaceTypeIEEE80211 || type == KXSFNetworkInterfaceEthernet;
      if (counted && nic->IsNetworkEnabled()) ++enabled;
      if (!m_objIEEE80211NetworkInterface && type == KXSFNetworkInterfaceTypeIEEE80211)
        m_objIEEE80211NetworkInterface = nic;
    }
  }
  m_bHasEnableNIC = enabled >= 1;
  m_bHasEnableMultiNIC = enabled >= 2;
  if (m_objIEEE80211NetworkInterface) {
    auto airport = KXSFAirPort::SharedAirPort();
    // Kind 2's class is never delivered, so only kind 1 can give the per-interface object.
    if (airport->AirPortBundleKind() == 1 && airport->GetAirPortSettingsClass())
      m_objAirPortSettingsExtend =
          airport->GetAirPortSettingsClass()->NewInterfaceWithBSDName(m_objIEEE80211NetworkInterface->BSDName());
  }
  // The set-up run's command runner works on the Wi-Fi interface; without one there is
  // nothing to set up.
  if (!m_objIEEE80211NetworkInterface) return false;
  m_objNetworkInterfaceStateMonitor = std::make_unique<KXSFNetworkInterfaceStateMonitor>();
  m_objNetworkInterfaceStateMonitor->SetDelegate(this);
  return true;
}

bool KXSFSimpleAPAirPortSetup::CheckSimpleAPSetupCapabilityWithWirelessProperty(const Value& property,
                                                                               const Value& hwType, bool ibssCheckOn,
                                                                               Value* error) {
  auto fail = [error](const char* reason) {
    if (error) *error = KXSFAirPort::MakeCablelessSetupErrorWithLevel(1, reason, Value::boolean(true));
    return false;
  };
  if (!m_bSetupCompleted) return false;
  if (!m_objAirPortSettingsExtend || !m_objIEEE80211NetworkInterface || !m_objAirPortSettingsExtend->IsPowerOn())
    return fail("IsNetworkEnabled");
  if (m_bHasEnableMultiNIC) return fail("HasEnableMultiNIC");
  bool wifiEnabled = m_objIEEE80211NetworkInterface->IsNetworkEnabled();
  if (m_bHasEnableNIC && !wifiEnabled) return fail("IsNetworkEnabled");
  if (OSVersion() < 100500) return fail("UnsupportedOSVersion");
  if (ibssCheckOn && hwType && m_WACMode == 0) {
    Value adHocName = KXSFSSID_SSIDForCablelessSetupWithHWType(hwType);
    if (adHocName && m_objAirPortSettingsExtend->IsExistESSID(adHocName, false, true, nullptr))
      return fail("IsExistIBSS");
  }
  if (!property || !wifiEnabled) return true;
  if (property.contains("apsESSID") && property.contains("apsBSSID") && property.contains("apsSecurityMode") &&
      property.contains("apsIsIBSS")) {
    Value essid = property.get("apsESSID");
    std::string_view s(reinterpret_cast<const char*>(essid.bytes().data()), essid.bytes().size());
    bool ascii = essid.kind() == plat::ValueKind::Data;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii && s.substr(0, kKXSFSSIDDirectHeader.size()) == kKXSFSSIDDirectHeader) return true;
  }
  return fail("IsIllegalWirelessProperty");
}

Value KXSFSimpleAPAirPortSetup::GetCablelessSetupCapabilityWithHWType(const Value& hwType, bool ibssCheckOn) {
  Value property;
  if (m_objIEEE80211NetworkInterface && m_objIEEE80211NetworkInterface->IsNetworkEnabled()) {
    auto airport = KXSFAirPort::SharedAirPort();
    if (auto* helper = airport->GetAirPortSettingsHelper()) property = helper->MakeWirelessPropertyWithScannable(false);
  }
  if (!CheckSimpleAPSetupCapabilityWithWirelessProperty(property, hwType, ibssCheckOn, nullptr)) return returnCode(-1);
  Value d = returnCode(0);
  d.set("CanSimpleAPSetup", Value::boolean(true));
  d.set("CanAutoSetup", Value::boolean(OSVersion() >= 100600));
  return d;
}
