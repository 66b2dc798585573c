// The authorities with real children: the privileged helper behind a plain launcher (pkexec
// itself needs a polkit agent), the terminal and the scripted one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "plat/security.h"
#include "plat/system.h"

namespace sec = plat::security;

namespace {

// Collects what a privileged run reports on its worker thread.
struct Collector {
  // Guards lines and exit, which the callbacks fill on another thread. The callbacks hold this
  // object's address, so it must outlive the run; the tests call wait() for that.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::optional<plat::ExitStatus> exit;
  plat::ProcessCallbacks callbacks() {
    plat::ProcessCallbacks cb;
    cb.onStdout = [this](const std::string& l) {
      std::lock_guard lock(m);
      lines.push_back(l);
    };
    cb.onExit = [this](const plat::ExitStatus& st) {
      std::lock_guard lock(m);
      exit = st;
      // Notified with the lock held: the waiter cannot return, and the Collector cannot be
      // destroyed, before the notification is done.
      cv.notify_all();
    };
    return cb;
  }
  // Returns false after 20 seconds without an exit, so a hung run fails the test instead of
  // blocking it. After true, the tests read lines and exit without the lock.
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return exit.has_value(); });
  }
};

class PolkitTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = plat::makeTempDirectory("polkit").value(); }
  void TearDown() override { (void)plat::removeTree(dir_); }
  // Writes a script that ends at once with the given code and never runs the helper, so
  // authenticate sees the launcher's end without a greeting.
  std::string launcherExiting(int code) {
    std::string p = dir_ + "/launcher" + std::to_string(code);
    EXPECT_TRUE(plat::writeFileAtomic(p, "#!/bin/sh\nexit " + std::to_string(code) + "\n", 0755).ok());
    return p;
  }
  sec::PolkitSettings plain() {
    sec::PolkitSettings s;
    s.launcher = "/usr/bin/env";  // runs the helper as we are
    s.helper = OV_HELPER;
    s.startTimeout = std::chrono::seconds(20);
    return s;
  }
  std::string dir_;
};

TEST_F(PolkitTest, OneHelperRunsEveryProgramOfTheRunWithItsArgumentsWhole) {
  sec::PolkitAuthority a(plain());
  ASSERT_EQ(a.authenticate({"r", std::nullopt, "p"}, std::chrono::hours(1)), sec::AuthStatus::Success);
  EXPECT_TRUE(a.helperRunning());
  Collector first;
  ASSERT_TRUE(a.runPrivileged({"/bin/echo", {"a  b", "it's \"quoted\""}, {}, {}, {}}, first.callbacks()).ok());
  ASSERT_TRUE(first.wait());
  // echo joins its arguments with one space. The two spaces inside the first argument and the
  // quotes in the second survive only if no shell splits them on the way.
  EXPECT_EQ(first.lines, std::vector<std::string>{"a  b it's \"quoted\""});
  EXPECT_TRUE(first.exit->success());
  Collector second;
  ASSERT_TRUE(a.runPrivileged({"/bin/false", {}, {}, {}, {}}, second.callbacks()).ok());
  ASSERT_TRUE(second.wait());
  // A program that fails is still a successful start; its code arrives through onExit.
  EXPECT_EQ(second.exit->code, 1);
  // Asking again while the helper runs starts nothing new.
  EXPECT_EQ(a.authenticate({"r", std::nullopt, "p"}, std::chrono::hours(1)), sec::AuthStatus::Success);
  a.release();
  EXPECT_FALSE(a.helperRunning());
  // With the helper released the run is refused at once, and no start is attempted.
  EXPECT_FALSE(a.runPrivileged({"/bin/true", {}, {}, {}, {}}, {}).ok());
}

TEST_F(PolkitTest, TheHelperRunsOnlyProgramsByAbsolutePath) {
  sec::PolkitAuthority a(plain());
  ASSERT_EQ(a.authenticate({"r", std::nullopt, "p"}, std::chrono::hours(1)), sec::AuthStatus::Success);
  // A bare name, a path that does not exist and a folder: each must come back as a failed start.
  for (const char* p : {"echo", "/nonexistent/tool", "/etc"}) {
    auto st = a.runPrivileged({p, {}, {}, {}, {}}, {});
    EXPECT_FALSE(st.ok()) << p;
    // The code also shows that each refusal ended its run: a run left open would make the next
    // call fail as already running, an error without this code.
    EXPECT_EQ(st.error().code, static_cast<int>(sec::AuthStatus::StartFailed));
  }
  Collector c;
  ASSERT_TRUE(a.runPrivileged({"/bin/true", {}, {}, {}, {}}, c.callbacks()).ok());  // still serving
  EXPECT_TRUE(c.wait());
}

TEST_F(PolkitTest, ADismissedOrFailedAuthenticationStartsNothing) {
  struct Case {
    int launcherExit;
    sec::AuthStatus want;
  };
  // 126 and 127 have meanings of their own; 1 stands for any other end before the helper's
  // greeting.
  for (auto c : {Case{126, sec::AuthStatus::Canceled}, Case{127, sec::AuthStatus::Denied}, Case{1, sec::AuthStatus::Internal}}) {
    sec::PolkitSettings s = plain();
    s.launcher = launcherExiting(c.launcherExit);
    sec::PolkitAuthority a(s);
    EXPECT_EQ(a.authenticate({"r", std::nullopt, "p"}, std::chrono::hours(1)), c.want) << c.launcherExit;
    EXPECT_FALSE(a.helperRunning());
  }
  sec::PolkitSettings missing = plain();
  // Here the spawn itself fails, so there is no exit code to judge and the result is Internal.
  missing.launcher = dir_ + "/no-pkexec";
  EXPECT_EQ(sec::PolkitAuthority(missing).authenticate({"r", std::nullopt, "p"}, std::chrono::hours(1)),
            sec::AuthStatus::Internal);
}

TEST(TerminalAuthority, AsksYesOrNoAndRunsOnlyAfterYes) {
  std::vector<std::string> prompts;
  bool answer = false;
  // Records each question and gives the answer set at that moment, so one authority can be refused
  // first and granted later.
  sec::TerminalAuthority a([&](const std::string& p) {
    prompts.push_back(p);
    return answer;
  });
  EXPECT_EQ(a.authenticate({"r", std::nullopt, "May I?"}, std::chrono::hours(1)), sec::AuthStatus::Canceled);
  // The refusal leaves no permission behind, and this call must not ask by itself; the count of
  // prompts below confirms that.
  EXPECT_FALSE(a.runPrivileged({"/bin/true", {}, {}, {}, {}}, {}).ok());
  answer = true;
  EXPECT_EQ(a.authenticate({"r", std::nullopt, "May I?"}, std::chrono::hours(1)), sec::AuthStatus::Success);
  Collector c;
  ASSERT_TRUE(a.runPrivileged({"/bin/echo", {"hi"}, {}, {}, {}}, c.callbacks()).ok());
  ASSERT_TRUE(c.wait());
  EXPECT_EQ(c.lines, std::vector<std::string>{"hi"});
  ASSERT_EQ(prompts.size(), 2u);
  // rfind from position 0 tests for a prefix, so the authority may add text after the question.
  EXPECT_EQ(prompts[0].rfind("May I?", 0), 0u);
  // Built without a function to ask with, it cannot get an answer and reports Internal, not a
  // refusal by the user.
  sec::TerminalAuthority none;
  EXPECT_EQ(none.authenticate({"r", std::nullopt, "p"}, std::chrono::hours(1)), sec::AuthStatus::Internal);
}

}  // namespace
