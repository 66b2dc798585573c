#include "print_server.h"

#include <cups/cups.h>

#include <cstdlib>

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
    if (const char* m = cupsGetOption("printer-make-and-model", d.num_options, d.options)) q.makeAndModel = m;
    if (const char* u = cupsGetOption("device-uri", d.num_options, d.options)) q.deviceUri = u;
    out.push_back(std::move(q));
  }
  cupsFreeDests(n, dests);
  return out;
}

bool isSafeQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127 || name.front() == '-') return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '#') return false;
  return true;
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args) {
  ToolResult r;
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = args;
  plat::ProcessCallbacks cb;
  cb.onStdoutData = [&r](std::string_view bytes) { r.out.append(bytes); };
  cb.onStderr = [&r](const std::string& line) { r.err += line + "\n"; };
  auto p = plat::Process::startOnWorker(spec, std::move(cb));
  if (!p.ok()) {
    plat::logError("OVPrinterSetup: " + path + ": " + p.error().message);
    return r;
  }
  p->waitFor();
  auto st = p->status();
  if (!st) return r;
  r.ran = st->kind == plat::ExitStatus::Kind::Exited;
  r.code = st->code;
  if (!r.ok()) plat::logError("OVPrinterSetup: " + path + " " + st->describe() + (r.err.empty() ? "" : ": " + r.err));
  return r;
}

std::string printerBrowserProgram() {
  if (const char* s = std::getenv("OV_PRINTER_BROWSER")) return s;
  if (auto p = plat::findProgram("system-config-printer")) return *p;
  return "";
}

}  // namespace ps
