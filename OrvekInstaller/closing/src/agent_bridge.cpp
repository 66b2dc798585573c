/*
 * Carries the monitoring agent's notifications from plat's notification centre into the process.
 * connect() opens the centre on the main run loop and points three names at forward(), which
 * checks subscription answers and reposts what passes to AgentNotificationCenter under the same
 * name. disconnect() drops the centre, so the next connect() opens a new one.
 */
#include "ov/closing/agent_bridge.h"

#include "ov/wizard/agent_notifications.h"
#include "plat/log.h"
#include "plat/runloop.h"

namespace ov {

OVAgentBridge& OVAgentBridge::shared() {
  // Never deleted, so the this pointer captured by the observers stays valid until the process
  // ends.
  static OVAgentBridge* b = new OVAgentBridge();
  return *b;
}

bool OVAgentBridge::connect() {
  // A second call must not add the observers again, or a notification would be forwarded twice.
  if (centre_) return true;
  auto c = plat::notify::Center::open(plat::RunLoop::main());
  if (!c.ok()) {
    plat::logError("monitoring agent: " + c.error().message);
    return false;
  }
  centre_ = std::move(*c);
  for (std::string_view name :
       {kZQVSubscriptionDidRecievedNotification, kZQVWindowDidClosedNotification, kZQVDidTerminatedNotification})
    centre_->addObserver(std::string(name), [this](const plat::notify::Notification& n) { forward(n); });
  return true;
}

void OVAgentBridge::disconnect() { centre_.reset(); }

bool OVAgentBridge::isValidSubscription(const plat::Value& info, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  if (info.kind() != plat::ValueKind::Dictionary) return fail("user info is not a dictionary");
  if (info.get("serialNumber").kind() != plat::ValueKind::String) return fail("\"serialNumber\" is not a string");
  if (info.get("isOptIn").kind() != plat::ValueKind::Integer) return fail("\"isOptIn\" is not an integer");
  // A missing link is accepted; one that is present must be a string.
  plat::Value link = info.get("link");
  if (!link.isNull() && link.kind() != plat::ValueKind::String) return fail("\"link\" is not a string");
  return true;
}

void OVAgentBridge::forward(const plat::notify::Notification& n) {
  if (n.name == kZQVSubscriptionDidRecievedNotification) {
    std::string why;
    if (!isValidSubscription(n.userInfo, &why)) {
      ++dropped_;
      plat::logError("monitoring agent: malformed \"" + n.name + "\" from " + n.sender + ": " + why);
      return;
    }
  }
  // The closing notifications' contents are not read.
  AgentNotificationCenter::shared().post(n.name, n.userInfo);
}

}  // namespace ov
