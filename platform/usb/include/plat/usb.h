// USB device access: the interfaces of the devices on the bus, each a reference-counted
// object that stays valid while anyone holds it (an abort racing a close is harmless).
// Results are the platform's 32-bit return codes (0 success); a blocked bulk transfer
// ends early when its pipe is aborted from another thread.
//
// Two buses: libusb-1.0 (the product) and a simulated bus (plat/usb_sim.h) that tests and
// the demo install as the process bus.
#pragma once

#include "plat/api.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::usb {

// Return codes.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kError = static_cast<int32_t>(0xE00002BC);
inline constexpr int32_t kNoMemory = static_cast<int32_t>(0xE00002BD);
inline constexpr int32_t kNoDevice = static_cast<int32_t>(0xE00002C0);
inline constexpr int32_t kBadArgument = static_cast<int32_t>(0xE00002C2);
inline constexpr int32_t kExclusiveAccess = static_cast<int32_t>(0xE00002C5);
inline constexpr int32_t kNotOpen = static_cast<int32_t>(0xE00002CD);
inline constexpr int32_t kTimeout = static_cast<int32_t>(0xE00002D6);
inline constexpr int32_t kOverrun = static_cast<int32_t>(0xE00002E8);
inline constexpr int32_t kAborted = static_cast<int32_t>(0xE00002EB);
inline constexpr int32_t kNotResponding = static_cast<int32_t>(0xE00002ED);
inline constexpr int32_t kPipeStalled = static_cast<int32_t>(0xE000404F);
inline constexpr int32_t kTransactionTimeout = static_cast<int32_t>(0xE0004051);

enum : uint8_t { kTransferControl = 0, kTransferIsochronous = 1, kTransferBulk = 2, kTransferInterrupt = 3 };
enum : uint8_t { kDirectionOut = 0, kDirectionIn = 1 };

struct PipeInfo {
  uint8_t direction = 0;     // kDirectionOut or kDirectionIn
  uint8_t number = 0;        // endpoint number (address without the direction bit)
  uint8_t transferType = 0;  // kTransfer...
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
};

struct InterfaceInfo {
  uint16_t vendorID = 0;
  uint16_t productID = 0;
  uint8_t interfaceNumber = 0;
  uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;  // alternate 0
  uint32_t locationID = 0;  // bus << 24, then one nibble per hub port
  uint32_t deviceKey = 0;   // the same for every interface of one device
};

class PLAT_API Interface {
 public:
  virtual ~Interface() = default;
  virtual InterfaceInfo info() const = 0;

  // A request on the default pipe; *length is wLength in and the count moved out
  // (length may be null for no data stage). Works without opening the interface.
  virtual int32_t deviceRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data,
                                uint16_t* length, uint32_t noDataTimeoutMs, uint32_t completionTimeoutMs) = 0;

  // Exclusive use: kExclusiveAccess while another client holds the interface.
  virtual int32_t open() = 0;
  virtual int32_t close() = 0;  // ends transfers in flight first
  virtual bool isOpen() const = 0;

  virtual int32_t alternateSetting(uint8_t* alternate) = 0;
  virtual int32_t setAlternateSetting(uint8_t alternate) = 0;
  // Pipes of the current alternate setting, numbered from 1 in descriptor order.
  virtual int32_t pipeCount(uint8_t* count) = 0;
  virtual int32_t pipeProperties(uint8_t pipeRef, PipeInfo* out) = 0;

  // Bulk transfers on a pipe; timeoutMs 0 waits until done or aborted. kAborted when
  // the pipe was aborted, kTimeout when the time ran out (*done tells what moved).
  virtual int32_t bulkWrite(uint8_t pipeRef, const void* data, uint32_t length, uint32_t* done,
                            uint32_t timeoutMs) = 0;
  virtual int32_t bulkRead(uint8_t pipeRef, void* data, uint32_t* length, uint32_t timeoutMs) = 0;
  // From any thread: ends the pipe's transfer in flight.
  virtual int32_t abortPipe(uint8_t pipeRef) = 0;
  virtual int32_t clearPipeStallBothEnds(uint8_t pipeRef) = 0;
};
using InterfaceRef = std::shared_ptr<Interface>;

class PLAT_API Bus {
 public:
  virtual ~Bus() = default;
  virtual std::string name() const = 0;
  // Every interface of every device in bus order (devices, then interface numbers).
  virtual std::vector<InterfaceRef> interfaces() = 0;
};

// The process bus: the one installed, else libusb.
PLAT_API Bus& bus();
PLAT_API void useBus(std::shared_ptr<Bus> bus);  // null: back to libusb
PLAT_API std::shared_ptr<Bus> libusbBus();

// A readable name for a return code ("exclusive access").
PLAT_API std::string resultText(int32_t result);

}  // namespace plat::usb
