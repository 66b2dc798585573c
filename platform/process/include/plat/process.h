// plat::Process: programs started by path and argv (posix_spawn, never a shell). Output comes by
// line on a run loop or on a worker thread; the exit status is always read and reported.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plat/api.h"
#include "plat/clock.h"
#include "plat/result.h"

namespace plat {

class RunLoop;

// What to start. The program is found by its path only (no PATH search; see findProgram).
struct LaunchSpec {
  std::string path;
  std::vector<std::string> args;                            // argv[1...]; argv[0] is the path
  std::vector<std::pair<std::string, std::string>> env;     // added to (or replacing in) ours
  std::string workingDirectory;                             // empty: ours
  std::optional<std::string> stdinText;                     // written, then closed; none: /dev/null
  // A program handed off rather than run: in a session of its own, its three standard
  // descriptors on /dev/null (no pipes kept, so no output callbacks and no stdinText), and never
  // killed by us: not when its handles or its loop go away, not when this program exits. Its
  // exit status is still read, and onExit made, while the delivering loop runs.
  bool detached = false;
};

struct ExitStatus {
  enum class Kind { Exited, Signaled, Unknown };  // Unknown: reaped by someone else
  Kind kind = Kind::Exited;
  int code = 0;           // exit code when Exited
  int signal = 0;         // signal number when Signaled
  bool timedOut = false;  // killed because a run-and-wait ran out of time
  bool success() const { return kind == Kind::Exited && code == 0 && !timedOut; }
  std::string describe() const;  // "exited with code 3", "killed by signal 9", ...
};

// Callbacks run on the delivery thread, lines without their newline. Lines are at most
// kMaxLineLength bytes; a longer one arrives in pieces. A last line without newline comes at
// end of output. onExit comes last, after every line.
struct ProcessCallbacks {
  std::function<void(const std::string& line)> onStdout;
  // Standard output as it came, in pieces of any size, nothing added; when set, onStdout is
  // not called.
  std::function<void(std::string_view bytes)> onStdoutData;
  std::function<void(const std::string& line)> onStderr;
  std::function<void(const ExitStatus& status)> onExit;
};

inline constexpr size_t kMaxLineLength = 64 * 1024;

// A started program. A handle: copies refer to the same child, and dropping every handle
// neither stops the child nor its callbacks.
class PLAT_API Process {
 public:
  // Output and exit are delivered on loop's thread, through fd watches in every mode.
  static Result<Process> start(const LaunchSpec& spec, ProcessCallbacks callbacks, RunLoop& loop);
  // Output and exit are delivered on a worker thread of this child's own.
  static Result<Process> startOnWorker(const LaunchSpec& spec, ProcessCallbacks callbacks);

  pid_t pid() const;
  bool finished() const;                     // exit status read and every callback made
  std::optional<ExitStatus> status() const;  // once the child has been reaped
  // Sends sig to the child and what it started (its process group) while it is not reaped.
  void kill(int sig = SIGTERM);
  // Until finished() or the clock time-out. On the delivering loop's own thread it runs that
  // loop (nested, in its current mode) rather than block it.
  bool waitFor(Duration timeout = kNever);

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct RunOutput {
  ExitStatus status;
  std::string out;  // stdout and stderr as the child wrote them
  std::string err;
  bool truncated = false;  // more than maxCapture bytes came on a stream
};

// Starts a program, waits for it at most timeout of clock time (then kills it and its process
// group and reports timedOut) and captures its output; a detached spec is refused. Each stream keeps at most maxCapture
// bytes. Under the virtual clock a time-out passes at once: real programs want the real or
// scaled clock.
PLAT_API Result<RunOutput> runAndWait(const LaunchSpec& spec, Duration timeout,
                                      size_t maxCapture = 16 * 1024 * 1024);

// True when path names a regular file we may execute.
PLAT_API bool isExecutableFile(const std::string& path);
// The first executable name found in $PATH (an explicit lookup: nothing ever goes through a shell).
PLAT_API std::optional<std::string> findProgram(const std::string& name);

// Opens url in the user's browser ("xdg-open URL"). With a recorder set, records it instead of
// starting anything (tests, the demo).
PLAT_API Status openUrl(const std::string& url);
PLAT_API void setUrlRecorder(std::function<void(const std::string& url)> recorder);  // empty: off

}  // namespace plat
