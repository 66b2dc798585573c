// Test helpers over the window model: find a control by tag, title or outlet name, press
// it, type into it, answer the next alert, sheet or save panel, and read the trace.
// Everything runs on the calling thread and the process clock (the virtual clock in tests),
// so a script gives the same result every time.
//
// install() arms the modal guard: a modal run that no scripted answer and no timer ends
// fails the test at once (the failure reporter gets a message naming the alert) and is
// aborted, so the test goes on instead of hanging.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/object.h"
#include "plat/result.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/window.h"
#include "plat/ui/window_file.h"

namespace plat::ui::testing {

// Resets the application and installs the hooks; reporter gets every failure (a test
// passes [](const std::string& m) { ADD_FAILURE() << m; }).
PLAT_API void install(std::function<void(const std::string&)> reporter);
PLAT_API void uninstall();
// Failures reported since install().
PLAT_API const std::vector<std::string>& failures();

// Finding. Searches the window given, else every visible window (front to back; a sheet is a
// window of its own). findByOutlet also searches hidden windows (holders of screens).
// Tags and titles match controls only (every view has a tag, 0 by default).
struct Query {
  std::optional<int64_t> tag;
  std::optional<std::string> title;   // button, check box, pop-up item, box or field text
  std::optional<std::string> outlet;  // an outlet name the window file bound to the view
  std::optional<std::string> id;      // the element id in its window file
};
PLAT_API View* find(const Query& q, Window* in = nullptr);
PLAT_API View* findByTag(int64_t tag, Window* in = nullptr);
PLAT_API View* findByTitle(std::string_view title, Window* in = nullptr);
PLAT_API View* findByOutlet(std::string_view outlet, Window* in = nullptr);
PLAT_API Window* findWindow(std::string_view idOrTitle);  // any window, visible or not

// Operating controls as a user does: the control must be visible, enabled and in the
// window that takes input (not behind a sheet or a modal alert). Errors say why not.
PLAT_API Status press(View& control);
PLAT_API Status pressTag(int64_t tag, Window* in = nullptr);
PLAT_API Status pressTitle(std::string_view title, Window* in = nullptr);
PLAT_API Status typeInto(View& field, std::string text);
PLAT_API Status choose(View& popUp, std::string_view itemTitle);
// A key as the user presses it in the window that takes input: Return and Escape press the
// button with that key equivalent; other keys go to the first responder (an outline view).
PLAT_API Status pressKey(uint16_t keyCode, std::string characters = {});

// The window that takes input now: the modal alert, else the key window's sheet, else the key window.
PLAT_API Window* inputWindow();

// Scripted answers, used in order. An alert answer presses the button with that title (or
// index) once the alert runs; a sheet answer presses a button of the next sheet right after
// the event that began it; a save panel answer fills the name and folder and presses Save
// (or Cancel for an empty path).
PLAT_API void answerNextAlert(std::string buttonTitle);
PLAT_API void answerNextAlertWithIndex(int index);
PLAT_API void answerNextSheet(std::string buttonTitle);
PLAT_API void answerNextSavePanel(std::string path);
PLAT_API size_t pendingAnswers();

// The trace as lines "Shown licenseWindow (100, 200)" for compact expectations.
PLAT_API std::vector<std::string> traceLines();
PLAT_API std::string describe(const TraceEntry& e);

// An owner for window files of classes that are not loaded: accepts every outlet,
// action and property, and is every delegate.
using StubOwner = WindowFileStub;

}  // namespace plat::ui::testing
