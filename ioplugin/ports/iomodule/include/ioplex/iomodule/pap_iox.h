// The built-in AppleTalk I/O module: one OVPAPPort opened on the address's "Target" (the
// printer's NBP entity name) with the address's attribute bits, 4096-byte pieces, a latched
// error after any failed transfer until the next Open, and the AppleTalk attribute keys
// (status, device ID and MIB requests over SNMP in DDP).
#pragma once

#include <string>

#include "ioplex/iomodule/port_iox.h"
#include "ioplex/pap/pap_port.h"

// What the AppleTalk module keeps with its port: the entity name and attribute bits for Open.
struct OVPAPXExtra {
  std::string target;  // MacRoman
  unsigned attributeBits = 0;
};

class OVPAPX : public OVPortIOX<OVPAPPort, OVPAPXExtra> {
 public:
  static constexpr uint32_t kBufferSize = 4096;
  static constexpr uint32_t kPieceSize = 4096;
  static constexpr uint32_t kBusyPollMs = 1;
  static constexpr size_t kMaxTarget = 255;

  explicit OVPAPX(PortFactory makePort = {});

 private:
  bool TakeAddress(const IoplexAddress& address, OVPAPXExtra& extra) override;
  int32_t OpenPort(State& s) override { return s.port->Open(s.target.c_str(), s.attributeBits); }
  void AbortForClose(State& s, bool kill) override;
  // In pieces; a failed one latches its own code and leaves *length at what went out,
  // its own part included.
  int32_t WritePort(State& s, const void* buffer, uint32_t* length) override;
  // Refused while Close runs: the printer's status channel goes with the data channel.
  int32_t PortStatus(State& s, void* status256) override;
  int32_t GetPortAttribute(const std::string& name, State& s, void* slot) override;
  int32_t SetPortAttribute(const std::string& name, State& s, const void* value) override;
};
