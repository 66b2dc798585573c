// The wait for the printer's own set-up network on the scaled clock: each 2 s tick asks the
// scripted wireless library on a thread of its own; a network seen starts the cableless run of
// the set-up application stand-in, and a printer of both cableless kinds falls back to the older.
#include "netroad_fixture.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"

namespace {

using namespace std::chrono_literals;
using plat::Value;

Value code(int c) {
  Value d = Value::dictionary();
  d.set("ReturnCode", Value::integer(c));
  return d;
}

class WacDetectionTest : public NetRoadTest {
 protected:
  void start() {
    withLibrary();
    withTemplate();
    withSetupApplication("code", "0");
    info("WAC2Time", "20");
    load();
    auto& s = *section_;
    s.mainWindow()->makeKeyAndOrderFront();
    s.setupStart(s.setupStartButton.get());
    ASSERT_TRUE(s.loadWiFiByPanel());
    ASSERT_TRUE(s.loadBundle(nullptr, "KXSF"));
    s.show(s.wacWizardWindow);
    s.returnCurrentScreen(s.usbOrNetworkWindow);
    s.performingWAC = true;
    s.tryWac = true;
    s.hasWacOption = 2;
  }
  // Bounded in clock time; the set-up stand-in is a real program, which a loaded machine
  // starts slowly whatever the clock's speed.
  bool pumpUntil(const std::function<bool()>& done) {
    plat::RunLoop::current().runUntil(done, 300s);
    return done();
  }
  Value record() {
    auto r = plat::readPlistFile(recordPath());
    return r.ok() ? *r : Value::dictionary();
  }
};

TEST_F(WacDetectionTest, ANetworkSeenAtALaterCheckStartsTheCablelessRun) {
  kxsf().set("CheckExistWAC2Network", code(1));
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  s.wac2DetectionWithTimeout();
  ASSERT_TRUE(pumpUntil([] { return kxsf().count("CheckExistWAC2Network") >= 2; }));
  EXPECT_FALSE(s.wac2PrinterFound);
  kxsf().set("CheckExistWAC2Network", code(0));
  ASSERT_TRUE(pumpUntil([&] { return s.marbelixPid() != 0 || plat::pathExists(recordPath()); }));
  EXPECT_TRUE(s.wac2PrinterFound);
  EXPECT_EQ(s.wac2Timer, 0u);
  EXPECT_FALSE(s.wacWizardProgress->isAnimating());
  EXPECT_EQ(s.screenLogger.back(), 11);
  EXPECT_EQ(s.screenOption.back(), 99);
  ASSERT_TRUE(pumpUntil([&] { return s.marbelixPid() == 0 && plat::pathExists(recordPath()); }));
  EXPECT_EQ(record().get("Request").get("ConnectionType").str(), "8");
  EXPECT_EQ(record().get("Request").get("wac_md").str(), "");
}

TEST_F(WacDetectionTest, BothKindsFallBackToTheOlderCablelessRunInsteadOfAFailureScreen) {
  kxsf().set("CheckExistWAC2Network", code(1));
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  s.hasWAC12Option = 1;
  s.hasLCD = true;
  s.wac2DetectionWithTimeout();
  ASSERT_TRUE(pumpUntil([&] { return s.wac2Timer == 0; }));
  // A check every 2 s for 20 s, never two at once: a tick whose check still runs on a loaded
  // machine is skipped, so fewer is fine, more is not.
  EXPECT_GE(kxsf().count("CheckExistWAC2Network"), 2);
  EXPECT_LE(kxsf().count("CheckExistWAC2Network"), 11);
  EXPECT_EQ(s.hasWacOption, 1);
  EXPECT_NE(sheetScreen(), "wacFailedScreen");
  ASSERT_TRUE(pumpUntil([&] { return s.marbelixPid() == 0 && plat::pathExists(recordPath()); }));
  EXPECT_EQ(record().get("Request").get("ConnectionType").str(), "8");
  // The older kind: no WAC2 mode word.
  EXPECT_EQ(record().get("Request").get("wac_md").str(), "");
}

}  // namespace
