#include "plat/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "line_splitter.h"
#include "plat/log.h"
#include "plat/runloop.h"

using namespace std::chrono_literals;

extern char** environ;

namespace plat {
namespace {

// After the child exits, how long a grandchild may keep its output pipes open before we stop
// reading them and report the exit.
constexpr Duration kDrainGrace = 2s;
// How long a run-and-wait waits for a child it killed.
constexpr Duration kKillWait = 10s;
// Exit polling when pidfd is not available.
constexpr Duration kReapPoll = 10ms;
constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness report, so one chatty child cannot starve the rest of the loop.
constexpr int kReadsPerWake = 16;

std::string errnoText(int e) { return std::strerror(e); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// write() without SIGPIPE killing us when the child has closed its stdin.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r;
  do {
    r = ::write(fd, data, n);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

ExitStatus statusFromWait(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.kind = ExitStatus::Kind::Signaled;
    s.signal = WTERMSIG(st);
  } else {
    s.kind = ExitStatus::Kind::Exited;
    s.code = WEXITSTATUS(st);
  }
  return s;
}

Status checkSpec(const LaunchSpec& spec) {
  if (spec.path.empty()) return makeError("no program given", EINVAL);
  if (spec.detached && spec.stdinText) return makeError(spec.path + ": a detached program takes no input", EINVAL);
  if (hasNul(spec.path) || hasNul(spec.workingDirectory)) return makeError("a path holds a NUL byte", EINVAL);
  for (const auto& a : spec.args) {
    if (hasNul(a)) return makeError("an argument of " + spec.path + " holds a NUL byte", EINVAL);
  }
  for (const auto& [k, v] : spec.env) {
    if (k.empty() || k.find('=') != std::string::npos || hasNul(k) || hasNul(v)) {
      return makeError("bad environment variable name '" + k + "' for " + spec.path, EINVAL);
    }
  }
  struct stat st {};
  if (::stat(spec.path.c_str(), &st) != 0) {
    int e = errno;
    return makeError("cannot start " + spec.path + ": " + errnoText(e), e);
  }
  if (!S_ISREG(st.st_mode)) return makeError("cannot start " + spec.path + ": not a regular file", EACCES);
  if (::faccessat(AT_FDCWD, spec.path.c_str(), X_OK, AT_EACCESS) != 0) {
    int e = errno;
    return makeError("cannot start " + spec.path + ": not executable (" + errnoText(e) + ")", e);
  }
  return okStatus();
}

std::vector<std::string> mergedEnvironment(const LaunchSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : spec.env) {
      if (key == k) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
  return env;
}

struct Pipe {
  int r = -1;
  int w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close() {
    closeFd(r);
    closeFd(w);
  }
};

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

std::string ExitStatus::describe() const {
  std::string s;
  switch (kind) {
    case Kind::Exited:
      s = "exited with code " + std::to_string(code);
      break;
    case Kind::Signaled:
      s = "killed by signal " + std::to_string(signal);
      if (const char* name = sigabbrev_np(signal)) s += std::string(" (SIG") + name + ")";
      break;
    case Kind::Unknown:
      s = "ended with an unknown status";
      break;
  }
  if (timedOut) s = "timed out and " + std::string(kind == Kind::Signaled ? "was " + s : s);
  return s;
}

struct Process::Impl : std::enable_shared_from_this<Impl> {
  // Set once at start.
  pid_t pid = -1;
  ProcessCallbacks cb;
  bool capture = false;  // run-and-wait: keep the raw bytes instead of lines
  bool detached = false;  // handed off: never killed by us
  size_t maxCapture = 0;

  RunLoop* givenLoop = nullptr;  // set before any other thread sees this; null for a worker

  // Touched only on the delivering loop's thread.
  RunLoop* loop = nullptr;
  int outFd = -1;
  int errFd = -1;
  int inFd = -1;
  int pidfd = -1;
  std::string stdinData;
  size_t stdinOffset = 0;
  detail::LineSplitter outLines{kMaxLineLength};
  detail::LineSplitter errLines{kMaxLineLength};
  RunLoop::WatchId outWatch = 0, errWatch = 0, inWatch = 0, exitWatch = 0;
  RunLoop::TimerId reapTimer = 0, graceTimer = 0;
  bool delivered = false;

  // Shared with other threads.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  bool finished = false;
  std::optional<ExitStatus> status;
  std::atomic<bool> timedOut{false};
  std::atomic<bool> outputOpen{true};  // some output pipe not yet at its end
  std::string capturedOut;  // read after finished, under mu's hand-off
  std::string capturedErr;
  bool truncated = false;

  ~Impl() {
    // The loop went away before the child ended: do not leave it running or a zombie. One
    // handed off lives on; if it has ended already, it is reaped here.
    if (detached) tryReap();
    else killAndReap();
    closeFd(outFd);
    closeFd(errFd);
    closeFd(inFd);
    closeFd(pidfd);
  }

  // Signals the child and its process group; only while unreaped, since after waitpid the pid
  // (and the group id) may belong to someone else.
  void signalLocked(int sig) {
    if (pid <= 0) return;
    if (!reaped) {
      if (::kill(-pid, sig) != 0) ::kill(pid, sig);
    } else if (outputOpen.load()) {
      // Reaped, but something of its group still holds our pipes: the group exists, so its id
      // cannot have been given to anyone else.
      ::kill(-pid, sig);
    }
  }

  void killAndReap() {
    std::lock_guard<std::mutex> lock(mu);
    if (pid <= 0 || reaped) return;
    signalLocked(SIGKILL);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    ExitStatus s;
    if (r == pid) {
      s = statusFromWait(st);
    } else {
      s.kind = ExitStatus::Kind::Unknown;
    }
    s.timedOut = timedOut.load();
    status = s;
  }

  // The delivering loop failed (a callback threw): end the child and release every waiter.
  void abandon() {
    killAndReap();
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
  }

  void emitLine(bool isErr, const std::string& line) {
    const auto& fn = isErr ? cb.onStderr : cb.onStdout;
    if (fn) fn(line);
  }

  void keep(bool isErr, const char* data, size_t n) {
    std::string& dst = isErr ? capturedErr : capturedOut;
    size_t room = maxCapture > dst.size() ? maxCapture - dst.size() : 0;
    if (n > room) truncated = true;
    dst.append(data, std::min(n, room));
  }

  void closeOutput(bool isErr) {
    int& fd = isErr ? errFd : outFd;
    RunLoop::WatchId& w = isErr ? errWatch : outWatch;
    if (fd < 0) return;
    if (w != 0) loop->unwatch(w);
    w = 0;
    closeFd(fd);
    if (outFd < 0 && errFd < 0) outputOpen = false;
    if (!capture && (isErr || !cb.onStdoutData)) {
      (isErr ? errLines : outLines).finish([&](const std::string& l) { emitLine(isErr, l); });
    }
  }

  void readOutput(bool isErr) {
    char buf[kReadChunk];
    for (int i = 0; i < kReadsPerWake; ++i) {
      int fd = isErr ? errFd : outFd;
      if (fd < 0) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        closeOutput(isErr);
        maybeFinish();
        return;
      }
      if (capture) {
        keep(isErr, buf, static_cast<size_t>(n));
      } else if (!isErr && cb.onStdoutData) {
        cb.onStdoutData(std::string_view(buf, static_cast<size_t>(n)));
      } else {
        (isErr ? errLines : outLines)
            .feed(std::string_view(buf, static_cast<size_t>(n)), [&](const std::string& l) { emitLine(isErr, l); });
      }
    }
  }

  void writeInput() {
    while (inFd >= 0 && stdinOffset < stdinData.size()) {
      ssize_t n = writeNoSigpipe(inFd, stdinData.data() + stdinOffset, stdinData.size() - stdinOffset);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;  // the child closed its end: the rest is not wanted
      stdinOffset += static_cast<size_t>(n);
    }
    closeInput();
  }

  void closeInput() {
    if (inWatch != 0) loop->unwatch(inWatch);
    inWatch = 0;
    closeFd(inFd);
    stdinData.clear();
    stdinData.shrink_to_fit();
  }

  // Reads the exit status if the child has ended. Returns true once reaped.
  bool tryReap() {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r == pid) {
      status = statusFromWait(st);
    } else {
      // Someone else reaped it (SIGCHLD ignored, or a stray waitpid(-1)): say so, do not invent a code.
      logError("process " + std::to_string(pid) + ": exit status lost: " + errnoText(errno));
      ExitStatus s;
      s.kind = ExitStatus::Kind::Unknown;
      status = s;
    }
    status->timedOut = timedOut.load();
    return true;
  }

  void onChildExit() {
    if (!tryReap()) return;
    if (exitWatch != 0) loop->unwatch(exitWatch);
    exitWatch = 0;
    closeFd(pidfd);
    if (reapTimer != 0) loop->cancelTimer(reapTimer);
    reapTimer = 0;
    // What the child wrote before it ended is in the pipes already.
    readOutput(false);
    readOutput(true);
    if (outFd >= 0 || errFd >= 0) {
      auto self = shared_from_this();
      graceTimer = loop->addTimer(kDrainGrace, [self] {
        self->graceTimer = 0;
        self->closeOutput(false);
        self->closeOutput(true);
        self->maybeFinish();
      });
    }
    maybeFinish();
  }

  void maybeFinish() {
    if (delivered) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!reaped) return;
    }
    if (outFd >= 0 || errFd >= 0) return;
    delivered = true;
    closeInput();
    if (graceTimer != 0) loop->cancelTimer(graceTimer);
    graceTimer = 0;
    ExitStatus s;
    {
      std::lock_guard<std::mutex> lock(mu);
      s = *status;
    }
    if (cb.onExit) cb.onExit(s);
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    cv.notify_all();
    cb = ProcessCallbacks{};  // drops what the callbacks hold, on the thread that ran them
  }

  // Puts the watches on l. Each holds the Impl alive until the child is done.
  void attach(RunLoop& l) {
    loop = &l;
    auto self = shared_from_this();
    if (outFd >= 0) {
      outWatch = l.watchFd(outFd, kReadable, [self](uint32_t) { self->readOutput(false); }, kCommonModes);
      if (outWatch == 0) closeOutput(false);  // cannot happen for a pipe; never wait on it anyway
    }
    if (errFd >= 0) {
      errWatch = l.watchFd(errFd, kReadable, [self](uint32_t) { self->readOutput(true); }, kCommonModes);
      if (errWatch == 0) closeOutput(true);
    }
    if (inFd >= 0) {
      inWatch = l.watchFd(inFd, kWritable, [self](uint32_t) { self->writeInput(); }, kCommonModes);
      if (inWatch == 0) closeInput();
    }
    if (pidfd >= 0) exitWatch = l.watchFd(pidfd, kReadable, [self](uint32_t) { self->onChildExit(); }, kCommonModes);
    if (exitWatch == 0) {
      closeFd(pidfd);
      reapTimer = l.addTimer(kReapPoll, [self] { self->onChildExit(); }, kReapPoll, kCommonModes);
    }
  }

  Status spawn(const LaunchSpec& spec) {
    Pipe in;
    Pipe out;
    Pipe err;
    auto fail = [&](const std::string& what, int e) {
      in.close();
      out.close();
      err.close();
      return makeError("cannot start " + spec.path + ": " + what + ": " + errnoText(e), e);
    };
    if (spec.stdinText && !in.open()) return fail("pipe", errno);
    if (!spec.detached && (!out.open() || !err.open())) return fail("pipe", errno);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (spec.stdinText) {
      posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (spec.detached) {
      // Nothing of ours, not even our terminal or a pipe someone reads to its end.
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, out.w, 1);
      posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    }
    if (!spec.workingDirectory.empty()) {
      posix_spawn_file_actions_addchdir_np(&fa, spec.workingDirectory.c_str());
    }
    // Nothing of ours leaks into the child, whatever another library forgot to mark close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);  // an ignored SIGPIPE is not inherited
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.detached) {
      // A session of its own (so also a group of its own, for kill()): nothing aimed at our
      // group or terminal, a hang-up or an interrupt, reaches it.
      flags |= POSIX_SPAWN_SETSID;
    } else {
      posix_spawnattr_setpgroup(&attr, 0);  // so kill() reaches what the child starts
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argStrings;
    argStrings.push_back(spec.path);
    argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = mergedEnvironment(spec);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t child = -1;
    int rc = ::posix_spawn(&child, spec.path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("spawn", rc);

    pid = child;
    detached = spec.detached;
    closeFd(in.r);
    closeFd(out.w);
    closeFd(err.w);
    inFd = in.w;
    outFd = out.r;
    errFd = err.r;
    if (outFd >= 0) setNonBlocking(outFd);
    if (errFd >= 0) setNonBlocking(errFd);
    if (outFd < 0 && errFd < 0) outputOpen = false;
    if (inFd >= 0) {
      setNonBlocking(inFd);
      stdinData = *spec.stdinText;
    }
    pidfd = openPidfd(child);
    return okStatus();
  }
};

namespace {

Result<std::shared_ptr<Process::Impl>> launch(const LaunchSpec& spec, ProcessCallbacks callbacks) {
  Status ok = checkSpec(spec);
  if (!ok) return ok.error();
  auto impl = std::make_shared<Process::Impl>();
  impl->cb = std::move(callbacks);
  Status started = impl->spawn(spec);
  if (!started) return started.error();
  return impl;
}

void runOnWorker(std::shared_ptr<Process::Impl> impl) {
  std::thread([impl]() mutable {
    try {
      RunLoop& loop = RunLoop::current();
      impl->attach(loop);
      loop.run();  // Finished once the child is reaped and its pipes are closed
    } catch (const std::exception& e) {
      logError(std::string("process worker: a callback threw: ") + e.what());
      impl->abandon();
    } catch (...) {
      logError("process worker: a callback threw");
      impl->abandon();
    }
    impl.reset();  // before the thread's loop goes away
  }).detach();
}

}  // namespace

Result<Process> Process::start(const LaunchSpec& spec, ProcessCallbacks callbacks, RunLoop& loop) {
  auto impl = launch(spec, std::move(callbacks));
  if (!impl) return impl.error();
  std::shared_ptr<Impl> p = *impl;
  p->givenLoop = &loop;
  if (&RunLoop::current() == &loop) {
    p->attach(loop);
  } else {
    // Attached on the loop's own thread, so no callback can run while the watches are set up.
    loop.post([p, l = &loop] { p->attach(*l); });
  }
  return Process(std::move(p));
}

Result<Process> Process::startOnWorker(const LaunchSpec& spec, ProcessCallbacks callbacks) {
  auto impl = launch(spec, std::move(callbacks));
  if (!impl) return impl.error();
  runOnWorker(*impl);
  return Process(std::move(*impl));
}

pid_t Process::pid() const { return impl_->pid; }

bool Process::finished() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->finished;
}

std::optional<ExitStatus> Process::status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

void Process::kill(int sig) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->signalLocked(sig);
}

bool Process::waitFor(Duration timeout) {
  if (impl_->givenLoop != nullptr && impl_->givenLoop == &RunLoop::current()) {
    // Blocking here would stop the very loop that delivers: pump it instead.
    RunLoop& l = *impl_->givenLoop;
    l.runUntil([this] { return finished(); }, timeout, l.currentMode());
    return finished();
  }
  std::unique_lock<std::mutex> lock(impl_->mu);
  return clock().waitUntil(impl_->cv, lock, deadlineAfter(timeout), [this] { return impl_->finished; });
}

Result<RunOutput> runAndWait(const LaunchSpec& spec, Duration timeout, size_t maxCapture) {
  if (spec.detached) return makeError(spec.path + ": a detached program is not waited for", EINVAL);
  Status ok = checkSpec(spec);
  if (!ok) return ok.error();
  auto impl = std::make_shared<Process::Impl>();
  impl->capture = true;
  impl->maxCapture = maxCapture;
  Status started = impl->spawn(spec);
  if (!started) return started.error();
  runOnWorker(impl);
  auto finishedBy = [&](Duration t) {
    std::unique_lock<std::mutex> lock(impl->mu);
    return clock().waitUntil(impl->cv, lock, deadlineAfter(t), [&] { return impl->finished; });
  };
  if (!finishedBy(timeout)) {
    impl->timedOut = true;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->signalLocked(SIGKILL);
    }
    // Killed: the exit follows at once; output still held open by an escaped grandchild is cut
    // off by the drain grace. Bounded all the same: a child stuck in the kernel ignores SIGKILL.
    if (!finishedBy(kDrainGrace + kKillWait)) {
      return makeError(spec.path + " timed out and did not end when killed", ETIMEDOUT);
    }
  }
  std::lock_guard<std::mutex> lock(impl->mu);
  RunOutput r;
  r.status = *impl->status;
  r.status.timedOut = impl->timedOut.load();
  r.out = std::move(impl->capturedOut);
  r.err = std::move(impl->capturedErr);
  r.truncated = impl->truncated;
  return r;
}

}  // namespace plat
