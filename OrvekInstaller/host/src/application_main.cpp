/*
 * Starts the installer: OVApplicationMain picks a front end from OV_FRONT_END, loads the main
 * window file and runs the application loop. It returns 1 if the front end or the window file
 * fails, otherwise 0.
 */
#include "ov/host/application_main.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/ui/application.h"
#include "plat/ui/text_front_end.h"
#include "plat/ui/window_file.h"

namespace ov {

// Null means failure. A start-up that ended the application still returns the loaded file, so the
// process then exits with 0.
std::shared_ptr<plat::ui::LoadedWindowFile> loadMainWindowFile() {
  auto bundle = plat::Bundle::main();
  if (!bundle) {
    plat::logError("the application has no bundle");
    return nullptr;
  }
  plat::ui::WindowFileOptions options;
  // Loading must not show windows by itself, because the termination check below has to come
  // first.
  options.showVisibleAtLaunch = false;
  auto file = plat::ui::loadWindowFile(*bundle, "MainMenu", nullptr, options);
  if (!file.ok()) {
    plat::logError(file.error().message);
    return nullptr;
  }
  // A start-up that refused the system ends here: nothing else is shown.
  if (plat::ui::Application::shared().isTerminated()) return *file;
  for (const auto& w : (*file)->windows)
    if (w->isVisibleAtLaunch()) w->makeKeyAndOrderFront();
  return *file;
}

int OVApplicationMain(int argc, char** argv, const FrontEndFactory& desktop) {
  plat::RunLoop::setMainToCurrent();
  auto& app = plat::ui::Application::shared();
  // The front end starts first, so even the start-up alert can be answered.
  std::unique_ptr<plat::ui::TerminalFrontEnd> frontEnd;
  // Both front-end owners live at function scope, so the chosen one lasts until app.run() returns.
  std::shared_ptr<void> desktopFrontEnd;
  const char* fe = std::getenv("OV_FRONT_END");
  // An unset variable becomes empty text and, like any value except "qt" and "none", selects the
  // terminal.
  std::string_view choice = fe ? fe : "";
  if (choice == "qt") {
    if (!desktop) {
      plat::logError("this program has no desktop front end (OV_FRONT_END=qt)");
      return 1;
    }
    desktopFrontEnd = desktop(argc, argv);
    if (!desktopFrontEnd) return 1;
  } else if (choice != "none") {
    frontEnd = std::make_unique<plat::ui::TerminalFrontEnd>(STDIN_FILENO, STDOUT_FILENO);
    frontEnd->start();
  }
  if (!loadMainWindowFile()) return 1;
  if (!app.isTerminated()) app.run();
  return 0;
}

}  // namespace ov
