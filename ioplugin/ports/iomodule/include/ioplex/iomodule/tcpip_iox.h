// The built-in TCP/IP I/O module: one OVTCPIPPort opened on the whole address, 65536-byte
// pieces, a latched error after a failed transfer until the next Open, status from the
// port's SNMP endpoint, and the TCP/IP attribute keys.
#pragma once

#include <functional>
#include <memory>

#include "ioplex/iomodule/iox.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "plat/value.h"

inline constexpr const char* kIoplexConnectionTypeTCPIP = "ORVEK TCP/IP";

class OVTCPIPX : public OVIOX {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kPieceSize = 65536;
  static constexpr uint32_t kBusyPollMs = 1;

  explicit OVTCPIPX(std::function<std::unique_ptr<OVTCPIPPort>()> makePort = {});
  ~OVTCPIPX() override;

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
    std::unique_ptr<OVTCPIPPort> port;
  };
  std::shared_ptr<State> Current() const;

  std::function<std::unique_ptr<OVTCPIPPort>()> makePort_;
  mutable std::mutex stateMutex_;
  std::shared_ptr<State> state_;
  plat::Value address_;
};
