// Settings of the closing road that are not in any bundle. Read once from the environment,
// changed by tests.
//   OV_AGENT_WAIT_TIMEOUT_MS   how long the wizard waits for the agent's terms window (default 10 min)
#pragma once

#include "plat/api.h"
#include "plat/clock.h"

namespace ov {

struct ClosingSettings {
  plat::Duration agentWaitTimeout = std::chrono::minutes(10);
};

PLAT_API ClosingSettings& closingSettings();

}  // namespace ov
