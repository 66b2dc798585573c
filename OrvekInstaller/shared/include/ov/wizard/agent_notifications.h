// The monitoring agent's distributed notifications as the wizard sees them. A bridge from
// the session bus posts into the centre; the host and the printer setup section observe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/value.h"

namespace ov {

inline constexpr std::string_view kZQVSubscriptionDidRecievedNotification = "ZQVSubscriptionDidRecievedNotification";
inline constexpr std::string_view kZQVWindowDidClosedNotification = "ZQVWindowDidClosedNotification";
inline constexpr std::string_view kZQVDidTerminatedNotification = "ZQVDidTerminatedNotification";

class PLAT_API AgentNotificationObserver {
 public:
  virtual ~AgentNotificationObserver();
  // userInfo: "serialNumber", "isOptIn", "link".
  virtual void zqvSubscriptionDidReceive(const plat::Value& userInfo) {}
  virtual void zqvDidClose(std::string_view notificationName) {}
};

// Main thread only.
class PLAT_API AgentNotificationCenter {
 public:
  static AgentNotificationCenter& shared();
  uint64_t addObserver(AgentNotificationObserver* observer);  // not owned
  void removeObserver(uint64_t id);
  // Delivers one notification to every observer; unknown names are dropped.
  void post(std::string_view name, const plat::Value& userInfo = {});

 private:
  std::vector<std::pair<uint64_t, AgentNotificationObserver*>> observers_;
  uint64_t next_ = 1;
};

}  // namespace ov
