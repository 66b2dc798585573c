// The network printer search through the framework stand-in, on the virtual clock: the match,
// the three timed searches with their alerts, the wired screens and the Wi-Fi Direct start.
#include "netroad_fixture.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/ui/testing.h"

namespace {

using namespace std::chrono_literals;
namespace uit = plat::ui::testing;

class NetworkSearchTest : public NetRoadTest {
 protected:
  // Accepts literals of differing units, such as 1.2s and 6s, and converts them to the loop's own
  // duration type, so a test can write its times beside the time-outs they are measured against.
  template <typename D>
  void run(D d) {
    plat::RunLoop::current().runFor(std::chrono::duration_cast<plat::Duration>(d));
  }
  int searches() {
    std::lock_guard<std::mutex> l(vantrel().mutex);
    return vantrel().searches;
  }
  int controllers() {
    std::lock_guard<std::mutex> l(vantrel().mutex);
    return vantrel().controllers;
  }
  // Mode and delay change under one lock, so a search never sees the new mode with the old delay.
  void answerAfter(double seconds) {
    std::lock_guard<std::mutex> l(vantrel().mutex);
    vantrel().delivery = VantrelScript::Delivery::MainLoopAfterDelay;
    vantrel().delaySeconds = seconds;
  }
  void neverAnswer() {
    std::lock_guard<std::mutex> l(vantrel().mutex);
    vantrel().delivery = VantrelScript::Delivery::Never;
  }
  // The wired road's first/add screen in the sheet.
  void onWiredScreen() {
    section_->whichConn = 2;
    section_->show(section_->firstAddENetWindow);
  }
  bool logged(const std::string& text) {
    for (const auto& l : plat::stopLogCapture())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The name has to match as a whole, either the full type or the type without its last word.
// "KX-100 Series Pro" begins with the type and still does not count.
TEST_F(NetworkSearchTest, PrinterMatchTable) {
  struct Case {
    const char* name;
    plat::Value entry;
    bool match;
  } cases[] = {
      {"the type without its last word, network", entry("KX-100", 4), true},
      {"the same name over USB", entry("KX-100", 1), false},
      {"the full type", entry("KX-100 Series", 2), true},
      {"a longer name", entry("KX-100 Series Pro", 4), false},
      {"an empty name", entry("", 4), false},
      {"no type at all", [] {
         // Built by hand because this row needs an entry that holds nothing but the name. A
         // missing connection type is accepted, while type 1 is refused for the same name.
         plat::Value e = plat::Value::dictionary();
         e.set("InfoPrinterName", plat::Value::string("KX-100"));
         return e;
       }(), true},
      {"another model", entry("KX-200", 4), false},
  };
  info("PrinterType", "KX-100 Series");
  loadWithFramework();
  ASSERT_TRUE(section_->opaFrameworkLoaded);
  for (const auto& c : cases) {
    printers({c.entry});
    // Cleared by hand for each row, since a match sticks: after the first true row every false row
    // would otherwise report true.
    section_->productFound = false;
    section_->didLoadNoConfPrinterList();
    EXPECT_EQ(section_->productFound, c.match) << c.name;
  }
  // A later list without the printer never clears a match.
  printers({entry("KX-100", 4)});
  section_->didLoadNoConfPrinterList();
  printers({entry("KX-200", 4)});
  section_->didLoadNoConfPrinterList();
  EXPECT_TRUE(section_->productFound);
}

TEST_F(NetworkSearchTest, MissingFrameworkLeavesTheFlagClearAndAlreadySetUpSearchesNothing) {
  // The plain load leaves the framework out, and asking for it again afterwards still answers
  // false instead of failing harder.
  load();
  EXPECT_FALSE(section_->opaFrameworkLoaded);
  EXPECT_FALSE(section_->loadOpaFramework());
  onWiredScreen();
  section_->addENetButton->performClick();
  EXPECT_FALSE(section_->searchTimerRunning());
  // The press is recorded although no search could start.
  EXPECT_TRUE(section_->buttonHasBeenPressed);
}

// The three parts share one section, so each begins with what the previous one left behind. Their
// order matters: the found part leaves a match that has to be reset before a search can expire.
TEST_F(NetworkSearchTest, WiredSearchFoundExpiredAndStopped) {
  printers({entry("KX-100", 4)});
  // In seconds. The answer at 1 s falls inside it, and the 6 s run of the expired part goes past
  // it.
  info("NetTimeOut", "5");
  loadWithFramework();

  // Found: the answer comes a second later.
  answerAfter(1.0);
  onWiredScreen();
  section_->addENetButton->performClick();
  // The value 1 stands for a printer that is already set up; with it the continue button leads on
  // to the queue step.
  EXPECT_EQ(section_->whichTime, 1);
  EXPECT_TRUE(section_->searchTimerRunning());
  // Continue and cancel are both blocked while the search runs. The back action stays usable,
  // which the last part relies on.
  EXPECT_FALSE(section_->nextFirstAddENetButton->isEnabled());
  EXPECT_FALSE(section_->cancelFirstAddENetButton->isEnabled());
  EXPECT_FALSE(section_->firstAddENetProgress->isHidden());
  // Past the answer at 1.0 s but well short of the 5 s time-out, so only the found path can have
  // stopped the timer.
  run(1.2s);
  EXPECT_TRUE(section_->productFound);
  EXPECT_FALSE(section_->searchTimerRunning());
  EXPECT_TRUE(section_->firstAddENetProgress->isHidden());
  EXPECT_FALSE(section_->eNetChecked->isHidden());
  EXPECT_TRUE(section_->nextFirstAddENetButton->isEnabled());
  EXPECT_TRUE(section_->nextFirstAddENetButton->isDefaultButton());
  EXPECT_EQ(section_->firstAddENetSearhMessage->stringValue(), section_->so->searchForFormattingAttributes(section_->printerFoundString).string());
  // Pressing the button again keeps the continue button.
  section_->addENetButton->performClick();
  EXPECT_TRUE(section_->nextFirstAddENetButton->isEnabled());

  // Expired: nothing answers within the time-out.
  section_->pickFirstAddENet(section_->firstENetButton.get());  // a first set-up resets the screen
  EXPECT_FALSE(section_->productFound);
  run(0.2s);
  neverAnswer();
  // Earlier parts have searched already, so the later check counts from here.
  int before = searches();
  section_->addENetButton->setState(plat::ui::kStateOff);
  section_->addENetButton->performClick();
  ASSERT_TRUE(section_->searchTimerRunning());
  // Queued before the loop runs, because the alert comes up inside run() and needs its answer
  // waiting.
  uit::answerNextAlert("OK");
  run(6s);
  // An empty answer queue proves that the alert appeared; without it the OK would still be
  // pending.
  EXPECT_EQ(uit::pendingAnswers(), 0u);
  EXPECT_FALSE(section_->searchTimerRunning());
  EXPECT_EQ(section_->addENetButton->state(), plat::ui::kStateOff);
  EXPECT_FALSE(section_->nextFirstAddENetButton->isEnabled());
  EXPECT_TRUE(section_->cancelFirstAddENetButton->isEnabled());
  // Cleared with the expiry, so the user can press again; the next part does so and gets a new
  // timer.
  EXPECT_FALSE(section_->buttonHasBeenPressed);
  EXPECT_EQ(searches(), before + 2);  // the press, and one more for the next attempt

  // Stopped: back while searching; no alert comes.
  section_->addENetButton->performClick();
  ASSERT_TRUE(section_->searchTimerRunning());
  section_->backFromFirstAddEnet(nullptr);
  // 0.3 s is far below the time-out, so the timer can only have ended through the way back.
  run(0.3s);
  EXPECT_FALSE(section_->searchTimerRunning());
  EXPECT_FALSE(section_->stopNetSearch);
  EXPECT_EQ(section_->addENetButton->state(), plat::ui::kStateOff);
}

// This screen searches again on every tick, whereas the first/add screen searches once at the
// press and once more at the expiry.
TEST_F(NetworkSearchTest, CableScreenRestartsTheSearchEveryTickAndStartsOneTimer) {
  info("NetTimeOut", "3");
  loadWithFramework();
  neverAnswer();
  onWiredScreen();
  section_->pickFirstAddENet(section_->firstENetButton.get());
  section_->nextFromFirstAddENet(section_->nextFirstAddENetButton.get());
  EXPECT_EQ(sheetScreen(), "ethernetScreen");
  EXPECT_EQ(section_->screenLogger, std::vector<int64_t>{kScreenFirstAddWired});
  EXPECT_TRUE(section_->ethernetProgress->isHidden());
  // The second press comes while the first search is running and must not add a search or a timer.
  // A second timer would also double the count checked after 2.1 s.
  section_->nextFromEthernet(section_->nextFromEthernetButton.get());
  section_->nextFromEthernet(section_->nextFromEthernetButton.get());
  EXPECT_EQ(searches(), 1);
  // Ticks fall at 0.5, 1.0, 1.5 and 2.0 s. The extra 0.1 s includes the fourth and stays clear of
  // the fifth.
  run(2.1s);
  EXPECT_EQ(searches(), 1 + 4);  // one at each half second
  // The time-out is 3 s, so no alert was due during the first 2.1 s; the next run ends at 3.6 s
  // and meets it.
  uit::answerNextAlert("OK");
  run(1.5s);
  EXPECT_EQ(uit::pendingAnswers(), 0u);
  EXPECT_FALSE(section_->searchTimerRunning());
  EXPECT_TRUE(section_->nextFromEthernetButton->isEnabled());
  EXPECT_FALSE(section_->buttonHasBeenPressed);
  expectHolderInvariant("after the cable screen expired");
}

TEST_F(NetworkSearchTest, CableScreenFoundGoesToTheStartScreenWithAllOS) {
  info("KXS_All_OS", "1");
  printers({entry("KX-100", 4)});
  loadWithFramework();
  answerAfter(0.2);
  onWiredScreen();
  section_->pickFirstAddENet(section_->firstENetButton.get());
  section_->nextFromFirstAddENet(nullptr);
  section_->nextFromEthernet(nullptr);
  // The answer arrives at 0.2 s and half-second ticks follow at 0.5 and 1.0 s, which leaves time
  // to notice the match and change screens.
  run(1.1s);
  EXPECT_TRUE(section_->shouldLaunchMarbelix);
  EXPECT_TRUE(section_->stopNetSearch);
  EXPECT_FALSE(section_->searchTimerRunning());
  EXPECT_EQ(sheetScreen(), "startMarbelixScreen");
  // The cable screen has to be back in its own window once another screen takes its place in the
  // sheet.
  EXPECT_EQ(screenOf(section_->ethernetWindow), "ethernetScreen");
  EXPECT_TRUE(section_->startMarbelixButton->isDefaultButton());
  EXPECT_FALSE(section_->startMarbelixContinueButton->isEnabled());
  expectHolderInvariant("at the start screen");
}

TEST_F(NetworkSearchTest, WifiDirectWithoutAutoIPAlertsAndSearchesNothing) {
  loadWithFramework();
  section_->isAutoIP = false;
  section_->wifiButton->setState(plat::ui::kStateOn);
  int before = searches();
  // The alert comes up within startWifiDirect() itself, with no loop run afterwards, so the answer
  // must be queued before the call.
  uit::answerNextAlert("OK");
  section_->startWifiDirect();
  EXPECT_EQ(uit::pendingAnswers(), 0u);
  EXPECT_EQ(searches(), before);
  EXPECT_FALSE(section_->searchTimerRunning());
  EXPECT_TRUE(section_->wifiDirectProgress->isHidden());
  EXPECT_EQ(section_->wifiButton->state(), plat::ui::kStateOff);
}

TEST_F(NetworkSearchTest, WifiDirectFoundAndExpiredLeaveTheWiredButtonSearching) {
  printers({entry("KX-100", 4)});
  info("NetTimeOut", "2");
  loadWithFramework();
  // Taken after loading, so controllers made by the load are not counted as those of an attempt.
  int made = controllers();
  section_->isAutoIP = true;
  section_->isWifiDirect = true;
  answerAfter(0.5);
  section_->startWifiDirect();
  run(0.7s);
  EXPECT_TRUE(section_->wifiDirectReady);
  EXPECT_FALSE(section_->wifiDirectChecked->isHidden());
  EXPECT_TRUE(section_->nextUsbNetButton->isDefaultButton());

  // Expired: the not-found alert and one more search.
  section_->productFound = false;
  neverAnswer();
  section_->startWifiDirect();
  EXPECT_EQ(controllers(), made + 1);  // each attempt works with a fresh controller
  uit::answerNextAlert("OK");
  run(2.5s);
  EXPECT_EQ(uit::pendingAnswers(), 0u);
  EXPECT_TRUE(section_->wifiDirectProgress->isHidden());

  // The other roads keep their controller and still search.
  EXPECT_TRUE(section_->opaFrameworkLoaded);
  int before = searches();
  onWiredScreen();
  section_->buttonHasBeenPressed = false;
  section_->addENetButton->performClick();
  EXPECT_EQ(searches(), before + 1);
  EXPECT_TRUE(section_->searchTimerRunning());
}

TEST_F(NetworkSearchTest, ContinueWhenAlreadySetUpGoesToTheQueueStepOrTheStartScreen) {
  loadWithFramework();
  onWiredScreen();
  // Set directly in place of a press on the button, so no search is needed to reach the continue
  // step. It still holds for the second half of the test.
  section_->whichTime = 1;
  section_->nextFromFirstAddENet(nullptr);
  EXPECT_EQ(sheetScreen(), "addPrinterScreen");
  EXPECT_EQ(screenOf(section_->firstAddENetWindow), "firstAddENetScreen");
  EXPECT_TRUE(section_->screenLogger.empty());  // nothing logged on this road

  section_->KXSForAll = true;
  section_->isSingleFunction = false;
  // The sheet gives the add-printer screen back to its window before the wired screen is shown
  // again.
  section_->returnCurrentScreen(section_->addPrinterWindow);
  onWiredScreen();
  section_->nextFromFirstAddENet(nullptr);
  EXPECT_TRUE(section_->noVideoLink);
  EXPECT_EQ(sheetScreen(), "startMarbelixScreen");
}

}  // namespace
