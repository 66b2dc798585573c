// An X server of a test's own (Xvfb): it picks a free display and tells it on a pipe, so
// tests running side by side never share one. No display when Xvfb is missing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plat/process.h"

// Runs an Xvfb child process for the lifetime of an XServer object. The constructor spawns it and
// blocks until the display number has come through the pipe or the wait ends; the destructor
// terminates and reaps it. An empty display() means there is no server to use.
extern char** environ;

namespace {

class XServer {
 public:
  XServer() {
    std::string xvfb;
    // The loop does not stop at a match, so /usr/local/bin wins when both have one.
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
      if (plat::isExecutableFile(std::string(dir) + "Xvfb")) xvfb = std::string(dir) + "Xvfb";
    if (xvfb.empty()) return;
    int p[2];
    // No close-on-exec here: the child must inherit p[1] under the number passed to -displayfd.
    if (::pipe(p) != 0) return;
    std::string fd = std::to_string(p[1]);
    std::vector<std::string> args = {xvfb, "-displayfd", fd, "-screen", "0", "1440x900x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, xvfb.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string number;
    pollfd pfd{p[0], POLLIN, 0};
    // At most 100 polls of 100 ms, about ten seconds; the newline marks the number as complete.
    for (int i = 0; i < 100 && pid_ > 0 && number.find('\n') == std::string::npos; ++i) {
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    // "99\n" becomes ":99".
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace
