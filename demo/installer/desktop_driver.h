// A test's hand on the demo's desktop window: when the demo is started with OV_DEMO_DRIVER_FD
// naming a socket it inherited, it answers commands on it, one per line:
//   show                  what the window taking input shows, read from its widgets, one line
//                         per visible widget ("window", "label", "button", "field", "list",
//                         "page"; fields tab-separated; a button's state, and "default" for the
//                         one Return presses), then "."
//   click <name-or-text>  clicks the visible, enabled button of that element name or text
//   type <name> <text>    types the text into the visible, enabled text box of that name
//   shot <path>           writes a picture of the screen there (PNG)
// Each command other than show answers "ok" or "error <why>". Only the inherited socket is
// read: nothing listens on a path or a port.
#pragma once

namespace plat::ui {
class QtFrontEnd;
}

namespace ovdemo {
void startDesktopDriver(plat::ui::QtFrontEnd& frontEnd);
}
