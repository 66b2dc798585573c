// KXSFSimpleAPAirPortSetup: the process-wide access-point set-up object. This build holds
// its set-up snapshot and its capability check; the set-up run itself comes later.
#pragma once

#include <memory>

#include "kxsf/airport_settings.h"
#include "kxsf/network_interface.h"
#include "plat/value.h"

class KXSFSimpleAPAirPortSetup final : public KXSFNetworkInterfaceStateMonitorDelegate {
 public:
  static std::shared_ptr<KXSFSimpleAPAirPortSetup> SharedSimpleAPAirPortSetup();
  static void CleanupSharedSimpleAPAirPortSetup();

  KXSFSimpleAPAirPortSetup();
  ~KXSFSimpleAPAirPortSetup() override;
  KXSFSimpleAPAirPortSetup(const KXSFSimpleAPAirPortSetup&) = delete;
  KXSFSimpleAPAirPortSetup& operator=(const KXSFSimpleAPAirPortSetup&) = delete;

  // "ReturnCode" 0 with "CanSimpleAPSetup" and "CanAutoSetup" when the check passes, else -1.
  plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType, bool ibssCheckOn);
  bool CheckSimpleAPSetupCapabilityWithWirelessProperty(const plat::Value& property, const plat::Value& hwType,
                                                        bool ibssCheckOn, plat::Value* error);
  bool IsSetupCompleted() const { return m_bSetupCompleted; }

  void NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor*) override {}

 private:
  bool Setup();

  std::shared_ptr<KXSFAirPortSettingsExtendProtocol> m_objAirPortSettingsExtend;
  std::shared_ptr<KXSFNetworkInterface> m_objIEEE80211NetworkInterface;
  std::unique_ptr<KXSFNetworkInterfaceStateMonitor> m_objNetworkInterfaceStateMonitor;
  int m_nErrorLevel = 1;
  bool m_bSetupCompleted = false;
  bool m_bHasEnableNIC = false;
  bool m_bHasEnableMultiNIC = false;
  int m_WACMode = 0;
};
