// The contract between the wireless library and its Wi-Fi bundle (KXSFCWL.bundle).
// Networks cross as WirelessProperty dictionaries ("apsESSID" data, "apsBSSID" 6-byte
// data, "apsSecurityMode", "apsIsIBSS", "apsChannel", "apsNetwork" the scanned record,
// "apsPassword", "apsPasswordRaw", "apsCountSSID"); a null Value stands for nil. Errors
// are dictionaries {"Domain", "Code", "UserInfo"}.
#pragma once

#include <memory>
#include <string>

#include "plat/value.h"

// The bundle's principal instance.
class KXSFAirPortSettingsProtocol {
 public:
  virtual ~KXSFAirPortSettingsProtocol() = default;
  virtual bool PowerEnabled() = 0;
  virtual bool IsExistESSID(const plat::Value& essid, bool networks, bool ibssNetworks) = 0;
  virtual plat::Value MakeWirelessPropertyWithScannable(bool scannable) = 0;
  virtual plat::Value MakeWirelessPropertyForWAC2(const plat::Value& prefix) = 0;
  virtual plat::Value MakeWirelessPropertyForWAC2Array(const plat::Value& prefixes) = 0;
  virtual bool WirelessAssociateWithProperty(const plat::Value& property) = 0;
  // A join of a printer's set-up network: nothing of it stays stored once the run forgets it.
  virtual bool WirelessAssociateWithSetupNetworkProperty(const plat::Value& property) {
    return WirelessAssociateWithProperty(property);
  }
  // Removes what set-up network joins and ad hoc networks left stored; every run's end calls it.
  virtual void ForgetSetupNetworks() {}
  virtual bool WirelessDisassociate() = 0;
  virtual bool EnableIBSSWithProperty(const plat::Value& property) = 0;
  virtual void CleanScannedNetworkWithWirelessProperty(const plat::Value&) {}
  virtual plat::Value GetExistWAC2SSIDList(const plat::Value& prefix) = 0;
  virtual plat::Value GetExistWAC2SSIDArray(const plat::Value& prefixes) = 0;
  virtual plat::Value GetSSIDList(const plat::Value& options) = 0;
};

// An object bound to one Wi-Fi interface.
class KXSFAirPortSettingsExtendProtocol {
 public:
  virtual ~KXSFAirPortSettingsExtendProtocol() = default;
  virtual bool IsPowerOn() = 0;
  virtual bool SetPower(bool on, plat::Value* error) = 0;
  virtual bool HasPreferredWirelessNetworks() = 0;
  virtual bool IsExistESSID(const plat::Value& essid, bool networks, bool ibssNetworks,
                            plat::Value* error) = 0;
  virtual bool StartIBSSModeWithProperty(const plat::Value& property, plat::Value* error) = 0;
  virtual bool Disassociate() = 0;
  virtual void ForgetSetupNetworks() {}
};

// What the library asks of the class named "KXSFCWL" itself rather than of an instance;
// any instance of the class answers them.
class KXSFAirPortSettingsClassMethods {
 public:
  virtual ~KXSFAirPortSettingsClassMethods() = default;
  virtual bool IsPCSupport5GHz() = 0;
  virtual bool HasKeychainPasswordMatchingWithESSID(const plat::Value& essid) = 0;
  virtual plat::Value GetPasswordFromKeyChain(const plat::Value& essid) = 0;
  virtual std::shared_ptr<KXSFAirPortSettingsExtendProtocol> NewInterfaceWithBSDName(
      const std::string& bsdName) = 0;
};
