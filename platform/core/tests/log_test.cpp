/*
 * Checks what the logger writes, both through its in-memory capture and through a log file read
 * back from disk. The log destination is shared by the whole process, so the fixture turns stderr
 * output off before each test and resets file and stderr afterwards. The tests start a capture or
 * set a file, log some messages, then match the lines against one regular expression for the
 * header. The environment test stands outside the fixture and logs from a child process.
 */
#include "plat/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/system.h"

namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    plat::setLogToStderr(false);
    auto dir = plat::makeTempDirectory("core_log_test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = *dir;
  }
  void TearDown() override {
    // The file is switched off before its folder is removed, and both settings return to their
    // defaults, since the next test in this process would inherit them.
    plat::setLogFile("");
    plat::setLogToStderr(true);
    if (!dir_.empty()) {
      EXPECT_TRUE(plat::removeTree(dir_));
    }
  }
  // Splits the file at newlines and requires the last line to end in one too. The break matters:
  // npos + 1 wraps to 0, so going on would start again at the beginning without end.
  std::vector<std::string> fileLines(const std::string& path) {
    auto text = plat::readFile(path);
    EXPECT_TRUE(text) << text.error().message;
    std::vector<std::string> lines;
    if (!text) return lines;
    size_t start = 0;
    while (start < text->size()) {
      const size_t nl = text->find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "last line not ended";
      if (nl == std::string::npos) break;
      lines.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  std::string dir_;
};

// "2026-01-02 03:04:05.678 prog[123] Level: message"
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ([^\[ ]+)\[(\d+)\] (Debug|Info|Notice|Error): (.*)$)");

TEST_F(LogTest, LinesCarryTimeProgramPidAndLevel) {
  plat::startLogCapture();
  plat::log(plat::LogLevel::Debug, "d");
  plat::logInfo("hello there");
  plat::log(plat::LogLevel::Notice, "n");
  // The trailing newline belongs to the caller's text and must not produce an empty continuation
  // line, so four calls give four lines.
  plat::logError("bad thing\n");
  const std::vector<std::string> lines = plat::stopLogCapture();
  ASSERT_EQ(lines.size(), 4u);
  const char* levels[] = {"Debug", "Info", "Notice", "Error"};
  const char* messages[] = {"d", "hello there", "n", "bad thing"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], program_invocation_short_name);
    EXPECT_EQ(m[2], std::to_string(::getpid()));
    EXPECT_EQ(m[3], levels[i]);
    EXPECT_EQ(m[4], messages[i]);
  }
  plat::logInfo("not captured");
  // The earlier stop ended the capture, so this message was not collected, and stopping again
  // without a start gives an empty list.
  EXPECT_TRUE(plat::stopLogCapture().empty());
}

TEST_F(LogTest, InnerNewlinesBecomeContinuationLines) {
  const std::string path = dir_ + "/log.txt";
  plat::setLogFile(path);
  // "\r\n" counts as one break and leaves no carriage return behind. The tab in front of
  // continuation lines keeps them apart from lines that have a header of their own.
  plat::logInfo("first\nsecond\r\nthird");
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
  EXPECT_EQ(lines[1], "\tsecond");
  EXPECT_EQ(lines[2], "\tthird");
}

TEST_F(LogTest, FileIsAppendedAndCanBeSwitchedOff) {
  const std::string path = dir_ + "/log.txt";
  // The earlier line shows that opening the log appends and does not truncate.
  ASSERT_TRUE(plat::writeFileAtomic(path, "earlier line\n"));
  plat::setLogFile(path);
  plat::logInfo("one");
  plat::setLogFile("");
  plat::logInfo("two");
  const auto lines = fileLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("Info: one"), std::string::npos);
  // An unwritable log file is not fatal.
  plat::setLogFile(dir_ + "/no/such/folder/log");
  plat::logInfo("still fine");
}

// A link planted at the log path (say in a shared folder) must not redirect our lines into the
// file it names, nor create one where it points.
TEST_F(LogTest, ALinkAtTheLogPathIsNotFollowed) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(plat::writeFileAtomic(target, "kept\n"));
  struct Case {
    const char* what;
    std::string pointsTo;
  } cases[] = {{"an existing file", target}, {"a file not there yet", dir_ + "/made-by-log"}};
  for (const auto& c : cases) {
    // The same name serves both cases, and symlink fails on an existing name, so whatever the
    // previous round left there is removed first.
    const std::string link = dir_ + "/link.log";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(c.pointsTo.c_str(), link.c_str()), 0);
    plat::setLogFile(link);
    plat::logInfo("must not land behind the link");
    plat::setLogFile("");
    // Both places are checked in each round: opening through the link could create the missing
    // file or append to the existing one.
    EXPECT_FALSE(plat::pathExists(dir_ + "/made-by-log")) << c.what;
    auto text = plat::readFile(target);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "kept\n") << c.what;
  }
}

TEST(LogEnvTest, EnvironmentNamesTheLogFile) {
  // The check runs in a fresh process that re-enters this test, so it must not make its own
  // folder: the child finds the parent's log path in the environment it inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent finds the variable unset, makes the folder and sets it. The child started by the
  // death test finds it set, skips that part and goes on to the statement it has to run.
  const char* inherited = std::getenv("OV_LOG_FILE");
  std::string dir;
  std::string path;
  if (inherited) {
    path = inherited;
  } else {
    auto made = plat::makeTempDirectory("core_log_env_test");
    ASSERT_TRUE(made) << made.error().message;
    dir = *made;
    path = dir + "/env.log";
    ::setenv("OV_LOG_FILE", path.c_str(), 1);
  }
  // _Exit flushes no buffers and runs no destructors, so the line must have reached the file by
  // the time logInfo returns.
  EXPECT_EXIT(
      {
        plat::setLogToStderr(false);
        plat::logInfo("from the environment");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("OV_LOG_FILE");
  auto text = plat::readFile(path);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("Info: from the environment\n"), std::string::npos) << *text;
  // Exactly one newline shows that the parent logged nothing to this file and the child logged its
  // line once.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  if (!dir.empty()) {
    EXPECT_TRUE(plat::removeTree(dir));
  }
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  const std::string path = dir_ + "/threads.log";
  plat::setLogFile(path);
  plat::startLogCapture();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(300, 'x');  // long lines make torn writes likely if they can happen
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. filler may be a reference because all
    // threads are joined before it goes out of scope.
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) {
        plat::logInfo("t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The capture is stopped only after the joins, so all 8 * 200 = 1600 lines have been logged by
  // then.
  const auto captured = plat::stopLogCapture();
  const auto lines = fileLines(path);
  EXPECT_EQ(captured.size(), static_cast<size_t>(kThreads * kLines));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> seen;
  // Demanding exactly 300 filler characters and nothing after them makes a line mixed from two
  // threads fail.
  const std::regex body(R"(t(\d+) i(\d+) x{300})");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string msg = m[4];
    ASSERT_TRUE(std::regex_match(msg, body)) << line;
    // Thread and line number make each message unique. 1600 lines without a repeat mean that none
    // was lost or written twice.
    EXPECT_TRUE(seen.insert(msg).second) << "twice: " << msg;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
