// The licence section on a test application: the document per language, the missing file,
// saving, agreeing and disagreeing, and the window texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LicenseController.h"
#include "OVLicense.h"
#include "OVWindowControllerLA.h"
#include "ov/wizard/testing/section_host.h"
#include "plat/bundle.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "plat/ui/window_file.h"

namespace ui = plat::ui;

namespace {

using ov::testing::RecordingHost;

// Builds a small installer application in a temporary folder, loads the real licence window file
// against it and presses its buttons, with a recording host in place of the wizard. A test changes
// the documents, strings or info values first and then calls load(), which writes them to disk and
// creates the section. Answers for alerts and save panels are queued before the action that opens
// them, and a pending count of zero afterwards shows that they were used. The helper here wraps
// plain text as a minimal RTF document.
std::string rtf(const std::string& text) { return "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 " + text + "}"; }

const std::string kEnglish = rtf("Orvek software licence: you may use this software with Orvek printers.");
const std::string kFrench = rtf("Licence du logiciel Orvek.");
// \'e7 is RTF's hex escape for a c with cedilla. The language table expects the same letter as the
// UTF-8 bytes c3 a7, so this document also checks the decoding.
const std::string kPortuguese = rtf("Licen\\'e7a do software Orvek.");

class LicenseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    auto dir = plat::makeTempDirectory("license-test");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    // The installer application is written below this root, and TearDown sets it back to "/"
    // before the folder is removed.
    plat::setSystemRoot(root_);
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ASSERT_TRUE(plat::makeDirectories(root_ + "/home/Documents").ok());
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
    // Defaults only: nothing is written until load(), so a test can still replace or clear
    // entries. There is no Spanish document, which the missing-file cases rely on.
    documents_ = {{"English", kEnglish}, {"French", kFrench}, {"Portuguese", kPortuguese}};
  }
  void TearDown() override {
    ui::testing::uninstall();
    plat::setSystemRoot("/");
    (void)plat::removeTree(root_);
  }

  // Kept apart from SetUp because the application's files must be complete before the window file
  // is loaded, as the section reads them while loading.
  void load() {
    ASSERT_TRUE(plat::writeProductVersion("10.14.6").ok());
    res_ = root_ + "/Installer/Orvek Installer.app/Contents/Resources";
    for (const auto& [lang, doc] : documents_) {
      ASSERT_TRUE(plat::makeDirectories(res_ + "/" + lang + ".lproj").ok());
      ASSERT_TRUE(plat::writeFileAtomic(res_ + "/" + lang + ".lproj/License.rtf", doc).ok());
    }
    ASSERT_FALSE(ov::testing::writeInstallerApp(root_, info_, strings_).empty());
    section_ = std::make_shared<OVLicense>();
    ui::WindowFileOptions options;
    options.showVisibleAtLaunch = false;
    const char* src = std::getenv("OV_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    auto file = ui::loadWindowFile(std::string(src) + "/License/Resources/OVLicense.window", section_, options);
    ASSERT_TRUE(file.ok()) << file.error().message;
    file_ = *file;
    // The cast gives null for an absent object as well as for one of another class, so the
    // assertion below covers both.
    controller_ = std::dynamic_pointer_cast<LicenseController>(file_->object("controller"));
    texts_ = std::dynamic_pointer_cast<OVWindowControllerLA>(file_->object("windowController"));
    ASSERT_TRUE(controller_ && texts_ && section_->mainWindow());
    // The host is handed over before any button is pressed, so that Continue and Back have
    // somewhere to report their tags.
    section_->setHostApp(&host_);
    section_->mainWindow()->makeKeyAndOrderFront();
  }

  std::string shown() const { return controller_->licenseTextView->string(); }
  // Picks by tag, not by title or position. A tag the menu lacks, such as 9, gets a new last item,
  // which is then chosen at index size - 1.
  void chooseLanguage(int64_t tag) {
    auto pop = std::dynamic_pointer_cast<ui::PopUpList>(file_->view("languageMenu"));
    ASSERT_TRUE(pop);
    for (size_t i = 0; i < pop->items().size(); ++i)
      if (pop->items()[i].tag == tag) return pop->choose(static_cast<int>(i));
    pop->addItem("Other", tag);
    pop->choose(static_cast<int>(pop->items().size() - 1));
  }
  void press(const std::string& id) {
    auto v = file_->view(id);
    ASSERT_TRUE(v) << id;
    auto s = ui::testing::press(*v);
    ASSERT_TRUE(s.ok()) << id << ": " << s.error().message;
  }
  // The agreement panel has a sheet parent just while it is attached to a window.
  bool sheetUp() const { return controller_->agreePanelWindow->sheetParent() != nullptr; }

  std::string root_, res_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, std::string> strings_;
  plat::Value info_ = plat::Value::dictionary();
  // Declared before section_, which is given its address: members are destroyed in reverse order,
  // so the fixture lets go of the section first.
  RecordingHost host_;
  std::shared_ptr<OVLicense> section_;
  std::shared_ptr<LicenseController> controller_;
  std::shared_ptr<OVWindowControllerLA> texts_;
  std::shared_ptr<ui::LoadedWindowFile> file_;
};

TEST_F(LicenseTest, LoadShowsTheApplicationsLicence) {
  load();
  EXPECT_NE(shown().find("Orvek software licence"), std::string::npos) << shown();
  // licenseRTF keeps the file's bytes unchanged, while eulaAttribString holds the text parsed from
  // them.
  EXPECT_EQ(controller_->licenseRTF, kEnglish);
  EXPECT_EQ(controller_->eulaAttribString.string(), shown());
}

struct LanguageCase {
  int64_t tag;
  const char* shows;   // part of the text shown afterwards
  bool missingAlert;
};

class LanguageTest : public LicenseTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageTest, ChoiceLoadsItsDocument) {
  const LanguageCase& c = GetParam();
  load();
  // Queued before the choice, because the alert comes up during chooseLanguage and needs its
  // answer there.
  if (c.missingAlert) ui::testing::answerNextAlert("OK");
  chooseLanguage(c.tag);
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
  EXPECT_NE(shown().find(c.shows), std::string::npos) << shown();
  // After a missing file the old text stays on screen but its bytes are gone, so what is shown and
  // what can be saved differ from here on.
  if (c.missingAlert) {
    EXPECT_FALSE(controller_->licenseRTF.has_value());
  }
}

// Tags 1, 3 and 4 have documents. Tag 2 has none, so it raises the alert and English stays; tag 9
// also leaves English showing, but without an alert.
INSTANTIATE_TEST_SUITE_P(Table, LanguageTest,
                         ::testing::Values(LanguageCase{1, "Orvek software licence", false},
                                           LanguageCase{3, "Licence du logiciel", false},
                                           LanguageCase{4, "Licen\xc3\xa7" "a do software", false},
                                           LanguageCase{2, "Orvek software licence", true},  // no Spanish file
                                           LanguageCase{9, "Orvek software licence", false}));

TEST_F(LicenseTest, MissingLicenceAtLoadIsToldOnceTheLoopTurns) {
  documents_.clear();
  load();
  EXPECT_TRUE(shown().empty());
  // Queuing the answer after load() still works, because the alert waits for the run loop and does
  // not open inside load().
  ui::testing::answerNextAlert("OK");
  plat::RunLoop::main().runFor(std::chrono::milliseconds(10));
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
  bool sawAlert = false;
  for (const auto& e : ui::Application::shared().trace())
    if (e.kind == ui::TraceKind::ModalBegan && e.window == "Missing License File!") sawAlert = true;
  EXPECT_TRUE(sawAlert);
}

TEST_F(LicenseTest, UnreadableDocumentKeepsThePreviousText) {
  // The file exists but is not RTF. The outcome matches that of a missing file: an alert, the
  // English text still shown and no bytes kept.
  documents_["French"] = "this is not a document";
  load();
  ui::testing::answerNextAlert("OK");
  chooseLanguage(3);
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
  EXPECT_NE(shown().find("Orvek software licence"), std::string::npos);
  EXPECT_FALSE(controller_->licenseRTF.has_value());
}

TEST_F(LicenseTest, SaveWritesTheShownLanguagesBytesFromDocuments) {
  load();
  chooseLanguage(3);
  std::vector<std::string> panelFields;
  auto& hooks = ui::Application::shared().hooks();
  // The hook is global to the application, so the earlier one is kept, called from the new one and
  // put back after the press. The new one refers to locals of this test and must not outlive it.
  auto previous = hooks.modalBegan;
  hooks.modalBegan = [&](ui::Window& w) {
    w.contentView().forEachDescendant([&](ui::View& v) {
      if (auto* f = dynamic_cast<ui::TextField*>(&v)) panelFields.push_back(f->stringValue());
    });
    if (previous) previous(w);
  };
  std::string target = root_ + "/home/Documents/Licence copy.rtf";
  ui::testing::answerNextSavePanel(target);
  press("saveButton");
  hooks.modalBegan = previous;
  // The folder is looked for among the panel's text fields, which shows that the panel opened on
  // Documents.
  EXPECT_NE(std::find(panelFields.begin(), panelFields.end(), root_ + "/home/Documents"), panelFields.end())
      << ::testing::PrintToString(panelFields);
  auto saved = plat::readFile(target);
  ASSERT_TRUE(saved.ok());
  // Compared with the whole RTF source, so a save that wrote only the visible text would fail
  // here.
  EXPECT_EQ(*saved, kFrench);
}

TEST_F(LicenseTest, CancelledSaveWritesNothing) {
  load();
  ui::testing::answerNextSavePanel("");
  press("saveButton");
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
}

TEST_F(LicenseTest, FailedSaveIsTold) {
  for (bool noDocument : {false, true}) {
    SCOPED_TRACE(noDocument);
    // Gives each round a new fixture. The first call undoes the framework's own SetUp, and the
    // framework's final TearDown undoes the last one made here.
    TearDown();
    SetUp();
    load();
    std::string target = root_ + "/home/Documents/licence.rtf";
    if (noDocument) {
      // This answer is for the missing-file alert of the language choice; the one queued further
      // down is for the failed save.
      ui::testing::answerNextAlert("OK");
      chooseLanguage(2);  // missing: nothing left to save
    } else {
      // The parent folder is never created, so the write itself fails although a document is
      // loaded.
      target = root_ + "/home/no such folder/licence.rtf";
    }
    ui::testing::answerNextSavePanel(target);
    ui::testing::answerNextAlert("OK");
    // Drops the events of loading and choosing, so that the search below sees only what the save
    // caused.
    ui::Application::shared().clearTrace();
    press("saveButton");
    EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
    bool told = false;
    for (const auto& e : ui::Application::shared().trace())
      if (e.kind == ui::TraceKind::ModalBegan && e.window == "The License could not be saved.") told = true;
    EXPECT_TRUE(told);
    EXPECT_FALSE(plat::pathExists(target));
  }
}

TEST_F(LicenseTest, ContinueAsksThenAgreeMovesOnWithTagOne) {
  load();
  press("continueButton");
  EXPECT_TRUE(sheetUp());
  // Continue alone must not move the wizard on; the tag reaches the host only after Agree.
  EXPECT_TRUE(host_.forward.empty());
  press("agreeButton");
  EXPECT_TRUE(section_->licenseAgreed());
  EXPECT_EQ(host_.forward, std::vector<int64_t>{1});
  EXPECT_FALSE(sheetUp());
  // Back from the package selection: Continue goes straight on.
  press("continueButton");
  EXPECT_FALSE(sheetUp());
  EXPECT_EQ(host_.forward, (std::vector<int64_t>{1, 1}));
}

TEST_F(LicenseTest, DisagreeEndsTheLicenceWindows) {
  load();
  press("continueButton");
  press("disagreeButton");
  EXPECT_FALSE(sheetUp());
  EXPECT_FALSE(controller_->agreePanelWindow->isVisible());
  EXPECT_FALSE(section_->mainWindow()->isVisible());
  EXPECT_FALSE(section_->licenseAgreed());
  // Refusing closes both windows without telling the host to go forward.
  EXPECT_TRUE(host_.forward.empty());
  auto lines = ui::testing::traceLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Closed licenseWindow"); }),
            lines.end()) << ::testing::PrintToString(lines);
}

TEST_F(LicenseTest, ReadLicenseGoesBackToTheText) {
  load();
  press("continueButton");
  press("readButton");
  EXPECT_FALSE(sheetUp());
  EXPECT_TRUE(section_->mainWindow()->isVisible());
  EXPECT_FALSE(section_->licenseAgreed());
  // Going back to read is not an answer, so Continue asks again, whereas after Agree it goes
  // straight on.
  press("continueButton");
  EXPECT_TRUE(sheetUp());
}

TEST_F(LicenseTest, BackGoesToTheIntroduction) {
  load();
  press("backButton");
  EXPECT_EQ(host_.back, std::vector<int64_t>{1});
}

TEST_F(LicenseTest, WindowTextsComeFromTheirKeys) {
  for (const char* key : {"LicenseTitle", "SaveButton", "BackButton", "ContinueButton", "ActionButton",
                          "DisagreeButton", "AgreeButton"})
    strings_[key] = std::string("<") + key + ">";
  // The markup must become attributes and vanish from the text: "Click " takes indices 0 to 5, so
  // index 6 is the bold A and index 0 stays plain.
  strings_["AgreeWindowText1"] = "Click <b>Agree</b> to go on.";
  strings_["AgreeWindowText2"] = "<i>Disagree</i> ends the installer.";
  load();
  auto& t = *texts_;
  EXPECT_EQ(t.LicenseLicenseTitle->stringValue(), "<LicenseTitle>");
  const std::pair<ui::Button*, const char*> buttons[] = {
      {t.LicenseLicenseSaveButton.get(), "<SaveButton>"},
      {t.LicenseLicenseBackButton.get(), "<BackButton>"},
      {t.LicenseLicenseContinueButton.get(), "<ContinueButton>"},
      {t.LicenseAgreeWindowActionButton.get(), "<ActionButton>"},
      {t.LicenseAgreeWindowDisagreeButton.get(), "<DisagreeButton>"},
      {t.LicenseAgreeWindowAgreeButton.get(), "<AgreeButton>"}};
  for (const auto& [b, text] : buttons) {
    ASSERT_NE(b, nullptr) << text;
    EXPECT_EQ(b->title(), text);
  }
  ASSERT_TRUE(t.LicenseAgreeWindowText1->attributedValue());
  const auto& a1 = *t.LicenseAgreeWindowText1->attributedValue();
  EXPECT_EQ(a1.string(), "Click Agree to go on.");
  EXPECT_TRUE(a1.attributesAt(6).bold);
  EXPECT_FALSE(a1.attributesAt(0).bold);
  EXPECT_EQ(t.LicenseAgreeWindowText2->stringValue(), "Disagree ends the installer.");
  EXPECT_EQ(t.LicenseAgreeWindowText2->attributedValue()->attributesAt(0).obliqueness, 0.2);
}

TEST_F(LicenseTest, StellixKeepsTheButtonBar) {
  // Set before load(), which writes the info values into the application that the section reads.
  info_.set("Stellix", plat::Value::integer(1));
  load();
  auto bar = std::dynamic_pointer_cast<ui::Box>(file_->view("buttonBar"));
  ASSERT_TRUE(bar);
  // 4 is the type that stellixImageStyleForWindow gives to the boxes it restyles, so the button
  // bar must have been passed over.
  EXPECT_NE(bar->boxType(), 4);
  EXPECT_EQ(texts_->LicenseLicenseTitle->textColor(), ui::kWhiteColor);
}

}  // namespace


namespace {

TEST(LicenseStyle, TheBoxSecondFromTheEndKeepsItsLook) {
  ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  auto w = ui::Window::make({0, 0, 400, 300}, "style");
  auto first = std::make_shared<ui::Box>();
  auto plain = std::make_shared<ui::View>();
  auto kept = std::make_shared<ui::Box>();
  auto last = std::make_shared<ui::Box>();
  // The order decides the result: of four subviews the second from the end is index 2, the box
  // named kept. The plain view at index 1 is hidden instead of restyled.
  for (const auto& v : std::vector<ui::View::Ptr>{first, plain, kept, last}) w->contentView().addSubview(v);
  LicenseController::stellixImageStyleForWindow(*w);
  EXPECT_EQ(first->boxType(), 4);
  EXPECT_EQ(last->boxType(), 4);
  EXPECT_EQ(kept->boxType(), 0);
  EXPECT_FALSE(kept->fillColor().has_value());
  EXPECT_TRUE(plain->isHidden());
  ui::testing::uninstall();
}

}  // namespace

int main(int argc, char** argv) {
  // Switched on before any test runs, so that they all share the virtual clock.
  plat::useVirtualClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
