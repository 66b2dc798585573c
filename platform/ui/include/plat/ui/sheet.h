// Sheets: a window shown attached to another. beginSheet returns at once; the sheet's
// owner ends it later with a code (its end call gets the code), then orders it out.
#pragma once

#include "plat/ui/application.h"

namespace plat::ui {

inline void beginSheet(const Window::Ptr& sheet, Window& docWindow, Application::SheetEnd didEnd = {}) {
  Application::shared().beginSheet(sheet, docWindow, std::move(didEnd));
}
inline void endSheet(Window& sheet, int returnCode = 0) { Application::shared().endSheet(sheet, returnCode); }

}  // namespace plat::ui
