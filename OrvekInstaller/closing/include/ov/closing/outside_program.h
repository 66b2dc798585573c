// Outside programs that the closing road starts and does not wait for (the registration
// application, the launch agent tool, the monitoring agent): started by path and argv, never
// through a shell, detached (plat::LaunchSpec::detached), so they outlive the wizard, which
// quits right after starting them. While the wizard runs, the exit status is read on the main
// run loop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/process.h"
#include "plat/result.h"

namespace ov {

// path is a real path (already resolved under the system root). onExit, when given, runs on
// the main run loop with the exit status, if the program ends while the wizard still runs.
PLAT_API plat::Result<pid_t> startOutsideProgram(const std::string& path, const std::vector<std::string>& args,
                                                 std::function<void(const plat::ExitStatus&)> onExit = {});

// The registration application named by the Info.plist "OrvekReg", as a real path: an
// absolute value under the system root, a relative one beside the installer application.
// Empty when none is named.
PLAT_API std::string registrationApplicationPath();
// Its program inside the application.
inline std::string registrationProgramPath(const std::string& app) { return app + "/Contents/MacOS/Orvek Registration"; }

}  // namespace ov
