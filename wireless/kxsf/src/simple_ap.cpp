/*
 * Drives the set-up of a device over Wi-Fi: checks that the computer is fit for it, connects to a
 * temporary network, and then joins the network the user named. The expected order is the
 * check-before step, a run (ad hoc or WAC2, by the chosen mode), the join, and the end and
 * check-after steps, which the join performs itself when it finishes. The flag
 * m_bIsSimpleAPSetupNow ties these together: the check-before step sets it, the runs and the join
 * refuse to work without it, and the check-after step clears it. The authorization obtained at the
 * start is lent to the network command and released at the end.
 */
#include "kxsf/simple_ap.h"

#include "kxsf/airport.h"
#include "kxsf/os_version.h"
#include "kxsf/ssid.h"
#include "plat/clock.h"
#include "plat/runloop.h"

namespace {

using plat::Value;

KXSFSharedRunner<KXSFSimpleAPAirPortSetup>& shared() {
  static KXSFSharedRunner<KXSFSimpleAPAirPortSetup> s;
  return s;
}

Value returnCode(int code) { return KXSFReturnCode(code); }

}  // namespace

std::shared_ptr<KXSFSimpleAPAirPortSetup> KXSFSimpleAPAirPortSetup::SharedSimpleAPAirPortSetup() {
  return shared().Get();
}

void KXSFSimpleAPAirPortSetup::CleanupSharedSimpleAPAirPortSetup() { shared().Take(); }

// A failed set-up does not throw; it is kept in m_bSetupCompleted, which the later steps test
// first or through HasEverything.
KXSFSimpleAPAirPortSetup::KXSFSimpleAPAirPortSetup() { m_bSetupCompleted = Setup(); }

KXSFSimpleAPAirPortSetup::~KXSFSimpleAPAirPortSetup() {
  m_objAirPortSettingsExtend.reset();
  // The monitor calls back into this object, so it is stopped before the members that the callback
  // uses are released.
  StopMonitoring();
  m_objNetworkInterfaceStateMonitor.reset();
  m_objIEEE80211NetworkInterface.reset();
  m_objNetworkSetupCommand.reset();
  m_Authorization.reset();
}

// Returns false without a Wi-Fi interface. A missing settings object does not fail here; it shows
// up later in the capability check and in HasEverything.
bool KXSFSimpleAPAirPortSetup::Setup() {
  const KXSFInterfaceSurvey survey = KXSFSurveyNetworkInterfaces();
  if (!m_objIEEE80211NetworkInterface) m_objIEEE80211NetworkInterface = survey.wifi;
  m_bHasEnableNIC = survey.enabled >= 1;
  // Two or more enabled interfaces later rule out the set-up, since the capability check refuses
  // them.
  m_bHasEnableMultiNIC = survey.enabled >= 2;
  if (m_objIEEE80211NetworkInterface) {
    auto airport = KXSFAirPort::SharedAirPort();
    // Kind 2's class is never delivered, so only kind 1 can give the per-interface object.
    if (airport->AirPortBundleKind() == 1 && airport->GetAirPortSettingsClass())
      m_objAirPortSettingsExtend =
          airport->GetAirPortSettingsClass()->NewInterfaceWithBSDName(m_objIEEE80211NetworkInterface->BSDName());
  }
  // The network tool runs on the Wi-Fi interface; without one there is nothing to set up.
  if (!m_objIEEE80211NetworkInterface) return false;
  m_objNetworkSetupCommand = std::make_unique<KXSFNetworkSetupCommand>(m_objIEEE80211NetworkInterface);
  m_objNetworkInterfaceStateMonitor = std::make_unique<KXSFNetworkInterfaceStateMonitor>();
  m_objNetworkInterfaceStateMonitor->SetDelegate(this);
  return true;
}

// Tests run in a fixed order and the first failure supplies the reason in error, which may be
// null. An object whose own set-up failed returns false and leaves error untouched.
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
  // Some interface is enabled but it is not the Wi-Fi one, so the computer is on another network.
  if (m_bHasEnableNIC && !wifiEnabled) return fail("IsNetworkEnabled");
  if (OSVersion() < 100500) return fail("UnsupportedOSVersion");
  // In cableless mode the ad hoc name must not be on the air already, as this computer is about to
  // create it. A hardware type that yields no name skips the test.
  if (ibssCheckOn && hwType && m_Options.mode == kKXSFWACModeCableless) {
    Value adHocName = KXSFSSID_SSIDForCablelessSetupWithHWType(hwType);
    if (adHocName && m_objAirPortSettingsExtend->IsExistESSID(adHocName, false, true, nullptr))
      return fail("IsExistIBSS");
  }
  // With no current network described, or no address on Wi-Fi, there is nothing more to judge.
  if (!property || !wifiEnabled) return true;
  if (property.contains("apsESSID") && property.contains("apsBSSID") && property.contains("apsSecurityMode") &&
      property.contains("apsIsIBSS")) {
    // A computer already on a Wi-Fi network passes only if that network's name is ASCII data
    // beginning with the direct header. An ordinary network is refused.
    Value essid = property.get("apsESSID");
    std::string_view s(reinterpret_cast<const char*>(essid.bytes().data()), essid.bytes().size());
    bool ascii = essid.kind() == plat::ValueKind::Data;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii && s.substr(0, kKXSFSSIDDirectHeader.size()) == kKXSFSSIDDirectHeader) return true;
  }
  return fail("IsIllegalWirelessProperty");
}

// A query that starts nothing. The property stays null when Wi-Fi has no address, and the check
// accepts that. Failure gives code -1 without the reason.
Value KXSFSimpleAPAirPortSetup::GetCablelessSetupCapabilityWithHWType(const Value& hwType, bool ibssCheckOn) {
  Value property;
  if (m_objIEEE80211NetworkInterface && m_objIEEE80211NetworkInterface->IsNetworkEnabled()) {
    auto airport = KXSFAirPort::SharedAirPort();
    if (auto* helper = airport->GetAirPortSettingsHelper()) property = helper->MakeWirelessPropertyWithScannable(false);
  }
  if (!CheckSimpleAPSetupCapabilityWithWirelessProperty(property, hwType, ibssCheckOn, nullptr)) return returnCode(-1);
  Value d = returnCode(0);
  d.set("CanSimpleAPSetup", Value::boolean(true));
  // Automatic set-up needs 10.6, the same limit that CheckBeforeCablelessSetupWithHWType enforces,
  // while the query itself succeeds from 10.5.
  d.set("CanAutoSetup", Value::boolean(OSVersion() >= 100600));
  return d;
}

KXSFWirelessPropertyAccess KXSFSimpleAPAirPortSetup::GetCablelessSetupWirelessProperty() {
  return KXSFWirelessPropertyAccess(Value::dictionary());
}

bool KXSFSimpleAPAirPortSetup::SetOption(const Value& options) {
  // An unknown mode answers NO at once, before the skip key is read.
  bool any = m_Options.Read(options);
  if (!any && options.contains("WACMode")) return false;
  Value skip = options.get("SkipChangeWirelessLANConnection");
  if (skip.kind() != plat::ValueKind::String || skip.str().empty()) return any;
  // Exactly "YES" turns skipping on; another non-empty string turns it off. A missing or empty
  // value leaves the setting as it was and returns what the other options gave.
  m_OptionSkipConnectionWiFiDirect5GHz = skip.str() == "YES";
  return true;
}

void KXSFSimpleAPAirPortSetup::StopMonitoring() {
  if (m_objNetworkInterfaceStateMonitor && m_objNetworkInterfaceStateMonitor->IsMonitoring())
    m_objNetworkInterfaceStateMonitor->StopMonitoring();
}

bool KXSFSimpleAPAirPortSetup::HasEverything() const {
  return m_bSetupCompleted && m_objNetworkSetupCommand && m_objIEEE80211NetworkInterface && m_objAirPortSettingsExtend &&
         m_bIsSimpleAPSetupNow;
}

// Opens a set-up: clears the state of the last run, repeats the capability check with the ad hoc
// test on, and obtains the right. Returning false without filling error is possible, so callers
// cannot rely on a reason.
bool KXSFSimpleAPAirPortSetup::CheckBeforeCablelessSetupWithHWType(const Value& hwType, Value* error) {
  KXSFSetupStepGuard step;
  if (!step.taken()) return false;
  // One set-up at a time: a check-before while one is under way changes nothing.
  if (m_bIsSimpleAPSetupNow) return false;
  m_nErrorLevel = kKXSFErrorLevelNormal;
  m_bIBSSCreated = false;
  m_IsSkipedConnectionWiFiDirect5GHz = false;
  if (!m_bSetupCompleted) return false;
  Value property;
  if (m_objIEEE80211NetworkInterface && m_objIEEE80211NetworkInterface->IsNetworkEnabled()) {
    auto airport = KXSFAirPort::SharedAirPort();
    if (auto* helper = airport->GetAirPortSettingsHelper()) property = helper->MakeWirelessPropertyWithScannable(false);
    // Stricter than the capability query: when Wi-Fi has an address, its current network must be
    // readable.
    if (!property) return false;
  }
  if (!CheckSimpleAPSetupCapabilityWithWirelessProperty(property, hwType, true, error)) return false;
  if (OSVersion() < 100600) return false;
  // The right may be asked of the user: its dialog belongs to the main thread.
  std::shared_ptr<KXSFAuthorization> authorization;
  plat::RunLoop::runOnMainAndWait(
      [this, &authorization] {
        // The command's reference and then our own are dropped before a new right is created, so
        // this object does not hold the old one alongside the new.
        m_objNetworkSetupCommand->SetAuthorization(nullptr);
        m_Authorization.reset();
        auto a = std::make_shared<KXSFAuthorization>();
        if (a->create()) authorization = a;
      },
      MainThreadWait());
  if (!authorization) {
    if (error) *error = KXSFAirPort::MakeCablelessSetupErrorWithLevel(1, "kIsUserCanceledCFStr", Value::boolean(true));
    return false;
  }
  m_Authorization = authorization;
  m_objNetworkSetupCommand->SetAuthorization(m_Authorization);
  // Set last, so a failed check does not leave a set-up marked as under way.
  m_bIsSimpleAPSetupNow = true;
  return true;
}

bool KXSFSimpleAPAirPortSetup::RunCablelessSetupWithHWType(const Value& hwType) {
  return KXSFRunSetupInMode(m_Options.mode, [&] { return RunAdHoc(hwType); }, [&] { return RunWAC2(hwType); });
}

// Creates the computer-to-computer network for the hardware type. It needs a finished check-before
// step, as HasEverything tests the flag that step sets.
bool KXSFSimpleAPAirPortSetup::RunAdHoc(const Value& hwType) {
  Value name = KXSFSSID_SSIDForCablelessSetupWithHWType(hwType);
  if (!HasEverything() || !name) return false;
  Value network = Value::dictionary();
  network.set("apsESSID", name);
  plat::RunLoop::runOnMainAndWait(
      [this] { m_objNetworkInterfaceStateMonitor->StartMonitoringWithRunLoop(&plat::RunLoop::main()); },
      MainThreadWait());
  // The start ran on the main thread and its result was not passed back, so the monitor's own
  // state is asked. It must be watching before the network is made, or the address change could be
  // missed.
  if (!m_objNetworkInterfaceStateMonitor->IsMonitoring()) return false;
  KXSFNetworkInterface& nic = *m_objIEEE80211NetworkInterface;
  if (nic.IsNetworkEnabled()) {
    // Read before leaving the network, because afterwards the address may be gone. Without an
    // address there is nothing whose disappearance could be awaited.
    const bool known = !nic.IPAddress().empty() && !nic.SubnetMask().empty();
    m_objAirPortSettingsExtend->Disassociate();
    if (known) KXSFWaitForAddressToGo(nic, true);
  }
  // With the power off, the network is not started and the result is false.
  return KXSFSetupNetworkMade(
      m_objAirPortSettingsExtend->IsPowerOn() && m_objAirPortSettingsExtend->StartIBSSModeWithProperty(network, nullptr),
      m_bIBSSCreated, m_nErrorLevel, [this] {
        StopMonitoring();
        m_objAirPortSettingsExtend->ForgetSetupNetworks();
      });
}

bool KXSFSimpleAPAirPortSetup::RunWAC2(const Value& hwType) {
  m_bIsWiFiDirect5GHz = false;
  m_IsSkipedConnectionWiFiDirect5GHz = false;
  // Monotonic: a clock step must not stretch or cut the waits.
  const plat::Duration start = plat::now();
  // Both deadlines count from the same start, so time spent searching is taken from the total, and
  // the association gets what remains.
  const plat::Duration searchDeadline = start + std::chrono::seconds(m_Options.searchTimeoutSec.load());
  const plat::Duration totalDeadline = start + std::chrono::seconds(m_Options.totalTimeoutSec.load());
  Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(hwType);
  Value passphrase = KXSFSSID_PasswordForWAC2SetupWithHWType(hwType);
  if (!HasEverything() || !prefixes || !passphrase) return false;
  auto airport = KXSFAirPort::SharedAirPort();
  KXSFAirPortSettingsProtocol* helper = airport->GetAirPortSettingsHelper();
  if (!helper) return false;
  const Value found = KXSFSearchWAC2Networks(*helper, prefixes, searchDeadline);
  // Exactly one matching network is required. With none there is nothing to join, and with two the
  // right device cannot be told.
  if (found.get("apsCountSSID").asInteger().value_or(0) != 1) return false;
  // The passphrase goes into a mutable copy, so the search result stays as found for the name test
  // below.
  Value network = found.deepCopy(plat::Mutability::Mutable);
  network.set("apsPassword", passphrase);

  // The name read as ASCII decides; anything else is no 5 GHz name.
  Value essid = found.get("apsESSID");
  std::string_view bytes(reinterpret_cast<const char*>(essid.bytes().data()), essid.bytes().size());
  bool ascii = essid.kind() == plat::ValueKind::Data;
  for (unsigned char c : bytes) ascii = ascii && c < 0x80;
  Value name = ascii ? Value::string(bytes) : Value();
  m_bIsWiFiDirect5GHz = KXSFSSID_Is5GHzTempWAC2SSID(name);
  // Skipping needs three things: a 5 GHz name, the option, and a computer without 5 GHz support.
  // The run then fails, and m_IsSkipedConnectionWiFiDirect5GHz tells this apart from other
  // failures.
  if (m_bIsWiFiDirect5GHz && m_OptionSkipConnectionWiFiDirect5GHz && !airport->IsPCSupport5GHz()) {
    m_IsSkipedConnectionWiFiDirect5GHz = true;
    return false;
  }

  KXSFNetworkInterface& nic = *m_objIEEE80211NetworkInterface;
  // As in RunAdHoc, the address is noted before leaving, so that the old one is not mistaken for
  // the new network's.
  const bool known = !nic.IPAddress().empty() && !nic.SubnetMask().empty();
  helper->WirelessDisassociate();
  if (known) KXSFWaitForAddressToGo(nic, true);
  // No state monitor here: a WAC2 caller reads the address with GetCurrentIPAddressInfo.
  return KXSFSetupNetworkMade(KXSFAssociateUntil(*helper, network, totalDeadline), m_bIBSSCreated, m_nErrorLevel,
                              [&] {
                                StopMonitoring();
                                helper->ForgetSetupNetworks();
                              });
}

// Shared end for a join that did not work. It closes the set-up completely, so another attempt has
// to begin with the check-before step. Disassociating is for the case where the tool had already
// joined the network.
bool KXSFSimpleAPAirPortSetup::FailJoin(bool disassociate) {
  m_nErrorLevel = kKXSFErrorLevelGivenNetworkNotJoined;
  if (disassociate) m_objAirPortSettingsExtend->Disassociate();
  EndCablelessSetup();
  CheckAfterCablelessSetup();
  // The check-after step resets the level; the caller must still learn why the join failed.
  m_nErrorLevel = kKXSFErrorLevelGivenNetworkNotJoined;
  return false;
}

// Leaves the temporary network, waits until the named one is visible, joins it through the network
// tool and waits for an address. Success and each failure after the search starts close the
// set-up; the earlier returns leave it as it is.
bool KXSFSimpleAPAirPortSetup::SetAirPortCablelessSetupWithProperty(const Value& property) {
  KXSFSetupStepGuard step;
  if (!step.taken()) return false;
  if (m_bIsAirPortSetupAborted || !HasEverything()) return false;
  // Neither wait may hold the right for ever: both end at the run's total time-out.
  const plat::Duration deadline = plat::deadlineAfter(std::chrono::seconds(m_Options.totalTimeoutSec.load()));
  KXSFNetworkInterface& nic = *m_objIEEE80211NetworkInterface;
  if (m_bIBSSCreated) {
    const bool known = !nic.IPAddress().empty() && !nic.SubnetMask().empty();
    m_objAirPortSettingsExtend->Disassociate();
    // Cleared at once, so EndCablelessSetup does not disassociate a second time and cut off the
    // network joined in between.
    m_bIBSSCreated = false;
    if (known) KXSFWaitForAddressToGo(nic, true);
  }
  Value name = property.get("ESSIDName"), password = property.get("ESSIDPassword");
  if (name.kind() != plat::ValueKind::String || password.kind() != plat::ValueKind::String) return false;
  const std::string ssid(name.str());

  bool visible = false;
  // Looks once a second until the name shows up, the deadline passes or the user aborts. The last
  // two both leave visible false.
  while (!m_bIsAirPortSetupAborted && plat::now() < deadline) {
    if (m_objAirPortSettingsExtend->IsExistESSID(Value::data(ssid), true, false, nullptr)) {
      visible = true;
      break;
    }
    plat::sleepFor(std::chrono::seconds(1));
  }
  if (!visible) return FailJoin(false);
  // A cancelled request and a failed tool are treated alike here: a code other than zero ends the
  // set-up.
  if (m_objNetworkSetupCommand->SetAirPortNetworkWithESSIDName(ssid, std::string(password.str())) != 0)
    return FailJoin(false);
  while (!m_bIsAirPortSetupAborted && plat::now() < deadline) {
    nic.RefreshIP();
    plat::sleepFor(std::chrono::seconds(1));
    if (KXSFJoinHasAddress(nic.IPAddress(), nic.SubnetMask())) {
      // End comes before check-after, because the latter clears the flag that EndCablelessSetup
      // needs to do its work.
      EndCablelessSetup();
      CheckAfterCablelessSetup();
      return true;
    }
  }
  // Reached on time-out or abort after the tool reported success, so the network is left again.
  return FailJoin(true);
}

// Undoes the network side but keeps the right and the under-way flag, which
// CheckAfterCablelessSetup clears. With no set-up under way it changes nothing and answers whether
// the state is already back to normal.
bool KXSFSimpleAPAirPortSetup::EndCablelessSetup() {
  if (!m_bIsSimpleAPSetupNow) return !m_bIBSSCreated && m_nErrorLevel == kKXSFErrorLevelNormal;
  StopMonitoring();
  if (m_bIBSSCreated) {
    if (m_objAirPortSettingsExtend) m_objAirPortSettingsExtend->Disassociate();
    m_bIBSSCreated = false;
  }
  if (m_objAirPortSettingsExtend) m_objAirPortSettingsExtend->ForgetSetupNetworks();
  return true;
}

// Gives back the right and resets the state for a new run. The abort flag is cleared here too;
// left set, it would make the next join refuse at once.
bool KXSFSimpleAPAirPortSetup::CheckAfterCablelessSetup() {
  if (m_objAirPortSettingsExtend) m_objAirPortSettingsExtend->ForgetSetupNetworks();
  if (m_Authorization && m_Authorization->isCreated()) m_Authorization->releaseAuthorization();
  m_nErrorLevel = kKXSFErrorLevelNormal;
  m_bIBSSCreated = false;
  m_bIsSimpleAPSetupNow = false;
  m_bIsAirPortSetupAborted = false;
  return true;
}

Value KXSFSimpleAPAirPortSetup::GetCurrentIPAddressInfo(bool refresh) {
  return KXSFCurrentIPAddressInfo(m_objIEEE80211NetworkInterface.get(), refresh);
}

void KXSFSimpleAPAirPortSetup::NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor*) {
  // The kernel reports address changes of other interfaces as well, and leaving the old network
  // causes one too. Changes count only during a set-up and once the network has been made.
  if (!m_objIEEE80211NetworkInterface || !m_bIsSimpleAPSetupNow || !m_bIBSSCreated) return;
  KXSFTellSetupStarted(m_objDelegate, this, *m_objIEEE80211NetworkInterface);
}
