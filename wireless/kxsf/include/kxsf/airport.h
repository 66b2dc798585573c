// KXSFAirPort: the library's process-wide Wi-Fi state. Made on first use: it loads the
// Wi-Fi bundle that fits the OS version, takes a snapshot of the enabled network services
// and creates the interface state monitor; the queries combine that snapshot with what
// the Wi-Fi bundle reports live.
#pragma once

#include <memory>
#include <mutex>

#include "kxsf/airport_settings.h"
#include "kxsf/cableless_setup.h"
#include "kxsf/kxsf.h"
#include "kxsf/network_interface.h"
#include "plat/bundle.h"
#include "plat/object.h"

class KXSFAirPort final : public KXSFIFProtocol,
                          public KXSFCablelessSetupProtocol,
                          public KXSFNetworkInterfaceStateMonitorDelegate {
 public:
  // The shared object, made once; holders keep it alive across a clean-up, which only
  // makes the next call make a new one (new bundle load, new snapshot).
  static std::shared_ptr<KXSFAirPort> SharedAirPort();
  static void CleanupSharedAirPort();

  KXSFAirPort();
  ~KXSFAirPort() override;
  KXSFAirPort(const KXSFAirPort&) = delete;
  KXSFAirPort& operator=(const KXSFAirPort&) = delete;

  // KXSFIFProtocol
  plat::Value GetVersion() override;
  plat::Value GetNICAvailability() override;
  plat::Value GetWirelessLANStatus() override;
  plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType) override;
  plat::Value GetCablelessSetupCapabilityWithHWType2(const plat::Value& hwType) override;
  plat::Value GetDevicePropertyForXMLPath(const plat::Value& path, const plat::Value& propertyName) override;
  plat::Value GetSimpleAPSetupCapabilityWithHWType(const plat::Value&) override { return {}; }
  plat::Value GetWirelessLANKeychainPassword() override;
  plat::Value CheckExistWAC2Network(const plat::Value& hwType) override;
  plat::Value GetWirelessSSIDInfo(bool addPassword) override;
  bool IsPCSupport5GHz() override { return m_bIsPCSupport5GHz; }
  plat::Value GetSSIDList(const plat::Value& options) override;
  plat::Value GetKeychainPassword(const plat::Value& ssid) override;

  bool IsSupported() const { return m_bSetupCompleted && m_eAirPortBundleKind != 0; }
  int AirPortBundleKind() const { return m_eAirPortBundleKind; }
  bool IsSetupCompleted() const { return m_bSetupCompleted; }
  bool IsRequireAdminForAirPortControl() const;
  bool HasKeychainPasswordWithESSID(const plat::Value& essid);
  plat::Value GetKeychainPasswordWithESSID(const plat::Value& essid);
  plat::Value GetKeychainPasswordInAttributes(const plat::Value& essid);
  plat::Value GetCurrentWirelessProperty();
  static bool CheckChannelTo5GHzBandWithWirelessProperty(const plat::Value& property);
  static bool CheckIBSSAndWPAWithWirelessProperty(const plat::Value& property);
  std::shared_ptr<plat::Bundle> GetAirPortSettingsBundle() const { return m_objAirPortSettingsBundle; }
  KXSFAirPortSettingsProtocol* GetAirPortSettingsHelper() const { return m_objAirPortSettings; }
  // The class methods of the bundle's class "KXSFCWL"; nullptr without the bundle.
  KXSFAirPortSettingsClassMethods* GetAirPortSettingsClass() const { return m_objAirPortSettingsClass; }
  static plat::Value MakeCablelessSetupErrorWithLevel(int level, const char* key, const plat::Value& value);
  bool CheckCablelessSetupCapabilityWithWirelessProperty(const plat::Value& property, const plat::Value& hwType,
                                                         bool checkSSID, plat::Value* error);
  const KXSFNetworkInterface* WirelessInterface() const { return m_objIEEE80211NetworkInterface.get(); }
  bool HasEnableNIC() const { return m_bHasEnableNIC; }
  bool HasEnableMultiNIC() const { return m_bHasEnableMultiNIC; }

  // KXSFCablelessSetupProtocol: the set-up run of the shared state. It records the network
  // the Mac is on, moves to the set-up network and rejoins the recorded one at the end.
  plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType, bool ibssCheckOn) override;
  bool IsCablelessSetupNow() override;
  KXSFWirelessPropertyAccess GetCablelessSetupWirelessProperty() override;
  bool IsIBSSCreatedForCablelessSetup() override { return m_bIBSSCreated; }
  bool CheckBeforeCablelessSetupWithHWType(const plat::Value& hwType, plat::Value* error) override;
  bool RunCablelessSetupWithHWType(const plat::Value& hwType) override;
  bool SetAirPortCablelessSetupWithProperty(const plat::Value&) override { return false; }
  void AbortAirPortCablelessSetup() override {}  // the runs here end by their own deadlines
  bool EndCablelessSetup() override;
  bool CheckAfterCablelessSetup() override;
  int ErrorLevel() override { return m_nErrorLevel; }
  plat::Object* Delegate() override { return m_objDelegate; }
  void SetDelegate(plat::Object* delegate) override { m_objDelegate = delegate; }
  plat::Value GetCurrentIPAddressInfo(bool refresh) override;
  bool SetOption(const plat::Value& options) override { return m_Options.Read(options); }
  bool IsWiFiDirect5GHz() override { return false; }
  bool IsSkipedConnectionWiFiDirect5GHz() override { return false; }

  // On 10.6 and later, when the running set-up's network has "apsESSID", adds what the
  // keychain holds for it ("apsPassword", "apsPasswordRaw"). The set-up runs call it.
  void AddPasswordInCablelessSetupWirelessPropertyFromKeychain();
  // Starts the interface state monitor on the calling thread's run loop.
  bool StartMonitoringForNetworkInterfaceState();
  bool IsMonitoringNetworkInterfaceState() const;
  void StopMonitoringForNetworkInterfaceState();
  // The running set-up's network (a copy; it may hold the password).
  plat::Value CablelessSetupWirelessProperty() const;
  void SetCablelessSetupWirelessProperty(const plat::Value& property);

  // The monitor's call (main thread): tells the delegate the address on the set-up network.
  void NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor* monitor) override;

  // Tests: the folder the Wi-Fi bundle is looked for in (empty: the library bundle's own).
  static void SetPlugInsFolderForTesting(std::string folder);

 private:
  bool Setup();
  bool SetupAirPortSettings();
  bool SetupNetworkInterfaces();
  bool RunAdHoc(const plat::Value& hwType);
  bool RunWAC2(const plat::Value& hwType);
  bool HasRecordedNetwork() const;
  void ClearRecordedNetwork();
  // The main thread's work waits no longer than a whole run may take.
  plat::Duration MainThreadWait() const;

  int m_eAirPortBundleKind = 0;
  std::shared_ptr<plat::Bundle> m_objAirPortSettingsBundle;
  std::shared_ptr<plat::Object> m_objAirPortSettingsObject;  // keeps the instance alive
  KXSFAirPortSettingsProtocol* m_objAirPortSettings = nullptr;
  std::shared_ptr<plat::Object> m_objAirPortSettingsClassObject;
  KXSFAirPortSettingsClassMethods* m_objAirPortSettingsClass = nullptr;
  std::shared_ptr<KXSFNetworkInterface> m_objIEEE80211NetworkInterface;
  std::unique_ptr<KXSFAirPortConfiguration> m_objAirPortConfiguration;
  std::unique_ptr<KXSFNetworkInterfaceStateMonitor> m_objNetworkInterfaceStateMonitor;
  std::mutex m_startupMutex;  // queries on several threads may record the start-up network
  plat::Value m_objStartupWirelessProperty;
  // The recorded network: one dictionary for the object's life, changed in place.
  mutable std::recursive_mutex m_setupPropertyMutex;
  plat::Value m_objCablelessSetupWirelessProperty;
  // Read by the monitor's calls on the main thread while a run changes them.
  std::atomic<int> m_nErrorLevel{kKXSFErrorLevelNormal};
  std::atomic<bool> m_bIBSSCreated{false};
  std::atomic<plat::Object*> m_objDelegate{nullptr};
  KXSFSetupOptions m_Options;
  bool m_bSetupCompleted = false;
  bool m_bHasEnableNIC = false;
  bool m_bHasEnableMultiNIC = false;
  bool m_bIsPCSupport5GHz = false;
};
