// Starting programs: output by line on the run loop, exit status, errors, argv, stdin, time-outs.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plat/process.h"
#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

const char* kChild = OV_TEST_CHILD;

// The first argument picks what the test child does ("split", "count", "sleep" and so on); the
// rest are parameters of that behaviour.
LaunchSpec child(std::vector<std::string> args) {
  LaunchSpec s;
  s.path = kChild;
  s.args = std::move(args);
  return s;
}

// What a child delivered through the callbacks, in order.
struct Trace {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> order;  // "out", "err", "exit"
  std::optional<ExitStatus> exit;
  std::thread::id thread;

  // The callbacks hold this Trace's address, so it must neither move nor go away before the exit
  // has been delivered. The tests keep it in a local declared before the process and pump until
  // exit is set.
  ProcessCallbacks callbacks() {
    ProcessCallbacks cb;
    cb.onStdout = [this](const std::string& l) {
      out.push_back(l);
      order.push_back("out");
      // Only stdout records the thread, so a test that looks at it needs a child that prints
      // there.
      thread = std::this_thread::get_id();
    };
    cb.onStderr = [this](const std::string& l) {
      err.push_back(l);
      order.push_back("err");
    };
    cb.onExit = [this](const ExitStatus& s) {
      exit = s;
      order.push_back("exit");
    };
    return cb;
  }
};

// Runs the current loop until the child has reported its exit.
void pumpUntilExit(Trace& t) {
  ASSERT_EQ(RunLoop::current().runUntil([&] { return t.exit.has_value(); }, 30s), RunResult::Done);
}

// Expects that the library has already collected the child. waitpid then fails with ECHILD; a
// result of 0 would mean the child still runs, and the pid itself would mean a zombie was left for
// us.
void expectReaped(pid_t pid) {
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1) << "child " << pid << " left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLoop, LinesAndExitStatusArriveOnTheLoop) {
  Trace t;
  auto p = Process::start(child({"split"}), t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_GT(p->pid(), 0);
  pumpUntilExit(t);
  // A line cut across writes is joined; the empty line is kept; the last one has no newline.
  EXPECT_THAT(t.out, ElementsAre("hello", "world", "", "last"));
  EXPECT_THAT(t.err, ElementsAre("warning"));
  EXPECT_EQ(t.thread, std::this_thread::get_id());
  // The exit must come after the last piece of output on both streams, so a caller can treat
  // onExit as the end of everything.
  EXPECT_EQ(t.order.back(), "exit");
  ASSERT_TRUE(t.exit.has_value());
  EXPECT_EQ(t.exit->kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(t.exit->code, 3);
  EXPECT_FALSE(t.exit->success());
  EXPECT_EQ(t.exit->describe(), "exited with code 3");
  EXPECT_TRUE(p->finished());
  EXPECT_EQ(p->status()->code, 3);
  expectReaped(p->pid());
}

TEST(ProcessLoop, OutputAsBytesKeepsEveryByteAndAddsNone) {
  Trace t;
  std::string bytes;
  ProcessCallbacks cb = t.callbacks();
  // Set on top of the line callback from Trace: when both are there, the byte callback takes
  // stdout and onStdout stays silent. stderr still comes by line.
  cb.onStdoutData = [&](std::string_view b) { bytes.append(b); };
  auto p = Process::start(child({"split"}), cb, RunLoop::current());
  ASSERT_TRUE(p.ok()) << p.error().message;
  pumpUntilExit(t);
  EXPECT_EQ(bytes, "hello\nworld\n\nlast");  // the pieces joined, no newline at the end
  EXPECT_TRUE(t.out.empty());                 // lines are not made as well
  EXPECT_THAT(t.err, ElementsAre("warning"));
  EXPECT_EQ(t.order.back(), "exit");
}

TEST(ProcessLoop, WaitOnTheDeliveringThreadPumpsItsLoop) {
  Trace t;
  auto p = Process::start(child({"count", "w", "4"}), t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok());
  // No runUntil here: the callbacks are due on this very thread, so waitFor has to run the loop
  // itself. If it merely blocked, the lines and the exit could not be delivered.
  EXPECT_TRUE(p->waitFor(30s));
  EXPECT_EQ(t.out.size(), 4u);
  ASSERT_TRUE(t.exit.has_value());
  EXPECT_EQ(t.exit->code, 4);
}

TEST(ProcessLoop, ExitCodesAndSignalsAreReported) {
  {
    Trace t;
    auto p = Process::start(child({"exit", "0"}), t.callbacks(), RunLoop::current());
    ASSERT_TRUE(p.ok());
    pumpUntilExit(t);
    EXPECT_TRUE(t.exit->success());
  }
  {
    Trace t;
    auto p = Process::start(child({"signal"}), t.callbacks(), RunLoop::current());
    ASSERT_TRUE(p.ok());
    pumpUntilExit(t);
    EXPECT_THAT(t.out, ElementsAre("going"));
    EXPECT_EQ(t.exit->kind, ExitStatus::Kind::Signaled);
    EXPECT_EQ(t.exit->signal, SIGUSR1);
    EXPECT_EQ(t.exit->describe(), "killed by signal " + std::to_string(SIGUSR1) + " (SIGUSR1)");
  }
}

TEST(ProcessLoop, KillEndsTheChild) {
  Trace t;
  auto p = Process::start(child({"sleep"}), t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok());
  // The kill comes from a timer, so it happens while the loop is already running. The lambda
  // refers to p, which stays in scope until the pump below returns.
  RunLoop::current().addTimer(5ms, [&] { p->kill(); });
  pumpUntilExit(t);
  EXPECT_EQ(t.exit->kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(t.exit->signal, SIGTERM);
  expectReaped(p->pid());
  p->kill();  // after the reap: does nothing (the pid may be someone else's by now)
}

TEST(ProcessLoop, DroppedHandleStillDeliversAndReaps) {
  Trace t;
  pid_t pid = 0;
  {
    auto p = Process::start(child({"count", "n", "3"}), t.callbacks(), RunLoop::current());
    ASSERT_TRUE(p.ok());
    // Copied out because the handle ends with this block, while the pid is still needed for the
    // reap check.
    pid = p->pid();
  }
  pumpUntilExit(t);
  EXPECT_THAT(t.out, ElementsAre("n 0", "n 1", "n 2"));
  EXPECT_EQ(t.exit->code, 3);
  expectReaped(pid);
}

TEST(ProcessLoop, OutputKeepsFlowingDuringAModalRun) {
  Trace t;
  auto p = Process::start(child({"split"}), t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok());
  // Passes only if the pipes and the exit are served in the modal mode as well as in the loop's
  // ordinary one.
  EXPECT_EQ(RunLoop::current().runUntil([&] { return t.exit.has_value(); }, 30s, RunMode::ModalPanel),
            RunResult::Done);
  EXPECT_EQ(t.out.size(), 4u);
}

TEST(ProcessLoop, LongLinesAreCutAtTheBound) {
  Trace t;
  // Two full pieces and a rest: the x's come as kMaxLineLength, kMaxLineLength and 100 bytes, and
  // the child's "end" makes the fourth line.
  size_t n = kMaxLineLength * 2 + 100;
  auto p = Process::start(child({"long", std::to_string(n)}), t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok());
  pumpUntilExit(t);
  ASSERT_EQ(t.out.size(), 4u);
  EXPECT_EQ(t.out[0].size(), kMaxLineLength);
  EXPECT_EQ(t.out[1].size(), kMaxLineLength);
  EXPECT_EQ(t.out[2], std::string(100, 'x'));
  EXPECT_EQ(t.out[3], "end");
}

TEST(ProcessLoop, StdinTextReachesTheProgram) {
  Trace t;
  LaunchSpec s = child({"cat"});
  // "second" has no newline, so it comes back only once cat sees the end of its input. The test
  // thus also needs stdin to be closed after the text has been written.
  s.stdinText = "first line\nsecond";
  auto p = Process::start(s, t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok());
  pumpUntilExit(t);
  EXPECT_THAT(t.out, ElementsAre("first line", "second"));
  EXPECT_TRUE(t.exit->success());
}

TEST(ProcessLoop, StdinNotReadByTheChildIsDroppedQuietly) {
  // The child exits without reading: our writes meet a closed pipe (EPIPE, no SIGPIPE death).
  Trace t;
  LaunchSpec s = child({"noread"});
  // Far more than a pipe holds (64 KiB by default on Linux), so the write cannot finish before the
  // child is gone.
  s.stdinText = std::string(4 * 1024 * 1024, 'y');
  auto p = Process::start(s, t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok());
  pumpUntilExit(t);
  EXPECT_TRUE(t.exit->success());
}

// Every bad request goes through both Process::start and runAndWait. Each must fail at the call
// itself, with an errno value and a message, and must not report an exit for a child that never
// ran.
TEST(ProcessStart, BadRequestsAreErrorsNotExitCodes) {
  char dirTemplate[] = "/tmp/ov-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  std::string plain = dir + "/plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644));

  struct Case {
    const char* what;
    LaunchSpec spec;
    int code;
  };
  LaunchSpec missing;
  missing.path = dir + "/no-such-program";
  LaunchSpec directory;
  directory.path = dir;
  LaunchSpec notExecutable;
  notExecutable.path = plain;
  LaunchSpec empty;
  // The explicit length 3 keeps the NUL and the b; built from the bare literal, the string would
  // stop after "a" and be a valid argument.
  LaunchSpec nulArg = child({std::string("a\0b", 3)});
  LaunchSpec badEnv = child({"env", "X"});
  badEnv.env = {{"A=B", "c"}};
  LaunchSpec badDir = child({"pwd"});
  badDir.workingDirectory = dir + "/missing-folder";
  std::vector<Case> cases = {
      {"missing", missing, ENOENT},
      {"a directory", directory, EACCES},
      {"not executable", notExecutable, EACCES},
      {"no path", empty, EINVAL},
      {"NUL in an argument", nulArg, EINVAL},
      {"'=' in an environment name", badEnv, EINVAL},
      {"missing working directory", badDir, ENOENT},
  };
  for (const Case& c : cases) {
    bool called = false;
    ProcessCallbacks cb;
    cb.onExit = [&](const ExitStatus&) { called = true; };
    auto p = Process::start(c.spec, cb, RunLoop::current());
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().code, c.code) << c.what << ": " << p.error().message;
    EXPECT_FALSE(p.error().message.empty());
    auto r = runAndWait(c.spec, 10s);
    EXPECT_FALSE(r.ok()) << c.what;
    // Gives the loop a turn, so that an onExit queued by mistake would run now and set called
    // while it is still in scope.
    RunLoop::current().runFor(1ms);
    EXPECT_FALSE(called) << c.what;
  }
  std::remove(plain.c_str());
  ::rmdir(dir.c_str());
}

// Strings that a shell would split, expand or execute. They come through whole only if the
// arguments go straight to exec, without a command line being put together on the way.
TEST(ProcessStart, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {
      "two words", "'single'", "\"double\"", "a;b", "; rm -rf /tmp/ov-nothing", "$(touch /tmp/ov-pwned)",
      "`id`", "line one\nline two", "", "*", "-n", "\\", "$HOME", "|", "&&", "> out", "caf\xc3\xa9"};
  LaunchSpec s = child({"args"});
  s.args.insert(s.args.end(), args.begin(), args.end());
  auto r = runAndWait(s, 30s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->status.describe();
  std::string want;
  // The child ends each argument with a NUL, the one byte an argument cannot contain. So "" shows
  // up as a lone NUL, and "line one\nline two" is still seen as one argument.
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(r->out, want);
  // The file would exist if anything had run the $(touch ...) argument.
  EXPECT_NE(::access("/tmp/ov-pwned", F_OK), 0);
}

TEST(ProcessStart, EnvironmentAndWorkingDirectory) {
  LaunchSpec s = child({"env", "OV_PROCESS_X"});
  s.env = {{"OV_PROCESS_X", "a b;c"}};
  auto r = runAndWait(s, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a b;c\n");

  // An addition replaces what we have.
  ::setenv("OV_PROCESS_Y", "ours", 1);
  s = child({"env", "OV_PROCESS_Y"});
  s.env = {{"OV_PROCESS_Y", "theirs"}};
  r = runAndWait(s, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "theirs\n");
  // Without the addition the child sees our own value again: env is laid over the inherited
  // environment and does not replace it as a whole.
  s.env.clear();
  r = runAndWait(s, 30s);
  EXPECT_EQ(r->out, "ours\n");
  ::unsetenv("OV_PROCESS_Y");

  s = child({"pwd"});
  s.workingDirectory = "/";
  r = runAndWait(s, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/\n");
}

TEST(ProcessStart, ChildGetsOnlyItsThreeStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be one of the standard descriptors and would prove nothing about leaks.
  ASSERT_GE(leaky, 3);
  auto r = runAndWait(child({"fds"}), 30s);
  ::close(leaky);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "0\n1\n2\n");
}

// An ignored signal stays ignored across exec, whereas a handler is reset to the default. The
// launch therefore has to restore SIGPIPE in the child. The test sets our own disposition back
// before it asserts, so an early return leaves nothing changed for later tests.
TEST(ProcessStart, IgnoredSigpipeIsNotInherited) {
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto r = runAndWait(child({"sigpipe"}), 30s);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "default\n");
}

// Handed-off programs.

// Waits (bounded) for a child of ours to end; its raw wait status, or -1.
int reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  // Counts sleeps and not clock time: a limit of 10 s makes 2000 tries of 5 ms, so on a loaded
  // machine the real wait can be longer.
  for (auto left = limit; left.count() > 0; left -= 5ms) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// The parent program starts a long sleeper one way or the other and ends; what it started
// is then ours to watch, since this test adopts orphans.
pid_t startedByAParentThatEnds(const char* how) {
  LaunchSpec parent;
  parent.path = OV_DETACH_PARENT;
  // In the order the parent program reads them: the mode, the program to start, then that
  // program's own arguments.
  parent.args = {how, kChild, "sleep", "30000"};
  auto r = runAndWait(parent, 20s);
  if (!r.ok() || !r->status.success()) {
    ADD_FAILURE() << (r.ok() ? r->err : r.error().message);
    return -1;
  }
  // The parent prints nothing but the pid and a newline on stdout; atoi stops at the newline.
  return static_cast<pid_t>(std::atoi(r->out.c_str()));
}

TEST(ProcessDetached, ADetachedProgramOutlivesTheProgramThatStartedIt) {
  // Orphaned descendants now get this process as their new parent and not init, which is what lets
  // waitpid below see the sleeper after its real parent has ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Started the ordinary way, the sleeper goes with its parent (which also reaps it).
  pid_t attached = startedByAParentThatEnds("attached");
  ASSERT_GT(attached, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. It would still succeed for a
  // zombie, so ESRCH shows that the sleeper was reaped as well as ended.
  EXPECT_EQ(::kill(attached, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  pid_t detached = startedByAParentThatEnds("detached");
  ASSERT_GT(detached, 0);
  int st = 0;
  // With WNOHANG, 0 means a child of ours that is still running; -1 would mean it never came to
  // us, and its pid that it has already ended.
  EXPECT_EQ(::waitpid(detached, &st, WNOHANG), 0) << "the handed-off program did not outlive its parent";
  EXPECT_EQ(::getsid(detached), detached);  // a session of its own
  ASSERT_EQ(::kill(detached, SIGTERM), 0);
  st = reapWithin(detached, 10s);
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "ended by something else: status " << st;
}

TEST(ProcessDetached, ExitStatusIsStillReadAndNothingIsPiped) {
  Trace t;
  LaunchSpec spec = child({"split"});  // writes to both streams, exit code 3
  spec.detached = true;
  auto p = Process::start(spec, t.callbacks(), RunLoop::current());
  ASSERT_TRUE(p.ok()) << p.error().message;
  pumpUntilExit(t);
  EXPECT_EQ(t.exit->code, 3);
  EXPECT_TRUE(t.out.empty());
  EXPECT_TRUE(t.err.empty());
  expectReaped(p->pid());

  // Killing it on purpose still works, and reaches it alone: its group is its own.
  Trace k;
  spec = child({"sleep"});
  spec.detached = true;
  auto s = Process::start(spec, k.callbacks(), RunLoop::current());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(::getpgid(s->pid()), s->pid());
  s->kill();
  pumpUntilExit(k);
  EXPECT_EQ(k.exit->signal, SIGTERM);

  // A detached program takes no input and is not waited for.
  spec = child({"cat"});
  spec.detached = true;
  spec.stdinText = "x";
  EXPECT_FALSE(Process::start(spec, {}, RunLoop::current()).ok());
  // With the input gone, only the detached flag is left as a reason for runAndWait to refuse.
  spec.stdinText.reset();
  EXPECT_FALSE(runAndWait(spec, 1s).ok());
}

TEST(RunAndWait, CapturesBothStreamsAndStdin) {
  LaunchSpec s = child({"cat"});
  std::string big;
  // The rows add up to 188,890 bytes. cat writes while it reads, so feeding stdin to the end
  // before reading stdout would leave both sides blocked on full pipes.
  for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + "\n";  // larger than a pipe
  s.stdinText = big;
  auto r = runAndWait(s, 60s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, big);
  EXPECT_TRUE(r->err.empty());

  r = runAndWait(child({"split"}), 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "hello\nworld\n\nlast");
  EXPECT_EQ(r->err, "warning\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->truncated);
}

TEST(RunAndWait, CaptureIsBounded) {
  // The last argument caps what is kept, not what is read. The child writes more than a default
  // pipe holds and still exits with success, so the surplus must be read and dropped.
  auto r = runAndWait(child({"long", "100000"}), 30s, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->status.success());
}

TEST(RunAndWait, TimeOutKillsTheChild) {
  auto r = runAndWait(child({"sleep", "30000"}), 100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.timedOut);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(r->status.signal, SIGKILL);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(r->status.describe().rfind("timed out and was killed by signal 9", 0), 0u) << r->status.describe();
}

// A process that is gone or a zombie waiting for its new parent to reap it.
bool ended(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  // No entry under /proc: the process has ended and been reaped.
  if (f == nullptr) return true;
  char line[512] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  std::string stat(line, n);
  // The line reads "pid (name) state ...", and the name may itself contain spaces and parentheses,
  // so only the last ')' is reliable. In "42 (a) b) Z" it is at index 8 and the state at 10.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(RunAndWait, TimeOutAlsoEndsWhatTheChildStarted) {
  // The child exits at once; its grandchild holds stdout. The time-out kills the process group.
  // A loaded machine may start the child too late to exit within the time-out; a longer one
  // then has it exit first (a killed grandchild counts for nothing either way).
  auto r = runAndWait(child({"orphan", "30000"}), 100ms);
  for (auto limit : {400ms, 1600ms}) {
    // Stops on an error or once the child was seen to exit by itself; otherwise the next, longer
    // limit is tried.
    if (!r.ok() || r->status.kind == ExitStatus::Kind::Exited) break;
    r = runAndWait(child({"orphan", "30000"}), limit);
  }
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->out.rfind("grandchild ", 0), 0u) << r->out;
  // "grandchild " is 11 characters long, so the pid starts there.
  pid_t grandchild = std::atoi(r->out.c_str() + 11);
  EXPECT_NE(r->out.find("parent done\n"), std::string::npos);
  EXPECT_TRUE(r->status.timedOut);
  // The status is that of the child itself, which had ended normally; timedOut is set because its
  // output was still held open when the limit passed.
  EXPECT_EQ(r->status.kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(r->status.describe(), "timed out and exited with code 0");
  // It dies with the signal; the zombie state follows a moment after its pipes close.
  bool gone = false;
  for (int i = 0; i < 2000 && !(gone = ended(grandchild)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gone);
}

TEST(Programs, ExecutableFilesAndLookup) {
  EXPECT_TRUE(isExecutableFile(kChild));
  // A directory can carry execute bits too, so it takes the regular-file check to refuse this one.
  EXPECT_FALSE(isExecutableFile("/"));
  EXPECT_FALSE(isExecutableFile(""));
  EXPECT_FALSE(isExecutableFile("/no/such/file"));
  char plain[] = "/tmp/ov-plain-XXXXXX";
  int fd = ::mkstemp(plain);  // mode 0600: no execute bit even for root
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(isExecutableFile(plain));
  ::chmod(plain, 0700);
  EXPECT_TRUE(isExecutableFile(plain));
  std::remove(plain);
  auto sh = findProgram("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(findProgram("ov-no-such-program-here").has_value());
  // A name with a slash is tested as it stands and returned unchanged, without a search of PATH.
  EXPECT_EQ(findProgram(kChild), std::string(kChild));
  EXPECT_FALSE(findProgram("").has_value());
}

TEST(OpenUrl, RecorderTakesTheUrlInsteadOfABrowser) {
  std::vector<std::string> seen;
  setUrlRecorder([&](const std::string& u) { seen.push_back(u); });
  EXPECT_TRUE(openUrl("https://example.invalid/terms?a=1&b=$(x)").ok());
  EXPECT_FALSE(openUrl("").ok());
  // The recorder is global and refers to the local seen, so it has to be removed before this test
  // returns.
  setUrlRecorder(nullptr);
  // Just one entry: the empty URL was refused before the recorder was asked. The text arrives
  // exactly as given, with its & and $(x).
  EXPECT_THAT(seen, ElementsAre("https://example.invalid/terms?a=1&b=$(x)"));
}

}  // namespace
