// The demo's road in the desktop front end, on an X server of the test's own (Xvfb): each step
// is a click on a widget, as a person makes it, and leaves a PNG of the screen in the build
// tree (screenshots/demo-walk); every picture must show a window, not a blank screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QStyle>
#include <QPushButton>
#include <QTreeWidgetItemIterator>
#include <QTreeWidget>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "ov/host/OVInstallMaster.h"
#include "ov/host/application_main.h"
#include "ov/wizard/settings.h"
#include "plat/bundle.h"
#include "plat/plist.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/security.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/qt_front_end.h"
#include "plat/ui/testing.h"
#include "x_server.h"

extern char** environ;

namespace ui = plat::ui;
namespace ut = plat::ui::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Not one flat colour: a window's controls and text show. Measured on the whole screen and on
// the area the key window takes.
bool showsSomething(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) {
      colours.insert(image.pixel(x, y));
      if (colours.size() > 16) return true;
    }
  return false;
}

// What a window shows cut short, measured: a label whose text needs more room than it has, a
// button whose title is wider than the button, a column narrower than one of its texts.
std::vector<std::string> clippedTexts(QWidget* top) {
  std::vector<std::string> out;
  if (!top) return out;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top)) continue;
    const QFontMetrics fm(w->font());
    const std::string name = w->objectName().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty() || !l->pixmap().isNull()) continue;
      if (l->wordWrap()) {
        if (l->heightForWidth(l->width()) > l->height() + 1) out.push_back("label " + name + ": " + l->text().toStdString());
      } else if (l->sizeHint().width() > l->width() + 1) {
        out.push_back("label " + name + ": " + l->text().toStdString());
      }
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      if (b->text().isEmpty()) continue;
      int need = fm.horizontalAdvance(b->text()) + (qobject_cast<QPushButton*>(w) ? 8 : 22);
      if (need > b->width()) out.push_back("button " + name + ": " + b->text().toStdString());
    } else if (auto* t = qobject_cast<QTreeWidget*>(w)) {
      for (QTreeWidgetItemIterator it(t); *it; ++it) {
        int depth = 0;
        for (QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent()) ++depth;
        for (int c = 0; c < t->columnCount(); ++c) {
          QString text = (*it)->text(c);
          if (text.isEmpty()) continue;
          // The style's text margins on either side of a cell.
          int need = fm.horizontalAdvance(text) + 2 * (t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1);
          if (c == 0) need += t->indentation() * (depth + (t->rootIsDecorated() ? 1 : 0));
          if (need > t->columnWidth(c)) out.push_back("column " + std::to_string(c) + " of " + name + ": " + text.toStdString());
        }
      }
    }
  }
  return out;
}

class DesktopWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XServer();
    if (server_->display().empty()) return;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "OrvekInstaller";
    static char* argv[] = {name, nullptr};
    frontEnd_ = new ui::QtFrontEnd(argc, argv);

    // Hidden, like the demo walk's copy: the window-file check passes over hidden folders
    // and must not read this copy while it is being written.
    std::string tmpl = std::string(OV_BUILD_DIR) + "/.demo-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(plat::copyPath(OV_DEMO_APP, dir_ + "/OrvekInstaller.app").ok());
    ASSERT_TRUE(plat::copyPath(OV_DEMO_PACKAGES, dir_ + "/Packages").ok());
    ASSERT_TRUE(plat::copyPath(OV_DEMO_ROOT, dir_ + "/root").ok());
    std::string plist = dir_ + "/OrvekInstaller.app/Contents/Info.plist";
    auto info = plat::readPlistFile(plist, plat::Mutability::Mutable);
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(info->set("ORegAlertTimeout", plat::Value::string("0")));
    ASSERT_TRUE(plat::writePlistFile(plist, *info).ok());
  }
  static void TearDownTestSuite() {
    delete frontEnd_;
    frontEnd_ = nullptr;
    delete server_;
    server_ = nullptr;
    if (!dir_.empty()) (void)plat::removeTree(dir_);
  }
  void TearDown() override {
    // Published even after a failure: the pictures show where the walk stopped.
    if (step_ > 0) publishShots();
    if (!launched_) return;
    plat::RunLoop::main().runFor(20ms);
    plat::security::setDefaultAuthority(nullptr);
    plat::setUrlRecorder({});
    ut::uninstall();
    plat::setSystemRoot("/");
  }

  void launch() {
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ut::install([](const std::string& m) { ADD_FAILURE() << m; });
    launched_ = true;
    plat::setUrlRecorder([](const std::string&) {});  // nothing leaves for a browser
    plat::setSystemRoot(dir_ + "/root");
    auto& s = ov::wizardSettings();
    s.probeUrl = "http://127.0.0.1:9/";
    s.probeTimeout = 300ms;
    plat::security::setDefaultAuthority(std::make_shared<plat::security::TerminalAuthority>());
    auto bundle = plat::Bundle::open(dir_ + "/OrvekInstaller.app");
    ASSERT_TRUE(bundle.ok());
    plat::Bundle::setMain(*bundle);
    frontEnd_->start();
    file_ = ov::loadMainWindowFile();
    ASSERT_NE(file_, nullptr);
  }

  static std::string keyWindow() {
    ui::Window* w = ui::Application::shared().keyWindow();
    return w ? w->displayName() : "";
  }
  static ui::View* find(const std::string& id, ui::Window* in) {
    ut::Query q;
    q.id = id;
    return ut::find(q, in);
  }
  // A click on the widget of the button with that id (or title) in the window that takes input.
  static void click(const std::string& idOrTitle) {
    ui::Window* w = ut::inputWindow();
    ASSERT_NE(w, nullptr);
    ui::View* v = find(idOrTitle, w);
    if (!v) v = ut::findByTitle(idOrTitle, w);
    ASSERT_NE(v, nullptr) << idOrTitle << " in " << w->displayName();
    auto* button = qobject_cast<QAbstractButton*>(frontEnd_->widgetFor(*v));
    ASSERT_NE(button, nullptr) << idOrTitle;
    ASSERT_TRUE(button->isVisible() && button->isEnabled()) << idOrTitle;
    button->click();
  }
  static bool waitFor(const std::function<bool()>& done, plat::Duration limit = 60s) {
    plat::RunLoop::main().runUntil(done, limit);
    return done();
  }
  // Lets the X server show the step (new windows are mapped), then takes its picture.
  void shot(const std::string& name, bool settle = true) {
    plat::RunLoop& loop = plat::RunLoop::main();
    if (settle) loop.runFor(50ms, loop.currentMode());  // in the mode of the run it is taken in
    fs::create_directories(shotDir());
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++step_);
    std::string path = shotDir() + "/" + prefix + name + ".png";
    auto s = frontEnd_->saveScreenshot(path);
    EXPECT_TRUE(s.ok()) << path << ": " << (s.ok() ? "" : s.error().message);
    // Nothing the windows show is cut short.
    for (ui::Window* w : {ui::Application::shared().keyWindow(), ut::inputWindow()})
      if (w)
        for (const auto& c : clippedTexts(frontEnd_->widgetFor(*w))) ADD_FAILURE() << name << ": " << c << " is cut short";
    shots_.push_back(path);
  }

  // Pictures are taken in a folder of this run's own, and replace the published ones at the
  // end: another run of the suite in the same build tree may be taking its own meanwhile.
  static std::string shotDir() {
    const fs::path published(OV_SCREENSHOT_DIR);
    return (published.parent_path() / ("." + published.filename().string() + "-" + std::to_string(::getpid()))).string();
  }
  static void publishShots() {
    std::error_code ec;
    for (int i = 0; i < 3; ++i) {
      fs::remove_all(OV_SCREENSHOT_DIR, ec);
      fs::rename(shotDir(), OV_SCREENSHOT_DIR, ec);
      if (!ec) return;
    }
    fs::remove_all(shotDir(), ec);
  }

  static inline XServer* server_ = nullptr;
  static inline ui::QtFrontEnd* frontEnd_ = nullptr;
  static inline std::string dir_;
  bool launched_ = false;
  int step_ = 0;
  std::vector<std::string> shots_;
  std::shared_ptr<ui::LoadedWindowFile> file_;
};

TEST_F(DesktopWalk, TheRoadInWindowsLeavesAPictureOfEveryStep) {
  if (!frontEnd_) GTEST_SKIP() << "no Xvfb here";
  ASSERT_NO_FATAL_FAILURE(launch());
  fs::remove_all(shotDir());
  ASSERT_TRUE(waitFor([] { return keyWindow() == "introductionWindow"; })) << keyWindow();
  shot("introduction");

  click("introductionWindowContinueButton");
  ASSERT_TRUE(waitFor([] { return keyWindow() == "licenseWindow"; })) << keyWindow();
  shot("licence");

  click("continueButton");
  ASSERT_TRUE(waitFor([] { return keyWindow() == "agreeSheet"; })) << keyWindow();
  shot("agree-sheet");
  click("Agree");
  ASSERT_TRUE(waitFor([] { return keyWindow() == "installationTypeWindow"; })) << keyWindow();
  shot("selection");

  // The user guide ticked in the package tree.
  auto* items = qobject_cast<QTreeWidget*>(frontEnd_->widgetFor(*find("itemsView", ut::inputWindow())));
  ASSERT_NE(items, nullptr);
  ASSERT_GT(items->topLevelItemCount(), 3);
  items->topLevelItem(3)->setCheckState(0, Qt::Checked);
  shot("selection-ticked");

  click("installButton");
  ASSERT_TRUE(waitFor([] { return keyWindow() == "usagePanel"; })) << keyWindow();
  shot("usage-panel");

  // The administrator's question is a modal alert, answered from inside its modal run; the
  // installation's progress is taken as soon as it shows, from the same watcher.
  bool asked = false, installing = false;
  auto& loop = plat::RunLoop::main();
  auto watcher = loop.addTimer(
      50ms,
      [&] {
        ui::Window* modal = ui::Application::shared().modalWindow();
        if (!asked && modal) {
          asked = true;
          shot("administrator-alert");
          click("Yes");
        } else if (asked && !installing && !modal && keyWindow() == "installWindow") {
          installing = true;
          shot("installing", false);  // now: the installation may end in a moment
        }
      },
      50ms, plat::kCommonModes);
  click("Yes");  // the usage panel: the offered component stays
  ASSERT_TRUE(waitFor([] { return keyWindow() == "printerSetupWindow"; })) << keyWindow();
  loop.cancelTimer(watcher);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(installing);
  shot("printer-setup");

  // The printer setup's start opens its sheet on the connection choice; cancelling there shows
  // the failure window, whose close ends the section at the host's summary.
  click("printerSetupStartButton");
  ASSERT_TRUE(waitFor([] { return ut::inputWindow() && ut::inputWindow()->displayName() == "setupPanelWindow"; }))
      << keyWindow();
  shot("printer-setup-connection");
  // The window under the sheet shows none of its own buttons beside the sheet's.
  QWidget* under = frontEnd_->widgetFor(*ut::findWindow("printerSetupWindow"));
  for (auto* b : under->findChildren<QAbstractButton*>())
    if (b->window() == under) {
      EXPECT_FALSE(b->isVisible()) << b->text().toStdString() << " shows under the sheet";
    }
  click("usbOrNetworkCancel");
  ASSERT_TRUE(waitFor([] { return keyWindow() == "netSetupFailedWindow"; })) << keyWindow();
  shot("printer-setup-failed");
  click("setupFailedCloseButton");
  ASSERT_TRUE(waitFor([] {
    auto* w = ut::findWindow("summaryWindow");
    return w && w->isVisible();
  })) << keyWindow();
  shot("summary");

  ASSERT_EQ(shots_.size(), 12u);
  for (const auto& path : shots_) {
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_EQ(image.size(), QSize(1440, 900)) << path;
    EXPECT_TRUE(showsSomething(image)) << path << " is blank";
  }
}

}  // namespace
