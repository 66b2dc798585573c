/*
 * Answers the library's Wi-Fi queries and carries a Mac through a printer set-up, with the radio
 * work done by a helper object loaded from a plug-in bundle chosen by OS version. Construction
 * loads the helper and surveys the interfaces; queries then read the current network as a property
 * dictionary and build their answers from it. A set-up goes check-before, run, end, check-after:
 * the Mac's network and password are recorded, the Wi-Fi moves to the printer's network, the
 * recorded network is rejoined, and the record is cleared. A non-empty record marks a set-up as
 * under way, while the created flag and the error level tell the end step whether to rejoin.
 */
#include "kxsf/airport.h"

#include "kxsf/device_info.h"
#include "kxsf/os_version.h"
#include "kxsf/ssid.h"
#include "plat/clock.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/wifi.h"

namespace {

using plat::Value;

KXSFSharedRunner<KXSFAirPort>& shared() {
  static KXSFSharedRunner<KXSFAirPort> s;
  return s;
}

Value returnCode(int code) { return KXSFReturnCode(code); }

// Guards the folder override, which a test may set on one thread while another builds the shared
// object.
std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::string& plugInsOverride() {
  static std::string s;
  return s;
}

// The SSID bytes as a string when every byte is ASCII.
Value asciiString(const Value& data) {
  // Anything but a Data value, null included, gives null, so a caller cannot tell a missing SSID
  // from a non-ASCII one.
  if (data.kind() != plat::ValueKind::Data) return {};
  std::string s(reinterpret_cast<const char*>(data.bytes().data()), data.bytes().size());
  // The unsigned type matters: as a signed char the byte 0xC3 would be -61 and pass the test below
  // as if it were ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return {};
  return Value::string(s);
}

// A missing or non-boolean value reads as false.
bool flag(const Value& v) { return v.asBool().value_or(false); }

}  // namespace

std::shared_ptr<KXSFAirPort> KXSFAirPort::SharedAirPort() { return shared().Get(); }

void KXSFAirPort::CleanupSharedAirPort() {
  shared().Take().reset();  // outside the lock: the last holder may be a query on another thread
  KXSFDeviceInfoHandle::CleanupSharedDeviceInfoHandle();
}

void KXSFAirPort::SetPlugInsFolderForTesting(std::string folder) {
  std::lock_guard lock(overrideMutex());
  plugInsOverride() = std::move(folder);
}

KXSFAirPort::KXSFAirPort()
    : m_objStartupWirelessProperty(Value::dictionary()), m_objCablelessSetupWirelessProperty(Value::dictionary()) {
  // A failed set-up does not stop construction; the object stays, and the methods that depend on
  // the set-up test this flag first.
  m_bSetupCompleted = Setup();
}

// The monitor holds this object as a plain delegate pointer, so it must be stopped before the
// object goes.
KXSFAirPort::~KXSFAirPort() {
  if (m_objNetworkInterfaceStateMonitor && m_objNetworkInterfaceStateMonitor->IsMonitoring())
    m_objNetworkInterfaceStateMonitor->StopMonitoring();
}

// The helper comes first: when it cannot be loaded, the interfaces are not surveyed and the
// monitor stays null, which the monitoring methods check for. The monitor is made here but not
// started; the ad hoc run does that.
bool KXSFAirPort::Setup() {
  if (!SetupAirPortSettings()) return false;
  if (!SetupNetworkInterfaces()) return false;
  m_objNetworkInterfaceStateMonitor = std::make_unique<KXSFNetworkInterfaceStateMonitor>();
  m_objNetworkInterfaceStateMonitor->SetDelegate(this);
  return true;
}

// Version 101400 takes the first bundle (kind 1), 100508 the second (kind 2), and 100408 none,
// which fails the set-up. The members for the bundle and its object are filled in once the
// principal class has proved to be a settings helper.
bool KXSFAirPort::SetupAirPortSettings() {
  int v = OSVersion();
  const char* bundleName = nullptr;
  if (v >= 100600) {
    m_eAirPortBundleKind = 1;
    bundleName = "KXSFCWL.bundle";
  } else if (v >= 100409) {
    m_eAirPortBundleKind = 2;
    bundleName = "KXSFAWL.bundle";
  }
  // The failure exits share this, so a failed load ends with kind 0 and null helper pointers,
  // which the queries test for.
  auto fail = [this] {
    m_eAirPortBundleKind = 0;
    m_objAirPortSettingsBundle.reset();
    m_objAirPortSettings = nullptr;
    m_objAirPortSettingsObject.reset();
    m_objAirPortSettingsClass = nullptr;
    m_objAirPortSettingsClassObject.reset();
    return false;
  };
  if (!bundleName) return fail();

  std::string folder;
  {
    std::lock_guard lock(overrideMutex());
    folder = plugInsOverride();
  }
  // Without an override the folder is that of the bundle that registered the class "KXSF", so this
  // fails when no bundle has registered it.
  if (folder.empty()) {
    auto own = plat::ClassRegistry::bundleForClass("KXSF");
    if (!own) return fail();
    folder = own->plugInsPath();
  }
  std::string path = folder + "/" + bundleName;
  if (!plat::pathExists(path)) return fail();
  auto bundle = plat::Bundle::open(path);
  if (!bundle || !(*bundle)->load()) return fail();
  auto instance = plat::ClassRegistry::create((*bundle)->principalClass());
  auto* settings = dynamic_cast<KXSFAirPortSettingsProtocol*>(instance.get());
  if (!settings) return fail();
  m_objAirPortSettingsBundle = *bundle;
  // The plain settings pointer points into this object, so the two must be set and dropped
  // together.
  m_objAirPortSettingsObject = instance;
  m_objAirPortSettings = settings;

  const char* className = m_eAirPortBundleKind == 1 ? "KXSFCWL" : "KXSFAWL";
  // The class-level helper is taken only when the name belongs to the bundle just loaded, not to
  // another one with a class of the same name. Its absence does not fail the set-up; from 100700
  // on, password lookups then find nothing.
  if (plat::ClassRegistry::bundleForClass(className) == *bundle) {
    m_objAirPortSettingsClassObject = plat::ClassRegistry::create(className);
    m_objAirPortSettingsClass = dynamic_cast<KXSFAirPortSettingsClassMethods*>(m_objAirPortSettingsClassObject.get());
  }
  // From 100700 on 5 GHz support is taken as given, on 1006xx the helper's class is asked, and on
  // older systems the member keeps its initial value.
  if (v >= 100700)
    m_bIsPCSupport5GHz = true;
  else if (v >= 100600)
    m_bIsPCSupport5GHz = m_objAirPortSettingsClass && m_objAirPortSettingsClass->IsPCSupport5GHz();
  return true;
}

bool KXSFAirPort::SetupNetworkInterfaces() {
  const KXSFInterfaceSurvey survey = KXSFSurveyNetworkInterfaces();
  if (!m_objIEEE80211NetworkInterface) m_objIEEE80211NetworkInterface = survey.wifi;
  // One enabled service sets the first flag alone, two or more set both. These are a snapshot
  // taken during construction, and later answers build on it.
  m_bHasEnableNIC = survey.enabled >= 1;
  m_bHasEnableMultiNIC = survey.enabled >= 2;
  if (m_objIEEE80211NetworkInterface)
    m_objAirPortConfiguration =
        std::make_unique<KXSFAirPortConfiguration>(m_objIEEE80211NetworkInterface->Configuration());
  return true;
}

// One flag is enough. Without a Wi-Fi interface there is no configuration and the answer is false.
bool KXSFAirPort::IsRequireAdminForAirPortControl() const {
  return m_objAirPortConfiguration && (m_objAirPortConfiguration->IsRequireAdminForIBSSCreation() ||
                                       m_objAirPortConfiguration->IsRequireAdminForNetworkChange() ||
                                       m_objAirPortConfiguration->IsRequireAdminForPowerToggle());
}

Value KXSFAirPort::GetVersion() {
  Value d = Value::dictionary();
  d.set("MajorVersion", Value::integer(2, plat::IntWidth::W32));
  d.set("MinorVersion", Value::integer(9, plat::IntWidth::W32));
  return d;
}

Value KXSFAirPort::GetNICAvailability() {
  if (!m_bSetupCompleted) return returnCode(-1);
  Value d = returnCode(0);
  // Wired is worked out from counts, not from interface types: a second enabled service, or a sole
  // one that is not an enabled Wi-Fi, counts as wired.
  bool wireless = false, direct = false, wired = m_bHasEnableMultiNIC;
  if (m_bHasEnableNIC && m_objIEEE80211NetworkInterface && m_objIEEE80211NetworkInterface->IsNetworkEnabled()) {
    Value ssid;
    if (m_objAirPortSettings)
      ssid = asciiString(m_objAirPortSettings->MakeWirelessPropertyWithScannable(false).get("apsESSID"));
    // Wireless and Wi-Fi Direct exclude each other. On a network named "DIRECT-ab" with one more
    // service enabled, the answer is direct and wired but not wireless.
    direct = KXSFSSID_HasDirectHeaderSSID(ssid);
    wireless = !direct;
  } else if (m_bHasEnableNIC) {
    wired = true;
  }
  d.set("HasEnableNIC", Value::boolean(m_bHasEnableNIC));
  d.set("HasEnableWirelessNIC", Value::boolean(wireless));
  d.set("HasEnableWiredNIC", Value::boolean(wired));
  d.set("HasEnableWiFiDirect", Value::boolean(direct));
  return d;
}

Value KXSFAirPort::GetWirelessLANStatus() {
  if (!m_bSetupCompleted || !m_objIEEE80211NetworkInterface || !m_objIEEE80211NetworkInterface->IsNetworkEnabled() ||
      !m_objAirPortSettings)
    return returnCode(-1);
  Value d = returnCode(0);
  // The radio's power is a separate matter from the interface being enabled: with the radio off
  // the return code is still 0 and this entry is false.
  d.set("IsWirelessOn", Value::boolean(m_objAirPortSettings->PowerEnabled()));
  return d;
}

Value KXSFAirPort::MakeCablelessSetupErrorWithLevel(int level, const char* key, const Value& value) {
  Value e = Value::dictionary();
  e.set("Domain", Value::string("KXSFErrorDomain"));
  e.set("Code", Value::integer(level, plat::IntWidth::W32));
  if (key && value) e.set("UserInfo", Value::dictionary({{key, value}}, plat::Mutability::Mutable));
  return e;
}

// The tests run in order and the first failure decides. Its reason is stored with the value that
// was found, so "IsNetworkEnabled" comes with false but "HasEnableMultiNIC" with true. An
// incomplete set-up returns false without filling in the error, and the error pointer may be null.
bool KXSFAirPort::CheckCablelessSetupCapabilityWithWirelessProperty(const Value& property, const Value& hwType,
                                                                     bool checkSSID, Value* error) {
  auto fail = [error](const char* reason, bool value) {
    if (error) *error = MakeCablelessSetupErrorWithLevel(1, reason, Value::boolean(value));
    return false;
  };
  if (!m_bSetupCompleted) return false;
  if (!m_objIEEE80211NetworkInterface || !m_objIEEE80211NetworkInterface->IsNetworkEnabled())
    return fail("IsNetworkEnabled", false);
  if (m_bHasEnableMultiNIC) return fail("HasEnableMultiNIC", true);
  // Only the ad hoc mode looks for a network that already bears the set-up name, and only when the
  // caller asked for name checks and gave a hardware type.
  if (checkSSID && hwType && m_Options.mode == kKXSFWACModeCableless && m_objAirPortSettings) {
    Value adHocName = KXSFSSID_SSIDForCablelessSetupWithHWType(hwType);
    if (adHocName && m_objAirPortSettings->IsExistESSID(adHocName, false, true)) return fail("IsExistIBSS", true);
  }
  // From 101400 on a missing BSSID is accepted; on 101300 the same property is refused as illegal.
  if (!property.contains("apsESSID") || !property.contains("apsSecurityMode") || !property.contains("apsIsIBSS") ||
      (!property.contains("apsBSSID") && OSVersion() < 101400))
    return fail("IsIllegalWirelessProperty", true);
  Value essid = property.get("apsESSID");
  Value ssid = asciiString(essid);
  if (!ssid) return fail("IsESSIDNotASCIIString", true);
  // Check-before records the network that passes here as the one to rejoin, so Wi-Fi Direct names
  // are refused, and with name checks on the printer's own set-up names too.
  if (KXSFSSID_HasDirectHeaderSSID(ssid)) return fail("IsIllegalWirelessProperty", true);
  if (checkSSID && hwType && KXSFSSID_IsValidWAC2SSIDString(ssid, hwType))
    return fail("IsIllegalWirelessProperty", true);
  if (flag(property.get("apsIsIBSS"))) return fail("IsIBSSEnabled", true);
  int64_t mode = property.get("apsSecurityMode").asInteger().value_or(0);
  if (OSVersion() < 100600 && !property.contains("apsPasswordRaw") && mode != 0)
    return fail("IsPasswordNotFound", true);
  // An open network needs no password. For others this asks only whether a keychain item exists;
  // check-before fetches the password itself later, and that can still fail.
  if (mode == 0) return true;
  if (HasKeychainPasswordWithESSID(essid)) return true;
  return fail("HasKeychainPassword", false);
}

Value KXSFAirPort::GetCablelessSetupCapabilityWithHWType(const Value& hwType, bool ibssCheckOn) {
  if (!m_bSetupCompleted || !m_objAirPortSettings) return returnCode(-1);
  Value property = m_objAirPortSettings->MakeWirelessPropertyWithScannable(false);
  if (!property) return returnCode(-1);
  // The reason for a refusal is not asked for, so each failure looks the same to the caller: -1.
  if (!CheckCablelessSetupCapabilityWithWirelessProperty(property, hwType, ibssCheckOn, nullptr)) return returnCode(-1);
  Value ssid = asciiString(property.get("apsESSID"));
  if (!ssid) return returnCode(-1);
  Value d = returnCode(0);
  d.set("CanCablelessSetup", Value::boolean(true));
  d.set("ESSIDName", ssid);
  d.set("Is5GHz", Value::boolean(CheckChannelTo5GHzBandWithWirelessProperty(property)));
  return d;
}

Value KXSFAirPort::GetCablelessSetupCapabilityWithHWType2(const Value& hwType) {
  // Without a hardware type there are no set-up names to compare, so the name checks are switched
  // off.
  return GetCablelessSetupCapabilityWithHWType(hwType, !hwType.isNull());
}

Value KXSFAirPort::GetCablelessSetupCapabilityWithHWType(const Value& hwType) {
  Value d = GetCablelessSetupCapabilityWithHWType2(hwType);
  // This question refuses 5 GHz networks, where GetCablelessSetupCapabilityWithHWType2 reports
  // them with "Is5GHz" true.
  if (flag(d.get("Is5GHz"))) return returnCode(-1);
  return d;
}

Value KXSFAirPort::GetDevicePropertyForXMLPath(const Value& path, const Value& propertyName) {
  return KXSFDeviceInfoHandle::SharedDeviceInfoHandle()->GetDevicePropertyForXMLPath(path, propertyName);
}

bool KXSFAirPort::CheckChannelTo5GHzBandWithWirelessProperty(const Value& property) {
  auto ch = property.get("apsChannel").asInteger();
  // Channels of the 2.4 GHz band end at 14 and those of the 5 GHz band start above 29, so 13 gives
  // false and 36 true. A missing channel counts as not 5 GHz.
  return ch && *ch > 29;
}

bool KXSFAirPort::CheckIBSSAndWPAWithWirelessProperty(const Value& property) {
  int64_t mode = property.get("apsSecurityMode").asInteger().value_or(0);
  // Both ends of the range count: 5 and 12 pass, 4 and 13 do not, and a missing mode reads as 0
  // and fails.
  return flag(property.get("apsIsIBSS")) && mode >= 5 && mode <= 12;
}

// The return code is 0 for exactly one set-up network, with the fields read from its name added, 1
// for none, 2 for several, and 3 when the search could not be made.
Value KXSFAirPort::CheckExistWAC2Network(const Value& hwType) {
  if (!m_bSetupCompleted || !m_objAirPortSettings) return returnCode(3);
  Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(hwType);
  if (!prefixes) return returnCode(3);
  Value found = m_objAirPortSettings->GetExistWAC2SSIDArray(prefixes);
  if (!found) return returnCode(3);
  if (found.size() == 0) return returnCode(1);
  if (found.size() >= 2) return returnCode(2);
  Value d = returnCode(0);
  Value fields = KXSFSSID_ParseWAC2SSID(found.at(0));
  for (const auto& [k, v] : fields.entries()) d.set(k, v);
  return d;
}

Value KXSFAirPort::GetSSIDList(const Value& options) {
  if (OSVersion() < 100600 || !m_objAirPortSettings) return {};
  // Each secured entry asks for a stored password: the stored profiles are read once for all.
  plat::wifi::StoredProfilesOnce once;
  Value list = m_objAirPortSettings->GetSSIDList(options);
  if (!list) return {};
  static const char* required[] = {"SSID", "Channel", "RSSI", "SecurityType", "IsAdhoc", "Is5GHz", "IsDirectSSID",
                                   "HasSecurity"};
  Value out = Value::array();
  for (const auto& e : list.items()) {
    // An entry that lacks even one required key is left out of the list; the two keys copied after
    // these are optional.
    bool complete = true;
    for (const char* k : required) complete = complete && e.contains(k);
    if (!complete) continue;
    Value entry = Value::dictionary();
    for (const char* k : required) entry.set(k, e.get(k));
    for (const char* k : {"MACAddress", "NativeSecurityType"})
      if (e.contains(k)) entry.set(k, e.get(k));
    if (flag(e.get("HasSecurity"))) {
      Value ssid = e.get("SSID");
      // The lookup takes the SSID as bytes, hence the conversion. "HasPassword" is absent, not
      // false, for an open network.
      entry.set("HasPassword", Value::boolean(HasKeychainPasswordWithESSID(Value::data(ssid.str()))));
    }
    out.append(entry);
  }
  // An empty result becomes null, so the caller sees no difference between no usable entry and no
  // list.
  return out.size() ? out : Value();
}

Value KXSFAirPort::GetCurrentWirelessProperty() {
  if (!m_objAirPortSettings) return {};
  Value property = m_objAirPortSettings->MakeWirelessPropertyWithScannable(false);
  if (property) {
    std::lock_guard lock(m_startupMutex);
    // Only the first non-empty property is kept as the start-up network; later calls leave it as
    // it is.
    if (m_objStartupWirelessProperty.size() == 0)
      for (const auto& [k, v] : property.entries()) m_objStartupWirelessProperty.set(k, v);
  }
  return property;
}

Value KXSFAirPort::GetWirelessSSIDInfo(bool addPassword) {
  Value d = Value::dictionary();
  // Only the helper for 100600 and later is used here. An empty dictionary, not a return code,
  // says that there is nothing to tell.
  if (m_eAirPortBundleKind != 1) return d;
  Value property = GetCurrentWirelessProperty();
  if (!property.contains("apsESSID") || !property.contains("apsChannel")) return d;
  Value ssid = asciiString(property.get("apsESSID"));
  if (!ssid) return d;
  d.set("SSID", ssid);
  d.set("Channel", property.get("apsChannel"));
  d.set("Is5GHz", Value::boolean(CheckChannelTo5GHzBandWithWirelessProperty(property)));
  if (addPassword) {
    Value password = GetKeychainPasswordWithESSID(property.get("apsESSID")).get("apsPassword");
    if (password) d.set("Password", password);
  }
  return d;
}

Value KXSFAirPort::GetWirelessLANKeychainPassword() {
  Value info = GetWirelessSSIDInfo(true);
  // Both entries or nothing: a network without a readable stored password gives null.
  if (!info.contains("SSID") || !info.contains("Password")) return {};
  Value d = Value::dictionary();
  d.set("SSID", info.get("SSID"));
  d.set("Password", info.get("Password"));
  return d;
}

Value KXSFAirPort::GetKeychainPassword(const Value& ssid) {
  // A named network is looked up by its name; null, a non-string or an empty string means the
  // network the Mac is on.
  if (ssid.kind() == plat::ValueKind::String && !ssid.str().empty())
    return GetKeychainPasswordWithESSID(Value::data(ssid.str())).get("apsPassword");
  return GetWirelessSSIDInfo(true).get("Password");
}

bool KXSFAirPort::HasKeychainPasswordWithESSID(const Value& essid) {
  if (OSVersion() >= 100700) return m_objAirPortSettingsClass && m_objAirPortSettingsClass->HasKeychainPasswordMatchingWithESSID(essid);
  if (essid.kind() != plat::ValueKind::Data) return false;
  // The question is whether an item exists: an empty or non-ASCII password is still one.
  std::string ssid(reinterpret_cast<const char*>(essid.bytes().data()), essid.bytes().size());
  for (auto domain : {plat::wifi::KeychainDomain::User, plat::wifi::KeychainDomain::System}) {
    auto r = plat::wifi::findPassword(ssid, domain);
    if (r) return true;
    // Only "not found" moves the search on to the system keychain. Another error, such as a
    // refused access, ends it with false.
    if (r.error().code != plat::wifi::kKeychainItemNotFound) return false;
  }
  return false;
}

Value KXSFAirPort::GetKeychainPasswordWithESSID(const Value& essid) {
  if (OSVersion() < 100700) return GetKeychainPasswordInAttributes(essid);
  if (!m_objAirPortSettingsClass) return {};
  return m_objAirPortSettingsClass->GetPasswordFromKeyChain(essid);
}

// Null means that the SSID was not Data; an empty dictionary means that no usable password was
// found. Either way a caller that asks for "apsPassword" gets none.
Value KXSFAirPort::GetKeychainPasswordInAttributes(const Value& essid) {
  if (essid.kind() != plat::ValueKind::Data) return {};
  Value d = Value::dictionary();
  std::string ssid(reinterpret_cast<const char*>(essid.bytes().data()), essid.bytes().size());
  // The older systems' search went through every keychain: the user's, then the system's.
  for (auto domain : {plat::wifi::KeychainDomain::User, plat::wifi::KeychainDomain::System}) {
    auto r = plat::wifi::findPassword(ssid, domain);
    if (!r) {
      if (r.error().code == plat::wifi::kKeychainItemNotFound) continue;
      return d;
    }
    // An empty or non-ASCII password ends the search without a result, although
    // HasKeychainPasswordWithESSID counts such an item as present.
    if (r->empty()) return d;
    Value password = asciiString(Value::data(*r));
    if (password) {
      d.set("apsPasswordRaw", Value::data(*r));
      d.set("apsPassword", password);
    }
    return d;
  }
  return d;
}

void KXSFAirPort::AddPasswordInCablelessSetupWirelessPropertyFromKeychain() {
  if (OSVersion() < 100600) return;
  Value essid;
  {
    // The lock is held to read the SSID and again to store the result, but not during the lookup,
    // which may wait for the user's answer and would block other readers of the record.
    std::lock_guard lock(m_setupPropertyMutex);
    essid = m_objCablelessSetupWirelessProperty.get("apsESSID");
  }
  if (!essid) return;
  Value found = GetKeychainPasswordWithESSID(essid);
  std::lock_guard lock(m_setupPropertyMutex);
  for (const auto& [k, v] : found.entries()) m_objCablelessSetupWirelessProperty.set(k, v);
}

bool KXSFAirPort::StartMonitoringForNetworkInterfaceState() {
  // This uses the calling thread's run loop; the ad hoc run starts the monitor on the main loop
  // instead.
  return m_objNetworkInterfaceStateMonitor &&
         m_objNetworkInterfaceStateMonitor->StartMonitoringWithRunLoop(&plat::RunLoop::current());
}

bool KXSFAirPort::IsMonitoringNetworkInterfaceState() const {
  return m_objNetworkInterfaceStateMonitor && m_objNetworkInterfaceStateMonitor->IsMonitoring();
}

void KXSFAirPort::StopMonitoringForNetworkInterfaceState() {
  // Does nothing when no monitor is running, so failure paths call it without asking first.
  if (IsMonitoringNetworkInterfaceState()) m_objNetworkInterfaceStateMonitor->StopMonitoring();
}

Value KXSFAirPort::CablelessSetupWirelessProperty() const {
  std::lock_guard lock(m_setupPropertyMutex);
  // A deep copy lets the caller work on it after the lock is gone, for example during a slow
  // association.
  return m_objCablelessSetupWirelessProperty.deepCopy(plat::Mutability::Mutable);
}

void KXSFAirPort::SetCablelessSetupWirelessProperty(const Value& property) {
  std::lock_guard lock(m_setupPropertyMutex);
  m_objCablelessSetupWirelessProperty.clear();
  for (const auto& [k, v] : property.entries()) m_objCablelessSetupWirelessProperty.set(k, v);
}

KXSFWirelessPropertyAccess KXSFAirPort::GetCablelessSetupWirelessProperty() {
  // The answer carries the held lock, so the record cannot change while it lives. Let go of it
  // soon: the other record methods wait for the same lock.
  return KXSFWirelessPropertyAccess(m_objCablelessSetupWirelessProperty, std::unique_lock(m_setupPropertyMutex));
}

bool KXSFAirPort::HasRecordedNetwork() const {
  std::lock_guard lock(m_setupPropertyMutex);
  return m_objCablelessSetupWirelessProperty.size() != 0;
}

void KXSFAirPort::ClearRecordedNetwork() {
  std::lock_guard lock(m_setupPropertyMutex);
  m_objCablelessSetupWirelessProperty.clear();
}

// The record is the state itself: what empties it ends the set-up, and what leaves it filled
// blocks the next check-before.
bool KXSFAirPort::IsCablelessSetupNow() { return HasRecordedNetwork(); }

plat::Duration KXSFAirPort::MainThreadWait() const { return std::chrono::seconds(m_Options.totalTimeoutSec.load()); }

bool KXSFAirPort::CheckBeforeCablelessSetupWithHWType(const Value& hwType, Value* error) {
  KXSFSetupStepGuard step;
  if (!step.taken()) return false;
  // One set-up at a time: while one is under way (from its check-before to its check-after)
  // another caller's check-before must not wipe its record; the end and check-after steps
  // still clear a run that is stuck.
  if (IsCablelessSetupNow()) return false;
  // The results of an earlier run are reset before the tests that can fail, so a refusal here does
  // not show an old error level.
  m_nErrorLevel = kKXSFErrorLevelNormal;
  m_bIBSSCreated = false;
  if (!m_bSetupCompleted) return false;
  ClearRecordedNetwork();
  if (!m_objIEEE80211NetworkInterface || !m_objIEEE80211NetworkInterface->IsNetworkEnabled()) return false;
  if (!m_objAirPortSettings) return false;
  Value property = m_objAirPortSettings->MakeWirelessPropertyWithScannable(false);
  if (!property) return false;
  if (!CheckCablelessSetupCapabilityWithWirelessProperty(property, hwType, true, error)) return false;
  // The record must be filled before the password lookup, which takes the SSID from it and adds
  // the password to it.
  SetCablelessSetupWirelessProperty(property);
  if (property.get("apsSecurityMode").asInteger().value_or(0) == 0) return true;
  // The keychain may ask the user, so the lookup belongs to the main thread.
  plat::RunLoop::runOnMainAndWait([this] { AddPasswordInCablelessSetupWirelessPropertyFromKeychain(); },
                                  MainThreadWait());
  {
    std::lock_guard lock(m_setupPropertyMutex);
    // The record shows the outcome: a refused prompt, a missing item and a wait that ran out alike
    // leave no "apsPassword".
    if (m_objCablelessSetupWirelessProperty.contains("apsPassword")) return true;
  }
  // A record left behind here would make IsCablelessSetupNow true and block later attempts until a
  // check-after.
  ClearRecordedNetwork();
  if (error) *error = MakeCablelessSetupErrorWithLevel(1, "IsPasswordRequestError", Value::boolean(true));
  return false;
}

bool KXSFAirPort::RunCablelessSetupWithHWType(const Value& hwType) {
  return KXSFRunSetupInMode(m_Options.mode, [&] { return RunAdHoc(hwType); }, [&] { return RunWAC2(hwType); });
}

bool KXSFAirPort::RunAdHoc(const Value& hwType) {
  Value name = KXSFSSID_SSIDForCablelessSetupWithHWType(hwType);
  if (!m_bSetupCompleted || !m_objAirPortSettings || !m_objIEEE80211NetworkInterface || !HasRecordedNetwork() || !name)
    return false;
  Value network = Value::dictionary();
  network.set("apsESSID", name);
  // The monitor's calls come on the main thread's loop.
  plat::RunLoop::runOnMainAndWait(
      [this] {
        // Started before the network is made, so that its first address is not missed. Changes
        // caused by leaving the old network are ignored, since the created flag is still false.
        if (m_objNetworkInterfaceStateMonitor) m_objNetworkInterfaceStateMonitor->StartMonitoringWithRunLoop(&plat::RunLoop::main());
      },
      MainThreadWait());
  // Covers both a monitor that did not start and a main thread that did not answer in time. The
  // Mac is still on its own network at this point.
  if (!IsMonitoringNetworkInterfaceState()) return false;
  m_objAirPortSettings->WirelessDisassociate();
  // The old address has to go first, or it could be taken for one on the set-up network.
  KXSFWaitForAddressToGo(*m_objIEEE80211NetworkInterface, false);
  plat::sleepFor(std::chrono::seconds(1));
  return KXSFSetupNetworkMade(m_objAirPortSettings->EnableIBSSWithProperty(network), m_bIBSSCreated, m_nErrorLevel,
                              [this] {
                                StopMonitoringForNetworkInterfaceState();
                                m_objAirPortSettings->ForgetSetupNetworks();
                              });
}

bool KXSFAirPort::RunWAC2(const Value& hwType) {
  Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(hwType);
  Value passphrase = KXSFSSID_PasswordForWAC2SetupWithHWType(hwType);
  if (!m_bSetupCompleted || !m_objAirPortSettings || !m_objIEEE80211NetworkInterface || !HasRecordedNetwork() ||
      !prefixes || !passphrase)
    return false;
  // Monotonic: a clock step must not stretch or cut the waits.
  const plat::Duration start = plat::now();
  // Both deadlines count from the same start, so the search uses up part of the total: with 30 and
  // 120 seconds, a search of 20 leaves 100 for the waits and the association.
  const plat::Duration searchDeadline = start + std::chrono::seconds(m_Options.searchTimeoutSec.load());
  const plat::Duration totalDeadline = start + std::chrono::seconds(m_Options.totalTimeoutSec.load());
  const Value found = KXSFSearchWAC2Networks(*m_objAirPortSettings, prefixes, searchDeadline);
  // No match, or more than one, ends the run before the Wi-Fi is touched, so there is nothing to
  // rejoin.
  if (found.get("apsCountSSID").asInteger().value_or(0) != 1) return false;

  m_objAirPortSettings->WirelessDisassociate();
  KXSFWaitForAddressToGo(*m_objIEEE80211NetworkInterface, false);
  plat::sleepFor(std::chrono::seconds(1));
  // No state monitor here: a WAC2 caller reads the address with GetCurrentIPAddressInfo.
  Value network = found.deepCopy(plat::Mutability::Mutable);
  // The passphrase goes into a copy, and the search result stays as it was found.
  network.set("apsPassword", passphrase);
  if (KXSFAssociateUntil(*m_objAirPortSettings, network, totalDeadline)) {
    // Tells EndCablelessSetup that the Mac has left its network and must be taken back.
    m_bIBSSCreated = true;
    return true;
  }
  StopMonitoringForNetworkInterfaceState();
  plat::sleepFor(std::chrono::seconds(5));
  // The old network is rejoined here because the created flag is still false and EndCablelessSetup
  // would see nothing to undo. If this fails, the error level set below makes that step try again.
  if (!m_objAirPortSettings->WirelessAssociateWithProperty(CablelessSetupWirelessProperty()))
    m_nErrorLevel = kKXSFErrorLevelNetworkNotRejoined;
  m_objAirPortSettings->ForgetSetupNetworks();
  plat::sleepFor(std::chrono::seconds(5));
  return false;
}

bool KXSFAirPort::EndCablelessSetup() {
  // Read before the flag is cleared further down. The preset answer is true only when no set-up
  // network was joined and no error is noted, which is exactly when no rejoin is needed.
  const bool created = m_bIBSSCreated;
  const bool rejoin = created || m_nErrorLevel != kKXSFErrorLevelNormal;
  const bool preset = !created && m_nErrorLevel == kKXSFErrorLevelNormal;
  // Back on the Mac's network first, then the set-up network's profile goes: removing an
  // active profile first would leave the device free to autoconnect elsewhere.
  struct Forget {
    KXSFAirPortSettingsProtocol* helper;
    // Runs at each return, after the rejoin attempt whose result is being returned.
    ~Forget() {
      if (helper) helper->ForgetSetupNetworks();
    }
  } forget{m_objAirPortSettings};
  if (!HasRecordedNetwork()) return preset;
  m_bIBSSCreated = false;
  StopMonitoringForNetworkInterfaceState();
  if (!rejoin) return preset;
  if (m_objAirPortSettings && m_objAirPortSettings->WirelessAssociateWithProperty(CablelessSetupWirelessProperty()))
    return true;
  // The record is kept and the level is no longer normal, so another call to this method tries the
  // rejoin again.
  m_nErrorLevel = kKXSFErrorLevelNetworkNotRejoined;
  return false;
}

bool KXSFAirPort::CheckAfterCablelessSetup() {
  if (m_objAirPortSettings) m_objAirPortSettings->ForgetSetupNetworks();
  // Needs the record, so it comes before the clearing, which in turn lets the next check-before
  // in.
  if (m_objAirPortSettings) m_objAirPortSettings->CleanScannedNetworkWithWirelessProperty(CablelessSetupWirelessProperty());
  ClearRecordedNetwork();
  m_nErrorLevel = kKXSFErrorLevelNormal;
  m_bIBSSCreated = false;
  return true;
}

Value KXSFAirPort::GetCurrentIPAddressInfo(bool refresh) {
  return KXSFCurrentIPAddressInfo(m_objIEEE80211NetworkInterface.get(), refresh);
}

void KXSFAirPort::NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor*) {
  // The monitor reports address changes on all interfaces, so those outside a set-up, or before
  // the set-up network exists, are dropped here.
  if (!m_objIEEE80211NetworkInterface || !HasRecordedNetwork() || !m_bIBSSCreated) return;
  KXSFTellSetupStarted(m_objDelegate, this, *m_objIEEE80211NetworkInterface);
}
