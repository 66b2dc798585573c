// The set-up runner contract: take the Mac's Wi-Fi to a printer's set-up network (an ad hoc
// network of our own, "Cableless", or the printer's access point, "WAC2") and back again.
//
// A caller runs one set-up in this order, on a worker thread (the runs block for seconds to
// minutes and hop to the main thread, whose loop must keep running):
//   SetOption, SetDelegate (both optional), CheckBeforeCablelessSetupWithHWType,
//   RunCablelessSetupWithHWType, its own exchange with the printer,
//   then EndCablelessSetup and CheckAfterCablelessSetup.
// After a failed step ErrorLevel() tells how the network was left (kKXSFErrorLevel...).
// One step at a time in the process: a step started while another runs answers NO.
// Every wait reads the monotonic process clock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kxsf/network_interface.h"
#include "plat/clock.h"
#include "plat/object.h"
#include "plat/value.h"

inline constexpr int kKXSFErrorLevelNormal = 1;
inline constexpr int kKXSFErrorLevelSetupNetworkNotJoined = 2;
inline constexpr int kKXSFErrorLevelNetworkNotRejoined = 3;
inline constexpr int kKXSFErrorLevelGivenNetworkNotJoined = 4;

inline constexpr int kKXSFWACModeCableless = 0;
inline constexpr int kKXSFWACModeWAC2 = 1;
inline constexpr int kKXSFDefaultTotalTimeoutSec = 300;
inline constexpr int kKXSFDefaultSearchTimeoutSec = 60;

class KXSFCablelessSetupProtocol;

// What a delegate object implements to hear that the Mac is on the set-up network, with its
// address there. Optional: a delegate that is not one of these is simply not told. Called on
// the main thread.
class KXSFCablelessSetupDelegate {
 public:
  virtual ~KXSFCablelessSetupDelegate() = default;
  virtual void CablelessSetupStarted(KXSFCablelessSetupProtocol* runner, const std::string& ipAddress,
                                     const std::string& subnetMask) = 0;
};

// The recorded network itself, not a copy, with the lock that orders access to it while a run
// on another thread may change it. Hold it only while reading or changing the dictionary.
class KXSFWirelessPropertyAccess {
 public:
  KXSFWirelessPropertyAccess(plat::Value value, std::unique_lock<std::recursive_mutex> lock)
      : m_Value(std::move(value)), m_Lock(std::move(lock)) {}
  explicit KXSFWirelessPropertyAccess(plat::Value value) : m_Value(std::move(value)) {}
  plat::Value& operator*() { return m_Value; }
  plat::Value* operator->() { return &m_Value; }

 private:
  plat::Value m_Value;
  std::unique_lock<std::recursive_mutex> m_Lock;
};

class KXSFCablelessSetupProtocol {
 public:
  virtual ~KXSFCablelessSetupProtocol() = default;
  virtual plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType, bool ibssCheckOn) = 0;
  virtual bool IsCablelessSetupNow() = 0;
  virtual KXSFWirelessPropertyAccess GetCablelessSetupWirelessProperty() = 0;
  virtual bool IsIBSSCreatedForCablelessSetup() = 0;
  // error, when given, receives a set-up error: {"Domain" "KXSFErrorDomain", "Code", "UserInfo"}.
  virtual bool CheckBeforeCablelessSetupWithHWType(const plat::Value& hwType, plat::Value* error) = 0;
  virtual bool RunCablelessSetupWithHWType(const plat::Value& hwType) = 0;
  // {"ESSIDName", "ESSIDPassword"}: the network to join once the printer is configured.
  virtual bool SetAirPortCablelessSetupWithProperty(const plat::Value& property) = 0;
  // From any thread.
  virtual void AbortAirPortCablelessSetup() = 0;
  virtual bool EndCablelessSetup() = 0;
  virtual bool CheckAfterCablelessSetup() = 0;
  virtual int ErrorLevel() = 0;
  // Not owned: it must outlive the set-up, or be cleared first.
  virtual plat::Object* Delegate() = 0;
  virtual void SetDelegate(plat::Object* delegate) = 0;
  // {"IPAddress", "SubnetMask"} of the Wi-Fi interface, or null; refresh reads them again first.
  virtual plat::Value GetCurrentIPAddressInfo(bool refresh) = 0;
  // "WACMode" ("Cableless" or "WAC2"), "TotalTimeoutSec", "SearchTimeoutSec" (0 or less: the
  // default); YES when one was given. An unknown mode answers NO and nothing else is read.
  virtual bool SetOption(const plat::Value& options) = 0;
  virtual bool IsWiFiDirect5GHz() = 0;
  virtual bool IsSkipedConnectionWiFiDirect5GHz() = 0;
};

// What both runners share.
struct KXSFSetupOptions {
  std::atomic<int> mode{kKXSFWACModeCableless};
  std::atomic<int> totalTimeoutSec{kKXSFDefaultTotalTimeoutSec};
  std::atomic<int> searchTimeoutSec{kKXSFDefaultSearchTimeoutSec};
  // Reads the three keys in order, then raises the total time-out to the search time-out.
  bool Read(const plat::Value& options);
};

// Holds the process's one set-up step while it lives; taken() is false when another step
// already runs.
class KXSFSetupStepGuard {
 public:
  KXSFSetupStepGuard();
  ~KXSFSetupStepGuard();
  KXSFSetupStepGuard(const KXSFSetupStepGuard&) = delete;
  KXSFSetupStepGuard& operator=(const KXSFSetupStepGuard&) = delete;
  bool taken() const { return m_bTaken; }

 private:
  bool m_bTaken;
};

class KXSFAirPortSettingsProtocol;

// The run step of both runners: one step at a time; the set mode picks the run, an unknown
// one answers NO.
bool KXSFRunSetupInMode(int mode, const std::function<bool()>& runAdHoc, const std::function<bool()>& runWAC2);

// The waits of the runs, in one-second polls.
// Up to 10 rounds until the interface has lost its address or mask; refreshFirst reads before
// each sleep, otherwise after it.
void KXSFWaitForAddressToGo(KXSFNetworkInterface& interface, bool refreshFirst);
// Asks for the WAC2 set-up networks of prefixes until one is seen or searchDeadline has
// passed; the last answer.
plat::Value KXSFSearchWAC2Networks(KXSFAirPortSettingsProtocol& helper, const plat::Value& prefixes,
                                   plat::Duration searchDeadline);
// Associates with network, then tries again until totalDeadline has passed; YES once joined.
bool KXSFAssociateUntil(KXSFAirPortSettingsProtocol& helper, const plat::Value& network, plat::Duration totalDeadline);
// A join has happened only once the interface has an address; a mask alone is not one.
bool KXSFJoinHasAddress(const std::string& ipAddress, const std::string& subnetMask);
// {"IPAddress", "SubnetMask"} as GetCurrentIPAddressInfo answers them.
plat::Value KXSFCurrentIPAddressInfo(KXSFNetworkInterface* interface, bool refresh);
// The delegate's call, when the delegate takes it.
void KXSFTellSetupStarted(plat::Object* delegate, KXSFCablelessSetupProtocol* runner, KXSFNetworkInterface& interface);

// What both runners share besides the waits.
// The runner's one shared instance, made on first use; Take hands the old one out, so the
// caller releases it outside the lock.
template <class Runner>
class KXSFSharedRunner {
 public:
  std::shared_ptr<Runner> Get() {
    std::lock_guard lock(m_mutex);
    if (!m_objRunner) m_objRunner = std::make_shared<Runner>();
    return m_objRunner;
  }
  std::shared_ptr<Runner> Take() {
    std::shared_ptr<Runner> old;
    std::lock_guard lock(m_mutex);
    old.swap(m_objRunner);
    return old;
  }

 private:
  std::mutex m_mutex;
  std::shared_ptr<Runner> m_objRunner;
};
// {"ReturnCode": code} as the capability calls answer it.
plat::Value KXSFReturnCode(int code);
// The interfaces at set-up: the first Wi-Fi interface, and how many Wi-Fi or Ethernet
// interfaces are enabled.
struct KXSFInterfaceSurvey {
  std::shared_ptr<KXSFNetworkInterface> wifi;
  int enabled = 0;
};
KXSFInterfaceSurvey KXSFSurveyNetworkInterfaces();
// The end of a run that makes or joins the set-up network: joined marks it created; otherwise
// the run failed to join it and notJoined cleans up (the state monitor, the set-up networks).
// The answer is joined.
bool KXSFSetupNetworkMade(bool joined, std::atomic<bool>& created, std::atomic<int>& errorLevel,
                          const std::function<void()>& notJoined);
