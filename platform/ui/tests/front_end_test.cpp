// The text renderer and the terminal front end, in process: input from a pipe, output to a file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plat/system.h"
#include "plat/ui/alert.h"
#include "plat/ui/text_front_end.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window_file.h"
#include "test_owner.h"
#include "ui_test_support.h"

using TestControllerClass = test::TestController;
// Checks what the text renderer prints and how the terminal front end turns typed lines into
// control actions. The fixture loads a window file into a fresh owner and makes its main window
// key; tests then look at renderScreen() directly or run the shared application on a front end. In
// such runs input comes from a pipe and the drawn screens go to a temporary file, read back once
// the front end is gone. The shared call log and the owner's fields show which actions ran.
OV_REGISTER_CLASS_AS(TestControllerClass, "TestController")

namespace ui = plat::ui;
namespace uit = plat::ui::testing;

namespace {

class UiFrontEndTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Cleared before the window file is loaded, so the entries made while loading stay in the log;
    // the key equivalent test expects them first.
    test::callLog().clear();
    owner = std::make_shared<test::TestOwner>();
    auto r = ui::loadWindowFile(testDataPath("Test.window"), owner);
    ASSERT_TRUE(r.ok()) << r.error().message;
    file = r.value();
    owner->mainWindow->makeKeyAndOrderFront();
  }

  // Runs the application on the front end with these lines as input; returns what it printed.
  std::string runWithInput(const std::string& input) {
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    // The whole input is written before anything reads it, so it has to fit in the pipe's buffer
    // or this call would block. Closing the write end next lets the reader meet the end of input
    // after the last line.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    auto dir = plat::makeTempDirectory("ui-fe");
    std::string outPath = *dir + "/out";
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
      // The inner scope destroys the front end before its descriptors are closed and before the
      // output file is read.
      ui::TerminalFrontEnd fe(in[0], out);
      fe.start();
      ui::Application::shared().run();
      // The run may stop for two reasons only: the lines ran out, or one of them terminated the
      // application.
      EXPECT_TRUE(fe.atEndOfInput() || ui::Application::shared().isTerminated());
    }
    ::close(out);
    ::close(in[0]);
    auto text = plat::readFile(outPath);
    (void)plat::removeTree(*dir);
    // A failed read gives an empty string, so a caller's search for expected text fails instead of
    // the helper crashing.
    return text.ok() ? text.value() : std::string();
  }

  // Returns a bare pointer that callers downcast with static_cast, which checks nothing: the id
  // must name a view of the type they cast to.
  ui::View* file_view(const char* id) { return file->view(id).get(); }
  std::shared_ptr<test::TestOwner> owner;
  std::shared_ptr<ui::LoadedWindowFile> file;
};

TEST_F(UiFrontEndTest, RendersTheKeyWindowWithKeysForEveryControl) {
  owner->setHelp("Installs the driver.");
  owner->nameField->setPlaceholder("Your name");
  auto screen = ui::renderScreen();
  // Compares the whole screen, so spacing and order count too. Keys run from 1 in drawing order
  // across the controls; the label, the help text and the bar take none.
  EXPECT_EQ(screen.text,
            "== Test ==\n"
            "Welcome\n"
            "[1] [(Your name)]\n"
            "Installs the driver.\n"
            "[2] [ ] I agree\n"
            "[....................] 0%\n"
            "[3] Ask\n"
            "[4] Back   [5] Set Up   [6] Continue (Return)\n"
            "\n");
  EXPECT_EQ(screen.keys.at(6).view, owner->continueButton.get());
  // Hidden and disabled controls: not shown, or shown without a key.
  owner->continueButton->setEnabled(false);
  uit::findByTitle("Back")->setHidden(true);
  // Keys are handed out afresh at each drawing: with Back hidden, Set Up moves from 5 to 4, and
  // the disabled Continue keeps its title but loses its number.
  EXPECT_NE(ui::renderScreen().text.find("[4] Set Up       Continue (Return) (disabled)"), std::string::npos)
      << ui::renderScreen().text;
}

TEST_F(UiFrontEndTest, ShowsTheSheetUnderItsWindowAndGivesItTheKeys) {
  ASSERT_TRUE(uit::pressTitle("Set Up").ok());
  auto screen = ui::renderScreen();
  // The window's name field is still drawn under the sheet, but with blanks where its key was.
  // Numbering starts again at 1 inside the sheet, so Done is the only entry in the key map.
  EXPECT_NE(screen.text.find("== Test ==\nWelcome\n    []\n"), std::string::npos) << screen.text;
  EXPECT_NE(screen.text.find("-- Setup --\n[1] Done\n"), std::string::npos) << screen.text;
  EXPECT_EQ(screen.keys.size(), 1u);
}

TEST_F(UiFrontEndTest, TakesInputInEveryModeAndEndsAtTheEndOfInput) {
  int answer = 0;
  // Replaces the button's action with one that blocks in a nested modal run, so the front end has
  // to go on reading lines while this callback is still on the stack.
  owner->continueButton->setAction("confirm", [&](ui::View&) {
    ui::Alert alert;
    alert.setMessageText("Sure?");
    alert.addButton("Yes");
    alert.addButton("No");
    answer = alert.runModal();
  });
  // Lines go to whatever has the keys at that moment: "done" reaches the sheet, "NO" the alert,
  // and "Back" the main window again. Titles match without regard to case, and a bad number prints
  // a message without using up the lines after it.
  std::string out = runWithInput(
      "1 Ann\n"     // type into the name field
      "2\n"         // tick the box
      "5\n"         // Set Up: a sheet
      "done\n"      // its button, by title
      "7\n"         // no such control
      "\n"          // Return: Continue, which runs an alert
      "NO\n"        // answered inside the alert's modal run
      "Back\n");
  EXPECT_EQ(owner->name, "Ann");
  EXPECT_TRUE(owner->agreed);
  EXPECT_EQ(owner->sheetCode, 7);
  EXPECT_EQ(answer, ui::kAlertSecondButton);
  // Back is the last line typed, so its entry at the end of the log proves that input returned to
  // the window after the alert closed.
  EXPECT_EQ(test::callLog().back(), "next: 1");
  EXPECT_NE(out.find("-- Setup --\n[1] Done"), std::string::npos);
  // The alert draws its buttons in reverse of the order they were added, so key 1 is No although
  // its result is kAlertSecondButton.
  EXPECT_NE(out.find("==\nSure?\n[1] No   [2] Yes (Return)"), std::string::npos) << out;
  EXPECT_NE(out.find("! there is no control 7"), std::string::npos);
  EXPECT_NE(out.find("(end of input)"), std::string::npos);
}

TEST_F(UiFrontEndTest, EndOfInputInsideAnAlertEndsTheRunCleanly) {
  int answer = 0;
  owner->continueButton->setAction("confirm", [&](ui::View&) {
    ui::Alert alert;
    alert.setMessageText("Waiting");
    alert.addButton("OK");
    answer = alert.runModal();
  });
  // Key 6 is Continue, whose action opens the alert. No line is left to answer it, so the end of
  // input must abort the modal run as well as the outer run.
  std::string out = runWithInput("6\n");
  EXPECT_EQ(answer, ui::kModalResponseAbort);
  EXPECT_NE(out.find("(end of input)"), std::string::npos);
  EXPECT_TRUE(uit::failures().empty());
}

TEST_F(UiFrontEndTest, RedrawsWhenAViewChangesWithoutInput) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  auto dir = plat::makeTempDirectory("ui-fe");
  std::string outPath = *dir + "/out";
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto& loop = ui::Application::shared().runLoop();
  auto* bar = static_cast<ui::ProgressIndicator*>(file_view("bar"));
  // The pipe stays open and empty until the second timer closes it, so for the first two seconds
  // nothing but this change of value can cause a new drawing.
  auto progress = loop.addTimer(std::chrono::seconds(1), [&] { bar->setValue(50); });
  auto done = loop.addTimer(std::chrono::seconds(2), [&] { ::close(in[1]); });  // end of input
  {
    ui::TerminalFrontEnd fe(in[0], out);
    fe.start();
    ui::Application::shared().run();
  }
  // Both callbacks capture locals by reference, so neither may be left pending when the test
  // returns.
  loop.cancelTimer(progress);
  loop.cancelTimer(done);
  ::close(out);
  ::close(in[0]);
  auto text = plat::readFile(outPath);
  (void)plat::removeTree(*dir);
  ASSERT_TRUE(text.ok());
  // Half of the bar's 20 cells are filled at 50.
  EXPECT_NE(text->find("[##########..........] 50%"), std::string::npos) << *text;
}

TEST_F(UiFrontEndTest, KeyEquivalentsAreShownAndTyped) {
  auto* back = static_cast<ui::Button*>(uit::findByTitle("Back"));
  back->setKeyEquivalent("\x1b");
  static_cast<ui::Button*>(uit::findByTitle("Ask"))->setKeyEquivalent("a");
  std::string text = ui::renderScreen().text;
  EXPECT_NE(text.find("[3] Ask (key a)"), std::string::npos) << text;
  EXPECT_NE(text.find("[4] Back (Esc)"), std::string::npos) << text;
  int devnull = ::open("/dev/null", O_WRONLY);
  // No input descriptor is needed: the lines are passed straight to handleLine() and the
  // application is never run.
  ui::TerminalFrontEnd fe(-1, devnull);
  fe.handleLine(":esc");
  fe.handleLine("a");
  ::close(devnull);
  // The first two entries come from loading the window file in SetUp(); the other two show that
  // ":esc" pressed Back and "a" pressed Ask.
  EXPECT_EQ(test::callLog(), (std::vector<std::string>{"awake controller", "awake owner", "next: 1", "ask:"}));
}

TEST_F(UiFrontEndTest, QuitGoesThroughTheMenu) {
  // With the menu item disabled, ":quit" only prints a message and the run ends because the input
  // does. Enabled again, the same line terminates the application.
  ui::Application::shared().mainMenu().itemWithTag(0)->setEnabled(false);
  std::string out = runWithInput(":quit\n");
  EXPECT_NE(out.find("! Quit is not available now"), std::string::npos);
  EXPECT_FALSE(ui::Application::shared().isTerminated());
  ui::Application::shared().mainMenu().itemWithTag(0)->setEnabled(true);
  runWithInput(":quit\n");
  EXPECT_TRUE(ui::Application::shared().isTerminated());
}

}  // namespace

namespace {

// A choice button that stays pressed shows whether it is the one chosen; a local page shows
// its text, so a question on it is read before it is answered.
TEST_F(UiFrontEndTest, ChosenButtonsAndLocalPagesShowWhatTheyHold) {
  auto* ask = static_cast<ui::Button*>(uit::findByTitle("Ask"));
  ask->setButtonType(ui::ButtonType::PushOnPushOff);
  ask->setState(ui::kStateOn);
  std::string text = ui::renderScreen().text;
  EXPECT_NE(text.find("(*) Ask"), std::string::npos) << text;
  ask->setState(ui::kStateOff);
  text = ui::renderScreen().text;
  EXPECT_NE(text.find("( ) Ask"), std::string::npos) << text;

  auto dir = plat::makeTempDirectory("ui-fe-page");
  ASSERT_TRUE(dir.ok());
  std::string page = *dir + "/Offer page.htm";
  ASSERT_TRUE(plat::writeFileAtomic(page, "<html><body><h1>Cloud</h1><p>Do you want <b>it</b>?</p></body></html>").ok());
  auto w = ui::Window::make({{0, 0}, {400, 300}}, "Offer");
  auto web = std::make_shared<ui::WebView>(ui::Rect{{10, 10}, {380, 280}});
  w->contentView().addSubview(web);
  // The file name holds a space and the URL has %20 in its place, so the page is found only if the
  // path is decoded first.
  web->loadURL("file://" + *dir + "/Offer%20page.htm");
  w->makeKeyAndOrderFront();
  text = ui::renderScreen().text;
  // The bold tags inside the sentence must not break it up or add spaces.
  EXPECT_NE(text.find("Do you want it?"), std::string::npos) << text;
  EXPECT_EQ(text.find("(web page"), std::string::npos) << text;
  // A page that is not a local file is shown by its address instead of its text.
  web->loadURL("https://example.invalid/offer");
  text = ui::renderScreen().text;
  EXPECT_NE(text.find("(web page https://example.invalid/offer)"), std::string::npos) << text;
  w->close();
  (void)plat::removeTree(*dir);
}

}  // namespace

namespace {

// The bar counts whole per cent done, as the progress line beside it does.
TEST_F(UiFrontEndTest, ProgressShowsWholePerCentDone) {
  auto* bar = static_cast<ui::ProgressIndicator*>(file_view("bar"));
  bar->setIndeterminate(false);
  bar->setMinValue(0);
  bar->setMaxValue(100);
  // With a range of 0 to 100 the value is the percentage itself; 16.7 has to print as 16, where
  // rounding would give 17.
  bar->setValue(16.7);
  std::string text = ui::renderScreen().text;
  EXPECT_NE(text.find("] 16%"), std::string::npos) << text;
  // In doubles 29 / 100 * 100 comes out just below 29, so simply cutting off the fraction of that
  // product would print 28.
  bar->setValue(29);
  text = ui::renderScreen().text;
  EXPECT_NE(text.find("] 29%"), std::string::npos) << text;
}

}  // namespace
