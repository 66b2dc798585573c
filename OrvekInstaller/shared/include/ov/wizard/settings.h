// Settings of the wizard that are not in any bundle: the time-outs of network requests and
// the address the internet probe asks. Read once from the environment, changed by tests.
//   OV_CONTROL_FILE_TIMEOUT_MS   control-file fetch (default 10000)
//   OV_PROBE_TIMEOUT_MS          internet probe (default 4000)
//   OV_PROBE_URL                 the maker's public web site
#pragma once

#include <string>

#include "plat/api.h"
#include "plat/clock.h"

namespace ov {

struct WizardSettings {
  plat::Duration controlFileTimeout = std::chrono::seconds(10);
  plat::Duration probeTimeout = std::chrono::seconds(4);
  std::string probeUrl = "https://www.orvek.com/";
};

PLAT_API WizardSettings& wizardSettings();

}  // namespace ov
