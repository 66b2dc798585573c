// The demo program itself in its desktop window, started by scripts/run-demo as `make demo`
// starts it, on an X server of the test's own. The test's hand is the socket the program reads
// its commands from (OV_DEMO_DRIVER_FD): each step reads what the window shows from its
// widgets and clicks a button there, as a person would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plat/plist.h"
#include "plat/system.h"
#include "x_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kDriverFd = 7;  // with-private-bus takes 3 for itself

struct Shown {
  std::string window, title;
  std::vector<std::vector<std::string>> lines;  // kind, name, text, [state]
  std::string all;                              // the raw answer, for messages

  bool has(const std::string& kind, const std::string& text) const {
    for (const auto& l : lines)
      if (l.size() >= 3 && l[0] == kind && l[2].find(text) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string>* button(const std::string& name) const {
    for (const auto& l : lines)
      if (l.size() >= 4 && l[0] == "button" && l[1] == name) return &l;
    return nullptr;
  }
};

class DemoProgram {
 public:
  DemoProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, sv[1], kDriverFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // the script's children go with it
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool set = false;
      for (const auto& mine : env) set = set || kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (!set) envs.emplace_back(kv);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> envp, av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, av[0], &fa, &attr, av.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~DemoProgram() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGTERM);
      auto until = Clock::now() + 10s;
      while (Clock::now() < until && ::waitpid(pid_, nullptr, WNOHANG) == 0) ::poll(nullptr, 0, 20);
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // One command and its answer (up to "." for show, one line otherwise); empty on silence.
  std::string ask(const std::string& command, bool multi, std::chrono::milliseconds limit = 10s) {
    std::string line = command + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    auto deadline = Clock::now() + limit;
    std::string out;
    while (true) {
      if (!multi && out.find('\n') != std::string::npos) return out;
      if (multi && (out == ".\n" || out.ends_with("\n.\n"))) return out;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      out.append(buf, static_cast<size_t>(n));
    }
  }

  Shown show() {
    Shown s;
    s.all = ask("show", true);
    std::istringstream in(s.all);
    for (std::string l; std::getline(in, l);) {
      std::vector<std::string> f;
      size_t at = 0;
      while (true) {
        size_t tab = l.find('\t', at);
        f.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (f[0] == "window" && f.size() >= 3) {
        s.window = f[1];
        s.title = f[2];
      } else if (f[0] != ".") {
        s.lines.push_back(f);
      }
    }
    return s;
  }

  // What the window shows once the window taking input is `name` (and holds `text`, when given).
  Shown waitFor(const std::string& name, const std::string& text = {}, std::chrono::seconds limit = 90s) {
    auto deadline = Clock::now() + limit;
    Shown s;
    while (Clock::now() < deadline) {
      s = show();
      if ((name.empty() || s.window == name) && (text.empty() || s.all.find(text) != std::string::npos)) return s;
      if (exited()) break;
      ::poll(nullptr, 0, 100);
    }
    return s;
  }

  std::string click(const std::string& what) { return ask("click " + what, false); }

  bool exited() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  // The exit code, or -1 when it does not end in time.
  int finish(std::chrono::seconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    while (!exited() && Clock::now() < deadline) ::poll(nullptr, 0, 50);
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

std::string readFile(const std::string& path) {
  auto data = plat::readFile(path);
  return data.ok() ? *data : std::string();
}

class DemoProgramDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<XServer>();
    if (server_->display().empty()) GTEST_SKIP() << "no Xvfb here";
    // A copy of the demo folder at its own depth, so the program's library paths hold; hidden,
    // as the other demo walks' copies.
    std::string tmpl = std::string(OV_BUILD_DIR) + "/.demo-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The print server runs its network backend as its own user, which must reach the root.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(plat::copyPath(OV_DEMO_APP, dir_ + "/OrvekInstaller.app").ok());
    ASSERT_TRUE(plat::copyPath(OV_DEMO_PACKAGES, dir_ + "/Packages").ok());
    ASSERT_TRUE(plat::copyPath(OV_DEMO_ROOT, dir_ + "/root").ok());
    ASSERT_TRUE(plat::copyPath(std::string(OV_DEMO_ROOT) + "/../OrvekTempQX.plist", dir_ + "/OrvekTempQX.plist").ok());
    // The registration alert's time is a setting: the walk does not wait it out.
    std::string plist = dir_ + "/OrvekInstaller.app/Contents/Info.plist";
    auto info = plat::readPlistFile(plist, plat::Mutability::Mutable);
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->set("ORegAlertTimeout", plat::Value::string("0")));
    ASSERT_TRUE(plat::writePlistFile(plist, *info).ok());
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) (void)plat::removeTree(dir_);
  }
  std::unique_ptr<DemoProgram> start() {
    return std::make_unique<DemoProgram>(
        std::vector<std::string>{"/bin/bash", std::string(OV_SOURCE_DIR) + "/scripts/run-demo", OV_BUILD_DIR},
        std::vector<std::string>{"OV_DEMO_DIR=" + dir_, "OV_FRONT_END=qt", "DISPLAY=" + server_->display(),
                                 "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=", "OV_DEMO_DRIVER_FD=" + std::to_string(kDriverFd),
                                 "QT_LOGGING_RULES=qt.qpa.*=false", "OV_DEMO_USB_DELAY_S=1"},
        dir_ + "/program.out");
  }
  std::string log() const { return readFile(dir_ + "/program.out") + readFile(dir_ + "/root/private/tmp/demo.log"); }

  std::unique_ptr<XServer> server_;
  std::string dir_;
};

#define CLICK(p, what) ASSERT_EQ((p).click(what), "ok\n") << (what) << "\n" << (p).show().all << log()

// From the introduction to the printer setup's connection choice.
void toTheConnectionChoice(DemoProgram& program, const std::function<std::string()>& log) {
  DemoProgram* p = &program;

  Shown s = p->waitFor("introductionWindow");
  ASSERT_EQ(s.window, "introductionWindow") << s.all << log();
  EXPECT_TRUE(s.has("label", "Welcome to the Orvek Installer")) << s.all;
  CLICK(*p, "introductionWindowContinueButton");

  s = p->waitFor("licenseWindow");
  ASSERT_EQ(s.window, "licenseWindow") << s.all << log();
  EXPECT_TRUE(s.has("page", "Licence")) << s.all;
  CLICK(*p, "continueButton");
  s = p->waitFor("agreeSheet");
  ASSERT_EQ(s.window, "agreeSheet") << s.all << log();
  CLICK(*p, "Agree");

  s = p->waitFor("installationTypeWindow");
  ASSERT_EQ(s.window, "installationTypeWindow") << s.all << log();
  EXPECT_TRUE(s.has("label", "Choose the software to install")) << s.all;
  EXPECT_TRUE(s.has("list", "Printer Driver")) << s.all;
  CLICK(*p, "installButton");

  s = p->waitFor("usagePanel");
  ASSERT_EQ(s.window, "usagePanel") << s.all << log();
  CLICK(*p, "No");
  // The administrator's question, answered in the window.
  s = p->waitFor("", "administrator");
  ASSERT_NE(s.all.find("administrator"), std::string::npos) << s.all << log();
  CLICK(*p, "Yes");

  s = p->waitFor("printerSetupWindow", "Set up your printer");
  ASSERT_EQ(s.window, "printerSetupWindow") << s.all << log();
  CLICK(*p, "printerSetupStartButton");
  s = p->waitFor("setupPanelWindow", "How do you want to connect the printer?");
  ASSERT_EQ(s.window, "setupPanelWindow") << s.all << log();
}

TEST_F(DemoProgramDesktop, TheDemoProgramShowsTheWizardAndWalksToThePrinterSetup) {
  auto p = start();
  ASSERT_TRUE(p->started());
  ASSERT_NO_FATAL_FAILURE(toTheConnectionChoice(*p, [this] { return log(); }));
  Shown s;
  CLICK(*p, "usbOrNetworkCancel");

  s = p->waitFor("netSetupFailedWindow");
  ASSERT_EQ(s.window, "netSetupFailedWindow") << s.all << log();
  EXPECT_TRUE(s.has("page", "The printer setup was cancelled.")) << s.all;
  CLICK(*p, "setupFailedCloseButton");

  // One summary ends every road: after a cancel it claims no printer.
  s = p->waitFor("summaryWindow");
  ASSERT_EQ(s.window, "summaryWindow") << s.all << log();
  EXPECT_TRUE(s.has("label", "The installer has finished")) << s.all;
  EXPECT_EQ(s.all.find("Your printer is ready"), std::string::npos) << s.all;
  CLICK(*p, "Close");
  EXPECT_EQ(p->finish(), 0) << log();
}

// The wired road to its end: the queue the user adds goes to the printer's raw port on
// loopback, and the test page arrives there as the section sent it.
TEST_F(DemoProgramDesktop, TheWiredRoadEndsWithAQueueAndATestPage) {
  // run-demo starts the demo's print server only where CUPS is installed.
  if (!plat::isExecutableFile("/usr/sbin/cupsd")) GTEST_SKIP() << "no cupsd here";
  auto p = start();
  ASSERT_TRUE(p->started());
  ASSERT_NO_FATAL_FAILURE(toTheConnectionChoice(*p, [this] { return log(); }));
  CLICK(*p, "Ethernet");
  Shown s = p->waitFor("setupPanelWindow", "Continue\tenabled");
  CLICK(*p, "Continue");
  s = p->waitFor("setupPanelWindow", "Add a printer");
  CLICK(*p, "Add a printer");
  s = p->waitFor("setupPanelWindow", "The printer was found.");
  ASSERT_NE(s.all.find("The printer was found."), std::string::npos) << s.all << log();
  CLICK(*p, "Continue");
  s = p->waitFor("setupPanelWindow", "Add Printer");
  CLICK(*p, "Add Printer");
  // The user comes back once the printer browser has added the queues (the print server's
  // log says so).
  const std::string access = dir_ + "/root/private/tmp/cups/log/access_log";
  auto added = [&] {
    std::string text = readFile(access);
    size_t n = 0;
    for (size_t at = 0; (at = text.find("CUPS-Add-Modify-Printer successful-ok", at)) != std::string::npos; ++at) ++n;
    return n >= 2;
  };
  for (auto until = Clock::now() + 60s; Clock::now() < until && !added();) ::poll(nullptr, 0, 100);
  ASSERT_TRUE(added()) << log();
  s = p->waitFor("setupPanelWindow", "Continue\tenabled\tdefault");
  CLICK(*p, "Continue");
  s = p->waitFor("setupPanelWindow", "Print Test Page");
  ASSERT_NE(s.all.find("Print Test Page"), std::string::npos) << s.all << log();
  CLICK(*p, "Print Test Page");
  const std::string page = dir_ + "/root/private/tmp/network-test-page-1.prn";
  const std::string sent = readFile(dir_ + "/OrvekInstaller.app/Contents/Resources/TestPage.pdf");
  ASSERT_FALSE(sent.empty());
  auto until = Clock::now() + 60s;
  while (Clock::now() < until && readFile(page) != sent) ::poll(nullptr, 0, 100);
  EXPECT_EQ(readFile(page), sent) << log();
  CLICK(*p, "Continue");
  s = p->waitFor("summaryWindow");
  ASSERT_EQ(s.window, "summaryWindow") << s.all << log();
  CLICK(*p, "Close");
  EXPECT_EQ(p->finish(), 0) << log();
}

}  // namespace
