#include "ov/closing/outside_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "plat/log.h"
#include "plat/runloop.h"

extern char** environ;

namespace ov {

namespace {

plat::ExitStatus statusOf(int st) {
  plat::ExitStatus s;
  if (WIFEXITED(st)) {
    s.kind = plat::ExitStatus::Kind::Exited;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.kind = plat::ExitStatus::Kind::Signaled;
    s.signal = WTERMSIG(st);
  } else {
    s.kind = plat::ExitStatus::Kind::Unknown;
  }
  return s;
}

}  // namespace

plat::Result<pid_t> startOutsideProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::function<void(const plat::ExitStatus&)> onExit) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: nothing aimed at the wizard's process group or terminal reaches it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return plat::makeError("cannot start " + path + ": " + std::strerror(rc), rc);

  // Reaped when it ends while the wizard runs; after the wizard is gone, by whoever adopts it.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    plat::logError("cannot follow " + path + " (pid " + std::to_string(pid) + "): " + std::strerror(errno));
    return pid;
  }
  plat::RunLoop& loop = plat::RunLoop::main();
  auto watch = std::make_shared<plat::RunLoop::WatchId>(0);
  *watch = loop.watchFd(fd, plat::kReadable, [fd, pid, watch, path, onExit = std::move(onExit)](uint32_t) {
    int st = 0;
    pid_t r;
    do r = waitpid(pid, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return;  // not yet
    plat::ExitStatus s = r == pid ? statusOf(st) : plat::ExitStatus{plat::ExitStatus::Kind::Unknown};
    // Unwatching may free this callback: only locals are used after it.
    auto done = onExit;
    std::string what = path + " (pid " + std::to_string(pid) + ") " + s.describe();
    int mine = fd;
    plat::RunLoop::main().unwatch(*watch);
    ::close(mine);
    plat::logInfo(what);
    if (done) done(s);
  });
  if (!*watch) ::close(fd);
  return pid;
}

}  // namespace ov
