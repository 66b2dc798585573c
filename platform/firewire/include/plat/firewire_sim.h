// The simulated FireWire bus: nodes with a configuration ROM chosen by the test, and SBP-2
// logical units whose firmware is a SimTarget written in C++. ORBs are fetched in order, one
// at a time, on the run loop that the client added its dispatcher to; a target answers each
// command at once or holds it (nothing consumed) until it reports a change. Bus resets drop
// the fetched list and send the suspend, resume and reconnect messages a real bus sends.
//
//   auto bus = std::make_shared<plat::firewire::SimBus>();
//   auto node = bus->addNode(guid, rom);
//   node->addUnit(properties, target);
//   plat::firewire::useBus(bus);
#pragma once

#include "plat/clock.h"
#include "plat/firewire.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat::firewire {

class SimUnit;

// One command as the target sees it; data is the ORB's buffer, valid during the call.
struct SimCommand {
  std::vector<uint8_t> commandBlock;
  uint32_t flags = 0;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  bool fromTarget() const { return (flags & kCommandTransferDataFromTarget) != 0; }
};

// The target's answer. A completed command took (or gave) length - residual bytes.
struct SimAnswer {
  bool hold = false;            // nothing now: ask again after changed() or retryAfter
  Duration retryAfter{0};
  uint32_t event = kEventNormalCommandStatus;
  bool noStatusBlock = false;
  uint8_t response = 0;  // status block response field (0 request complete)
  uint8_t sbpStatus = 0;
  bool dead = false;
  uint32_t residual = 0;  // status bytes 12-15
  std::vector<uint8_t> dependent;  // status bytes 8 on (command-set dependent); 12-15 become the residual
};

enum class SimLoginAnswer { Accept, Busy, Silent };

// A logical unit's firmware. Called on the client's run-loop thread, one call at a time.
class PLAT_API SimTarget {
 public:
  virtual ~SimTarget();
  virtual SimLoginAnswer login() { return SimLoginAnswer::Accept; }
  virtual bool logout() { return true; }  // false: never answers
  virtual SimAnswer command(const SimCommand& command) = 0;
  virtual void taskSetAborted() {}
  virtual void loginEnded() {}
  // From any thread: held commands are looked at again.
  void changed();
  // From the target's own calls: a bus reset follows the current answer.
  void requestBusReset(bool reconnect = true);

 private:
  friend class SimNode;
  std::weak_ptr<SimUnit> unit_;
};

struct SimUnitStats {
  uint32_t opens = 0;
  uint32_t refusedOpens = 0;  // answered with a set failure or, while open, exclusive access
  uint32_t logins = 0;
  uint32_t logouts = 0;
  uint32_t orbsSubmitted = 0;
  uint32_t immediateOrbs = 0;
  uint32_t fetchAgentAnswers = 0;  // immediate ORBs' fetch agent writes answered to the client
  uint32_t doorbells = 0;
  uint32_t managementOrbs = 0;
  uint32_t fetchAgentResets = 0;
  uint32_t busResetAnswers = 0;
};

class PLAT_API SimUnit : public std::enable_shared_from_this<SimUnit> {
 public:
  struct Core;
  explicit SimUnit(std::shared_ptr<Core> core);
  ~SimUnit();
  SimUnitStats stats() const;
  // The next count opens answer code.
  void failOpens(uint32_t count, int32_t code);
  // Every ORB submission answers kBusReset while set.
  void setSubmitsAnswerBusReset(bool on);
  void changed();
  void busReset(bool reconnect);
  std::shared_ptr<Core> core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

class PLAT_API SimNode {
 public:
  struct State;
  explicit SimNode(std::shared_ptr<State> state);
  uint64_t guid() const;
  // Quadlets of the configuration ROM in host order (quadlet n at 0xFFFFF0000400 + 4n).
  void setRom(std::vector<uint32_t> quadlets);
  // Reads of quadlet index and later fail (-1: never).
  void failReadsFrom(int index);
  uint32_t quadletReads() const;
  std::shared_ptr<SimUnit> addUnit(Value properties, std::shared_ptr<SimTarget> target);
  // Every unit of the node sees the reset; reconnect false: the logins are lost.
  void busReset(bool reconnect = true);
  uint32_t generation() const;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class PLAT_API SimBus : public Bus, public std::enable_shared_from_this<SimBus> {
 public:
  SimBus();
  ~SimBus() override;
  std::string name() const override { return "simulated"; }
  std::vector<ServiceRef> services(const std::string& className) override;

  // The node entry carries "GUID" unless deviceProperties says otherwise.
  std::shared_ptr<SimNode> addNode(uint64_t guid, std::vector<uint32_t> rom, Value deviceProperties = Value());
  void removeNode(const std::shared_ptr<SimNode>& node);  // its clients answer kNoDevice

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimNode>> nodes_;
};

}  // namespace plat::firewire
