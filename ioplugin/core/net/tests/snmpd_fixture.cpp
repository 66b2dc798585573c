/*
 * Runs a real snmpd for a test on a loopback UDP port, with its configuration, log and persistent
 * data in a temporary folder. The constructor writes the configuration, spawns the daemon and
 * probes it with SNMP requests until it answers, exits or runs out of tries. Objects under the
 * enterprise prefix are handed to a pass_persist helper. The destructor ends the process first and
 * then removes the folder it was using.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ioplex/net/net_settings.h"
#include "plat/system.h"
#include "snmp_responder.h"

extern char** environ;

namespace ionet_test {

namespace {

// Sends a GET for sysDescr under the read-only community and takes any datagram as a sign of life,
// without decoding it. A silent try costs up to 100 ms, which also paces the constructor's loop:
// 100 tries are about ten seconds.
bool answersSysDescr(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const Bytes msg = BerMessage("public", 0xA0, {0x01}, 0, 0, {Var{ParseOID("1.3.6.1.2.1.1.1.0"), 0x05, {}}});
  ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  const bool ok = ::poll(&p, 1, 100) == 1;
  ::close(fd);
  return ok;
}

}  // namespace

Snmpd::Snmpd(const std::string& writeCommunity) {
  auto dir = plat::makeTempDirectory("ionet-snmpd");
  if (!dir) {
    error_ = "no temporary folder";
    return;
  }
  dir_ = *dir;
  // The port is free when chosen, but another program may bind it before snmpd does: then
  // snmpd cannot open its endpoint, and a fresh port is tried (a few times).
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = FreeUdpPort();
    if (port_ == 0) {
      error_ = "no free port";
      return;
    }
    const std::string conf = dir_ + "/snmpd.conf";
    {
      std::ofstream f(conf);
      // The enterprise number appears twice on the pass_persist line: as the subtree snmpd
      // delegates and as the helper's argument. They must agree, or the helper would serve OIDs
      // outside that subtree.
      f << "rocommunity public 127.0.0.1\n"
        << "rwcommunity " << writeCommunity << " 127.0.0.1\n"
        << "sysDescr ionet test agent\n"
        << "pass_persist .1.3.6.1.4.1." << IoplexEnterpriseNumber() << " " << IOPLEX_SNMP_PASS_PATH
        << " " << IoplexEnterpriseNumber() << "\n";
    }
    const std::string persist = dir_ + "/persist";
    (void)plat::makeDirectories(persist, 0700);
    const std::string endpoint = "udp:127.0.0.1:" + std::to_string(port_);
    const std::string logFile = dir_ + "/snmpd.log";
    (void)plat::removeTree(logFile);  // an earlier attempt's
    // With -f snmpd stays in the foreground, so the spawned pid is the daemon itself; -C with -c
    // makes it read no configuration but this one.
    std::vector<std::string> args = {"/usr/sbin/snmpd", "-f", "-C", "-c", conf, "-Lf", logFile, endpoint};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"MIBS=", "MIBDIRS=/nonexistent", "SNMP_PERSISTENT_DIR=" + persist,
                                    "PATH=/usr/sbin:/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error_ = "snmpd did not start";
      return;
    }
    pid_ = pid;
    for (int i = 0; i < 100 && !ready_; ++i) {
      int status = 0;
      // A successful waitpid has reaped the child, so the pid is forgotten at once: the destructor
      // must not signal a number the system may have given to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "snmpd exited: " + log();
        // A lost race for the port is worth another attempt with a fresh one; any other early exit
        // would just repeat, so it is final.
        if (log().find("Error opening specified endpoint") == std::string::npos) return;
        break;
      }
      ready_ = answersSysDescr(port_);
    }
    // A child that still runs ends the attempts, whether it answered or not. Spawning again would
    // overwrite pid_ and leave this process with no one to stop it.
    if (pid_ > 0) break;
  }
  if (!ready_ && pid_ > 0) error_ = "snmpd did not answer: " + log();
}

// SIGTERM gets about three seconds (300 waits of 10 ms) to work before SIGKILL. Either way the
// child is reaped before its folder is removed.
Snmpd::~Snmpd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) (void)plat::removeTree(dir_);
}

// Gives an empty string when the log file cannot be opened.
std::string Snmpd::log() const {
  std::ifstream f(dir_ + "/snmpd.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ionet_test
