// FireWire device access: the registry of FireWire services (nodes and their SBP-2 logical
// units, each with its properties), a user client on a node for quadlet transactions, and
// the SBP-2 user client of a logical unit (login, management and normal ORBs, status blocks,
// bus-reset messages). Every SBP-2 callback is delivered on the run loop that the unit's
// callback dispatcher was added to, never on the caller's thread.
//
// There is no FireWire in this kernel: the only backend is the simulated bus
// (plat/firewire_sim.h), which tests and the demo install as the process bus. Without one
// the registry is empty.
#pragma once

#include "plat/api.h"
#include "plat/value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {
class RunLoop;
}

namespace plat::firewire {

// Return codes.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kError = static_cast<int32_t>(0xE00002BC);
inline constexpr int32_t kNoDevice = static_cast<int32_t>(0xE00002C0);
inline constexpr int32_t kBadArgument = static_cast<int32_t>(0xE00002C2);
inline constexpr int32_t kExclusiveAccess = static_cast<int32_t>(0xE00002C5);
inline constexpr int32_t kIOError = static_cast<int32_t>(0xE00002CA);
inline constexpr int32_t kNotOpen = static_cast<int32_t>(0xE00002CD);
inline constexpr int32_t kBusy = static_cast<int32_t>(0xE00002D5);
inline constexpr int32_t kNotReady = static_cast<int32_t>(0xE00002D8);
inline constexpr int32_t kBusReset = static_cast<int32_t>(0xE0008020);

// Messages to a logical unit's client.
inline constexpr uint32_t kMessageServiceIsTerminated = 0xE0000010;
inline constexpr uint32_t kMessageServiceIsSuspended = 0xE0000020;
inline constexpr uint32_t kMessageServiceIsResumed = 0xE0000030;
inline constexpr uint32_t kMessageServiceIsRequestingClose = 0xE0000100;
inline constexpr uint32_t kMessageReconnectComplete = 0xE00083E8;
inline constexpr uint32_t kMessageReconnectFailed = 0xE00083E9;

// Status notification events.
inline constexpr uint32_t kEventNormalCommandStatus = 6;
inline constexpr uint32_t kEventCommandTimeout = 7;
inline constexpr uint32_t kEventCommandReset = 9;

// ORB command flags.
inline constexpr uint32_t kCommandCompleteNotify = 0x01;
inline constexpr uint32_t kCommandTransferDataFromTarget = 0x02;
inline constexpr uint32_t kCommandImmediate = 0x04;
inline constexpr uint32_t kCommandNormalORB = 0x20;

inline constexpr uint32_t kLoginExclusive = 0x20;
inline constexpr uint32_t kManagementAbortTaskSet = 12;

// CSR address of a quadlet on a node.
struct Address {
  uint16_t nodeID = 0;
  uint16_t addressHi = 0;
  uint32_t addressLo = 0;
};

class Device;
class LogicalUnit;

// One entry of the registry.
class PLAT_API Service {
 public:
  virtual ~Service() = default;
  virtual std::string className() const = 0;     // "IOFireWireDevice", "IOFireWireSBP2LUN"
  virtual std::string registryName() const = 0;  // the entry's name in the service plane
  virtual Value properties() const = 0;          // a dictionary; integers stand for numbers
  virtual std::shared_ptr<Service> parent() const = 0;  // null at the top
  // A new user client: a device client on a node entry, an SBP-2 client on a unit entry.
  virtual std::unique_ptr<Device> createDevice() { return nullptr; }
  virtual std::unique_ptr<LogicalUnit> createLogicalUnit() { return nullptr; }
};
using ServiceRef = std::shared_ptr<Service>;

// The session of an open logical unit; a device client opened inside it shares its access.
struct Session;
using SessionRef = const Session*;

// A user client on a node. Quadlet values are in host order.
class PLAT_API Device {
 public:
  virtual ~Device() = default;
  virtual int32_t open() = 0;
  virtual int32_t openWithSession(SessionRef session) = 0;
  virtual void close() = 0;
  virtual int32_t readQuadlet(const Address& address, uint32_t* value, bool failOnReset, uint32_t generation) = 0;
  virtual int32_t writeQuadlet(const Address& address, uint32_t value, bool failOnReset, uint32_t generation) = 0;
  virtual int32_t busReset() = 0;
  virtual int32_t getGenerationAndNodeID(uint32_t* generation, uint16_t* nodeID) = 0;
  virtual int32_t getLocalNodeID(uint16_t* nodeID) = 0;
};

// What the completion callbacks receive.
struct LoginCompleteParams {
  int32_t status = kSuccess;
  const uint8_t* statusBlock = nullptr;
  uint32_t statusBlockLength = 0;
};
struct NotifyParams {
  void* refCon = nullptr;  // the ORB's reference
  uint32_t event = 0;      // kEvent...
  const uint8_t* statusBlock = nullptr;
  uint32_t statusBlockLength = 0;
};

// A normal ORB of a login. Its command buffers stay in use until the target completed it,
// the task set was aborted or the login ended.
class PLAT_API Orb {
 public:
  virtual ~Orb() = default;
  virtual void setRefCon(void* refCon) = 0;
  virtual void setCommandFlags(uint32_t flags) = 0;
  virtual void setCommandTimeout(uint32_t ms) = 0;
  virtual void setMaxOrbPayloadSize(uint32_t bytes) = 0;
  virtual int32_t setCommandBlock(const void* block, uint32_t length) = 0;
  virtual int32_t setCommandBuffersAsRange(void* data, uint32_t length) = 0;
  virtual int32_t releaseCommandBuffers() = 0;
};

class PLAT_API Login {
 public:
  virtual ~Login() = default;
  virtual void setMaxPayloadSize(uint32_t bytes) = 0;
  virtual void setLoginFlags(uint32_t flags) = 0;
  virtual void setLoginCallback(std::function<void(const LoginCompleteParams&)> fn) = 0;
  virtual void setLogoutCallback(std::function<void(const LoginCompleteParams&)> fn) = 0;
  virtual void setStatusNotify(std::function<void(const NotifyParams&)> fn) = 0;
  virtual void setUnsolicitedStatusNotify(std::function<void(const NotifyParams&)> fn) = 0;
  virtual void setFetchAgentResetCallback(std::function<void(int32_t status)> fn) = 0;
  virtual void setFetchAgentWriteCallback(std::function<void(int32_t status)> fn) = 0;
  virtual int32_t submitLogin() = 0;
  virtual int32_t submitLogout() = 0;
  virtual int32_t submitORB(Orb* orb) = 0;
  virtual int32_t submitFetchAgentReset() = 0;
  virtual int32_t ringDoorbell() = 0;
  virtual int32_t enableUnsolicitedStatus() = 0;
  virtual std::unique_ptr<Orb> createORB() = 0;
};

class PLAT_API ManagementOrb {
 public:
  virtual ~ManagementOrb() = default;
  virtual void setCommandFunction(uint32_t function) = 0;
  virtual void setManageeLogin(Login* login) = 0;
  virtual void setCompletionCallback(std::function<void(int32_t status)> fn) = 0;
  virtual int32_t submit() = 0;
};

// The SBP-2 user client of one logical unit. open() is exclusive among clients.
class PLAT_API LogicalUnit {
 public:
  virtual ~LogicalUnit() = default;
  virtual int32_t open() = 0;
  virtual void close() = 0;
  virtual void setMessageCallback(std::function<void(uint32_t type)> fn) = 0;
  // The dispatcher is a source of that loop: callbacks run there while the loop runs.
  virtual int32_t addCallbackDispatcherToRunLoop(RunLoop* loop) = 0;
  virtual void removeCallbackDispatcherFromRunLoop() = 0;
  virtual SessionRef session() = 0;  // null while not open
  virtual std::unique_ptr<Login> createLogin() = 0;
  virtual std::unique_ptr<ManagementOrb> createManagementORB() = 0;
};

class PLAT_API Bus {
 public:
  virtual ~Bus() = default;
  virtual std::string name() const = 0;
  // Every service of the class, in bus order.
  virtual std::vector<ServiceRef> services(const std::string& className) = 0;
};

// The process bus: the one installed, else an empty one.
PLAT_API Bus& bus();
PLAT_API void useBus(std::shared_ptr<Bus> bus);  // null: back to the empty bus

// A readable name for a return code ("busy").
PLAT_API std::string resultText(int32_t result);

}  // namespace plat::firewire
