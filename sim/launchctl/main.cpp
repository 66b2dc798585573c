// Stand-in for the system's launch agent tool: it records how it was started and accepts the
// four subcommands the wizard uses.
//   OV_LAUNCHCTL_ARGV_FILE   record of every run (see sim/argv_record.h)
// load -w PLIST | unload -w PLIST | start LABEL | stop LABEL
#include <cstdio>
#include <string>

#include "sim/argv_record.h"

int main(int argc, char** argv) {
  if (!sim::recordArgv("OV_LAUNCHCTL_ARGV_FILE", argc, argv)) std::fprintf(stderr, "launchctl: cannot write the record\n");
  std::string cmd = argc > 1 ? argv[1] : "";
  bool withPlist = (cmd == "load" || cmd == "unload") && argc == 4 && std::string(argv[2]) == "-w";
  bool withLabel = (cmd == "start" || cmd == "stop") && argc == 3;
  if (!withPlist && !withLabel) {
    std::fprintf(stderr, "usage: launchctl (load|unload) -w PLIST | (start|stop) LABEL\n");
    return 1;
  }
  return 0;
}
