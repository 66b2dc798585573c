// The wizard's tests of the running system: OS version, version limits, regions, the admin
// group, and its program runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"

namespace ov {

struct OSVersion {
  int major = 0;
  int minor = 0;
};
// Major and minor of the system version file under the system root; 0.0 when unreadable.
PLAT_API OSVersion currentOSVersion();

// A major.minor limit against the running system, each part compared by itself: true when
// limit.major >= major and limit.minor >= minor. So 11.0 refuses 10.14 (kept on purpose: the
// shipped limits are written for it). Empty gives false; a missing minor part reads 0.
PLAT_API bool isLimitAtLeast(std::string_view limit, int major, int minor);
// The other direction: the running system reaches the limit, each part by itself (major >=
// limit.major and minor >= limit.minor), so 11.0 does not reach 10.6. Empty gives false.
PLAT_API bool isSystemAtLeast(std::string_view limit, int major, int minor);

// The locale's country occurs anywhere in the list (no country: false).
PLAT_API bool isRegionSupported(std::string_view list);
// The opposite: the country does not occur (no country: true).
PLAT_API bool isGY3RegionSupported(std::string_view mask);

// The process belongs to group 80 (admin).
PLAT_API bool userBelongsToAdmin();

// Starts the program at path (resolved under the system root) with args, each a separate
// argument, never through a shell, when a file exists there; waits for it when asked. One not
// waited for is detached (plat::LaunchSpec::detached): it outlives the wizard. Output is not
// collected and nothing is reported.
PLAT_API void runTask(const std::string& path, const std::vector<std::string>& args, bool waiting);

// The internet probe: a HEAD request to the maker's site (wizardSettings().probeUrl, with its
// time-out) where any reply counts, a redirect too, which is never followed (so an https
// address never goes to http); else a fetch of the control file at controlFileUrl, where text
// that comes back counts. Certificates are checked.
PLAT_API bool CheckInternetConnection(std::string_view controlFileUrl);

}  // namespace ov
