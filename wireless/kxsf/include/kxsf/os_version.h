// The OS version number as the wireless library reads it: major*10000 + minor*100 + patch
// from the system version file, parsed once per process (101200 when unreadable).
#pragma once

#include <string_view>

inline constexpr int kKXSFOSVersionFallback = 101200;

int OSVersion();
// The parse rule alone: 0 when the text is not a version this library accepts.
int KXSFParseOSVersion(std::string_view text);
// Tests only: forget the cached value.
void KXSFResetOSVersionForTesting();
