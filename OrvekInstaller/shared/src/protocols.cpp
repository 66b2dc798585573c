/*
 * Anchors the interfaces' destructors and delivers agent notifications to registered observers.
 * Observers are held as raw pointers, so each must be removed by its id before it is destroyed.
 * Delivery is synchronous, in order of registration.
 */
#include <algorithm>

#include "ov/wizard/OVSectionProtocol.h"
#include "ov/wizard/QRMTProtocol.h"
#include "ov/wizard/agent_notifications.h"

// Out of line, so the type information of the interfaces lives once, here.
OVSectionProtocol::~OVSectionProtocol() = default;
OVHostApp::~OVHostApp() = default;
QRMTProtocol::~QRMTProtocol() = default;

namespace ov {

AgentNotificationObserver::~AgentNotificationObserver() = default;

AgentNotificationCenter& AgentNotificationCenter::shared() {
  // Never deleted, so observers may still unregister during static destruction at exit.
  static AgentNotificationCenter* c = new AgentNotificationCenter();
  return *c;
}

uint64_t AgentNotificationCenter::addObserver(AgentNotificationObserver* observer) {
  // Ids count upwards, so registering the same observer twice yields two separate entries.
  uint64_t id = next_++;
  observers_.emplace_back(id, observer);
  return id;
}

void AgentNotificationCenter::removeObserver(uint64_t id) {
  std::erase_if(observers_, [&](const auto& o) { return o.first == id; });
}

void AgentNotificationCenter::post(std::string_view name, const plat::Value& userInfo) {
  auto copy = observers_;  // an observer may remove itself
  for (const auto& entry : copy) {
    uint64_t id = entry.first;
    AgentNotificationObserver* o = entry.second;
    // Looks in the live list, so an observer removed by an earlier callback is skipped; one added
    // during the post waits for the next.
    bool still = std::any_of(observers_.begin(), observers_.end(), [id](const auto& e) { return e.first == id; });
    if (!still) continue;
    if (name == kZQVSubscriptionDidRecievedNotification) o->zqvSubscriptionDidReceive(userInfo);
    else if (name == kZQVWindowDidClosedNotification || name == kZQVDidTerminatedNotification) o->zqvDidClose(name);
  }
}

}  // namespace ov
