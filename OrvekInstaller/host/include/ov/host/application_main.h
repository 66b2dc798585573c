// The program's entry: sets up the application from its bundle, loads the main window file
// (which creates the wizard's objects), shows its windows unless start-up ended the
// application, and runs until it terminates.
#pragma once

#include <functional>
#include <memory>

#include "plat/api.h"
#include "plat/ui/window_file.h"

namespace ov {

// Loads "MainMenu" from the main bundle and shows what it marks visible at launch, unless
// the start-up already ended the application. Null when the file cannot be loaded.
PLAT_API std::shared_ptr<plat::ui::LoadedWindowFile> loadMainWindowFile();
// desktop makes and starts the desktop front end when the program links one; OV_FRONT_END
// chooses: "qt" (the desktop), "none", or the terminal (anything else, and the default).
using FrontEndFactory = std::function<std::shared_ptr<void>(int& argc, char** argv)>;
PLAT_API int OVApplicationMain(int argc, char** argv, const FrontEndFactory& desktop = {});

}  // namespace ov
