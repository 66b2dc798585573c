// The process bus and result texts. No hardware backend: without a simulated bus installed
// the registry is empty.
#include "plat/firewire.h"

#include <cstdio>
#include <mutex>

namespace plat::firewire {

namespace {

class EmptyBus final : public Bus {
 public:
  std::string name() const override { return "none"; }
  std::vector<ServiceRef> services(const std::string&) override { return {}; }
};

std::mutex gBusMutex;
std::shared_ptr<Bus> gBus;

}  // namespace

// The returned reference does not share ownership: replacing the bus with useBus can destroy it,
// so a caller must not keep the reference across that call.
Bus& bus() {
  static EmptyBus empty;
  std::lock_guard lk(gBusMutex);
  return gBus ? *gBus : static_cast<Bus&>(empty);
}

void useBus(std::shared_ptr<Bus> b) {
  std::lock_guard lk(gBusMutex);
  gBus = std::move(b);
}

std::string resultText(int32_t result) {
  switch (result) {
    case kSuccess: return "success";
    case kError: return "general error";
    case kNoDevice: return "no such device";
    case kBadArgument: return "bad argument";
    case kExclusiveAccess: return "exclusive access";
    case kIOError: return "I/O error";
    case kNotOpen: return "not open";
    case kBusy: return "busy";
    case kNotReady: return "not ready";
    case kBusReset: return "bus reset";
    default: break;
  }
  // A code without a name is printed as eight hex digits. The cast to unsigned shows negative
  // codes by their bit pattern, so -1 becomes "0xFFFFFFFF".
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(result));
  return buf;
}

}  // namespace plat::firewire
