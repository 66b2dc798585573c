// ui-sample under a pseudo-terminal: a person's keys in, the screen out. Real time, with
// deadlines that a working program meets in milliseconds.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Starts the sample program on a pseudo-terminal, types at it and waits for what it draws. Output
// read from the master side collects in one growing string, and a mark moves past each match, so
// successive waits must find their texts in order. Waits are bounded by deadlines on the steady
// clock. The destructor kills and reaps a program that wait() has not already collected.
class Terminal {
 public:
  Terminal() {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execl(UI_SAMPLE_PATH, UI_SAMPLE_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Terminal() {
    // A reaped pid may have been given to another process, and kill() with -1 would signal far
    // more than the child, so both conditions are needed.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Reads the screen until text appears after what was matched before.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Searches before reading, because the text may already have arrived together with an
      // earlier match.
      size_t at = screen_.find(text, matched_);
      if (at != std::string::npos) {
        matched_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted call goes round again, and the deadline check above decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux, reading the master side fails once the program has gone, so this is also the
      // normal end of output.
      if (n <= 0) return screen_.find(text, matched_) != std::string::npos;
      screen_.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit status, or -1 when the program did not end in time.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        // Death by a signal is reported as a shell does it: SIGKILL, which is 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // A program blocked on a full terminal buffer could not exit, so its output is read between
      // checks. The text is one the screen is not expected to hold, so the mark stays put.
      waitFor("\x01never", std::chrono::milliseconds(20));  // keeps draining the screen
    }
    return -1;
  }

  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
  // End of the last match in screen_; later searches start here.
  size_t matched_ = 0;
};

TEST(UiPseudoTerminal, APersonWalksTheSampleWindow) {
  Terminal t;
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.waitFor("== Sample ==")) << t.screen();
  ASSERT_TRUE(t.waitFor("[5] Greet (Return)")) << t.screen();
  t.type("1 Bob\n");
  ASSERT_TRUE(t.waitFor("[1] [Bob]")) << t.screen();
  t.type("4\n");
  ASSERT_TRUE(t.waitFor("-- Question --")) << t.screen();
  // An empty line stands for Return and presses the default button of the question.
  t.type("\n");
  ASSERT_TRUE(t.waitFor("You like sheets.")) << t.screen();
  t.type("5\n");
  ASSERT_TRUE(t.waitFor("Hello, Bob!")) << t.screen();
  ASSERT_TRUE(t.waitFor("[1] Quit   [2] OK (Return)")) << t.screen();
  t.type("2\n");
  // The window's title was matched once at the start, so this succeeds only if it is drawn again
  // after the alert.
  ASSERT_TRUE(t.waitFor("== Sample ==")) << t.screen();
  // Byte 4 is Ctrl-D, which the terminal turns into end of input only when no characters are
  // waiting on the line.
  t.type("\x04");  // end of input at the start of a line
  ASSERT_TRUE(t.waitFor("(end of input)")) << t.screen();
  EXPECT_EQ(t.wait(), 0) << t.screen();
}

TEST(UiPseudoTerminal, QuitFromAnAlertEndsTheProgram) {
  Terminal t;
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.waitFor("[5] Greet (Return)")) << t.screen();
  t.type("\n");
  ASSERT_TRUE(t.waitFor("Hello, stranger!")) << t.screen();
  t.type("quit\n");
  // Zero also rules out a failed exec, which would give 127, and death by a signal, which would
  // give more than 128.
  EXPECT_EQ(t.wait(), 0) << t.screen();
}

}  // namespace
