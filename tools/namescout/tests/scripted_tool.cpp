// namescout over a scripted DNS-SD with four fixed printers and scanners (and, for the
// size tests, NAMESCOUT_TEST_PRINTERS more): the real tool loop for tests without avahi.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/os_version.h"
#include "namescout/server.h"
#include "test_records.h"

int main() {
  signal(SIGPIPE, SIG_IGN);
  InitializePatchCarbonCore();
  auto backend = std::make_unique<ScriptedNetService>();
  backend->AddService(Printer("Office", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 631));
  backend->AddService(Printer("Büro", "_pdl-datastream._tcp.", {{"product", "(ORVEK PX-2)"}}, "192.0.2.11", 9100));
  backend->AddService(Printer("Shared", "_riousbprint._tcp.",
                              {{"product", "(ORVEK PX-3)"}, {"rp", "px3"}, {"usb_MFG", "ORVEK"}, {"usb_MDL", "PX-3"}},
                              "192.0.2.12", 8612));
  backend->AddService(Printer("Scan", "_scanner._tcp.", {{"mdl", "SC-1"}}, "192.0.2.13", 80));
  if (const char* more = std::getenv("NAMESCOUT_TEST_PRINTERS")) {
    const int n = std::atoi(more);
    for (int i = 0; i < n && i < 1000; ++i)
      backend->AddService(Printer("Extra printer " + std::to_string(i), "_ipp._tcp.", {{"product", "(ORVEK PX-9)"}},
                                  "192.0.2.20", 631));
  }
  return NameScoutMain(std::make_unique<DNSHelper>(std::move(backend)));
}
