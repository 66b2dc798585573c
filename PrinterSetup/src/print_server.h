// The printing system as the section uses it: the local server's queues (libcups), the queue
// name check, and its command-line tools, always started by argv at their Debian paths.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ps {

inline constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
inline constexpr const char* kLpoptions = "/usr/bin/lpoptions";
inline constexpr const char* kLpq = "/usr/bin/lpq";
inline constexpr const char* kLpr = "/usr/bin/lpr";

struct PrintQueue {
  std::string name;
  std::string makeAndModel;
  std::string deviceUri;
};

// The queues of the print server named by CUPS_SERVER (or the default one), in its order.
std::vector<PrintQueue> printQueues();

// A name from the print server may reach a command line only when it is printable, holds no
// blank, "/" or "#", and does not start with "-" (it would read as an option).
bool isSafeQueueName(std::string_view name);

struct ToolResult {
  bool ran = false;       // started and ended on its own
  bool timedOut = false;  // stopped after the settings' time
  int code = -1;          // exit code
  std::string out;        // standard output
  std::string err;
  bool ok() const { return ran && code == 0; }
};

struct ToolSettings {
  // Real time: a print server that never answers must not hold the wizard (tests shorten it).
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};
ToolSettings& toolSettings();

// Runs a tool and waits for its end, at most the settings' time (then stops it).
ToolResult runTool(const std::string& path, const std::vector<std::string>& args);

// The printer browser program: OV_PRINTER_BROWSER, else the desktop's printer settings
// program when installed, else empty (the print server's web page opens instead).
std::string printerBrowserProgram();

}  // namespace ps
