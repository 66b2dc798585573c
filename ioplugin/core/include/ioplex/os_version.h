// The OS version number the plug-in switches on: major * 10000 + minor * 100 + patch,
// read once per process from the system version file under the system root.
#pragma once

#include <cstdint>
#include <string_view>

int32_t OSVersion();
// Reads the version file now (does not touch the cache); 100900 when it cannot be read or parsed.
int32_t InitializeOSVersion();
// The rule applied to a "ProductVersion" text; 100900 for any other shape.
int32_t ParseOSVersionText(std::string_view text);
// Start-up of the plug-in: version cache, tick base, OS-dependent function table. Idempotent.
void InitializePatchCarbonCore();

// Tests: forget the cached version so the next OSVersion() reads the file again.
void ResetOSVersionCacheForTesting();
