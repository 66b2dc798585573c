// The built-in TCP/IP I/O module: one OVTCPIPPort opened on the whole address, 65536-byte
// pieces, a latched error after a failed transfer until the next Open, status from the
// port's SNMP endpoint, and the TCP/IP attribute keys.
#pragma once

#include "ioplex/iomodule/port_iox.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "plat/value.h"

inline constexpr const char* kIoplexConnectionTypeTCPIP = "ORVEK TCP/IP";

// What the TCP/IP module keeps with its port: the address it opens, whole.
struct OVTCPIPXExtra {
  plat::Value address;
};

class OVTCPIPX : public OVPortIOX<OVTCPIPPort, OVTCPIPXExtra> {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kPieceSize = 65536;
  static constexpr uint32_t kBusyPollMs = 1;

  explicit OVTCPIPX(PortFactory makePort = {});

 private:
  bool TakeAddress(const IoplexAddress& address, OVTCPIPXExtra& extra) override;
  int32_t OpenPort(State& s) override { return s.port->Open(s.address); }
  void AbortForClose(State& s, bool kill) override;
  // In pieces; a failed one latches and answers its code, *length left as asked.
  int32_t WritePort(State& s, const void* buffer, uint32_t* length) override;
  int32_t PortStatus(State& s, void* status256) override;
  int32_t GetPortAttribute(const std::string& name, State& s, void* slot) override;
  int32_t SetPortAttribute(const std::string& name, State& s, const void* value) override;
};
