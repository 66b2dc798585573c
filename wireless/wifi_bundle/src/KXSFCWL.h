// The Wi-Fi bundle's principal class: every Wi-Fi request of the library, over plat::wifi.
// The principal instance spans all interfaces; an instance made by NewInterfaceWithBSDName
// is bound to one interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kxsf/airport_settings.h"
#include "plat/object.h"
#include "plat/wifi.h"

class KXSFCWL final : public plat::Object,
                      public KXSFAirPortSettingsProtocol,
                      public KXSFAirPortSettingsExtendProtocol,
                      public KXSFAirPortSettingsClassMethods {
 public:
  KXSFCWL();
  explicit KXSFCWL(std::string boundInterface);
  std::string className() const override { return "KXSFCWL"; }

  // KXSFAirPortSettingsProtocol
  bool PowerEnabled() override;
  bool IsExistESSID(const plat::Value& essid, bool networks, bool ibssNetworks) override;
  plat::Value MakeWirelessPropertyWithScannable(bool scannable) override;
  plat::Value MakeWirelessPropertyForWAC2(const plat::Value& prefix) override;
  plat::Value MakeWirelessPropertyForWAC2Array(const plat::Value& prefixes) override;
  bool WirelessAssociateWithProperty(const plat::Value& property) override;
  bool WirelessAssociateWithSetupNetworkProperty(const plat::Value& property) override;
  void ForgetSetupNetworks() override;
  bool WirelessDisassociate() override;
  bool EnableIBSSWithProperty(const plat::Value& property) override;
  plat::Value GetExistWAC2SSIDList(const plat::Value& prefix) override;
  plat::Value GetExistWAC2SSIDArray(const plat::Value& prefixes) override;
  plat::Value GetSSIDList(const plat::Value& options) override;

  // KXSFAirPortSettingsExtendProtocol (the bound interface)
  bool IsPowerOn() override;
  bool SetPower(bool on, plat::Value* error) override;
  bool HasPreferredWirelessNetworks() override;
  bool IsExistESSID(const plat::Value& essid, bool networks, bool ibssNetworks,
                    plat::Value* error) override;
  bool StartIBSSModeWithProperty(const plat::Value& property, plat::Value* error) override;
  bool Disassociate() override;

  // Class methods
  bool IsPCSupport5GHz() override;
  bool HasKeychainPasswordMatchingWithESSID(const plat::Value& essid) override;
  plat::Value GetPasswordFromKeyChain(const plat::Value& essid) override;
  std::shared_ptr<KXSFAirPortSettingsExtendProtocol> NewInterfaceWithBSDName(
      const std::string& bsdName) override;

  // Codes, public for the tests.
  static int SecurityModeForKind(int kind);                 // "apsSecurityMode"
  static int SecurityTypeForNetwork(uint32_t securities);   // "SecurityType"
  // The first framework's security mode numbers (10.6): of a kind in use, of a network's
  // kinds, and what they give as "apsSecurityMode" and "SecurityType". -1: no number.
  static int CW1SecurityModeNumber(int kind);
  static int CW1NetworkSecurityModeNumber(uint32_t securities);
  static int SecurityModeForCW1Number(int number);
  static int SecurityTypeForCW1Number(int number);
  // By the OS version: the 10.7 forms from 10.7 on, the 10.6 ones before.
  static int CWSecurityMode(int kind);
  static int CWNetworkSecurityType(uint32_t securities);
  static plat::Value GetPasswordFromKeyChain107(const std::string& ssid);
  static plat::Value GetPasswordFromKeyChain109(const std::string& ssid);
  static plat::Value BSSIDDataFromString(std::string_view text);  // 17 characters -> 6 bytes
  static plat::Value MACAddressString(const plat::Value& bssidData);
  // Thinning of the SSID list: a later entry is dropped only when a kept one of the same
  // SSID and band is strictly stronger.
  static plat::Value FilterSSIDList(const plat::Value& entries);

 private:
  using Backend = plat::wifi::Backend;
  std::vector<plat::wifi::InterfaceState> Interfaces(Backend& b, bool activeOnly);
  // Scan, twice when asked (only the second answer counts); nullopt on failure.
  std::optional<std::vector<plat::wifi::Network>> Scan(Backend& b, const std::string& name,
                                                       const std::string* ssid, bool twice,
                                                       plat::Value* error);
  int SearchESSID(Backend& b, const std::string& name, const plat::Value& essid, bool networks,
                  bool ibss, plat::Value* error);  // 0 found, 1 not found, -1 scan error
  std::vector<plat::wifi::Network> WAC2NameFilter(Backend& b, const std::string& name,
                                                  const plat::Value& prefixes);
  bool StartIBSS(Backend& b, const std::string& name, const plat::Value& property, plat::Value* error);
  bool Associate(const plat::Value& property, plat::wifi::JoinKind kind);

  std::string m_ExtendCWInterface;  // empty for the principal instance
  bool m_DefaultTry2TimesSearchSSID = false;
};
