// KXSFSimpleAPAirPortSetup: the process-wide access-point set-up runner. It accepts a set-up
// only when the Mac is on no Wi-Fi network or on a Wi-Fi Direct one, takes the Wi-Fi to the
// printer's set-up network, and at the end joins the network the caller names through the
// network tool with the administrator right (asked for on the main thread). It never rejoins
// the network the Mac was on.
//
// The join step waits for the named network and then for an address; AbortAirPortCablelessSetup
// from another thread ends it within a second, and so does the total time-out.
#pragma once

#include <atomic>
#include <memory>

#include "kxsf/airport_settings.h"
#include "kxsf/authorization.h"
#include "kxsf/cableless_setup.h"
#include "kxsf/network_interface.h"
#include "kxsf/network_setup_command.h"
#include "plat/value.h"

class KXSFSimpleAPAirPortSetup final : public KXSFCablelessSetupProtocol, public KXSFNetworkInterfaceStateMonitorDelegate {
 public:
  static std::shared_ptr<KXSFSimpleAPAirPortSetup> SharedSimpleAPAirPortSetup();
  static void CleanupSharedSimpleAPAirPortSetup();

  KXSFSimpleAPAirPortSetup();
  ~KXSFSimpleAPAirPortSetup() override;
  KXSFSimpleAPAirPortSetup(const KXSFSimpleAPAirPortSetup&) = delete;
  KXSFSimpleAPAirPortSetup& operator=(const KXSFSimpleAPAirPortSetup&) = delete;

  // "ReturnCode" 0 with "CanSimpleAPSetup" and "CanAutoSetup" when the check passes, else -1.
  plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType, bool ibssCheckOn) override;
  bool CheckSimpleAPSetupCapabilityWithWirelessProperty(const plat::Value& property, const plat::Value& hwType,
                                                        bool ibssCheckOn, plat::Value* error);
  bool IsSetupCompleted() const { return m_bSetupCompleted; }

  bool IsCablelessSetupNow() override { return m_bIsSimpleAPSetupNow; }
  // A new empty dictionary: this runner records no network.
  KXSFWirelessPropertyAccess GetCablelessSetupWirelessProperty() override;
  bool IsIBSSCreatedForCablelessSetup() override { return m_bIBSSCreated; }
  bool CheckBeforeCablelessSetupWithHWType(const plat::Value& hwType, plat::Value* error) override;
  bool RunCablelessSetupWithHWType(const plat::Value& hwType) override;
  bool SetAirPortCablelessSetupWithProperty(const plat::Value& property) override;
  void AbortAirPortCablelessSetup() override { m_bIsAirPortSetupAborted = true; }
  bool EndCablelessSetup() override;
  bool CheckAfterCablelessSetup() override;
  int ErrorLevel() override { return m_nErrorLevel; }
  plat::Object* Delegate() override { return m_objDelegate; }
  void SetDelegate(plat::Object* delegate) override { m_objDelegate = delegate; }
  plat::Value GetCurrentIPAddressInfo(bool refresh) override;
  // Also "SkipChangeWirelessLANConnection": "YES" skips a 5 GHz printer network the Mac cannot
  // use, another non-empty text clears that; either answers YES.
  bool SetOption(const plat::Value& options) override;
  bool IsWiFiDirect5GHz() override { return m_bIsWiFiDirect5GHz; }
  bool IsSkipedConnectionWiFiDirect5GHz() override { return m_IsSkipedConnectionWiFiDirect5GHz; }

  void NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor* monitor) override;

 private:
  bool Setup();
  bool RunAdHoc(const plat::Value& hwType);
  bool RunWAC2(const plat::Value& hwType);
  bool FailJoin(bool disassociate);
  void StopMonitoring();
  bool HasEverything() const;
  plat::Duration MainThreadWait() const { return std::chrono::seconds(m_Options.totalTimeoutSec.load()); }

  std::shared_ptr<KXSFAuthorization> m_Authorization;
  std::shared_ptr<KXSFAirPortSettingsExtendProtocol> m_objAirPortSettingsExtend;
  std::shared_ptr<KXSFNetworkInterface> m_objIEEE80211NetworkInterface;
  std::unique_ptr<KXSFNetworkInterfaceStateMonitor> m_objNetworkInterfaceStateMonitor;
  std::unique_ptr<KXSFNetworkSetupCommand> m_objNetworkSetupCommand;
  // Read by the monitor's calls on the main thread, or written by an aborting thread.
  std::atomic<int> m_nErrorLevel{kKXSFErrorLevelNormal};
  std::atomic<bool> m_bIBSSCreated{false};
  std::atomic<bool> m_bIsSimpleAPSetupNow{false};
  std::atomic<bool> m_bIsAirPortSetupAborted{false};
  std::atomic<plat::Object*> m_objDelegate{nullptr};
  bool m_bSetupCompleted = false;
  bool m_bHasEnableNIC = false;
  bool m_bHasEnableMultiNIC = false;
  std::atomic<bool> m_bIsWiFiDirect5GHz{false};
  std::atomic<bool> m_OptionSkipConnectionWiFiDirect5GHz{false};
  std::atomic<bool> m_IsSkipedConnectionWiFiDirect5GHz{false};
  KXSFSetupOptions m_Options;
};
