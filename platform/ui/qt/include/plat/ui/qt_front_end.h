// The desktop front end: the window model shown in Qt 6 Widgets windows.
//
// Every window of the model gets a top-level widget when it is first shown (or asked for);
// documents and panels are windows with the main menu, sheets are window-modal dialogs on
// their window, alerts and save panels application-modal dialogs. Views map to widgets:
// boxes, labels and text fields, buttons with their default and key equivalents, tick
// boxes, radio groups, pop-up lists, images, progress bars, text views of attributed text
// with links, outline views with tick boxes, web views (local pages in a rich-text browser,
// remote ones offered to the user's browser), and plain views that hold screens.
//
// State flows one way: the model announces a change and the widget follows at once; what the
// user does in a widget is posted to the main run loop and goes into the model as the text
// front end's input does (plat::ui::testing's press, typeInto, choose and pressKey), so the
// model's checks hold and a modal run it starts runs from the run loop, not from Qt.
//
// One event loop: the main run loop hands its waits to Qt, which watches the loop's epoll
// descriptor and the time to its next timer. Timers, fd watches, posted calls and the nested
// modal runs of alerts keep their modes and order, and Qt paints and takes input during all
// of them. Qt's own nested loops (QDialog::exec, context menus) are never used.
//
// Main thread only; one front end per process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/ui/view.h"
#include "plat/ui/window.h"

class QWidget;

namespace plat::ui {

struct QtFrontEndOptions {
  // Opens an address in the user's browser (remote pages, links of text views).
  // Default: plat::openUrl.
  std::function<void(const std::string& url)> openUrl;
};

class PLAT_API QtFrontEnd {
 public:
  // Makes the QApplication when there is none (argv must outlive the front end) and hands the
  // main run loop's waits to Qt. The platform is Qt's choice (QT_QPA_PLATFORM; offscreen in tests).
  QtFrontEnd(int& argc, char** argv, QtFrontEndOptions options = {});
  ~QtFrontEnd();
  QtFrontEnd(const QtFrontEnd&) = delete;
  QtFrontEnd& operator=(const QtFrontEnd&) = delete;

  // Shows what the model shows now and follows it from here on.
  void start();

  // The top-level widget of a window, made when asked for (shown only when the window is).
  QWidget* widgetFor(Window& window);
  // The widget that shows a view, nullptr while its window has no widget.
  QWidget* widgetFor(const View& view) const;

  // A picture of the screen (every visible window) as PNG.
  Status saveScreenshot(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a desktop display is there to open windows on ($WAYLAND_DISPLAY or $DISPLAY, or a
// platform named in $QT_QPA_PLATFORM).
PLAT_API bool desktopDisplayAvailable();

}  // namespace plat::ui
