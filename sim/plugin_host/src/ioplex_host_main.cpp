// ioplex_host: loads IoplexP.plugin as an outside host does, from the command line.
//   ioplex_host [--bundle PATH] interfaces
//       each interface identifier with the record it gives, or "none"; exit 1 when one is missing
//   ioplex_host [--bundle PATH] list-devices INTERFACE [ZONE]
//       the printing backend's device listing (2 FireWire, 3 AppleTalk, 4 TCP/IP) on stdout
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin_host/ioplex_host.h"

namespace {

// Returns the exit code 2 so that callers can write "return Usage()"; 1 is left for failures in
// loading or in the plug-in.
int Usage() {
  std::fprintf(stderr,
               "usage: ioplex_host [--bundle PATH] interfaces\n"
               "       ioplex_host [--bundle PATH] list-devices INTERFACE [ZONE]\n");
  return 2;
}

int Interfaces(ovsim::IoplexHost& host) {
  struct Known {
    const char* id;
    const char* name;
  };
  // The printer list and the channel interface each have two identifiers, so a full listing has
  // ten lines.
  const Known known[] = {
      {kIoplexIUnknownID, "IUnknown"},
      {kIoplexConnectionInterfaceID, "connection"},
      {kIoplexPrinterListInterfaceID, "printer list"},
      {kIoplexPrinterListInterfaceID2, "printer list"},
      {kIoplexConnectionTypeExportInterfaceID, "connection-type export"},
      {kIoplexConnectionTypeInterfaceID, "connection-type"},
      {kIoplexExtensionInterfaceID, "address extension"},
      {kIoplexExtensionV2InterfaceID, "extension V2"},
      {kIoplexChannelInterfaceID, "channel"},
      {kIoplexChannelInterfaceID2, "channel"},
  };
  // Records are printed as distances from the instance, which stay the same between runs while
  // addresses do not. The instance's own record shows as +0.
  const char* base = static_cast<const char*>(host.instance());
  int missing = 0;
  for (const auto& k : known) {
    void* record = nullptr;
    if (host.QueryInterface(k.id, &record) != 0) {
      std::printf("%s %s: none\n", k.id, k.name);
      // A missing interface is counted and the loop goes on, so one run reports all that are
      // absent.
      ++missing;
      continue;
    }
    std::printf("%s %s: record at +%ld\n", k.id, k.name,
                static_cast<long>(static_cast<const char*>(record) - base));
    // Released through the instance although the count came with another record, as they share one
    // count. Without this each line would leave a count behind and the host's final release would
    // not free the instance.
    host.Release();  // the query took one count on the instance
  }
  return missing ? 1 : 0;
}

// The plug-in prints the lines itself; only its result code decides the exit code, so an empty
// listing is a success.
int ListDevices(ovsim::IoplexHost& host, long interfaceKind, const char* zone) {
  auto extension = host.ExtensionV2();
  if (!extension) return 1;
  IoplexBackendListRecord record{interfaceKind, zone};
  const IoplexResultCode result =
      extension.table->IoplexXPrnExtensionV2(extension.record, kIoplexExtensionV2ListDevices, &record);
  std::fflush(stdout);
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bundle = ovsim::DefaultIoplexBundlePath();
  // The option is recognised only in first place and with a value after it. Both words are
  // removed, so the command is args[0] from here on.
  if (args.size() >= 2 && args[0] == "--bundle") {
    bundle = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();

  std::string error;
  // The bundle is loaded before the command word is looked at, so an unusable bundle gives 1 even
  // when the word is wrong.
  auto host = ovsim::IoplexHost::Load(&error, bundle);
  if (!host) {
    std::fprintf(stderr, "ioplex_host: %s\n", error.c_str());
    return 1;
  }
  if (args[0] == "interfaces" && args.size() == 1) return Interfaces(*host);
  if (args[0] == "list-devices" && (args.size() == 2 || args.size() == 3)) {
    char* end = nullptr;
    const long kind = std::strtol(args[1].c_str(), &end, 10);
    // The whole argument must be a number: for "four" or "4x" the parse stops at a letter and the
    // usage is shown.
    if (!end || *end != '\0') return Usage();
    return ListDevices(*host, kind, args.size() == 3 ? args[2].c_str() : nullptr);
  }
  return Usage();
}
