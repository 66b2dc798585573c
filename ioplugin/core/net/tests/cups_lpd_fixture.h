// A real line printer daemon for LPR tests: a private cupsd (own ServerRoot, a socket and
// 127.0.0.1 on a free port) and cups-lpd behind socat on another free port. Real clock;
// every service is a child of the test, stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/system.h"

namespace ionet_test {

// A free loopback port, held (bound with SO_REUSEADDR, never listening) while it lives: no
// other program takes it before the daemon given it listens there with SO_REUSEADDR.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

inline bool canConnect(const std::string& unixPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unixPath.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline bool canConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A private cupsd (own ServerRoot, a socket and 127.0.0.1 on a free port) and cups-lpd
// behind socat on another free port.
class CupsLpd {
 public:
  CupsLpd() {
    auto d = plat::makeTempDirectory("ioproto-cups");
    if (!d) return;
    dir_ = *d;
    for (const char* sub : {"/etc/ppd", "/spool/tmp", "/cache", "/state", "/log", "/home"})
      (void)plat::makeDirectories(dir_ + sub, 0755);
    socket_ = dir_ + "/cups.sock";
    std::ofstream(dir_ + "/etc/cups-files.conf")
        << "ServerRoot " << dir_ << "/etc\nRequestRoot " << dir_ << "/spool\nTempDir " << dir_
        << "/spool/tmp\nCacheDir " << dir_ << "/cache\nStateDir " << dir_ << "/state\nAccessLog "
        << dir_ << "/log/access_log\nErrorLog " << dir_ << "/log/error_log\nPageLog " << dir_
        << "/log/page_log\nPrintcap " << dir_ << "/printcap\nFileDevice Yes\nSystemGroup root\n"
        << "User lp\nGroup lp\n";
    const HeldPort cupsPort, lpdPort;
    std::ofstream(dir_ + "/etc/cupsd.conf")
        << "LogLevel info\nListen 127.0.0.1:" << cupsPort.port << "\nListen " << socket_
        << "\nBrowsing No\nBrowseLocalProtocols none\nWebInterface No\n"
        << "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n  Allow from @LOCAL\n"
        << "</Location>\n<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
        << "</Policy>\n";
    auto cupsd = plat::Process::startOnWorker(
        Launch("/usr/sbin/cupsd", {"-f", "-c", dir_ + "/etc/cupsd.conf", "-s", dir_ + "/etc/cups-files.conf"}), {});
    if (!cupsd) return;
    cupsd_.emplace(std::move(*cupsd));
    if (!WaitFor([&] { return canConnect(socket_); })) return;
    port_ = lpdPort.port;
    auto lpd = plat::Process::startOnWorker(
        Launch("/usr/bin/socat", {"TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                "EXEC:/usr/lib/cups/daemon/cups-lpd"}),
        {});
    if (!lpd) return;
    lpd_.emplace(std::move(*lpd));
    ready_ = WaitFor([&] { return canConnect(port_); });
  }
  ~CupsLpd() {
    for (auto* p : {&lpd_, &cupsd_}) {
      if (!*p) continue;
      (*p)->kill(SIGTERM);
      if (!(*p)->waitFor(std::chrono::seconds(10))) (*p)->kill(SIGKILL), (*p)->waitFor(std::chrono::seconds(5));
    }
    if (!dir_.empty()) (void)plat::removeTree(dir_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // Runs a CUPS client tool against this server: its output, or nullopt when it failed.
  std::optional<std::string> Run(const std::string& path, std::vector<std::string> args) {
    auto r = plat::runAndWait(Launch(path, std::move(args)), std::chrono::seconds(20));
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
  }

 private:
  plat::LaunchSpec Launch(std::string path, std::vector<std::string> args) const {
    plat::LaunchSpec s;
    s.path = std::move(path);
    s.args = std::move(args);
    s.env = {{"CUPS_SERVER", socket_}, {"HOME", dir_ + "/home"}};
    return s;
  }
  template <typename F>
  bool WaitFor(F ready) {
    for (int i = 0; i < 250; ++i) {  // 5 s
      if (ready()) return true;
      ::usleep(20000);
    }
    return false;
  }

  std::string dir_;
  std::string socket_;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::optional<plat::Process> cupsd_;
  std::optional<plat::Process> lpd_;
};

inline bool HaveCupsLpd() {
  return plat::isExecutableFile("/usr/sbin/cupsd") && plat::isExecutableFile("/usr/bin/socat") &&
         plat::isExecutableFile("/usr/lib/cups/daemon/cups-lpd");
}

}  // namespace ionet_test
