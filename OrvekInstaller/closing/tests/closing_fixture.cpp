/*
 * Builds and takes down the small world in which the closing services are tested. SetUp() makes a
 * temporary system root and the recording plug-in; a test then sets its fields and keys and calls
 * start(), which writes a bundle, makes the windows and creates the services over the fixture's
 * own fields. TearDown() undoes the process-wide settings. start() may be called several times in
 * one test.
 */
#include "closing_fixture.h"

#include "plat/bundle.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/ui/testing.h"

// The path begins with a slash, as it is appended to root as it stands. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void writeUnder(const std::string& root, const std::string& path, const std::string& text) {
  std::string full = root + path;
  ASSERT_TRUE(plat::makeDirectories(full.substr(0, full.rfind('/'))).ok());
  ASSERT_TRUE(plat::writeFileAtomic(full, text).ok());
}

void ClosingTest::SetUp() {
  plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  auto dir = plat::makeTempDirectory("ov-closing-");
  ASSERT_TRUE(dir.ok());
  root = *dir;
  plat::setSystemRoot(root);
  ASSERT_TRUE(plat::writeProductVersion("10.14.6").ok());
  qrmt = std::make_shared<RecordingQRMT>();
  // The same object twice: the services see a plain plugin, the tests read its calls through qrmt.
  qrmtPlugin = qrmt;
}

void ClosingTest::TearDown() {
  // The services work on this fixture's fields, so they go first.
  closing.reset();
  plat::ui::testing::uninstall();
  plat::Bundle::setMain(nullptr);
  plat::setSystemRoot("/");
  (void)plat::removeTree(root);
}

void ClosingTest::start() {
  // The count lasts for the whole test: its third start() uses OrvekInstaller3.app.
  appPath = root + "/Installer/OrvekInstaller" + std::to_string(++launches_) + ".app";
  info_.set("CFBundleIdentifier", plat::Value::string("com.orvek.closing.test"));
  info_.set("CFBundleExecutable", plat::Value::string("OrvekInstaller"));
  ASSERT_TRUE(plat::makeDirectories(appPath + "/Contents/Resources/en.lproj").ok());
  // info_ is kept between calls, so a key set for one table case is written for the next one too
  // unless it is changed or removed.
  ASSERT_TRUE(plat::writePlistFile(appPath + "/Contents/Info.plist", info_).ok());
  auto b = plat::Bundle::open(appPath);
  ASSERT_TRUE(b.ok()) << b.error().message;
  plat::Bundle::setMain(*b);

  summaryWindow = plat::ui::Window::make({100, 100, 620, 440}, "Summary");
  summaryWindow->setIdentifier("summaryWindow");
  softwareSummaryWindow = plat::ui::Window::make({100, 100, 620, 440}, "Software summary");
  softwareSummaryWindow->setIdentifier("softwareSummaryWindow");
  oRegWindow = plat::ui::Window::make({0, 0, 700, 680}, "");
  oRegWindow->setIdentifier("oRegWindow");
  aWebView = std::make_shared<plat::ui::WebView>(plat::ui::Rect(0, 0, 700, 680));
  oRegWindow->contentView().addSubview(aWebView);
  app().setDelegate(this);

  OVClosingFields f{
      .host = *this,
      .hasOReg = hasOReg,
      .isOregAllowed = isOregAllowed,
      .isRegRedirect = isRegRedirect,
      .regUrlString = regUrlString,
      .oRegWindow = oRegWindow,
      .oRegWindowTitle = oRegWindowTitle,
      .aWebView = aWebView,
      .oRegWidth = oRegWidth,
      .oRegHeight = oRegHeight,
      .oRegAlertText = oRegAlertText,
      .oRegAlertTimer = oRegAlertTimer,
      .hasZQV = hasZQV,
      .zqvPath = zqvPath,
      .zqvAlertText = zqvAlertText,
      .zqvTimerValue = zqvTimerValue,
      .showTnC = showTnC,
      .serialNumber = serialNumber,
      .tncUrl = tncUrl,
      .willLaunchZQV = willLaunchZQV,
      .orvekQExist = orvekQExist,
      .qrmtPlugin = qrmtPlugin,
      .model = model,
      .isDownload = isDownload,
      .deleteTempFolder = deleteTempFolder,
      .isAtLeastMavericks = isAtLeastMavericks,
      .internetIsAvailable = internetIsAvailable,
      .softwareSummaryWindow = softwareSummaryWindow,
      .controlFilePath = controlFilePath,
  };
  closing = std::make_unique<OVClosingServices>(f);
}
