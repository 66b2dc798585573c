/*
 * Starts a dbus-daemon on a socket in a new temporary directory and reads the address it prints
 * through a pipe. A failed start sets error_ and leaves address_ empty, which is what ok() tests.
 * The destructor ends the daemon first, then restores the environment and removes the directory.
 */
#include "session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "plat/system.h"

extern char** environ;

namespace ovtest {

SessionBus::SessionBus() {
  auto dir = plat::makeTempDirectory("ov-bus-");
  if (!dir.ok()) {
    error_ = dir.error().message;
    return;
  }
  dir_ = *dir;
  std::string listen = "--address=unix:path=" + dir_ + "/bus";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on descriptor 1, so this copy of the write end survives into the
  // daemon.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), "--print-address=1",
                        nullptr};
  int rc = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With our copy closed, read() returns 0 if the daemon dies before printing, rather than the
  // loop waiting out its ten seconds.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    error_ = std::string("cannot start dbus-daemon: ") + std::strerror(rc);
    return;
  }
  // The daemon prints its address once it listens; a bounded wait for that line.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    error_ = "dbus-daemon did not print its address";
    stop();
    return;
  }
  address_ = line.substr(0, nl);
}

SessionBus::~SessionBus() {
  stop();
  if (exported_) {
    if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  if (!dir_.empty()) (void)plat::removeTree(dir_);
}

void SessionBus::stop() {
  // pid_ is -1 after an earlier stop or a failed start, and kill(-1) would signal every process we
  // have permission to signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void SessionBus::exportAddress() {
  // Only the first call saves the old value; a repeat would save our own address and later restore
  // that.
  if (!exported_) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    hadAddress_ = old != nullptr;
    if (old) savedAddress_ = old;
    exported_ = true;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace ovtest
