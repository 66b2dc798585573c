/*
 * Builds the closing settings once, on first use; a positive OV_AGENT_WAIT_TIMEOUT_MS replaces the
 * default wait, and later changes to it go unseen.
 */
#include "ov/closing/closing_settings.h"

#include <cstdlib>

#include "ov/wizard/config.h"

namespace ov {

ClosingSettings& closingSettings() {
  static ClosingSettings* s = [] {
    auto* c = new ClosingSettings();
    if (const char* v = std::getenv("OV_AGENT_WAIT_TIMEOUT_MS"); v && *v) {
      int64_t ms = integerOfText(v);
      if (ms > 0) c->agentWaitTimeout = std::chrono::milliseconds(ms);
    }
    return c;
  }();
  return *s;
}

}  // namespace ov
