// The outside cloud-service plug-in "QRMT.plugin": its principal class QRMT answers these two.
#pragma once

#include <string>

#include "plat/api.h"

class PLAT_API QRMTProtocol {
 public:
  virtual ~QRMTProtocol();
  virtual bool inviteWithDeviceID(const std::string& deviceID) = 0;
  virtual bool registerWithSerialID(const std::string& serialID, const std::string& deviceID) = 0;
};
