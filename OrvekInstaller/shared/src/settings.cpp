/*
 * Creates the shared settings on first use, with environment values over the defaults; later
 * environment changes go unseen.
 */
#include "ov/wizard/settings.h"

#include <cstdlib>

#include "ov/wizard/config.h"

namespace ov {
namespace {
void fromEnv(const char* name, plat::Duration& d) {
  if (const char* v = std::getenv(name); v && *v) {
    int64_t ms = integerOfText(v);
    // Text such as "abc" or "-5" leaves the default in place.
    if (ms > 0) d = std::chrono::milliseconds(ms);
  }
}
}  // namespace

WizardSettings& wizardSettings() {
  static WizardSettings* s = [] {
    auto* w = new WizardSettings();
    fromEnv("OV_CONTROL_FILE_TIMEOUT_MS", w->controlFileTimeout);
    fromEnv("OV_PROBE_TIMEOUT_MS", w->probeTimeout);
    if (const char* u = std::getenv("OV_PROBE_URL"); u && *u) w->probeUrl = u;
    return w;
  }();
  return *s;
}

}  // namespace ov
