// Stand-in for the system's network configuration tool, placed at /usr/sbin/networksetup under
// a test or demo root. Every run appends its argv to <root>/var/sim/networksetup/argv.record
// (see sim/argv_record.h) and answers as <root>/var/sim/networksetup/answers.plist tells (an "Output" as data is written byte for byte):
//   { "-getairportpower": [ {"Output": "Wi-Fi Power (en1): On\n", "Exit": 0}, ... ], ... }
// The n-th run of a subcommand takes the n-th answer (the last one repeats). An answer with
// "NeedsAdministrator" YES refuses to run unless we are root, as the real tool does for changes.
// Without an answer: the power is on, changes succeed, no network is joined.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "plat/plist.h"
#include "plat/system.h"
#include "sim/argv_record.h"

int main(int argc, char** argv) {
  const std::string dir = plat::resolvePath("/var/sim/networksetup");
  (void)plat::makeDirectories(dir, 0755);
  const std::string record = dir + "/argv.record";
  const std::string sub = argc > 1 ? argv[1] : "";
  size_t before = 0;
  for (const auto& run : sim::readArgvRecords(record))
    if (run.size() > 1 && run[1] == sub) ++before;
  if (!sim::appendArgvRecord(record, sim::Argv(argv, argv + argc)))
    std::fprintf(stderr, "networksetup: cannot write the record\n");

  plat::Value answer;
  if (plat::pathExists(dir + "/answers.plist")) {
    auto all = plat::readPlistFile(dir + "/answers.plist");
    if (all) {
      plat::Value list = all->get(sub);
      if (list.size() > 0) answer = list.at(before < list.size() ? before : list.size() - 1);
    }
  }
  if (answer.isNull()) {
    if (sub == "-getairportpower" && argc > 2) std::printf("Wi-Fi Power (%s): On\n", argv[2]);
    else if (sub == "-getairportnetwork") std::printf("You are not associated with an AirPort network.\n");
    return 0;
  }
  if (answer.get("NeedsAdministrator").asBool().value_or(false) && ::geteuid() != 0) {
    std::printf("** Error: You need administrator privileges to run this command.\n");
    return 14;
  }
  std::string out(answer.get("Output").str());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return static_cast<int>(answer.get("Exit").asInteger().value_or(0));
}
