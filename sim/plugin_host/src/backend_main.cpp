// ov-sim-ioplex-backend: the maker's printing backend as far as the printing system's device
// discovery sees it. Installed under a backend name, run without arguments it loads the
// plug-in and lets it write the device lines of that name's interface:
//   orvektcpip 4 (TCP/IP), orvekfirewire 2 (FireWire), orvekpap 3 (AppleTalk).
// The bundle is $OV_IOPLEX_BUNDLE, else the build tree's. Printing is not part of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_host/ioplex_host.h"

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash ? slash + 1 : argv[0];
  long kind = 0;
  if (name == "orvektcpip")
    kind = 4;
  else if (name == "orvekfirewire")
    kind = 2;
  else if (name == "orvekpap")
    kind = 3;
  if (kind == 0) {
    std::fprintf(stderr, "ERROR: unknown backend name %s\n", name.c_str());
    return 1;
  }
  if (argc > 1) {
    std::fprintf(stderr, "ERROR: this backend only lists devices\n");
    return 1;  // CUPS_BACKEND_FAILED
  }
  const char* bundle = std::getenv("OV_IOPLEX_BUNDLE");
  std::string error;
  auto host = ovsim::IoplexHost::Load(&error, bundle && *bundle ? bundle : ovsim::DefaultIoplexBundlePath());
  if (!host) {
    std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    return 1;
  }
  auto extension = host->ExtensionV2();
  if (!extension) return 1;
  IoplexBackendListRecord record{kind, nullptr};
  const IoplexResultCode result =
      extension.table->IoplexXPrnExtensionV2(extension.record, kIoplexExtensionV2ListDevices, &record);
  std::fflush(stdout);
  return result == 0 ? 0 : 1;
}
