// The text renderer and the terminal front end. The renderer prints the window that takes
// input (and the window under a sheet) as plain text: title, labels, fields, boxes,
// progress, lists, and every control with the key that operates it:
//
//   == Licence ==
//   Please read the licence.
//   [1] Save...   [2] Back   [3] Continue (Return)
//
// The front end reads lines from a terminal or a pipe on the main run loop, in every
// run-loop mode (so alerts and other modal runs take input too), and ends the
// application's run cleanly at the end of input. Commands:
//   N                press control N (a button, a tick box, a radio button)
//   N text...        type text into field N, or choose item "text" (or its number) of list N
//   TITLE            press the button with that title (case-insensitive)
//   (empty line)     press the default button (Return); :esc the Escape key's button
//   K                one character: the button with that key equivalent
//   :close           close the window in front (as its close button does)
//   :text            print the whole of the text views in front (the screen shows 40 lines)
//   :quit            Quit from the menu   :show  print again   :help  the commands
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/runloop.h"
#include "plat/ui/view.h"
#include "plat/ui/window.h"

namespace plat::ui {

// What a number on the screen operates: a control, or a row of an outline view.
struct KeyTarget {
  View* view = nullptr;
  int row = -1;
  std::string column;  // the outline's tick-box column, empty to select the row
};

struct RenderedScreen {
  std::string text;
  std::map<int, KeyTarget> keys;
};

// Renders the window that takes input now (nothing open: a line saying so).
PLAT_API RenderedScreen renderScreen();
PLAT_API RenderedScreen renderWindow(Window& window);

class PLAT_API TerminalFrontEnd {
 public:
  // Reads from inFd and writes to outFd; neither is closed here.
  TerminalFrontEnd(int inFd, int outFd);
  ~TerminalFrontEnd();
  TerminalFrontEnd(const TerminalFrontEnd&) = delete;
  TerminalFrontEnd& operator=(const TerminalFrontEnd&) = delete;

  // Starts watching the input on the main run loop and prints the screen.
  void start();
  // Handles one command line as if it was read (tests and scripts).
  void handleLine(std::string_view line);
  bool atEndOfInput() const { return finished_; }

 private:
  void onReadable();
  void scheduleDrain();
  void drain();
  void print(std::string_view text);
  void redraw();
  void scheduleRedraw();
  int in_, out_;
  RunLoop::WatchId watch_ = 0;
  uint64_t appObserver_ = 0;
  bool redrawQueued_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool eof_ = false, finished_ = false, drainQueued_ = false;
  std::string buffer_;
  std::string lastScreen_;
  RenderedScreen screen_;
};

}  // namespace plat::ui
