// Alerts, modal runs, sheets, screens swapped inside a sheet, and the save panel.
#include <gtest/gtest.h>

#include <algorithm>

#include "plat/ui/alert.h"
#include "plat/ui/save_panel.h"
#include "plat/ui/window_file.h"
#include "test_owner.h"
#include "ui_test_support.h"

using TestControllerClass = test::TestController;
// Runs alerts, sheets and save panels to their end without a person, by queueing answers before
// the code that waits for them. A modal run blocks its caller until a button, a timer or the test
// support's guard ends it, while a sheet returns at once and reports its code later. Results are
// checked through return codes, the owner's fields, the trace of window events and the messages
// passed to the function given to install().
OV_REGISTER_CLASS_AS(TestControllerClass, "TestController")

namespace ui = plat::ui;
namespace uit = plat::ui::testing;
using namespace std::chrono_literals;

namespace {

TEST_F(UiTest, AlertIsAnsweredByTheScriptFromInsideItsModalRun) {
  // Queued first because runModal() does not return until something answers the alert.
  uit::answerNextAlert("No");
  ui::Alert alert;
  alert.setMessageText("Install again?");
  alert.addButton("Yes");
  alert.addButton("No");
  EXPECT_EQ(alert.runModal(), ui::kAlertSecondButton);
  EXPECT_FALSE(alert.window().isVisible());
  // The order matters: the window is shown before the session begins and is ordered out only after
  // the session has ended. Code 1001 is the value runModal() returned for the second button.
  EXPECT_EQ(uit::traceLines(), (std::vector<std::string>{"Shown Install again? (510, 375)",
                                                          "ModalBegan Install again? (510, 375)",
                                                          "ModalEnded Install again? (510, 375) code 1001",
                                                          "OrderedOut Install again? (510, 375)"}));
  EXPECT_EQ(uit::pendingAnswers(), 0u);
}

TEST_F(UiTest, AnswerByIndexAndAModalInsideAModal) {
  // Answers are used in the order they were queued: the outer alert opens first and takes the
  // index, and the inner one takes "Fine".
  uit::answerNextAlertWithIndex(0);
  ui::Alert outer;
  outer.setMessageText("Outer");
  outer.addButton("Open inner");
  uit::answerNextAlert("Fine");
  int inner = 0;
  // The replaced action runs a second alert to its end inside the outer one's session. By the time
  // stopModalWithCode() is called the inner session is over, so 42 ends the outer run.
  outer.buttons()[0]->setAction("open", [&](ui::View&) {
    ui::Alert a;
    a.setMessageText("Inner");
    a.addButton("Fine");
    inner = a.runModal();
    ui::Application::shared().stopModalWithCode(42);
  });
  EXPECT_EQ(outer.runModal(), 42);
  EXPECT_EQ(inner, ui::kAlertFirstButton);
}

// The timed alerts: one hidden OK button, a timer in the modal-panel mode that closes the
// alert's window and aborts the session.
struct TimedAlert {
  // The timer's callback captures this, so the object must stay where it is and outlive the timer.
  explicit TimedAlert(plat::Duration after) {
    alert = std::make_unique<ui::Alert>();
    alert->setMessageText("Registering...");
    alert->addButton("OK").setHidden(true);
    timer = ui::Application::shared().runLoop().addTimer(
        after,
        [this] {
          alert->window().close();
          alert.reset();  // let go of it while it runs, as the closing services do
          ui::Application::shared().abortModal();
          fired = plat::now();
        },
        plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
  }
  // Null once the timer has fired, which the tests use as a sign that the callback ran.
  std::unique_ptr<ui::Alert> alert;
  plat::RunLoop::TimerId timer;
  // Stays at -1 until the timer fires, then holds the time at which it did.
  plat::Duration fired{-1};
};

TEST_F(UiTest, TimedAlertClosesByItsTimerOnlyInTheModalRun) {
  auto& loop = ui::Application::shared().runLoop();
  // After ten seconds outside the modal run both delays have passed, so 0s and 3s must behave
  // alike from there on.
  for (plat::Duration after : {0s, 3s}) {
    SCOPED_TRACE(after.count());
    TimedAlert t(after);
    // Outside the modal run the timer does not fire, however long the loop runs.
    loop.runFor(10s);
    EXPECT_TRUE(loop.timerPending(t.timer));
    EXPECT_TRUE(t.alert);
    // Inside it, it fires (it is overdue, so at once) and the run ends.
    plat::Duration start = plat::now();
    // The callback resets t.alert while runModal() is still on the stack, so the run has to finish
    // without the Alert it was started on.
    ui::Alert* raw = t.alert.get();
    EXPECT_EQ(raw->runModal(), ui::kModalResponseAbort);
    EXPECT_FALSE(t.alert);
    // No time may pass between entering the run and the overdue timer firing, so the two times are
    // compared for equality.
    EXPECT_EQ(t.fired, start);
  }
  // Made just before the run: the alert stays exactly its time.
  TimedAlert t(3s);
  plat::Duration start = plat::now();
  EXPECT_EQ(t.alert->runModal(), ui::kModalResponseAbort);
  EXPECT_EQ(t.fired - start, plat::Duration(3s));
  EXPECT_TRUE(uit::failures().empty());
}

// Uses plain TEST, so there is no fixture to set up the support code; the test calls install() and
// uninstall() itself.
TEST(UiUnansweredModal, FailsAtOnceNamingTheAlert) {
  std::vector<std::string> reported;
  uit::install([&](const std::string& m) { reported.push_back(m); });
  ui::Alert alert;
  alert.setMessageText("Missing License File!");
  alert.addButton("OK");
  plat::Duration start = plat::now();
  // With no answer queued and no timer pending, nothing could ever end this run, so it is aborted
  // and reported at once.
  EXPECT_EQ(alert.runModal(), ui::kModalResponseAbort);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("'Missing License File!'"), std::string::npos) << reported[0];
  // A timer that never ends the alert cannot keep it open past the guard's limit either.
  auto& loop = ui::Application::shared().runLoop();
  // The repeating timer gives the loop something to wait for every second, which keeps the second
  // run from being given up at once; only the time limit can end it.
  auto tick = loop.addTimer(1s, [] {}, 1s, plat::kCommonModes);
  EXPECT_EQ(alert.runModal(), ui::kModalResponseAbort);
  loop.cancelTimer(tick);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_NE(reported[1].find("time limit"), std::string::npos) << reported[1];
  // The clock has to have moved on by an hour or more, nearly all of it in the second run.
  EXPECT_GE(plat::now() - start, plat::Duration(1h));
  uit::uninstall();
}

TEST_F(UiTest, AnswerForAButtonTheAlertLacksIsReported) {
  std::vector<std::string> reported;
  // Passes in a function that collects messages, because here the report is the expected result.
  uit::install([&](const std::string& m) { reported.push_back(m); });
  uit::answerNextAlert("Maybe");
  ui::Alert alert;
  alert.setMessageText("Continue?");
  alert.addButton("Yes");
  EXPECT_EQ(alert.runModal(), ui::kModalResponseAbort);
  ASSERT_EQ(reported.size(), 1u);
  // The message lists the buttons the alert does have, so a wrong title in a script can be
  // corrected from the report alone.
  EXPECT_NE(reported[0].find("has no button 'Maybe' (buttons: 'Yes')"), std::string::npos) << reported[0];
}

TEST(UiScript, AnswersLeftUnusedAreReported) {
  std::vector<std::string> reported;
  uit::install([&](const std::string& m) { reported.push_back(m); });
  uit::answerNextAlert("OK");
  uit::answerNextSheet("Done");
  // Leftover answers are counted when the support code is uninstalled, so the report can be
  // checked only after this call. The alert answer and the sheet answer are added up in one
  // message.
  uit::uninstall();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "2 scripted answers were not used");
}

// Loads the window file and shows its main window, ready for a sheet. Only the owner is kept, so
// the tests reach the windows and screens through its fields.
class UiSheetTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    owner = std::make_shared<test::TestOwner>();
    auto r = ui::loadWindowFile(testDataPath("Test.window"), owner);
    ASSERT_TRUE(r.ok()) << r.error().message;
    owner->mainWindow->makeKeyAndOrderFront();
  }
  std::shared_ptr<test::TestOwner> owner;
};

TEST_F(UiSheetTest, SheetBegunReturnsAtOnceAndEndsLaterWithACode) {
  ASSERT_TRUE(uit::pressTitle("Set Up").ok());
  ui::Window& sheet = *owner->setupSheet;
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(owner->mainWindow->attachedSheet(), &sheet);
  EXPECT_EQ(uit::inputWindow(), &sheet);
  // Still -1, so the press returned with the sheet open and no code delivered.
  EXPECT_EQ(owner->sheetCode, -1);
  // Placed at the top of its window.
  EXPECT_EQ(sheet.frame().origin, (ui::Point{150, 300}));
  // Done is looked for in the window that takes input, which is now the sheet.
  ASSERT_TRUE(uit::pressTitle("Done").ok());
  EXPECT_EQ(owner->sheetCode, 7);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(owner->mainWindow->attachedSheet(), nullptr);
  auto lines = uit::traceLines();
  // Needed before stepping back two from the end below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SheetBegun setupSheet (150, 300)"), lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"SheetEnded setupSheet (150, 300) code 7", "OrderedOut setupSheet (150, 300)"}));
}

TEST_F(UiSheetTest, SheetIsAnsweredByTheScriptAfterTheEventThatBeganIt) {
  uit::answerNextSheet("Done");
  ASSERT_TRUE(uit::pressTitle("Set Up").ok());
  // The code is already there when pressTitle() returns, so the scripted answer was handled within
  // that call and needs no separate run of the loop.
  EXPECT_EQ(owner->sheetCode, 7);
  EXPECT_FALSE(owner->setupSheet->isVisible());
}

TEST_F(UiSheetTest, ScreensSwapInsideTheSheet) {
  ui::Window& sheet = *owner->setupSheet;
  // Bare pointers are kept for comparing identity, since the same two views move between windows
  // during the test.
  ui::View* a = owner->screenA->contentView().subviews().at(0).get();
  ui::View* b = owner->screenB->contentView().subviews().at(0).get();
  // The setup sheet holds only screens, one at a time.
  sheet.contentView().subviews().at(0)->removeFromSuperview();
  // Adding the view here takes it out of its own window, as a view has one parent at a time.
  sheet.contentView().addSubview(owner->screenA->contentView().subviews().at(0));
  ui::beginSheet(owner->setupSheet, *owner->mainWindow);
  ASSERT_TRUE(uit::pressTitle("Forward").ok());
  ASSERT_EQ(sheet.contentView().subviews().size(), 1u);
  EXPECT_EQ(sheet.contentView().subviews().back().get(), b);
  EXPECT_EQ(b->window(), &sheet);
  // The outgoing screen goes back to the window it came from, so it can be shown again; the way
  // back through Previous depends on this.
  EXPECT_EQ(a->window(), owner->screenA.get());
  // Forward belongs to the first screen, which has left the sheet, so a search in the input window
  // no longer finds it.
  EXPECT_EQ(uit::findByTitle("Forward"), nullptr);
  ASSERT_TRUE(uit::pressTitle("Previous").ok());
  EXPECT_EQ(sheet.contentView().subviews().back().get(), a);
  EXPECT_EQ(b->window(), owner->screenB.get());
}

TEST_F(UiSheetTest, ClosingTheWindowClosesItsSheet) {
  ui::beginSheet(owner->setupSheet, *owner->mainWindow);
  owner->quitAfterLastWindow = false;
  owner->mainWindow->close();
  EXPECT_FALSE(owner->setupSheet->isVisible());
  EXPECT_EQ(owner->mainWindow->attachedSheet(), nullptr);
}

TEST_F(UiTest, SavePanelIsAnsweredWithAPathOrCancelled) {
  // Each panel run uses up one queued answer, so the second run needs its own.
  uit::answerNextSavePanel("/home/user/Documents/License.rtf");
  ui::SavePanel panel;
  panel.setDirectory("/home/user/Documents");
  EXPECT_EQ(panel.runModal(), ui::kSavePanelOK);
  EXPECT_EQ(panel.path(), "/home/user/Documents/License.rtf");
  uit::answerNextSavePanel("");
  ui::SavePanel other;
  EXPECT_EQ(other.runModal(), ui::kSavePanelCancel);
}

}  // namespace
