// What the two printers' logical units share: held and rejected answers, login and abort
// behaviour by the knobs, and the unit directory's properties.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "firewire_printer/printers.h"
#include "plat/value.h"

namespace simfw {

inline plat::firewire::SimAnswer Held() {
  plat::firewire::SimAnswer a;
  a.hold = true;
  return a;
}

inline plat::firewire::SimAnswer Rejected(uint32_t length) {
  plat::firewire::SimAnswer a;
  a.response = 1;  // transport failure: the command is not ours
  a.residual = length;
  return a;
}

class FwTarget : public plat::firewire::SimTarget {
 public:
  explicit FwTarget(std::shared_ptr<SimFwPrinterBase::Knobs> k) : k_(std::move(k)) {}
  plat::firewire::SimLoginAnswer login() override {
    std::lock_guard lk(k_->mu);
    if (k_->loginSilent) return plat::firewire::SimLoginAnswer::Silent;
    if (k_->loginBusy) {
      --k_->loginBusy;
      return plat::firewire::SimLoginAnswer::Busy;
    }
    return plat::firewire::SimLoginAnswer::Accept;
  }
  bool logout() override {
    std::lock_guard lk(k_->mu);
    return !k_->logoutSilent;
  }
  void taskSetAborted() override {
    std::lock_guard lk(k_->mu);
    ++k_->aborts;
  }

 protected:
  std::shared_ptr<SimFwPrinterBase::Knobs> k_;
};

// A printer unit's directory: device type 2 (printer) on logical unit lun.
inline plat::Value UnitProperties(const FwPrinterOptions& o, uint32_t lun, uint32_t specID, uint32_t commandSet) {
  plat::Value p = plat::Value::dictionary();
  p.set("Vendor_ID", plat::Value::integer(o.companyID, plat::IntWidth::W32));
  p.set("Device_Type", plat::Value::integer(2, plat::IntWidth::W32));
  p.set("IOUnit", plat::Value::integer(lun, plat::IntWidth::W32));
  p.set("Command_Set_Spec_ID", plat::Value::integer(specID, plat::IntWidth::W32));
  p.set("Command_Set", plat::Value::integer(commandSet, plat::IntWidth::W32));
  p.set("Firmware_Revision", plat::Value::integer(o.firmwareRevision, plat::IntWidth::W32));
  return p;
}

}  // namespace simfw
