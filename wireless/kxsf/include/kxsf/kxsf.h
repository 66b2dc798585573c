// The wireless setup library's interface: what a client finds when it loads KXSF.bundle
// and creates the class "KXSF" by name (a plat::Object that is also a KXSFIFProtocol).
// Every dictionary answer is a new mutable dictionary; a null Value stands for nil.
#pragma once

#include "plat/value.h"

class KXSFIFProtocol {
 public:
  virtual ~KXSFIFProtocol() = default;
  virtual plat::Value GetVersion() = 0;
  virtual plat::Value GetNICAvailability() = 0;
  virtual plat::Value GetWirelessLANStatus() = 0;
  virtual plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType) = 0;
  virtual plat::Value GetCablelessSetupCapabilityWithHWType2(const plat::Value& hwType) = 0;
  virtual plat::Value GetDevicePropertyForXMLPath(const plat::Value& path,
                                                  const plat::Value& propertyName) = 0;
  virtual plat::Value GetSimpleAPSetupCapabilityWithHWType(const plat::Value& hwType) = 0;
  virtual plat::Value GetWirelessLANKeychainPassword() = 0;
  virtual plat::Value CheckExistWAC2Network(const plat::Value& hwType) = 0;
  virtual plat::Value GetWirelessSSIDInfo(bool addPassword) = 0;
  virtual bool IsPCSupport5GHz() = 0;
  virtual plat::Value GetSSIDList(const plat::Value& options) = 0;
  virtual plat::Value GetKeychainPassword(const plat::Value& ssid) = 0;
};
