// The built-in AppleTalk I/O module: one OVPAPPort opened on the address's "Target" (the
// printer's NBP entity name) with the address's attribute bits, 4096-byte pieces, a latched
// error after any failed transfer until the next Open, and the AppleTalk attribute keys
// (status, device ID and MIB requests over SNMP in DDP).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ioplex/iomodule/iox.h"
#include "ioplex/pap/pap_port.h"

class OVPAPX : public OVIOX {
 public:
  static constexpr uint32_t kBufferSize = 4096;
  static constexpr uint32_t kPieceSize = 4096;
  static constexpr uint32_t kBusyPollMs = 1;
  static constexpr size_t kMaxTarget = 255;

  explicit OVPAPX(std::function<std::unique_ptr<OVPAPPort>()> makePort = {});
  ~OVPAPX() override;

  int32_t Initialize(PlatRef addressData) override;
  int32_t Terminate() override;
  int32_t Open(uint32_t* bufferSize) override;
  int32_t Close(uint8_t kill) override;
  int32_t Write(const void* buffer, uint32_t* length) override;
  int32_t Read(void* buffer, uint32_t* length) override;
  int32_t Status(void* status256) override;
  int32_t SetAttribute(PlatRef key, const void* value) override;
  int32_t GetAttribute(PlatRef key, void* slot) override;

 private:
  struct State : CallState {
    std::unique_ptr<OVPAPPort> port;
  };
  std::shared_ptr<State> Current() const;

  std::function<std::unique_ptr<OVPAPPort>()> makePort_;
  mutable std::mutex stateMutex_;
  std::shared_ptr<State> state_;
  std::string target_;  // MacRoman
  unsigned attributeBits_ = 0;
};
