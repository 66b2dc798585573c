// The failure window for every failure code, the wizard cancel, the retry, the HTML form of
// the messages and the help panel.
#include "setup_fixture.h"
#include "ov/wizard/markup.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/menu.h"
#include "plat/ui/testing.h"

namespace {

namespace ut = plat::ui::testing;

// Matches part of a line, so callers need not know the full log line. No lines at all means false.
bool logged(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class FailureTest : public PrinterSetupTest {
 protected:
  // Leaves the setup sheet open on the main window at the choice between USB and network, the
  // state most failures start from. Tests wrap the call because an ASSERT in here only leaves this
  // function.
  void open() {
    info("NetworkInstallation", "1");
    ASSERT_NO_FATAL_FAILURE(load());
    section_->mainWindow()->makeKeyAndOrderFront();
    section_->setupStart(section_->setupStartButton.get());
  }
  // Expected texts go through the same markup step as the window's, since the string table holds
  // them with their markup. The English table is used, so this fits only tests that run in
  // English.
  std::string stripped(const std::string& key) {
    return ov::searchForFormattingAttributes(demoStrings("en").at(key), ov::MarkupForm::Links).string();
  }
};

// The three wireless codes offer the video link and the two cable codes do not.
TEST_F(FailureTest, EveryFailureCodeShowsItsMessage) {
  struct Case {
    int code;
    const char* key;
    bool video;
  } cases[] = {{kFailureUSBNotDetected, "RetryUsbMsg", false},
               {kFailureWiFi, "RetryWifiMsg", true},
               {kFailureWired, "RetryEtherMsg", false},
               {kFailureCableless, "RetryWACMsg", true},
               {kFailureCableless5GHz, "RetryWAC5Msg", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(open());
    auto& s = *section_;
    // An address is set for every code, so a hidden link below is due to the code and not to a
    // missing address.
    s.videoURLString = "<a href=\"https://video.orvek.example/v\">Watch the setup video</a>";
    // Both search messages get a text that differs from their starting one. A failure may put back
    // only the message of its own connection, which the end of the loop checks.
    s.firstAddWiFiSearhMessage->setStringValue("Printer found");
    s.firstAddENetSearhMessage->setStringValue("Printer found");
    // The menu item is off while the setup sheet is open, and the failure has to turn it on again.
    ASSERT_FALSE(plat::ui::Application::shared().mainMenu().itemWithTag(0)->isEnabled());
    s.prepareSetupFailed(true, c.code);
    EXPECT_TRUE(plat::ui::Application::shared().mainMenu().itemWithTag(0)->isEnabled());
    EXPECT_EQ(plat::ui::Application::shared().keyWindow(), s.netSetupFailedWindow.get());
    EXPECT_EQ(s.netSetupFailedWindow->frame().origin.x, s.mainWindow()->frame().origin.x);
    EXPECT_FALSE(s.mainWindow()->isVisible());
    // The sheet must be detached as well as the main window hidden, or it would still belong to a
    // window that is gone.
    EXPECT_EQ(s.setupPanelWindow->sheetParent(), nullptr);
    EXPECT_FALSE(s.retrySetupBtn->isHidden());
    EXPECT_TRUE(s.retrySetupBtn->isEnabled());
    EXPECT_EQ(s.troubleshootText().string(), stripped(c.key));
    // The window shows it through its binding.
    EXPECT_EQ(s.initialFailedView->stringValue(), stripped(c.key));
    EXPECT_FALSE(s.initialFailedView->isHidden());
    EXPECT_TRUE(s.setupFailedView->isHidden());
    EXPECT_EQ(s.videoLinkView->isHidden(), !c.video);
    if (c.video) {
      EXPECT_EQ(s.videoLinkView->string(), "Watch the setup video");
      EXPECT_EQ(s.videoLinkView->content().attributesAt(0).link, "https://video.orvek.example/v");
      EXPECT_FALSE(s.videoLinkView->isEditable());
    }
    EXPECT_EQ(s.firstAddWiFiSearhMessage->stringValue(),
              c.code == kFailureWiFi ? "Searching for the printer..." : "Printer found");
    EXPECT_EQ(s.firstAddENetSearhMessage->stringValue(),
              c.code == kFailureWired ? "Searching for the printer..." : "Printer found");
  }
}

// Both calls use codes that normally show the link. The first lacks an address, and the second has
// one but is held back by the noVideoLink flag.
TEST_F(FailureTest, NoVideoLinkWhenSuppressedOrAbsent) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  s.prepareSetupFailed(true, kFailureWiFi);
  EXPECT_TRUE(s.videoLinkView->isHidden()) << "no address";
  s.videoURLString = "<a href=\"https://v.example/\">v</a>";
  s.noVideoLink = true;
  s.prepareSetupFailed(true, kFailureCableless);
  EXPECT_TRUE(s.videoLinkView->isHidden());
}

// Code 3 has no message of its own, so the text of a cancelled setup stands in and the log names
// the code.
TEST_F(FailureTest, AnUnusedCodeShowsTheGeneralMessage) {
  ASSERT_NO_FATAL_FAILURE(open());
  plat::startLogCapture();
  section_->prepareSetupFailed(true, 3);
  auto log = plat::stopLogCapture();
  EXPECT_EQ(section_->troubleshootText().string(), section_->failedMessageString);
  EXPECT_TRUE(logged(log, "no failure message for code 3"));
}

TEST_F(FailureTest, TheWizardCancelShowsTheMessageWithoutRetry) {
  // Set before the load, so the message can name the product instead of showing its placeholder.
  info("ProductSKU", "KX100-US");
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // The choice's cancel button skips the question.
  auto* cancel = findId("usbOrNetworkCancel", s.setupPanelWindow.get());
  ASSERT_NE(cancel, nullptr);
  ASSERT_TRUE(ut::press(*cancel).ok());
  EXPECT_EQ(plat::ui::Application::shared().keyWindow(), s.netSetupFailedWindow.get());
  // A cancel is the user's own choice, so retry is both hidden and disabled. The two text views
  // also change places compared with a failure code: setupFailedView shows and initialFailedView
  // hides.
  EXPECT_TRUE(s.retrySetupBtn->isHidden());
  EXPECT_FALSE(s.retrySetupBtn->isEnabled());
  EXPECT_FALSE(s.setupFailedView->isHidden());
  EXPECT_TRUE(s.initialFailedView->isHidden());
  EXPECT_EQ(s.failedSetupAttributedString().string(), s.failedMessageString);
  EXPECT_EQ(s.setupFailedView->string(),
            "The printer setup was cancelled. Run the installer again to set up the printer KX100-US.");
  EXPECT_EQ(s.setupFailedView->content().attributesAt(0).fontFamily, "LucidaGrande");
  EXPECT_EQ(s.setupFailedView->content().attributesAt(0).fontSize, 13);
  // Its close button ends the section: the host goes on to its summary.
  auto* close = findId("setupFailedCloseButton", s.netSetupFailedWindow.get());
  ASSERT_NE(close, nullptr);
  ASSERT_TRUE(ut::press(*close).ok());
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"sectionForward: 4"}));
  EXPECT_FALSE(s.netSetupFailedWindow->isVisible());
}

TEST_F(FailureTest, ACancelThatAsksFirstStaysWhenTheAnswerIsNo) {
  ASSERT_NO_FATAL_FAILURE(open());
  plat::ui::Button asks;  // tag 0: the question is asked; the second button says no
  // The answer is queued before the call, because the question is asked and answered inside
  // cancelWizard().
  plat::ui::testing::answerNextAlertWithIndex(1);
  section_->cancelWizard(&asks);
  plat::ui::testing::answerNextAlertWithIndex(1);
  section_->cancelWizard(nullptr);
  // No answer is left over, which proves that both calls asked. A missing sender is treated like
  // tag 0.
  EXPECT_EQ(plat::ui::testing::pendingAnswers(), 0u);
  EXPECT_TRUE(section_->setupPanelWindow->sheetParent());
  EXPECT_FALSE(section_->netSetupFailedWindow->isVisible());
}

TEST_F(FailureTest, RetryStartsOverWithTheHistoryGone) {
  info("WAC12", "1");
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // On to the USB screen, then its failure.
  s.show(s.usb1Window);
  s.returnCurrentScreen(s.usbOrNetworkWindow);
  // Gives both history lists an entry, so that the retry has something to clear.
  s.logScreen(0);
  s.logScreenOption(1);
  // "WAC12" of 1 made this 2 during the load. Setting it to 0 shows that the retry brings the
  // configured value back.
  s.hasWacOption = 0;
  s.inkInitReady = s.isSSIDListPopulated = s.isTempUSB5WAC = true;
  s.videoURLString = "<a href=\"https://v.example/\">v</a>";
  s.prepareSetupFailed(true, kFailureWiFi);
  // The link has to be visible first, or finding it hidden after the retry would prove nothing.
  ASSERT_FALSE(s.videoLinkView->isHidden());
  ASSERT_TRUE(ut::press(*s.retrySetupBtn).ok());
  EXPECT_TRUE(s.mainWindow()->isVisible());
  // The main window is visible again, but input goes to the sheet on top of it.
  EXPECT_EQ(ut::inputWindow(), s.setupPanelWindow.get());
  EXPECT_FALSE(s.netSetupFailedWindow->isVisible());
  EXPECT_TRUE(s.screenLogger.empty() && s.screenOption.empty());
  EXPECT_TRUE(s.isRetry);
  EXPECT_TRUE(s.stopTheSearch);
  EXPECT_FALSE(s.inkInitReady || s.isSSIDListPopulated || s.isTempUSB5WAC);
  EXPECT_EQ(s.hasWacOption, 2);
  EXPECT_TRUE(s.videoLinkView->isHidden());
  EXPECT_EQ(s.setupPanelWindow->sheetParent(), s.mainWindow().get());
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
  // The sheet shows the first choice again, so the USB screen must be back in its own window,
  // where the next show() can find it.
  EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
  expectHolderInvariant("after the retry");
}

TEST_F(FailureTest, ALeftOverRequestFileIsRemovedByItsNameOnly) {
  // The setting carries folders and a "..", but only its last part, orvekQX.plist, is used, and
  // only inside /private/tmp. The second file, at the place the path itself leads to, must
  // survive.
  info("orvekTempQX", "Resources/../Requests/orvekQX.plist");
  ASSERT_NO_FATAL_FAILURE(open());
  plat::startLogCapture();
  section_->prepareSetupFailed(true, kFailureWired);
  EXPECT_FALSE(logged(plat::stopLogCapture(), "deleteOrvekTempQX:")) << "no file, nothing to remove";
  ASSERT_TRUE(plat::makeDirectories(root_ + "/private/tmp").ok());
  ASSERT_TRUE(plat::writeFileAtomic(root_ + "/private/tmp/orvekQX.plist", "x").ok());
  ASSERT_TRUE(plat::makeDirectories(root_ + "/Requests").ok());
  ASSERT_TRUE(plat::writeFileAtomic(root_ + "/Requests/orvekQX.plist", "keep").ok());
  section_->prepareSetupFailed(true, kFailureWired);
  EXPECT_FALSE(plat::pathExists(root_ + "/private/tmp/orvekQX.plist"));
  EXPECT_TRUE(plat::pathExists(root_ + "/Requests/orvekQX.plist"));
}

TEST_F(FailureTest, TheHtmlFormSubstitutesTheSKU) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  // Without a SKU the placeholder is left as it is, not replaced by nothing.
  EXPECT_EQ(s.formatString("<p>Model %ProductSKU%</p>").string(), "Model %ProductSKU%");
  s.prodSKU = "KX100-US";
  auto a = s.formatString("<p>Model <b>%ProductSKU%</b> <a href='https://o.example/'>help</a></p>");
  EXPECT_EQ(a.string(), "Model KX100-US help");
  // Offsets count in the text after the replacement: "Model " fills 0 to 5, the bold SKU 6 to 13,
  // and "help" starts at 15.
  EXPECT_TRUE(a.attributesAt(6).bold);
  EXPECT_EQ(a.attributesAt(15).link, "https://o.example/");
  EXPECT_EQ(a.attributesAt(0).fontFamily, "LucidaGrande");
  EXPECT_EQ(s.formatString("No placeholder").string(), "No placeholder");
  // The video form does not replace the placeholder, even though a SKU is set by now.
  EXPECT_EQ(s.formatVideoLinkString("%ProductSKU%").string(), "%ProductSKU%");
  // Unreadable HTML still shows its text.
  EXPECT_EQ(s.formatString("broken <!-- comment").string(), "broken <!-- comment");
}

TEST_F(FailureTest, HelpShowsThePageNamedByTheButton) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& s = *section_;
  // The title of the button names the page, so changing a help button's title also changes which
  // page it opens.
  plat::ui::Button help({}, "Setup Help");
  s.showHelp(&help);
  EXPECT_EQ(plat::ui::Application::shared().keyWindow(), s.popUpPanel.get());
  // The panel opens 300 to the right of the setup sheet and at the same height.
  EXPECT_EQ(s.popUpPanel->frame().origin.x, s.setupPanelWindow->frame().origin.x + 300);
  EXPECT_EQ(s.popUpPanel->frame().origin.y, s.setupPanelWindow->frame().origin.y);
  const auto& text = s.popUpTextView->content();
  EXPECT_EQ(text.string().rfind("Setting up your printer", 0), 0u) << text.string();
  auto at = text.string().find("Orvek support");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.attributesAt(at).link, "https://www.orvek.com/support");

  plat::ui::Button missing({}, "No Such Page");
  plat::startLogCapture();
  s.showHelp(&missing);
  EXPECT_TRUE(logged(plat::stopLogCapture(), "no help page 'No Such Page'"));
  // The text of the page shown before must be gone, or the user would read help for something
  // else.
  EXPECT_TRUE(s.popUpTextView->content().empty());
  s.showHelp(nullptr);  // nothing named: an empty page, no crash
  EXPECT_TRUE(s.popUpTextView->content().empty());
}

TEST_F(FailureTest, TheIntroductionsHelpButtonOpensTheLocalizedPage) {
  locale("fr_FR.UTF-8");
  // Only the main window is open here, so help also has to work before the setup sheet exists. The
  // locale is set before the load.
  ASSERT_NO_FATAL_FAILURE(load());
  section_->mainWindow()->makeKeyAndOrderFront();
  auto* help = findId("printerSetupHelpButton", section_->mainWindow().get());
  ASSERT_NE(help, nullptr);
  ASSERT_TRUE(ut::press(*help).ok());
  EXPECT_EQ(section_->popUpTextView->content().string().rfind("Configurer votre imprimante", 0), 0u);
}

}  // namespace
