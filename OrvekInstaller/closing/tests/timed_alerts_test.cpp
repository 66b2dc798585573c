// Timed alerts on the virtual clock: each closes after its time, and only inside its modal run.
#include <gtest/gtest.h>

#include "closing_fixture.h"
#include "plat/clock.h"
#include "plat/runloop.h"

using namespace std::chrono_literals;

namespace {

// Adds nothing to the fixture; the name only groups the tests. Both tests block inside a modal
// alert, so whatever they need to see while it is up is captured by a timer and asserted after the
// call returns.
class TimedAlerts : public ClosingTest {};

TEST_F(TimedAlerts, EachAlertClosesAfterItsTimeWithNoButton) {
  struct Case {
    const char* name;
    bool registration;
    int32_t seconds;
  } cases[] = {{"agent alert, absent time-out", false, 0},
               {"agent alert, 5 s", false, 5},
               {"registration alert, default 3 s", true, 3},
               {"negative time-out reads as none", false, -4}};
  start();
  softwareSummaryWindow->makeKeyAndOrderFront();
  plat::RunLoop& loop = app().runLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (c.registration ? oRegAlertTimer : zqvTimerValue) = c.seconds;
    // Zero and negative time-outs both expect no elapsed time: -4 becomes 0, while 5 stays 5.
    int32_t expected = c.seconds > 0 ? c.seconds : 0;
    bool upJustBefore = false, buttonHidden = false;
    std::string text;
    if (expected > 0) {
      // Looks at the alert 10 ms before its end, so at 4.99 s for a 5 s alert. The timer is
      // registered for the modal mode, the one the alert's own run uses. The single button must
      // exist and be hidden.
      loop.addTimer(std::chrono::seconds(expected) - 10ms, [&] {
        upJustBefore = app().modalDepth() == 1 && closing->alert() != nullptr;
        if (closing->alert()) {
          text = closing->alert()->messageText();
          buttonHidden = closing->alert()->buttons().size() == 1 && closing->alert()->buttons()[0]->isHidden();
        }
      }, plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
    }
    plat::Duration t0 = plat::now();
    if (c.registration) closing->showORegAlertPanel();
    else closing->showZQVAlertPanel();
    // Exact equality works because the clock is virtual; real time would add jitter.
    EXPECT_EQ(plat::now() - t0, std::chrono::seconds(expected));
    EXPECT_EQ(closing->alert(), nullptr);
    EXPECT_EQ(app().modalDepth(), 0);
    if (expected > 0) {
      EXPECT_TRUE(upJustBefore);
      EXPECT_TRUE(buttonHidden);
      EXPECT_EQ(text, c.registration ? oRegAlertText : zqvAlertText);
    }
  }
  // The registration alert shrinks the software summary to one point where it was.
  EXPECT_EQ(softwareSummaryWindow->frame(), plat::ui::Rect(100, 100, 1, 1));
}

TEST_F(TimedAlerts, TheTimerFiresOnlyInTheModalMode) {
  start();
  summaryWindow->makeKeyAndOrderFront();
  zqvTimerValue = 3;
  plat::RunLoop& loop = app().runLoop();
  bool stillUpAfterDefaultRun = false;
  // Inside the alert, something runs the loop in the default mode well past the alert's time.
  loop.addTimer(100ms, [&] {
    // Starts at 0.1 s and runs to about 10.1 s, far past the 3 s time-out, yet the alert must
    // still be up afterwards. That is why the total below is at least 10 s and not 3 s.
    loop.runFor(10s, plat::RunMode::Default);
    stillUpAfterDefaultRun = closing->alert() != nullptr && app().modalDepth() == 1;
  }, plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
  plat::Duration t0 = plat::now();
  closing->showZQVAlertPanel();
  EXPECT_TRUE(stillUpAfterDefaultRun);
  EXPECT_GE(plat::now() - t0, 10s);
  EXPECT_EQ(app().modalDepth(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any test runs, so each time reading in the tests is on the virtual clock.
  plat::useVirtualClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
