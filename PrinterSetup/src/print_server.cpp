/*
 * Lists the CUPS queues and runs the printing command-line tools for the rest of the set-up.
 * printQueues copies what it needs out of the CUPS structures, so callers hold plain values.
 * runTool turns a process with callbacks on a worker into one blocking call with a time limit,
 * gathering output under a lock. isSafeQueueName is the test callers apply before a queue name
 * becomes a tool argument.
 */
#include "print_server.h"

#include <cups/cups.h>

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "plat/log.h"
#include "plat/process.h"

namespace ps {

std::vector<PrintQueue> printQueues() {
  // The server may have changed since the last look (tests point CUPS_SERVER elsewhere).
  cupsSetServer(nullptr);
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<PrintQueue> out;
  for (int i = 0; i < n; ++i) {
    const cups_dest_t& d = dests[i];
    if (d.instance) continue;  // an instance is the same queue with other options
    PrintQueue q;
    q.name = d.name ? d.name : "";
    // An option the queue does not carry leaves the field empty.
    if (const char* m = cupsGetOption("printer-make-and-model", d.num_options, d.options)) q.makeAndModel = m;
    if (const char* u = cupsGetOption("device-uri", d.num_options, d.options)) q.deviceUri = u;
    out.push_back(std::move(q));
  }
  cupsFreeDests(n, dests);
  return out;
}

// A leading dash would read as an option on a command line. Bytes from 0x80 up pass, so UTF-8
// names are accepted; the unsigned type is needed for that, as a signed char would make them
// negative and fail the first comparison.
bool isSafeQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127 || name.front() == '-') return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '#') return false;
  return true;
}

ToolSettings& toolSettings() {
  static ToolSettings settings;
  return settings;
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args) {
  ToolResult r;
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = args;
  // The worker delivers; the output is read here only once the program has been waited for.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool exited = false;
    std::string out, err;
  };
  // Held jointly with the callbacks, so it stays valid for whichever of them is released last.
  auto shared = std::make_shared<Shared>();
  plat::ProcessCallbacks cb;
  cb.onStdoutData = [shared](std::string_view bytes) {
    std::lock_guard<std::mutex> l(shared->mutex);
    shared->out.append(bytes);
  };
  cb.onStderr = [shared](const std::string& line) {
    std::lock_guard<std::mutex> l(shared->mutex);
    shared->err += line + "\n";
  };
  cb.onExit = [shared](const plat::ExitStatus&) {
    std::lock_guard<std::mutex> l(shared->mutex);
    shared->exited = true;
    shared->ended.notify_all();
  };
  auto p = plat::Process::startOnWorker(spec, std::move(cb));
  if (!p.ok()) {
    plat::logError("OVPrinterSetup: " + path + ": " + p.error().message);
    return r;
  }
  bool inTime;
  {
    // A real program's time, as a network time-out is: the test clocks do not apply.
    std::unique_lock<std::mutex> l(shared->mutex);
    // The condition is tested before waiting, so a program that ended earlier is not missed.
    inTime = shared->ended.wait_for(l, toolSettings().timeout, [&] { return shared->exited; });
  }
  if (!inTime) {
    p->kill(SIGKILL);
    plat::logError("OVPrinterSetup: " + path + " did not end in time; stopped");
  }
  // Also needed after a kill, so that the process is collected and its output complete before it
  // is read.
  p->waitFor();
  r.timedOut = !inTime;
  {
    std::lock_guard<std::mutex> l(shared->mutex);
    r.out = shared->out;
    r.err = shared->err;
  }
  auto st = p->status();
  // A timed-out run keeps the output gathered so far but is not marked as having run.
  if (!st || r.timedOut) return r;
  r.ran = st->kind == plat::ExitStatus::Kind::Exited;
  r.code = st->code;
  if (!r.ok()) plat::logError("OVPrinterSetup: " + path + " " + st->describe() + (r.err.empty() ? "" : ": " + r.err));
  return r;
}

std::string printerBrowserProgram() {
  // The variable overrides the search; set but empty, it means no browser, and addPrinter then
  // opens the web page.
  if (const char* s = std::getenv("OV_PRINTER_BROWSER")) return s;
  if (auto p = plat::findProgram("system-config-printer")) return *p;
  return "";
}

}  // namespace ps
