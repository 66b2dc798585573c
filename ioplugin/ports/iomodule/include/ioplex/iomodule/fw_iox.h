// The built-in FireWire I/O module: one OVFWPort for the address's "Target" GUID, writes of
// the whole buffer (at most kBufferSize) under the write lock, no latched error, and the
// FireWire attribute keys. Close during a blocked call cancels the port and waits for the
// call to leave before it closes the port.
#pragma once

#include <functional>
#include <memory>

#include "ioplex/firewire/fw_port.h"
#include "ioplex/iomodule/iox.h"
#include "plat/value.h"

class OVFWX : public OVIOX {
 public:
  static constexpr uint32_t kBufferSize = 524288;
  static constexpr uint32_t kBusyPollMs = 1;

  explicit OVFWX(std::function<std::unique_ptr<OVFWPort>()> makePort = {});
  ~OVFWX() override;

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
    std::unique_ptr<OVFWPort> port;
    bool initialized = false;
  };
  std::shared_ptr<State> Current() const;

  std::function<std::unique_ptr<OVFWPort>()> makePort_;
  mutable std::mutex stateMutex_;
  std::shared_ptr<State> state_;
  plat::Value target_;
};
