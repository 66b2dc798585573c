/*
 * Builds a temporary installer tree for each test, loads the section's window file from it and
 * reports which screen each window holds. SetUp creates the root and the default settings, a test
 * adjusts them, and load writes them to disk before it creates the section. The screen helpers use
 * section_ directly, so load has to succeed first. TearDown releases the section and its window
 * objects before it uninstalls the UI test support and deletes the tree.
 */
#include "setup_fixture.h"

#include <cstdlib>

#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/strings_file.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"

namespace {
std::string sourceDir() {
  const char* src = std::getenv("OV_SOURCE_DIR");
  return src ? src : "";
}
}  // namespace

plat::StringTable demoStrings(const std::string& lang) {
  plat::StringTable merged;
  for (const std::string& part : {std::string(OV_HOST_RESOURCES) + "/" + lang + ".lproj/Localizable.strings",
                                  std::string(OV_SELECTION_DEMO) + "/Localizable-" + lang + ".strings",
                                  sourceDir() + "/PrinterSetup/demo/Localizable-" + lang + ".strings"}) {
    auto t = plat::readStringsFile(part);
    EXPECT_TRUE(t.ok()) << part;
    // Later files win: a key in both the host's table and the PrinterSetup demo table ends with
    // the demo text. An unreadable file fails the test, but the others are still merged.
    if (t.ok())
      for (const auto& [k, v] : *t) merged[k] = v;
  }
  return merged;
}

void PrinterSetupTest::SetUp() {
  // ADD_FAILURE is not fatal, so a reported message fails the test while letting it run on.
  plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  auto dir = plat::makeTempDirectory("printer-setup-test");
  ASSERT_TRUE(dir.ok());
  root_ = *dir;
  plat::setSystemRoot(root_);
  info_ = plat::Value::dictionary();
  version_ = "10.10";
  locale("en_US.UTF-8");
  info("PrinterType", "KX-100");
  OVPrinterSetup::resetSharedForTesting();
}

void PrinterSetupTest::TearDown() {
  section_.reset();
  texts_.reset();
  file_.reset();
  OVPrinterSetup::resetSharedForTesting();
  plat::ui::testing::uninstall();
  plat::setSystemRoot("/");
  (void)plat::removeTree(root_);
}

// LC_ALL and LC_MESSAGES take precedence over LANG, so both must be cleared for the given language
// to count.
void PrinterSetupTest::locale(const std::string& lang) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", lang.c_str(), 1);
}

void PrinterSetupTest::controlFile(const std::string& text) {
  std::string path = root_ + "/control.txt";
  ASSERT_TRUE(plat::writeFileAtomic(path, text).ok());
  info("CtlFilePath", "file://" + path);
}

void PrinterSetupTest::load() {
  ASSERT_TRUE(plat::writeProductVersion(version_).ok());
  // The language folders exist before the application is opened, so both are known to it;
  // the tables are read on first use.
  const std::string contents = root_ + "/Installer/Orvek Installer.app/Contents";
  // An ASSERT in here leaves only the lambda, so both calls are wrapped to make load stop as well.
  auto writeTables = [&]() {
    for (const char* lang : {"en", "fr"}) {
      std::string table;
      for (const auto& [k, v] : demoStrings(lang)) {
        std::string escaped;
        for (char c : v) {
          // Quotes and backslashes get a backslash in front, and a line break becomes a backslash
          // and an n: the value a"b is written as a\"b. Keys are written unescaped, so they must
          // contain none of these characters.
          if (c == '"' || c == '\\') escaped += '\\';
          if (c == '\n') {
            escaped += "\\n";
            continue;
          }
          escaped += c;
        }
        table += "\"" + k + "\" = \"" + escaped + "\";\n";
      }
      ASSERT_TRUE(plat::makeDirectories(contents + "/Resources/" + lang + ".lproj").ok());
      ASSERT_TRUE(plat::writeFileAtomic(contents + "/Resources/" + lang + ".lproj/Localizable.strings", table).ok());
    }
  };
  ASSERT_NO_FATAL_FAILURE(writeTables());
  ASSERT_EQ(ov::testing::writeInstallerApp(root_, info_, {}), contents);
  // Written again so that the merged tables are the ones left, whatever writeInstallerApp put in
  // their place.
  ASSERT_NO_FATAL_FAILURE(writeTables());
  for (const char* f : {"OVPrinterSetup.window", "WiFiByPanel.window", "AddQueues.window"})
    ASSERT_TRUE(plat::copyPath(sourceDir() + "/PrinterSetup/Resources/" + f, contents + "/Resources/" + f).ok());
  for (const char* page : {"Setup Help.htm", "Aide à la configuration.htm"})
    ASSERT_TRUE(plat::copyPath(sourceDir() + "/PrinterSetup/demo/" + page, contents + "/Resources/" + page).ok());
  section_ = OVPrinterSetup::init();
  plat::ui::WindowFileOptions options;
  options.showVisibleAtLaunch = false;
  // The capture covers only the window file's loading, and it stops before the assertion so that a
  // failed load does not leave it running.
  plat::startLogCapture();
  auto file = plat::ui::loadWindowFile(contents + "/Resources/OVPrinterSetup.window", section_, options);
  log_ = plat::stopLogCapture();
  ASSERT_TRUE(file.ok()) << file.error().message;
  file_ = *file;
  texts_ = std::dynamic_pointer_cast<OVWindowControllerSU>(file_->object("windowController"));
  ASSERT_TRUE(texts_);
  ASSERT_TRUE(section_->mainWindow());
  section_->setHostApp(&host_);
}

void PrinterSetupTest::expectHolderInvariant(const std::string& when) {
// The macro runs once per holder window, skips null ones and prints the member's name on failure.
// A holder may be empty, since its screen may be on the sheet.
#define OV_PS_CHECK(n)                                                                     \
  if (section_->n) {                                                                       \
    EXPECT_LE(section_->n->contentView().subviews().size(), 1u) << #n << " " << when;      \
  }
  OV_PS_HOLDERS(OV_PS_CHECK)
#undef OV_PS_CHECK
  auto& sheet = section_->setupPanelWindow;
  // An attached sheet must hold exactly one screen; a sheet without a parent is not checked here.
  if (sheet && sheet->sheetParent()) {
    EXPECT_EQ(sheet->contentView().subviews().size(), 1u) << "the sheet " << when;
  }
}

std::string PrinterSetupTest::sheetScreen() const {
  auto& sheet = section_->setupPanelWindow;
  // No sheet or an empty one gives an empty name, so a comparison fails instead of crashing. Only
  // the first subview is read; expectHolderInvariant catches a second.
  if (!sheet || sheet->contentView().subviews().empty()) return "";
  return sheet->contentView().subviews().front()->identifier();
}

std::string PrinterSetupTest::screenOf(const OVPrinterSetup::WindowPtr& holder) const {
  if (!holder || holder->contentView().subviews().empty()) return "";
  return holder->contentView().subviews().front()->identifier();
}

plat::ui::View* findId(const std::string& id, plat::ui::Window* in) {
  plat::ui::testing::Query q;
  q.id = id;
  return plat::ui::testing::find(q, in);
}
