// Carries the monitoring agent's notifications from the user's session bus into the wizard's
// agent notification centre (ov/wizard/agent_notifications.h), on the main run loop. Any
// sender on the bus is taken; each delivery is logged with its sender. A subscription answer
// whose user info is not ("serialNumber" string, "isOptIn" integer, "link" string or absent)
// is logged and dropped.
#pragma once

#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/notify.h"
#include "plat/value.h"

namespace ov {

class PLAT_API OVAgentBridge {
 public:
  static OVAgentBridge& shared();

  // Connects once (later calls answer the same); false when no session bus can be reached.
  bool connect();
  bool isConnected() const { return centre_ != nullptr; }
  // Drops the connection (tests; a bus that went away).
  void disconnect();
  plat::notify::Center* centre() const { return centre_.get(); }
  uint64_t droppedCount() const { return dropped_; }

  // Whether user info is a well-formed subscription answer; why not in *why.
  static bool isValidSubscription(const plat::Value& userInfo, std::string* why = nullptr);

 private:
  void forward(const plat::notify::Notification& n);
  std::unique_ptr<plat::notify::Center> centre_;
  uint64_t dropped_ = 0;
};

}  // namespace ov
