// The demo's road, headless, on the demo installer as the build assembled it: its sections,
// strings, item keys, the packages beside it and the installer tool in its root. The walks run
// on a copy in a folder of the build tree at the demo's own depth, so the library paths of the
// program and the bundles hold, with a fresh copy of the demo root per test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "ov/host/OVInstallMaster.h"
#include "ov/host/application_main.h"
#include "ov/wizard/settings.h"
#include "plat/bundle.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/security.h"
#include "plat/system.h"
#include "plat/strings_file.h"
#include "plat/ui/application.h"
#include "plat/wifi.h"
#include "plat/ui/outline.h"
#include "plat/ui/testing.h"
#include "plat/ui/text_view.h"

extern char** environ;

namespace ui = plat::ui;
namespace ut = plat::ui::testing;
namespace fs = std::filesystem;

namespace {

const char* const kRefused = "http://127.0.0.1:9/";

// What each demo package puts under the root, read from the package sources themselves.
std::vector<std::string> payload(const std::string& pkg) {
  std::vector<std::string> out;
  fs::path top = fs::path(OV_PACKAGE_SOURCES) / pkg;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), top).string());
  return out;
}
const std::vector<std::string> kPackages = {"PrinterDriver", "CloudConnect", "ScanUtility",
                                            "PhotoPrint",    "LabelMaker",   "UserGuide"};

// "Shown licenseWindow (100, 200)" without the place: where a window opens is the host's
// business, which windows open in which order is the road.
std::vector<std::string> road(const std::vector<std::string>& lines) {
  static const std::regex place(R"( \(-?[0-9.]+, -?[0-9.]+\))");
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(std::regex_replace(l, place, ""));
  return out;
}

class DemoWalk : public ::testing::Test {
 protected:
  // One copy of the app per process: a process keeps the classes of the bundles it loaded first.
  static void SetUpTestSuite() {
    // One level below the build tree (the app finds its libraries there) and hidden: the
    // window-file check reads only the bundles the build made, never a copy half written.
    std::string tmpl = std::string(OV_BUILD_DIR) + "/.demo-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(plat::copyPath(OV_DEMO_APP, dir_ + "/OrvekInstaller.app").ok());
    ASSERT_TRUE(plat::copyPath(OV_DEMO_PACKAGES, dir_ + "/Packages").ok());
    // The registration alert's time is a setting: the walks do not wait it out.
    std::string plist = dir_ + "/OrvekInstaller.app/Contents/Info.plist";
    auto info = plat::readPlistFile(plist, plat::Mutability::Mutable);
    ASSERT_TRUE(info.ok()) << info.error().message;
    ASSERT_TRUE(info->set("ORegAlertTimeout", plat::Value::string("0")));
    ASSERT_TRUE(plat::writePlistFile(plist, *info).ok());
  }
  static void TearDownTestSuite() { (void)plat::removeTree(dir_); }

  void SetUp() override {
    root_ = dir_ + "/root";
    ASSERT_TRUE(plat::removeTree(root_).ok());
    ASSERT_TRUE(plat::copyPath(OV_DEMO_ROOT, root_).ok());
    // The build's root may hold what an earlier demo run installed.
    for (const auto& pkg : kPackages)
      for (const auto& f : payload(pkg)) ASSERT_TRUE(plat::removeTree(root_ + "/" + f).ok());
    ASSERT_TRUE(plat::isExecutableFile(root_ + "/usr/sbin/installer")) << "the demo root has no installer tool";
  }
  void TearDown() override {
    if (launched_) {
      plat::RunLoop::main().runFor(std::chrono::milliseconds(20));
      plat::security::setDefaultAuthority(nullptr);
      ut::uninstall();
      plat::setSystemRoot("/");
    }
  }

  bool landed(const std::string& pkg) const {
    auto files = payload(pkg);
    for (const auto& f : files)
      if (!plat::pathExists(root_ + "/" + f)) return false;
    return !files.empty();
  }
  bool nothingOf(const std::string& pkg) const {
    for (const auto& f : payload(pkg))
      if (plat::pathExists(root_ + "/" + f)) return false;
    return true;
  }

  // The wizard in this process, as the program starts it in the demo.
  void launch() {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
    ut::install([](const std::string& m) { ADD_FAILURE() << m; });
    launched_ = true;
    plat::setSystemRoot(root_);
    auto& s = ov::wizardSettings();
    s.probeUrl = kRefused;
    s.probeTimeout = std::chrono::milliseconds(300);
    plat::security::setDefaultAuthority(std::make_shared<plat::security::TerminalAuthority>());
    auto bundle = plat::Bundle::open(dir_ + "/OrvekInstaller.app");
    ASSERT_TRUE(bundle.ok());
    plat::Bundle::setMain(*bundle);
    file_ = ov::loadMainWindowFile();
    ASSERT_NE(file_, nullptr);
    master_ = std::dynamic_pointer_cast<OVInstallMaster>(file_->object("master"));
    ASSERT_NE(master_, nullptr);
  }
  ui::View* inKeyWindow(const std::string& id) {
    ut::Query q;
    q.id = id;
    return ut::find(q, ui::Application::shared().keyWindow());
  }
  void press(const std::string& id) {
    ui::View* v = inKeyWindow(id);
    ASSERT_NE(v, nullptr) << id;
    auto s = ut::press(*v);
    ASSERT_TRUE(s.ok()) << id << ": " << s.error().message;
  }
  std::string keyWindow() const {
    ui::Window* w = ui::Application::shared().keyWindow();
    return w ? w->displayName() : "";
  }
  // To the package selection, with the licence agreed.
  void toTheSelection() {
    ASSERT_EQ(keyWindow(), "introductionWindow");
    press("introductionWindowContinueButton");
    ASSERT_EQ(keyWindow(), "licenseWindow");
    ut::answerNextSheet("Agree");
    press("continueButton");
    ASSERT_EQ(keyWindow(), "installationTypeWindow");
  }
  void tick(size_t row) {
    auto* outline = dynamic_cast<ui::OutlineView*>(inKeyWindow("itemsView"));
    ASSERT_NE(outline, nullptr);
    ASSERT_TRUE(outline->clickCheckBox(row, "isItemSelected"));
  }
  bool waitUntil(const std::function<bool()>& done) {
    plat::RunLoop::main().runUntil(done, std::chrono::seconds(60));
    return done();
  }

  static inline std::string dir_;
  std::string root_;
  bool launched_ = false;
  std::shared_ptr<ui::LoadedWindowFile> file_;
  std::shared_ptr<OVInstallMaster> master_;
};

const std::string kAsk =
    "The installer needs an administrator's permission to install software. "
    "(This demo installs without privileges, under the demo root.)";

TEST_F(DemoWalk, WithTheDriverTheRoadEntersThePrinterSetupSection) {
  launch();
  ASSERT_NO_FATAL_FAILURE(toTheSelection());
  ASSERT_NO_FATAL_FAILURE(tick(3));  // the user guide
  ut::answerNextSheet("Yes");        // the usage panel: the offered component stays
  ut::answerNextAlert("Yes");        // the demo's authority
  press("installButton");
  ASSERT_TRUE(waitUntil([] {
    auto* w = ut::findWindow("printerSetupWindow");
    return w && w->isVisible();
  })) << keyWindow();
  EXPECT_EQ(ut::pendingAnswers(), 0u);

  // No summary: the road goes on to the printer setup's first screen.
  EXPECT_EQ(road(ut::traceLines()),
            (std::vector<std::string>{"Shown introductionWindow", "Shown licenseWindow", "Closed introductionWindow",
                                      "SheetBegun agreeSheet", "Shown agreeSheet", "SheetEnded agreeSheet code 0",
                                      "OrderedOut agreeSheet", "Shown installationTypeWindow", "Closed licenseWindow",
                                      "SheetBegun usagePanel", "Shown usagePanel", "Closed moreInfoWindow",
                                      "SheetEnded usagePanel code 1", "OrderedOut usagePanel", "Shown installWindow",
                                      "Closed installationTypeWindow", "Shown " + kAsk, "ModalBegan " + kAsk,
                                      "ModalEnded " + kAsk + " code 1000", "OrderedOut " + kAsk,
                                      "Shown printerSetupWindow", "Closed installWindow"}));
  EXPECT_EQ(keyWindow(), "printerSetupWindow");
  auto* title = dynamic_cast<ui::TextField*>(inKeyWindow("printerSetupIntroTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->stringValue(), "Set up your printer");
  for (const char* pkg : {"PrinterDriver", "CloudConnect", "ScanUtility", "UserGuide"}) EXPECT_TRUE(landed(pkg)) << pkg;
  for (const char* pkg : {"PhotoPrint", "LabelMaker"}) EXPECT_TRUE(nothingOf(pkg)) << pkg;
  for (const auto& item : *master_->installItems()) EXPECT_EQ(item->resultValue(), 0) << item->itemName();

  // Its start opens the sheet on the connection choice; cancelling there shows the failure
  // window, whose close ends the section at the host's summary.
  press("printerSetupStartButton");
  ui::Window* sheet = ut::inputWindow();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->displayName(), "setupPanelWindow");
  ASSERT_EQ(sheet->contentView().subviews().size(), 1u);
  EXPECT_EQ(sheet->contentView().subviews().front()->identifier(), "usbOrNetworkScreen");
  ut::Query cancel;
  cancel.id = "usbOrNetworkCancel";
  ui::View* c = ut::find(cancel, sheet);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(ut::press(*c).ok());
  ASSERT_EQ(keyWindow(), "netSetupFailedWindow");
  auto* message = dynamic_cast<ui::TextView*>(inKeyWindow("setupFailedMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->string(), "The printer setup was cancelled. Run the installer again to set up the printer KX-100.");
  press("setupFailedCloseButton");
  ASSERT_TRUE(waitUntil([] {
    auto* w = ut::findWindow("summaryWindow");
    return w && w->isVisible();
  })) << keyWindow();
  auto lines = road(ut::traceLines());
  for (const char* step : {"SheetBegun setupPanelWindow", "SheetEnded setupPanelWindow code 0", "Shown netSetupFailedWindow",
                           "Closed printerSetupWindow", "Closed netSetupFailedWindow", "Shown summaryWindow"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), step), lines.end()) << step;
}

TEST_F(DemoWalk, TheWiFiRoadHandsTheChosenNetworkAndPasswordToTheSetUpApplication) {
  // The demo's Wi-Fi world: the Mac on a 5 GHz network the printer cannot join.
  auto world = plat::wifi::ScriptedBackend::fromFile(root_ + "/Library/Orvek/wifi-world.plist");
  ASSERT_TRUE(world.ok()) << world.error().message;
  plat::wifi::setBackend(*world);
  plat::wifi::setKeychainPath(root_ + "/private/tmp/wifi-keychain.plist");
  // The request template the installer keeps beside itself.
  const std::string demoDir = std::filesystem::path(OV_DEMO_APP).parent_path();
  (void)plat::removeTree(dir_ + "/OrvekTempQX.plist");
  ASSERT_TRUE(plat::copyPath(demoDir + "/OrvekTempQX.plist", dir_ + "/OrvekTempQX.plist").ok());
  // The set-up application stand-in finds its record path under the same root.
  ::setenv("OV_SYSTEM_ROOT", root_.c_str(), 1);
  ::setenv("OV_NETCONFIG_SCRIPT", (root_ + "/Library/Orvek/network.plist").c_str(), 1);
  launch();
  ASSERT_NO_FATAL_FAILURE(toTheSelection());
  ut::answerNextSheet("Yes");
  ut::answerNextAlert("Yes");
  press("installButton");
  ASSERT_TRUE(waitUntil([] {
    auto* w = ut::findWindow("printerSetupWindow");
    return w && w->isVisible();
  })) << keyWindow();
  press("printerSetupStartButton");
  auto inSheet = [](const std::string& id) -> ui::View* {
    ut::Query q;
    q.id = id;
    return ut::find(q, ut::findWindow("setupPanelWindow"));
  };
  auto screen = [] {
    auto* sheet = ut::findWindow("setupPanelWindow");
    return sheet && !sheet->contentView().subviews().empty() ? sheet->contentView().subviews().front()->identifier()
                                                             : std::string();
  };
  auto tap = [&](const std::string& id) {
    ui::View* v = inSheet(id);
    ASSERT_NE(v, nullptr) << id;
    auto r = ut::press(*v);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().message;
  };
  for (const char* id : {"usbOrNetworkWiFi", "usbOrNetworkContinue", "firstAddWiFiFirst", "firstAddWiFiContinue",
                         "newAutoConnectYes", "newAutoConnectContinue"})
    ASSERT_NO_FATAL_FAILURE(tap(id)) << screen();
  ASSERT_EQ(screen(), "ssidScreen");
  auto* list = dynamic_cast<ui::PopUpList*>(inSheet("ssidList"));
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(waitUntil([&] { return list->isEnabled(); }));
  std::vector<std::string> names;
  for (const auto& i : list->items()) names.push_back(i.title);
  EXPECT_EQ(names, (std::vector<std::string>{"Choose a network", "Demo Guest", "Demo Home", "Neighbour"}));
  ASSERT_TRUE(ut::choose(*list, "Demo Guest").ok());
  ASSERT_TRUE(ut::typeInto(*inSheet("ssidPassword"), "guest pass").ok());
  ASSERT_NO_FATAL_FAILURE(tap("ssidContinue"));
  const std::string record = root_ + "/private/tmp/marbelix.record.plist";
  ASSERT_TRUE(waitUntil([&] { return plat::pathExists(record); }));
  auto r = plat::readPlistFile(record);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->get("Request").get("SSID").str(), "Demo Guest");
  EXPECT_EQ(r->get("Request").get("ConnectionType").str(), "8");
  ASSERT_EQ(r->get("Args").size(), 2u);
  EXPECT_EQ(r->get("Args").at(0).str(), "-pwd");
  EXPECT_EQ(r->get("Args").at(1).str(), "guest pass");
  // Its answer moves the road on to adding the printer.
  ASSERT_TRUE(waitUntil([&] { return screen() == "addPrinterScreen"; })) << screen();
  ::unsetenv("OV_SYSTEM_ROOT");
  ::unsetenv("OV_NETCONFIG_SCRIPT");
  plat::wifi::setBackend(nullptr);
  plat::wifi::setKeychainPath("");
}

TEST_F(DemoWalk, WithoutTheDriverTheRoadEndsAtTheSoftwareSummary) {
  launch();
  ASSERT_NO_FATAL_FAILURE(toTheSelection());
  ut::answerNextAlert("OK");         // what is lost without the printer monitor
  ASSERT_NO_FATAL_FAILURE(tick(0));  // the driver off: no usage panel, no offered component
  EXPECT_EQ(ut::pendingAnswers(), 0u);
  press("installButton");  // no package needs the administrator: nobody is asked
  ASSERT_TRUE(waitUntil([] {
    auto* w = ut::findWindow("softwareSummaryWindow");
    return w && w->isVisible();
  })) << keyWindow();
  auto* install = ut::findWindow("installWindow");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->isVisible());

  EXPECT_EQ(road(ut::traceLines()),
            (std::vector<std::string>{"Shown introductionWindow", "Shown licenseWindow", "Closed introductionWindow",
                                      "SheetBegun agreeSheet", "Shown agreeSheet", "SheetEnded agreeSheet code 0",
                                      "OrderedOut agreeSheet", "Shown installationTypeWindow", "Closed licenseWindow",
                                      "Shown untitled window", "ModalBegan untitled window",
                                      "ModalEnded untitled window code 1000", "OrderedOut untitled window",
                                      "Shown installWindow", "Closed installationTypeWindow",
                                      "Shown softwareSummaryWindow", "Closed installWindow"}));
  EXPECT_TRUE(landed("ScanUtility"));
  for (const char* pkg : {"PrinterDriver", "CloudConnect", "UserGuide"}) EXPECT_TRUE(nothingOf(pkg)) << pkg;

  // Closing it shows the registration alert, starts the registration application from the
  // demo root and quits; the application is handed off and records how it was started.
  std::string record = root_ + "/private/tmp/registration.argv";
  ASSERT_TRUE(plat::removeTree(record).ok());  // the build's root may hold an earlier demo run's
  ::setenv("OV_REGISTRATION_ARGV_FILE", record.c_str(), 1);
  press("softwareSummaryWindowCloseButton");
  ::unsetenv("OV_REGISTRATION_ARGV_FILE");
  EXPECT_TRUE(ui::Application::shared().isTerminated());
  auto lines = road(ut::traceLines());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ModalBegan " + master_->oRegAlertText), lines.end());
  EXPECT_EQ(lines.back(), "Terminated application");
  std::string recorded;
  for (int i = 0; i < 1000 && recorded.empty(); ++i) {
    auto text = plat::readFile(record);
    if (text.ok() && !text->empty() && text->back() == '\n') recorded = *text;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(recorded, root_ + "/Applications/Orvek Registration.app/Contents/MacOS/Orvek Registration\n");
}

// What the sections' authors asked the demo to carry, checked against their own files so a
// merge that drops a language or a key shows here and not as a raw key on a screen.
TEST_F(DemoWalk, TheDemoCarriesTheSectionsStringsInBothLanguagesAndTheItemKeys) {
  std::string res = dir_ + "/OrvekInstaller.app/Contents/Resources";
  for (const char* lang : {"en", "fr"}) {
    auto table = plat::readStringsFile(res + "/" + lang + ".lproj/Localizable.strings");
    ASSERT_TRUE(table.ok()) << lang << ": " << table.error().message;
    auto host = plat::readStringsFile(std::string(OV_HOST_RESOURCES) + "/" + lang + ".lproj/Localizable.strings");
    ASSERT_TRUE(host.ok());
    std::vector<std::string> parts = {std::string(OV_LICENSE_DEMO) + "/Localizable-" + lang + ".strings",
                                      std::string(OV_SELECTION_DEMO) + "/Localizable-" + lang + ".strings",
                                      std::string(OV_PRINTER_SETUP_DEMO) + "/Localizable-" + lang + ".strings"};
    std::vector<plat::StringTable> tables{*host};
    for (const auto& part : parts) {
      auto t = plat::readStringsFile(part);
      ASSERT_TRUE(t.ok()) << part;
      tables.push_back(*t);
    }
    for (const auto& t : tables)
      for (const auto& [k, v] : t) {
        auto it = table->find(k);
        ASSERT_NE(it, table->end()) << lang << ": " << k;
        EXPECT_EQ(it->second, v) << lang << ": " << k;
      }
  }
  for (const char* lang : {"English", "Spanish", "French", "Portuguese"})
    EXPECT_TRUE(plat::pathExists(res + "/" + lang + ".lproj/License.rtf")) << lang;
  for (const char* page : {"UQA_Offer.htm", "MoreInfo.htm", "Setup Help.htm", "Aide à la configuration.htm"})
    EXPECT_TRUE(plat::pathExists(res + "/" + page)) << page;

  auto info = plat::readPlistFile(dir_ + "/OrvekInstaller.app/Contents/Info.plist");
  ASSERT_TRUE(info.ok()) << info.error().message;
  auto keys = plat::readPlistFile(std::string(OV_SELECTION_DEMO) + "/ItemKeys.plist");
  ASSERT_TRUE(keys.ok());
  for (const auto& [k, v] : keys->entries()) {
    ASSERT_TRUE(info->contains(k)) << k;
    EXPECT_TRUE(info->get(k) == v) << k;
  }
  EXPECT_FALSE(info->contains("DataFilePath"));  // the items come from the Info.plist itself
  EXPECT_TRUE(info->contains("CtlFilePath"));     // and the demo's own keys stay
}

// The program in the terminal front end, answered line by line as a person at the keyboard
// would: each answer goes in once the screen that asks for it is printed.
class Conversation {
 public:
  explicit Conversation(const std::string& program, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // Ours first, then what this process has that ours does not set (the first of a name wins).
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool set = false;
      for (const auto& mine : env) set = set || kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (!set) envs.emplace_back(kv);
    }
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str()), nullptr};
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Conversation() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Reads until `text` appears after what earlier calls consumed.
  bool expect(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto p = output_.find(text, seen_); p != std::string::npos) {
        seen_ = p + text.size();
        return true;
      }
      if (!readSome(deadline)) return false;
    }
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Reads to the end of output and waits for the exit; -1 if it does not end in time.
  int finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(deadline)) {
    }
    if (from_ >= 0) return -1;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& output() const { return output_; }

 private:
  // False at the end of output or at the deadline.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_ < 0) return false;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::chrono::steady_clock::now() < deadline;
    char buf[4096];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) {
      ::close(from_);
      from_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t seen_ = 0;
};

TEST_F(DemoWalk, TheProgramWalksTheRoadInTheTerminalFrontEnd) {
  Conversation c(dir_ + "/OrvekInstaller.app/Contents/MacOS/OrvekInstaller",
                 {"OV_SYSTEM_ROOT=" + root_, "OV_AUTHORITY=terminal", "LANG=en_US.UTF-8", "LC_ALL=",
                  std::string("OV_PROBE_URL=") + kRefused, "OV_PROBE_TIMEOUT_MS=300",
                  "OV_CONTROL_FILE_TIMEOUT_MS=2000"});
  ASSERT_TRUE(c.started());
  ASSERT_TRUE(c.expect("Welcome to the Orvek Installer")) << c.output();
  ASSERT_TRUE(c.expect("Continue (Return)")) << c.output();
  c.say("");
  ASSERT_TRUE(c.expect("Software Licence Agreement")) << c.output();
  ASSERT_TRUE(c.expect("Continue (Return)")) << c.output();
  c.say("Continue");
  ASSERT_TRUE(c.expect("Agree (Return)")) << c.output();
  c.say("Agree");
  ASSERT_TRUE(c.expect("Choose the software to install")) << c.output();
  ASSERT_TRUE(c.expect("Install (Return)")) << c.output();
  c.say("Install");
  // The offer's page is shown as its text, so the question is read before it is answered.
  ASSERT_TRUE(c.expect("Do you want to install Orvek Cloud Connect?")) << c.output();
  ASSERT_TRUE(c.expect("Yes (Return)")) << c.output();
  c.say("No");  // the offered component is declined
  ASSERT_TRUE(c.expect("administrator's permission")) << c.output();
  ASSERT_TRUE(c.expect("Yes (Return)")) << c.output();
  c.say("Yes");
  // The installation's screens, up to the half of two packages; the terminal draws the key
  // window when the loop is idle, so the last progress step and the next screen may come in
  // one drawing on a loaded machine. The printer setup comes once the installation ended.
  ASSERT_TRUE(c.expect("Installing the printer driver")) << c.output();
  ASSERT_TRUE(c.expect("50%")) << c.output();
  // The printer setup: its first screen, the sheet's connection choice, a cancel, the summary.
  ASSERT_TRUE(c.expect("Set up your printer")) << c.output();
  ASSERT_TRUE(c.expect("Continue (Return)")) << c.output();
  c.say("");
  ASSERT_TRUE(c.expect("How do you want to connect the printer?")) << c.output();
  ASSERT_TRUE(c.expect("Cancel")) << c.output();
  c.say("Cancel");
  ASSERT_TRUE(c.expect("The printer setup was cancelled.")) << c.output();
  ASSERT_TRUE(c.expect("Close")) << c.output();
  c.say("Close");
  ASSERT_TRUE(c.expect("The installer has finished")) << c.output();
  ASSERT_TRUE(c.expect("Close (Return)")) << c.output();
  c.say("Close");
  EXPECT_EQ(c.finish(), 0) << c.output();
  EXPECT_TRUE(landed("PrinterDriver"));
  EXPECT_TRUE(landed("ScanUtility"));
  EXPECT_TRUE(nothingOf("CloudConnect"));
  EXPECT_TRUE(nothingOf("UserGuide"));
}

}  // namespace

namespace {

// The Setup Help panel opens from the printer setup's first window and its Close closes it;
// the connection choice, the sheet's first screen, offers no Back to press.
TEST_F(DemoWalk, TheHelpPanelClosesAndTheFirstScreenHasNoBack) {
  launch();
  ASSERT_NO_FATAL_FAILURE(toTheSelection());
  ut::answerNextSheet("No");
  ut::answerNextAlert("Yes");
  press("installButton");
  ASSERT_TRUE(waitUntil([] {
    auto* w = ut::findWindow("printerSetupWindow");
    return w && w->isVisible();
  })) << keyWindow();

  press("printerSetupHelpButton");
  ui::Window* help = ut::findWindow("popUpPanel");
  ASSERT_NE(help, nullptr);
  ASSERT_TRUE(help->isVisible());
  ASSERT_EQ(keyWindow(), "popUpPanel");
  press("popUpPanelCloseButton");
  EXPECT_FALSE(help->isVisible());

  press("printerSetupStartButton");
  ui::Window* sheet = ut::inputWindow();
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->displayName(), "setupPanelWindow");
  ut::Query q;
  q.id = "usbOrNetworkBack";
  auto* back = dynamic_cast<ui::Button*>(ut::find(q, sheet));
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->isEnabled());
  EXPECT_FALSE(ut::press(*back).ok());
}

}  // namespace
