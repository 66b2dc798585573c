// Services of the closing road that stand alone: the internet probe, the quit-menu switch and
// the removal of the download folder.
#pragma once

#include <string>
#include <string_view>

#include "plat/api.h"
#include "plat/result.h"

namespace ov {

// The internet probe: the wizard's one (ov/wizard/system_checks.h).
PLAT_API bool checkInternetConnection(std::string_view controlFileUrl);

// Enables or disables the first main-menu item whose tag is 0 (the one that leads to Quit).
PLAT_API void enableQuit(bool enable);

// Removes the configured download folder (a file or a whole tree, under the system root),
// never following a link: a link is removed as a link, at the top or inside. Refused with an
// error: an empty or relative path, "/", the home folder, and anything not owned by this
// user. A path that does not exist is success.
PLAT_API plat::Status removeDownloadFolder(const std::string& configured);

}  // namespace ov
