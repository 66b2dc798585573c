// The polkit authority: pkexec starts our helper once (polkit asks the user in its own agent),
// and the helper then runs each privileged program of the run that we send it over its pipe.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "plat/bytes.h"
#include "plat/log.h"
#include "plat/security.h"
#include "plat/system.h"

extern char** environ;

namespace plat::security {

namespace hp = helper_protocol;

// The installed helper, which the polkit action names; in a build tree the one built beside us.
std::string defaultHelperPath() {
  // dladdr names the shared object that holds this function, and its folder leads to a bin folder
  // beside it. From /b/lib/a.so the candidate is /b/lib/../bin/ov-privileged-helper, taken only
  // when it is an executable file.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&defaultHelperPath), &info) && info.dli_fname) {
    std::string lib = info.dli_fname;
    auto slash = lib.rfind('/');
    if (slash != std::string::npos) {
      std::string built = lib.substr(0, slash) + "/../bin/ov-privileged-helper";
      if (isExecutableFile(built)) return built;
    }
  }
  return "/usr/libexec/orvek/ov-privileged-helper";
}

// State shared by the calling threads and the reader thread, which holds its own shared_ptr to it.
// The reader notifies cv after each frame and once more at the end, so waiters test hello, start
// or exited in their predicates.
struct PolkitAuthority::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  pid_t pid = -1;
  int toHelper = -1;
  std::thread reader;
  // Both go from false to true once and never back; a helper that ended is replaced by a new Impl.
  bool hello = false, exited = false;
  int exitCode = -1;  // the launcher's exit code, or -1 when killed
  // The run in progress.
  bool running = false;
  // None while the answer to an 'R' frame is awaited; an 'S' or 'E' frame, or the helper's end,
  // settles it.
  enum class Start { None, Started, Failed } start = Start::None;
  std::string startError;
  ProcessCallbacks callbacks;
  std::string partialLine;  // output not yet ended by a newline, for a caller of lines

  void readLoop(int fd);
  void output(std::string_view bytes, bool atEnd);
  void finishRun(const ExitStatus& st);
};

// Copies the callbacks and cuts the lines under the lock, but calls out without it, so a callback
// may ask helperRunning() without blocking on a mutex its own thread holds. With onStdoutData set,
// the bytes go there uncut and partialLine stays unused.
void PolkitAuthority::Impl::output(std::string_view bytes, bool atEnd) {
  std::function<void(std::string_view)> onData;
  std::function<void(const std::string&)> onLine;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex);
    if (!running) return;
    onData = callbacks.onStdoutData;
    onLine = callbacks.onStdout;
    if (!onData) {
      partialLine.append(bytes);
      size_t nl;
      // "ab\ncd" yields the line "ab" and keeps "cd" for the bytes that follow.
      while ((nl = partialLine.find('\n')) != std::string::npos) {
        lines.push_back(partialLine.substr(0, nl));
        partialLine.erase(0, nl + 1);
      }
      // Output without newlines is handed on in pieces, so partialLine stays bounded; a rest of
      // exactly kMaxLineLength still waits.
      while (partialLine.size() > kMaxLineLength) {
        lines.push_back(partialLine.substr(0, kMaxLineLength));
        partialLine.erase(0, kMaxLineLength);
      }
      if (atEnd && !partialLine.empty()) lines.push_back(std::exchange(partialLine, {}));
    }
  }
  if (onData) {
    if (!bytes.empty()) onData(bytes);
    return;
  }
  if (onLine)
    for (const auto& l : lines) onLine(l);
}

// Flushes an unended last line before the exit is reported, so onExit comes after the run's
// output. Whoever finds running already false returns, which keeps onExit to one call per run.
void PolkitAuthority::Impl::finishRun(const ExitStatus& st) {
  output({}, true);
  std::function<void(const ExitStatus&)> onExit;
  {
    std::lock_guard lock(mutex);
    if (!running) return;
    running = false;
    onExit = std::move(callbacks.onExit);
    callbacks = {};
    partialLine.clear();
  }
  cv.notify_all();
  if (onExit) onExit(st);
}

// Body of the reader thread: turns the helper's bytes into frames, and after the last one reaps
// the launcher and closes any run still open.
void PolkitAuthority::Impl::readLoop(int fd) {
  std::string buffer;
  char chunk[16384];
  bool bad = false;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // One read may bring several frames or a part of one; takeFrame leaves an incomplete frame in
    // buffer for the next read.
    while (auto f = hp::takeFrame(buffer, bad)) {
      if (f->kind == 'H') {
        std::lock_guard lock(mutex);
        hello = true;
      } else if (f->kind == 'S' || f->kind == 'E') {
        std::lock_guard lock(mutex);
        start = f->kind == 'S' ? Start::Started : Start::Failed;
        startError = f->payload;
        // The program never started, so no onExit is due: with running cleared, finishRun at the
        // end of this loop passes it over and the next run can begin.
        if (f->kind == 'E') running = false;
      } else if (f->kind == 'D') {
        output(f->payload, false);
      } else if (f->kind == 'O') {
        // The payload is already one line, so it bypasses partialLine.
        std::function<void(const std::string&)> onOut;
        {
          std::lock_guard lock(mutex);
          if (running) onOut = callbacks.onStdout;
        }
        if (onOut) onOut(f->payload);
      } else if (f->kind == 'X') {
        ExitStatus st;
        ByteReader r(f->payload.data(), f->payload.size());
        // Two big-endian numbers: 0 then 1 means exit code 1, while 1 then 15 means ended by
        // signal 15. A payload too short for both gives Unknown.
        uint32_t kind = 0, code = 0;
        if (r.u32be(kind) && r.u32be(code)) {
          st.kind = kind == 0 ? ExitStatus::Kind::Exited : ExitStatus::Kind::Signaled;
          (kind == 0 ? st.code : st.signal) = static_cast<int>(code);
        } else {
          st.kind = ExitStatus::Kind::Unknown;
        }
        finishRun(st);
      }
      cv.notify_all();
    }
    if (bad) {
      logError("privileged helper: malformed reply, giving it up");
      break;
    }
  }
  ::close(fd);
  int status = 0;
  pid_t p;
  {
    std::lock_guard lock(mutex);
    p = pid;
  }
  // After a malformed reply the child may still be running, and the waitpid below would block on
  // it.
  if (bad && p > 0) ::kill(p, SIGTERM);
  while (p > 0 && ::waitpid(p, &status, 0) < 0 && errno == EINTR) {
  }
  ExitStatus lost;
  lost.kind = ExitStatus::Kind::Unknown;
  finishRun(lost);  // a run the helper took with it
  {
    std::lock_guard lock(mutex);
    // Set only after waitpid, so a waiter that sees exited also finds the final exitCode under the
    // same lock.
    exited = true;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Only an unanswered start turns into a failure; a run that had started keeps Started and was
    // ended by finishRun above.
    if (start == Start::None) start = Start::Failed;
  }
  cv.notify_all();
}

PolkitAuthority::PolkitAuthority(PolkitSettings settings) : settings_(std::move(settings)) {
  if (settings_.helper.empty()) settings_.helper = defaultHelperPath();
}

PolkitAuthority::~PolkitAuthority() { release(); }

bool PolkitAuthority::helperRunning() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  return impl_->hello && !impl_->exited;
}

// Keeps a helper that still serves; otherwise clears away the last one, starts another and waits
// for its 'H' frame. If the launcher ends before that frame, its exit code decides the result.
AuthStatus PolkitAuthority::authenticate(const RightRequest& request, Duration lifetime) {
  if (helperRunning()) return AuthStatus::Success;
  release();
  // The helper never outlives the right: at most an hour.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::min<Duration>(lifetime, std::chrono::hours(1)));
  // At least one second: 500 ms is cut to 0 and raised to 1, while two hours were already limited
  // to 3600.
  std::vector<std::string> argv{settings_.launcher, settings_.helper, "--lifetime", std::to_string(std::max<int64_t>(secs.count(), 1))};
  if (systemRoot() != "/") {
    argv.push_back("--system-root");
    argv.push_back(systemRoot());
  }
  int in[2], out[2];
  // Close-on-exec keeps our pipe ends out of the child; the dup2 copies on 0 and 1 lose that flag.
  // The child's ends are closed here after the spawn, since an open write end would keep readLoop
  // from seeing the end of the output.
  if (::pipe2(in, O_CLOEXEC) != 0) return AuthStatus::Internal;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return AuthStatus::Internal;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, settings_.launcher.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    logError("privileged helper: cannot start " + settings_.launcher + ": " + std::strerror(rc));
    return AuthStatus::Internal;
  }
  auto impl = std::make_shared<Impl>();
  impl->pid = pid;
  impl->toHelper = in[1];
  // The thread keeps impl alive through its own reference and takes over out[0], which readLoop
  // closes.
  impl->reader = std::thread([impl, fd = out[0]] { impl->readLoop(fd); });
  impl_ = impl;

  std::unique_lock lock(impl->mutex);
  bool done = clock().waitUntil(impl->cv, lock, deadlineAfter(settings_.startTimeout),
                                [&] { return impl->hello || impl->exited; });
  if (impl->hello && !impl->exited) return AuthStatus::Success;
  int code = impl->exitCode;
  // release() locks the same mutex, so it must be free by then.
  lock.unlock();
  if (!done) logError("privileged helper: no answer from the authentication in time");
  release();
  // pkexec: 126 when the dialog was dismissed, 127 when authentication failed.
  if (code == 126) return AuthStatus::Canceled;
  // When time ran out the launcher had not ended and code is still -1, so done has to tell this
  // case from an internal failure.
  if (code == 127 || !done) return AuthStatus::Denied;
  (void)request;
  return AuthStatus::Internal;
}

// Returns once the helper says the program started, or failed to; output and exit follow later
// through the callbacks, on the reader thread. One run at a time, because the frames carry no run
// number.
Status PolkitAuthority::runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) {
  auto impl = impl_;
  if (!impl) return makeError("no privileged helper", static_cast<int>(AuthStatus::Denied));
  std::unique_lock lock(impl->mutex);
  if (!impl->hello || impl->exited) return makeError("the privileged helper has ended", static_cast<int>(AuthStatus::Denied));
  if (impl->running) return makeError("a privileged program is running already");
  std::vector<std::string> argv{spec.path};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::string frame;
  hp::writeFrame(frame, 'R', hp::encodeArgv(argv));
  impl->running = true;
  // A Started left from the previous run would end the wait below at once.
  impl->start = Impl::Start::None;
  impl->callbacks = std::move(callbacks);
  const char* p = frame.data();
  size_t left = frame.size();
  // A pipe may take only part of a long frame, so the rest is sent from where the last write
  // stopped.
  while (left > 0) {
    ssize_t n = ::write(impl->toHelper, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      impl->running = false;
      impl->callbacks = {};
      return makeError("the privileged helper does not listen", static_cast<int>(AuthStatus::StartFailed));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  clock().waitUntil(impl->cv, lock, deadlineAfter(std::chrono::seconds(30)),
                    [&] { return impl->start != Impl::Start::None || impl->exited; });
  if (impl->start == Impl::Start::Started) return okStatus();
  std::string why = impl->startError.empty() ? "no answer" : impl->startError;
  // No answer came: with running false, output() and finishRun() ignore whatever still arrives for
  // this run.
  if (impl->running) {
    impl->running = false;
    impl->callbacks = {};
  }
  return makeError("privileged start failed: " + why, static_cast<int>(AuthStatus::StartFailed));
}

void PolkitAuthority::release() {
  // Emptying impl_ first makes a second call, such as the destructor's, do nothing.
  auto impl = std::move(impl_);
  if (!impl) return;
  int fd;
  {
    std::lock_guard lock(impl->mutex);
    fd = impl->toHelper;
    impl->toHelper = -1;
  }
  if (fd >= 0) ::close(fd);  // the helper ends at the end of its input
  if (impl->reader.joinable()) {
    // A helper that does not end within a few seconds is stopped.
    std::unique_lock lock(impl->mutex);
    bool ended = clock().waitUntil(impl->cv, lock, deadlineAfter(std::chrono::seconds(5)), [&] { return impl->exited; });
    pid_t pid = impl->pid;
    // The reader needs this mutex to finish, so joining with it held would never return.
    lock.unlock();
    if (!ended && pid > 0) ::kill(pid, SIGTERM);
    impl->reader.join();
  }
}

}  // namespace plat::security
