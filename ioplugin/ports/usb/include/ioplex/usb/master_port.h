// The service iterator the USB ports walk devices with: the class "IOUSBInterface" gives
// every USB interface on the process bus, one reference-counted service each, in bus
// order; other classes give nothing.
#pragma once

#include <cstddef>
#include <vector>

#include "plat/usb.h"

class OVMasterPort {
 public:
  explicit OVMasterPort(const char* className);
  virtual ~OVMasterPort();
  // The next service (the caller drops it), or null when none is left.
  virtual plat::usb::InterfaceRef GetService();
  int32_t Result() const { return result_; }

 private:
  std::vector<plat::usb::InterfaceRef> services_;
  size_t next_ = 0;
  int32_t result_ = 0;
};
