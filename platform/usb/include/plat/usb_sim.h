// The simulated USB bus: devices written in C++ stand where hardware would, and the bus
// gives them the same Interface objects the libusb bus gives. A device answers each
// request at once or says "not yet"; the bus waits (on the process clock) until the
// device reports a change, the transfer's time runs out or its pipe is aborted.
//
//   auto bus = std::make_shared<plat::usb::SimBus>();
//   bus->add(printer);              // a SimDevice
//   plat::usb::useBus(bus);
#pragma once

#include "plat/usb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat::usb {

class SimBus;

// What one step of a bulk transfer came to.
struct SimStep {
  int32_t result = kSuccess;  // non-zero ends the transfer with it
  bool pending = false;       // nothing (more) now: ask again after a change or retryAfter
  std::chrono::nanoseconds retryAfter{0};  // 0: only after a change
};

class PLAT_API SimDevice {
 public:
  virtual ~SimDevice();
  virtual uint32_t locationID() const = 0;
  // Descriptors as the device sends them; the bus parses the configuration descriptor
  // for interfaces and endpoints and serves GET_DESCRIPTOR from them.
  virtual std::vector<uint8_t> deviceDescriptor() = 0;
  virtual std::vector<uint8_t> configurationDescriptor() = 0;
  virtual std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t language);  // empty: stall

  // Every request on the default pipe. The base answers the standard descriptor
  // requests; class and vendor requests stall unless a device answers them.
  virtual int32_t deviceRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t* data, uint16_t* length);

  // Exclusive claims of an interface by this bus's clients.
  virtual int32_t claim(uint8_t interfaceNumber);
  virtual void release(uint8_t interfaceNumber);
  virtual int32_t setAlternate(uint8_t interfaceNumber, uint8_t alternate);

  // Bulk steps: accept what can be taken now (*accepted) or fill what is ready (*got).
  virtual SimStep bulkOut(uint8_t interfaceNumber, uint8_t endpoint, const uint8_t* data, uint32_t length,
                          uint32_t* accepted);
  virtual SimStep bulkIn(uint8_t interfaceNumber, uint8_t endpoint, uint8_t* data, uint32_t capacity,
                         uint32_t* got);
  virtual void aborted(uint8_t interfaceNumber, uint8_t endpoint);
  virtual void stallCleared(uint8_t interfaceNumber, uint8_t endpoint);

  // Devices call this when data arrived or a limit moved; blocked transfers look again.
  void changed();

 private:
  friend class SimBus;
  std::weak_ptr<SimBus> bus_;
};

class PLAT_API SimBus : public Bus, public std::enable_shared_from_this<SimBus> {
 public:
  SimBus();
  ~SimBus() override;
  std::string name() const override { return "simulated"; }
  std::vector<InterfaceRef> interfaces() override;

  void add(std::shared_ptr<SimDevice> device);
  void remove(const std::shared_ptr<SimDevice>& device);  // its interfaces answer kNoDevice

  // For the interfaces: one lock and one change count for the bus.
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& cv() { return cv_; }
  uint64_t generation() const { return generation_; }  // under mutex()
  void notify();

  struct Entry;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Entry>> devices_;
};

}  // namespace plat::usb
