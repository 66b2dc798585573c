// The application: the quit path, the menu's Quit, the last window, the trace, key and main.
#include <gtest/gtest.h>

#include "plat/ui/window_file.h"
#include "test_owner.h"
#include "ui_test_support.h"

using TestControllerClass = test::TestController;
// The macro gets an unqualified alias, and the class is registered under the plain string
// "TestController", without its namespace.
OV_REGISTER_CLASS_AS(TestControllerClass, "TestController")

namespace ui = plat::ui;
namespace uit = plat::ui::testing;

namespace {

ui::Application& app() { return ui::Application::shared(); }

// Gives a test a fresh owner and a freshly loaded Test.window. The tests drive the windows through
// the owner's pointers, set its reply fields to steer the delegate's answers, and read its
// counters to see which questions the application asked.
class UiApplicationTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    owner = std::make_shared<test::TestOwner>();
    // The file makes the owner the application's delegate.
    auto r = ui::loadWindowFile(testDataPath("Test.window"), owner);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the owner's
    // windows without null checks.
    ASSERT_TRUE(r.ok()) << r.error().message;
    file = r.value();
  }
  // The application is handed this object as a raw pointer (see setDelegate below), so the fixture
  // keeps it alive for the whole test.
  std::shared_ptr<test::TestOwner> owner;
  // Declared after the owner, so it is released first: members are destroyed in reverse order.
  std::shared_ptr<ui::LoadedWindowFile> file;
};

// Now ends the application inside terminate(), Cancel leaves it running, and Later leaves it
// running until replyToShouldTerminate(true) arrives.
TEST_F(UiApplicationTest, QuitPathAsksTheDelegate) {
  struct Case {
    ui::TerminateReply reply;
    bool terminatedAtOnce;
  };
  for (Case c : {Case{ui::TerminateReply::Cancel, false}, Case{ui::TerminateReply::Now, true},
                 Case{ui::TerminateReply::Later, false}}) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    // The Now round leaves the application terminated while the Later round expects it not to be,
    // so the test set-up is installed again in each round, and the delegate is set again after it.
    uit::install([](const std::string& m) { ADD_FAILURE() << m; });
    app().setDelegate(owner.get());
    // The owner is shared by the three rounds; without this reset the second round would count 2
    // instead of 1.
    owner->terminateAsked = 0;
    owner->terminateReply = c.reply;
    app().terminate();
    EXPECT_EQ(owner->terminateAsked, 1);
    EXPECT_EQ(app().isTerminated(), c.terminatedAtOnce);
    if (c.reply == ui::TerminateReply::Later) {
      app().replyToShouldTerminate(true);
      EXPECT_TRUE(app().isTerminated());
    }
  }
}

// A disabled item stops the quit before the delegate is asked. The result of quitFromMenu() says
// whether the request went through, not whether the application ended: with a Cancel reply it is
// true while isTerminated() stays false.
TEST_F(UiApplicationTest, DisabledQuitItemRefusesToQuit) {
  ui::MenuItem* appItem = app().mainMenu().itemWithTag(0);
  ASSERT_NE(appItem, nullptr);
  appItem->setEnabled(false);
  EXPECT_FALSE(app().quitFromMenu());
  EXPECT_EQ(owner->terminateAsked, 0);
  EXPECT_FALSE(app().isTerminated());
  appItem->setEnabled(true);
  owner->terminateReply = ui::TerminateReply::Cancel;  // the delegate still has its say
  EXPECT_TRUE(app().quitFromMenu());
  EXPECT_EQ(owner->terminateAsked, 1);
  EXPECT_FALSE(app().isTerminated());
  owner->terminateReply = ui::TerminateReply::Now;
  EXPECT_TRUE(app().quitFromMenu());
  EXPECT_TRUE(app().isTerminated());
}

TEST_F(UiApplicationTest, LastWindowClosingEndsTheApplication) {
  owner->mainWindow->makeKeyAndOrderFront();
  owner->screenA->makeKeyAndOrderFront();
  // mainWindow is still visible, so this close raises no question. The next one leaves no window,
  // and the delegate is then asked twice in turn: about the last window, and about terminating.
  owner->screenA->close();
  EXPECT_EQ(owner->lastWindowAsked, 0);
  owner->mainWindow->close();
  EXPECT_EQ(owner->lastWindowAsked, 1);
  EXPECT_EQ(owner->terminateAsked, 1);
  EXPECT_TRUE(app().isTerminated());
  EXPECT_EQ(uit::traceLines().back(), "Terminated application");
}

TEST_F(UiApplicationTest, LastWindowRuleCountsOnlyAfterTheEventAndAsksTheDelegate) {
  // An action that closes its window and then shows the next one leaves a window open.
  owner->mainWindow->makeKeyAndOrderFront();
  // Between close() and makeKeyAndOrderFront() no window is visible. A check made inside close()
  // would quit here; the press expects it to wait until the action has returned, when screenB is
  // up.
  owner->continueButton->setAction("step", [this](ui::View& sender) {
    sender.window()->close();
    // The closed window still has its frame, so screenB takes over (100, 200), as the trace below
    // shows.
    owner->screenB->setFrameOrigin(owner->mainWindow->frame().origin);
    owner->screenB->makeKeyAndOrderFront();
  });
  ASSERT_TRUE(uit::press(*owner->continueButton).ok());
  EXPECT_EQ(owner->lastWindowAsked, 0);
  EXPECT_FALSE(app().isTerminated());
  // A delegate that answers NO keeps the application after its last window.
  owner->quitAfterLastWindow = false;
  owner->screenB->close();
  EXPECT_EQ(owner->lastWindowAsked, 1);
  EXPECT_FALSE(app().isTerminated());
  // The list is compared whole, so it also proves that no "Terminated application" line followed
  // the last close.
  EXPECT_EQ(uit::traceLines(), (std::vector<std::string>{"Shown mainWindow (100, 200)", "Closed mainWindow (100, 200)",
                                                          "Shown screenB (100, 200)", "Closed screenB (100, 200)"}));
}

// performClose() asks the window's delegate first, and a refusal leaves the window visible.
TEST_F(UiApplicationTest, WindowDelegateMayRefuseAUserClose) {
  owner->mainWindow->makeKeyAndOrderFront();
  owner->allowClose = false;
  owner->mainWindow->performClose();
  EXPECT_TRUE(owner->mainWindow->isVisible());
  owner->allowClose = true;
  owner->mainWindow->performClose();
  EXPECT_FALSE(owner->mainWindow->isVisible());
}

// The step fires at 1 s and pumps the loop itself; the quit comes 0.5 s into that nested run. Both
// the nested run and the outer run() have to give way, though terminate() was called from the
// inner one.
TEST_F(UiTest, TerminateInsideANestedRunEndsTheApplicationsRun) {
  auto& loop = app().runLoop();
  plat::Duration start = plat::now();
  // A step that pumps the loop for a while (as before an installation starts), during which
  // something quits.
  auto step = loop.addTimer(std::chrono::seconds(1), [&] {
    auto quit = loop.addTimer(std::chrono::milliseconds(500), [] { app().terminate(); });
    loop.runFor(std::chrono::seconds(10));
    // The timer sits on the application's shared loop, so it is taken off before the step returns.
    loop.cancelTimer(quit);
  });
  auto late = loop.addTimer(std::chrono::hours(5), [] { ADD_FAILURE() << "the run went on after terminate"; });
  app().run();
  // The late timer is still pending when run() returns. Left on the shared loop, it could report
  // its failure during another test.
  loop.cancelTimer(step);
  loop.cancelTimer(late);
  EXPECT_TRUE(app().isTerminated());
  // 1 s before the step plus at most 10 s of nested run makes 11 s, so 12 s leaves a margin and
  // still lies far below the 5 hour timer.
  EXPECT_LT(plat::now() - start, plat::Duration(std::chrono::seconds(12)));
}

TEST_F(UiTest, TraceRecordsShownOrderedOutAndClosedWithOrigins) {
  auto a = ui::Window::make({10, 20, 300, 200}, "First");
  auto b = ui::Window::make({0, 0, 300, 200}, "Second");
  a->makeKeyAndOrderFront();
  b->setFrameOrigin(a->frame().origin);
  b->makeKeyAndOrderFront();
  a->makeKeyAndOrderFront();  // already visible: not shown again
  a->orderOut();
  b->center();
  b->close();
  // Moving and centring add no lines of their own; they show up in the origin of the next line.
  // (570, 350) is a 300 by 200 window centred in 1440 by 900: (1440 - 300) / 2 and (900 - 200) /
  // 2.
  EXPECT_EQ(uit::traceLines(), (std::vector<std::string>{"Shown First (10, 20)", "Shown Second (10, 20)",
                                                          "OrderedOut First (10, 20)", "Closed Second (570, 350)"}));
}

// Key and main are tracked apart: the panel takes key from Doc2 but leaves it main. When the key
// window goes, by orderOut() or close(), key passes to the next window still in front.
TEST_F(UiTest, KeyAndMainFollowTheWindowsInFront) {
  auto doc1 = ui::Window::make({0, 0, 100, 100}, "Doc1");
  auto doc2 = ui::Window::make({0, 0, 100, 100}, "Doc2");
  auto help = ui::Window::make({0, 0, 100, 100}, "Help", ui::WindowKind::Panel);
  doc1->makeKeyAndOrderFront();
  doc2->makeKeyAndOrderFront();
  help->makeKeyAndOrderFront();
  EXPECT_TRUE(help->isKeyWindow());
  EXPECT_TRUE(doc2->isMainWindow());  // a panel is never main
  help->orderOut();
  EXPECT_TRUE(doc2->isKeyWindow());
  doc2->close();
  EXPECT_TRUE(doc1->isKeyWindow());
  EXPECT_TRUE(doc1->isMainWindow());
}

TEST_F(UiTest, IconActivationAndCurrentEvent) {
  app().setIconImage(ui::Image{{}, {}, {1, 1}});
  EXPECT_EQ(app().iconImage().size, (ui::Size{1, 1}));
  app().activate(true);
  EXPECT_TRUE(app().isActive());
  EXPECT_EQ(app().currentEvent().kind, ui::EventKind::None);
  {
    // The event is current for the lifetime of this object, so the inner braces matter: they end
    // the scope before the last check expects None again.
    ui::Application::EventScope key(ui::Event{ui::EventKind::KeyDown, ui::kKeyCodeSpace, " "});
    EXPECT_EQ(app().currentEvent().keyCode, ui::kKeyCodeSpace);
  }
  EXPECT_EQ(app().currentEvent().kind, ui::EventKind::None);
}

}  // namespace
