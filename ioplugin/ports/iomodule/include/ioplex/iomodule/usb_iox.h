// The built-in USB I/O module: one OVUSBPort found by the address's "Product" (and
// "Target" when present), 65536-byte pieces, reads that wait at most kReadWaitMs, a latched
// error after any failed transfer until the next Open, and the USB attribute keys.
#pragma once

#include <functional>
#include <memory>

#include "ioplex/iomodule/iox.h"
#include "ioplex/usb/usb_port.h"
#include "plat/value.h"

class OVUSBX : public OVIOX {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  static constexpr uint32_t kPieceSize = 65536;
  static constexpr uint32_t kBusyPollMs = 10;
  // A read answers what the printer sent within this wait, nothing included: the
  // handlers take a read that outlasts their status time-out for a stuck one.
  static constexpr long kReadWaitMs = 500;

  // The port comes from makePort (tests give their own); an OVUSBPort by default.
  explicit OVUSBX(std::function<std::unique_ptr<OVUSBPort>()> makePort = {});
  ~OVUSBX() override;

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
    std::unique_ptr<OVUSBPort> port;
    std::atomic<bool> killMark{false};
  };
  std::shared_ptr<State> Current() const;

  std::function<std::unique_ptr<OVUSBPort>()> makePort_;
  mutable std::mutex stateMutex_;  // the state pointer against a Terminate meanwhile
  std::shared_ptr<State> state_;
  plat::Value product_, target_;
};
