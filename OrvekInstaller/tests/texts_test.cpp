// The host windows' texts from the localized strings, the introduction variants and the
// alternative window style.
#include "host_fixture.h"
#include "ov/wizard/markup.h"
#include "plat/ui/application.h"

namespace {

using plat::ui::Button;
using plat::ui::TextField;

// controller dereferences what launch sets up, so a test asserts launch before it uses controller
// or backButtons. The Back buttons of all five windows are gathered here because the variants and
// the style treat them alike.
class TextsTest : public HostTest {
 protected:
  OVWindowController& controller() { return *master_->windowControllerObject; }
  static std::string text(const std::shared_ptr<TextField>& f) { return f->stringValue(); }
  std::vector<std::shared_ptr<Button>> backButtons() {
    auto& c = controller();
    return {c.InstallationWizardIntroductionBackButton, c.InstallationWizardSummaryBackButton,
            c.InstallationWizardNetSetupFailedBackButton, c.InstallationWizardInstallFailedBackButton,
            c.InstallationWizardSoftwareSummaryBackButton};
  }
};

TEST_F(TextsTest, EveryElementGetsItsText) {
  ASSERT_TRUE(launch());
  auto& c = controller();
  EXPECT_EQ(text(c.InstallationWizardIntroductionTitle), "Welcome to the Orvek Installer");
  // Texts are formatted: tags gone, the marked word bold.
  const auto& intro = c.InstallationWizardIntroductionText;
  EXPECT_EQ(intro->stringValue().find("<b>"), std::string::npos);
  ASSERT_TRUE(intro->attributedValue().has_value());
  // The offset is taken in the visible string, after the tags are gone, because the attributes are
  // looked up by the same positions.
  size_t at = intro->stringValue().find("Continue");
  EXPECT_TRUE(intro->attributedValue()->attributesAt(at).bold);
  EXPECT_EQ(intro->attributedValue()->attributesAt(0).fontFamily, ov::kMarkupFontFamily);
  EXPECT_EQ(text(c.InstallationWizardSummaryTitle), "The installer has finished");
  EXPECT_EQ(text(c.InstallationWizardSummaryText), "The software is installed. A printer you set up is ready to use; to set one up later, open this installer again.");
  EXPECT_EQ(text(c.InstallationWizardNetSetupFailedTitle), "Network setup failed");
  EXPECT_EQ(text(c.InstallationWizardInstallFailedTitle), "The software was not installed");
  // Slanted text shows as a nonzero obliqueness, not as a flag the way bold does.
  EXPECT_TRUE(c.InstallationWizardInstallFailedText->attributedValue()->attributesAt(
                  text(c.InstallationWizardInstallFailedText).find("Open this installer again")).obliqueness != 0);
  EXPECT_EQ(text(c.InstallationWizardSoftwareSummaryTitle), "Installation is complete");
  EXPECT_EQ(c.InstallationWizardSummaryORegButton->title(), "Register");
  EXPECT_EQ(c.InstallationWizardSoftwareSummaryORegButton->title(), "Register");
  for (const auto& b : backButtons()) EXPECT_EQ(b->title(), "Back");
  for (const auto& b : {c.InstallationWizardSummaryCloseButton, c.InstallationWizardNetSetupFailedCloseButton,
                        c.InstallationWizardInstallFailedCloseButton, c.InstallationWizardSoftwareSummaryCloseButton})
    EXPECT_EQ(b->title(), "Close");
  EXPECT_EQ(c.InstallationWizardIntroductionContinueButton->title(), "Continue");
  EXPECT_FALSE(c.InstallationWizardIntroductionBackButton->isEnabled());  // as the window file has it
}

TEST_F(TextsTest, SecondLanguage) {
  // Set before launch, so the windows already come up in French.
  locale("fr_FR.UTF-8");
  ASSERT_TRUE(launch());
  EXPECT_EQ(text(controller().InstallationWizardIntroductionTitle), "Bienvenue dans le programme d'installation Orvek");
  EXPECT_EQ(controller().InstallationWizardIntroductionContinueButton->title(), "Continuer");
}

// A GY3Model value renames the buttons to Exit and Agree and enables the introduction's Back
// button; 1 and 2 also replace the text. A country listed in GY3Mask cancels all of this: 1 with
// "US,CA" under en_US looks like no value, while 1 with "FR" gives variant 1. The locale "C" has
// no country, so it matches no mask.
TEST_F(TextsTest, IntroductionVariants) {
  struct Case {
    const char* name;
    int gy3;  // -1: absent
    const char* mask;
    const char* lang;
    bool web;
    // The openings of variants 1 and 2 differ only in their last letter, "ic" against "ip", so
    // shortening them would make the two cases look the same.
    const char* startsWith;
    const char* back;
    const char* cont;
    bool backEnabled;
  } cases[] = {
      {"listed country drops the variant", 1, "US,CA", "en_US.UTF-8", false, "This installer puts the printer", "Back", "Continue", false},
      {"variant 1", 1, "FR", "en_US.UTF-8", false, "This installer puts the software of your ic", "Exit", "Agree", true},
      {"variant 2 without mask", 2, nullptr, "en_US.UTF-8", false, "This installer puts the software of your ip", "Exit", "Agree", true},
      {"other value: buttons only", 3, nullptr, "en_US.UTF-8", false, "This installer puts the printer", "Exit", "Agree", true},
      {"no country counts as not listed", 2, "US", "C", false, "This installer puts the software of your ip", "Exit", "Agree", true},
      {"none", -1, nullptr, "en_US.UTF-8", false, "This installer puts the printer", "Back", "Continue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh launch. The pair works inside one test because the framework has
    // already run SetUp before the first case and runs TearDown after the last.
    TearDown();
    SetUp();
    locale(c.lang);
    if (c.gy3 >= 0) infoInt("GY3Model", c.gy3);
    // A null mask leaves the key out altogether, which is a different case from an empty mask.
    if (c.mask) info("GY3Mask", c.mask);
    ASSERT_TRUE(launch());
    auto& ctl = controller();
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the expected words.
    EXPECT_EQ(text(ctl.InstallationWizardIntroductionText).rfind(c.startsWith, 0), 0u)
        << text(ctl.InstallationWizardIntroductionText);
    for (const auto& b : backButtons()) EXPECT_EQ(b->title(), c.back);
    EXPECT_EQ(ctl.InstallationWizardIntroductionContinueButton->title(), c.cont);
    EXPECT_EQ(ctl.InstallationWizardIntroductionBackButton->isEnabled(), c.backEnabled);
  }
}

// The extra paragraph needs both the data file path and the download folder. The first half sets
// both, the second only the path.
TEST_F(TextsTest, WebInstallerParagraphFollowsDirectly) {
  info("DataFilePath", "https://x/map.plist");
  info("DownloadFolder", "/private/tmp/OrvekDownload");
  ASSERT_TRUE(launch());
  std::string t = text(controller().InstallationWizardIntroductionText);
  // The whole text is compared, so the test also fixes the separator: exactly one blank line
  // before the added paragraph.
  EXPECT_EQ(t, "This installer puts the printer software on your computer and sets up your printer.\n\n"
               "Click Continue to begin.\n\nThe software is downloaded from the Internet during installation.");
  // Rebuilds the fixture so the download folder of the first half does not carry over.
  TearDown();
  SetUp();
  info("DataFilePath", "https://x/map.plist");  // without the download folder: no paragraph
  ASSERT_TRUE(launch());
  EXPECT_EQ(text(controller().InstallationWizardIntroductionText).find("downloaded"), std::string::npos);
}

// Value 1 restyles the windows and clones the Back buttons, 2 only restyles, and 0 behaves like a
// missing key.
TEST_F(TextsTest, StellixStyle) {
  struct Case {
    int stellix;  // -1 absent
    bool restyled;
    bool clones;
  } cases[] = {{-1, false, false}, {0, false, false}, {1, true, true}, {2, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stellix);
    TearDown();
    SetUp();
    if (c.stellix >= 0) infoInt("Stellix", c.stellix);
    ASSERT_TRUE(launch());
    for (const auto& id : {"introductionWindow", "summaryWindow", "softwareSummaryWindow", "networkSetupFailed",
                           "installFailedWindow"}) {
      auto* w = window(id);
      ASSERT_NE(w, nullptr);
      // View names are the window's id plus a suffix, so "summaryWindow" leads to
      // "summaryWindowBackground" and "summaryWindowTitle".
      auto* box = dynamic_cast<plat::ui::Box*>(file_->view(std::string(id) + "Background").get());
      ASSERT_NE(box, nullptr);
      // Comparing with the expected flag checks both directions: an unstyled window must not have
      // box type 4.
      EXPECT_EQ(box->boxType() == 4, c.restyled) << id;
      auto* title = dynamic_cast<TextField*>(file_->view(std::string(id) + "Title").get());
      EXPECT_EQ(title->textColor() == plat::ui::kWhiteColor, c.restyled) << id;
    }
    for (const auto& b : backButtons()) {
      const auto& subs = b->superview()->subviews();
      // Finds the button among its siblings by address, since a clone has the same class and frame
      // and could be taken for it.
      auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& v) { return v.get() == b.get(); });
      ASSERT_NE(it, subs.end());
      // A clone is the sibling directly before the button, with class Button and the same frame.
      // The check against begin keeps the step back inside the list when the button comes first.
      bool cloned = it != subs.begin() && (*(it - 1))->className() == "Button" &&
                    (*(it - 1))->frame() == b->frame();
      EXPECT_EQ(cloned, c.clones);
    }
  }
}

}  // namespace
