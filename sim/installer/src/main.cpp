// sim-installer: installs a demo package the way the system installer tool is called:
//   sim-installer -verboseR [-allowUntrusted] -pkg PATH -target TARGET
// TARGET is resolved beneath OV_SYSTEM_ROOT; without that setting nothing runs. With -verboseR
// it prints the tool's progress lines ("installer:%NN.NNNNNN").
// Test knobs (environment):
//   OV_SIM_INSTALLER_RECORD=FILE   append the arguments (each ended by NUL, a newline per run)
//   OV_SIM_INSTALLER_FAIL=error    print an error line and exit 1 half-way
//   OV_SIM_INSTALLER_FAIL=exit     exit 3 half-way without saying why
//   OV_SIM_INSTALLER_FAIL=error-continue   print an error line half-way, then far more output
//                                  than a pipe holds, finish the installation and exit 0
//   OV_SIM_INSTALLER_FAIL_MATCH=T  only for packages whose path contains T
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat/system.h"
#include "tar_package.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "installer: %s\nusage: installer [-verboseR] [-allowUntrusted] -pkg PATH -target TARGET\n", why);
  return 2;
}

void record(const char* file, int argc, char** argv) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    line += argv[i];
    line += '\0';
  }
  line += '\n';
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* rec = std::getenv("OV_SIM_INSTALLER_RECORD")) record(rec, argc, argv);
  bool verbose = false;
  std::string pkg, target;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-verboseR") verbose = true;
    else if (a == "-allowUntrusted") continue;
    else if ((a == "-pkg" || a == "-target") && i + 1 < argc) (a == "-pkg" ? pkg : target) = argv[++i];
    else return usage(("unknown argument '" + a + "'").c_str());
  }
  if (pkg.empty() || target.empty()) return usage("-pkg and -target are required");
  const char* rootEnv = std::getenv("OV_SYSTEM_ROOT");
  if (!rootEnv || !*rootEnv) {
    std::fprintf(stderr, "installer: OV_SYSTEM_ROOT is not set; refusing to install onto this machine\n");
    return 1;
  }
  std::string root = rootEnv;
  if (target[0] != '/') return usage("the target must be an absolute path");
  if (target.find("/../") != std::string::npos || (target.size() >= 3 && target.substr(target.size() - 3) == "/.."))
    return usage("the target must not contain '..'");
  plat::setSystemRoot(root);
  std::string targetDir = plat::resolvePath(target);

  auto say = [&](const std::string& line) {
    if (verbose) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  say("installer:PHASE:Preparing for installation…");
  auto bytes = plat::readFile(pkg, 1u << 30);
  if (!bytes) {
    std::printf("installer: Error - cannot read the package %s: %s\n", pkg.c_str(), bytes.error().message.c_str());
    return 1;
  }
  auto members = siminstaller::readArchive(*bytes);
  if (!members) {
    std::printf("installer: Error - the package %s is damaged: %s\n", pkg.c_str(), members.error().message.c_str());
    return 1;
  }
  if (!plat::isDirectory(targetDir)) {
    std::printf("installer: Error - the target %s does not exist\n", target.c_str());
    return 1;
  }
  const char* fail = std::getenv("OV_SIM_INSTALLER_FAIL");
  const char* match = std::getenv("OV_SIM_INSTALLER_FAIL_MATCH");
  std::string failMode = fail && (!match || pkg.find(match) != std::string::npos) ? fail : "";
  say("installer:PHASE:Writing files…");
  bool failed = false;
  auto st = siminstaller::extract(*members, targetDir, [&](double f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "installer:%%%.6f", f * 100.0);
    say(buf);
    if (!failed && f >= 0.5 && !failMode.empty()) {
      failed = true;
      if (failMode == "error-continue") {
        std::printf("installer: Error - a file could not be checked (as asked); going on.\n");
        std::string pad(1000, '.');
        for (int i = 0; i < 300; ++i) std::printf("installer:STATUS:%s\n", pad.c_str());
        std::fflush(stdout);
        return;
      }
      if (failMode == "error") {
        std::printf("installer: Error - the installation failed (as asked).\n");
        std::fflush(stdout);
        std::exit(1);
      }
      std::fflush(stdout);
      std::exit(3);
    }
  });
  if (!st) {
    std::printf("installer: Error - %s\n", st.error().message.c_str());
    return 1;
  }
  say("installer:PHASE:Finishing the Installation…");
  say("installer:The install was successful.");
  return 0;
}
