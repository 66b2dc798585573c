/*
 * Holds the building blocks of a printer's wireless setup as small functions that take the helper,
 * interface or callbacks they need. Options are read into modes and timeouts, then
 * KXSFRunSetupInMode picks the run for the mode while a process-wide flag keeps a second run out.
 * The network steps poll once a second: search for networks, associate, and wait for an old
 * address to vanish, the first two against deadlines the caller computes. Results go back as plat
 * dictionaries, as delegate calls, or through atomics the caller owns.
 */
#include "kxsf/cableless_setup.h"

#include <cstdlib>

#include "kxsf/airport_settings.h"
#include "plat/clock.h"

namespace {

using plat::Value;

// Shared by every step guard in the process. exchange(true) hands back the old value, so of two
// guards made at once just one sees false and takes the step.
std::atomic<bool> gStepRunning{false};

// A number's int value; a string reads as its leading integer, anything else as 0.
int intValue(const Value& v) {
  if (auto i = v.asInteger()) return static_cast<int>(*i);
  if (v.kind() == plat::ValueKind::Real) return static_cast<int>(*v.asReal());
  // atoi stops at the first character that is not a digit, so "45s" gives 45 and "abc" gives 0,
  // which Read() then turns into the default.
  if (v.kind() == plat::ValueKind::String) return std::atoi(std::string(v.str()).c_str());
  return 0;
}

}  // namespace

// Returns true when at least one known key was present. Keys that are missing leave their fields
// as they were; an unknown WACMode, or one that is not a string, returns false before either
// timeout is looked at.
bool KXSFSetupOptions::Read(const Value& options) {
  bool any = false;
  if (options.contains("WACMode")) {
    Value m = options.get("WACMode");
    std::string_view name = m.kind() == plat::ValueKind::String ? m.str() : std::string_view();
    if (name == "Cableless") {
      mode = kKXSFWACModeCableless;
    } else if (name == "WAC2") {
      mode = kKXSFWACModeWAC2;
    } else {
      return false;
    }
    any = true;
  }
  if (options.contains("TotalTimeoutSec")) {
    int t = intValue(options.get("TotalTimeoutSec"));
    totalTimeoutSec = t > 0 ? t : kKXSFDefaultTotalTimeoutSec;
    any = true;
  }
  if (options.contains("SearchTimeoutSec")) {
    int t = intValue(options.get("SearchTimeoutSec"));
    searchTimeoutSec = t > 0 ? t : kKXSFDefaultSearchTimeoutSec;
    any = true;
  }
  // The search is part of the whole run, so the total is raised to fit it: total 30 with search 60
  // becomes 60. This also runs when neither key was given.
  if (totalTimeoutSec < searchTimeoutSec) totalTimeoutSec = searchTimeoutSec.load();
  return any;
}

KXSFSetupStepGuard::KXSFSetupStepGuard() : m_bTaken(!gStepRunning.exchange(true)) {}

KXSFSetupStepGuard::~KXSFSetupStepGuard() {
  // A guard that did not get the step must leave the flag alone, or it would let a third run in
  // beside the one still going.
  if (m_bTaken) gStepRunning = false;
}

// The guard lives until the chosen callback returns, so a nested call from inside a run gets
// false. False therefore means busy, unknown mode or a failed run alike.
bool KXSFRunSetupInMode(int mode, const std::function<bool()>& runAdHoc, const std::function<bool()>& runWAC2) {
  KXSFSetupStepGuard step;
  if (!step.taken()) return false;
  switch (mode) {
    case kKXSFWACModeCableless: return runAdHoc();
    case kKXSFWACModeWAC2: return runWAC2();
    default: return false;
  }
}

// Looks at least once, even with the deadline already past. On timeout the last result is returned
// as it is, so the caller must check apsCountSSID itself.
Value KXSFSearchWAC2Networks(KXSFAirPortSettingsProtocol& helper, const Value& prefixes, plat::Duration searchDeadline) {
  for (;;) {
    Value found = helper.MakeWirelessPropertyForWAC2Array(prefixes);
    if (found.get("apsCountSSID").asInteger().value_or(0) >= 1) return found;
    if (plat::now() > searchDeadline) return found;
    plat::sleepFor(std::chrono::seconds(1));
  }
}

bool KXSFAssociateUntil(KXSFAirPortSettingsProtocol& helper, const Value& network, plat::Duration totalDeadline) {
  // The printer's network: joined for this run only.
  if (helper.WirelessAssociateWithSetupNetworkProperty(network)) return true;
  // The deadline is tested before the pause, so the last try can start about a second after it.
  while (plat::now() <= totalDeadline) {
    plat::sleepFor(std::chrono::seconds(1));
    if (helper.WirelessAssociateWithSetupNetworkProperty(network)) return true;
  }
  return false;
}

// Gives up silently after ten rounds, about ten seconds plus the refreshes. With refreshFirst an
// address already gone costs no wait; without it the first look comes after one second.
void KXSFWaitForAddressToGo(KXSFNetworkInterface& interface, bool refreshFirst) {
  auto gone = [&] {
    interface.RefreshIP();
    return interface.IPAddress().empty() || interface.SubnetMask().empty();
  };
  for (int round = 0; round < 10; ++round) {
    if (refreshFirst && gone()) return;
    plat::sleepFor(std::chrono::seconds(1));
    if (!refreshFirst && gone()) return;
  }
}

bool KXSFJoinHasAddress(const std::string& ipAddress, const std::string&) { return !ipAddress.empty(); }

// An empty Value stands for no interface, a failed refresh, or an address without its mask; a
// dictionary from here has both entries filled.
Value KXSFCurrentIPAddressInfo(KXSFNetworkInterface* interface, bool refresh) {
  if (!interface) return {};
  if (refresh && !interface->RefreshIP()) return {};
  std::string address = interface->IPAddress(), mask = interface->SubnetMask();
  if (address.empty() || mask.empty()) return {};
  Value d = Value::dictionary();
  d.set("IPAddress", Value::string(address));
  d.set("SubnetMask", Value::string(mask));
  return d;
}

void KXSFTellSetupStarted(plat::Object* delegate, KXSFCablelessSetupProtocol* runner, KXSFNetworkInterface& interface) {
  // The cast gives null for a null delegate as well as for one of another type, so both are passed
  // over quietly.
  auto* told = dynamic_cast<KXSFCablelessSetupDelegate*>(delegate);
  if (!told || !interface.RefreshIP()) return;
  told->CablelessSetupStarted(runner, interface.IPAddress(), interface.SubnetMask());
}

Value KXSFReturnCode(int code) {
  Value d = Value::dictionary();
  d.set("ReturnCode", Value::integer(code, plat::IntWidth::W32));
  return d;
}

KXSFInterfaceSurvey KXSFSurveyNetworkInterfaces() {
  KXSFInterfaceSurvey survey;
  if (auto list = KXSFNetworkInterface::NetworkInterfaces()) {
    for (const auto& nic : *list) {
      const std::string& type = nic->Type();
      bool counted = type == KXSFNetworkInterfaceTypeIEEE80211 || type == KXSFNetworkInterfaceEthernet;
      if (counted && nic->IsNetworkEnabled()) ++survey.enabled;
      // Takes the first Wi-Fi interface even if it is switched off. With Wi-Fi off and one
      // Ethernet port on, enabled is 1 and wifi is still set.
      if (!survey.wifi && type == KXSFNetworkInterfaceTypeIEEE80211) survey.wifi = nic;
    }
  }
  return survey;
}

bool KXSFSetupNetworkMade(bool joined, std::atomic<bool>& created, std::atomic<int>& errorLevel,
                          const std::function<void()>& notJoined) {
  if (joined) {
    created = true;
    return true;
  }
  // Stored before the callback runs, so notJoined can already read the reason.
  errorLevel = kKXSFErrorLevelSetupNetworkNotJoined;
  notJoined();
  return false;
}
