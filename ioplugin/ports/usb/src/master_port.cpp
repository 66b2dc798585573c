/*
 * For the class name "IOUSBInterface", takes the bus's interface list once at construction, then
 * moves its entries out one by one, ending in null.
 */
#include "ioplex/usb/master_port.h"

#include <cstring>

OVMasterPort::OVMasterPort(const char* className) {
  if (className && std::strcmp(className, "IOUSBInterface") == 0) {
    try {
      services_ = plat::usb::bus().interfaces();
    } catch (...) {
      services_.clear();
      result_ = plat::usb::kNoMemory;
    }
  }
}

OVMasterPort::~OVMasterPort() = default;

plat::usb::InterfaceRef OVMasterPort::GetService() {
  if (next_ >= services_.size()) return nullptr;
  return std::move(services_[next_++]);
}
