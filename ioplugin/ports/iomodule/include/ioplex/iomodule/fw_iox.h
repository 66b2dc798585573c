// The built-in FireWire I/O module: one OVFWPort for the address's "Target" GUID, writes of
// the whole buffer (at most kBufferSize) under the write lock, no latched error, and the
// FireWire attribute keys. Close during a blocked call cancels the port and waits for the
// call to leave before it closes the port.
#pragma once

#include "ioplex/firewire/fw_port.h"
#include "ioplex/iomodule/port_iox.h"
#include "plat/value.h"

// What the FireWire module keeps with its port: the GUID the port was initialised for.
struct OVFWXExtra {
  plat::Value target;
};

class OVFWX : public OVPortIOX<OVFWPort, OVFWXExtra> {
 public:
  static constexpr uint32_t kBufferSize = 524288;
  static constexpr uint32_t kBusyPollMs = 1;

  explicit OVFWX(PortFactory makePort = {});

 private:
  bool TakeAddress(const IoplexAddress& address, OVFWXExtra& extra) override;
  // The port is initialised for the GUID once, here; the module's Terminate ends it.
  int32_t StartPort(State& s) override;
  int32_t OpenPort(State& s) override { return s.port->Open(); }
  // Only a call still inside is cancelled; the kill mark goes to the port's Close.
  void AbortForClose(State& s, bool kill) override;
  // One port write; a receive frame comes back with the count of what arrived.
  int32_t WritePort(State& s, const void* buffer, uint32_t* length) override;
  int32_t PortStatus(State& s, void* status256) override;
  int32_t GetPortAttribute(const std::string& name, State& s, void* slot) override;
  int32_t SetPortAttribute(const std::string& name, State& s, const void* value) override;
};
