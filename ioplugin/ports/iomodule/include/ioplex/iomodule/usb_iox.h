// The built-in USB I/O module: one OVUSBPort found by the address's "Product" (and
// "Target" when present), 65536-byte pieces, reads that wait at most kReadWaitMs, a latched
// error after any failed transfer until the next Open, and the USB attribute keys.
#pragma once

#include <atomic>

#include "ioplex/iomodule/port_iox.h"
#include "ioplex/usb/usb_port.h"
#include "plat/value.h"

// What the USB module keeps with its port: the address's parts for Open, and the mark of a
// KillIO that the next Close must honour.
struct OVUSBXExtra {
  plat::Value product, target;
  std::atomic<bool> killMark{false};
};

class OVUSBX : public OVPortIOX<OVUSBPort, OVUSBXExtra> {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kPieceSize = 65536;
  static constexpr uint32_t kBusyPollMs = 10;
  // A read answers what the printer sent within this wait, nothing included: the
  // handlers take a read that outlasts their status time-out for a stuck one.
  static constexpr long kReadWaitMs = 500;

  // The port comes from makePort (tests give their own); an OVUSBPort by default.
  explicit OVUSBX(PortFactory makePort = {});

 private:
  bool TakeAddress(const IoplexAddress& address, OVUSBXExtra& extra) override;
  int32_t OpenPort(State& s) override {
    s.killMark = false;
    return s.port->Open(s.product, s.target);
  }
  // A killing Close, a KillIO since Open, a latched error or a call inside abort the port.
  void AbortForClose(State& s, bool kill) override;
  // In pieces; a failed one latches and leaves *length at what went out before it.
  int32_t WritePort(State& s, const void* buffer, uint32_t* length) override;
  int32_t ReadPort(State& s, void* buffer, long* n) override;
  int32_t PortStatus(State& s, void* status256) override;
  int32_t GetPortAttribute(const std::string& name, State& s, void* slot) override;
  int32_t SetPortAttribute(const std::string& name, State& s, const void* value) override;
};
