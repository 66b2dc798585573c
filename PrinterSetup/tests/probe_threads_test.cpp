// The probes that run on threads of their own: the WAC2 network check (one at a time, its
// answer on the main loop), the framework calling back from another thread, the internet probe.
#include <thread>

#include "netroad_fixture.h"
#include "plat/runloop.h"
#include "probe_threads.h"

namespace {

using namespace std::chrono_literals;
using plat::Value;

class ProbeThreadsTest : public NetRoadTest {
 protected:
  bool pumpUntil(const std::function<bool()>& done) {
    plat::RunLoop::current().runUntil(done, 20s);
    return done();
  }
};

Value code(int c) {
  Value d = Value::dictionary();
  d.set("ReturnCode", Value::integer(c));
  return d;
}

TEST_F(ProbeThreadsTest, OneWAC2CheckAtATimeAndItsAnswerOnTheMainLoop) {
  withLibrary();
  withTemplate();
  load();
  Value can = Value::dictionary();
  can.set("CanCablelessSetup", Value::boolean(true));
  kxsf().set("GetCablelessSetupCapabilityWithHWType", can);
  kxsf().set("CheckExistWAC2Network", code(2));  // several in range: not found
  {
    std::lock_guard<std::mutex> l(kxsf().mutex);
    kxsf().holdWAC2 = true;
  }
  section_->hasWacOption = 2;
  section_->initWAC();
  ASSERT_TRUE(section_->tryWac);
  EXPECT_TRUE(section_->wac2CheckRunning());
  // A tick while it runs starts none.
  EXPECT_FALSE(section_->startWac2Check());
  ASSERT_TRUE(pumpUntil([] {
    std::lock_guard<std::mutex> l(kxsf().mutex);
    return kxsf().wac2Waiting == 1;
  }));
  kxsf().release();
  ASSERT_TRUE(pumpUntil([this] { return !section_->wac2CheckRunning(); }));
  EXPECT_FALSE(section_->wac2PrinterFound);
  EXPECT_EQ(section_->WAC2_ID, std::optional<std::string>("1A2B"));

  kxsf().set("CheckExistWAC2Network", code(0));
  ASSERT_TRUE(section_->startWac2Check());
  ASSERT_TRUE(pumpUntil([this] { return !section_->wac2CheckRunning(); }));
  EXPECT_TRUE(section_->wac2PrinterFound);
  // A later "none" never clears it.
  kxsf().set("CheckExistWAC2Network", code(1));
  ASSERT_TRUE(section_->startWac2Check());
  ASSERT_TRUE(pumpUntil([this] { return !section_->wac2CheckRunning(); }));
  EXPECT_TRUE(section_->wac2PrinterFound);
  std::lock_guard<std::mutex> l(kxsf().mutex);
  ASSERT_EQ(kxsf().wac2Arguments.size(), 3u);
  EXPECT_EQ(kxsf().wac2Arguments[0].str(), "1A2B");
}

TEST_F(ProbeThreadsTest, WAC2CheckWithoutAHardwareTypeAsksWithNil) {
  withLibrary();
  withTemplate("QX/OrvekTempQX.plist", false);
  load();
  kxsf().set("CheckExistWAC2Network", code(3));
  section_->loadBundle(nullptr, "KXSF");
  ASSERT_TRUE(section_->startWac2Check());
  ASSERT_TRUE(pumpUntil([this] { return !section_->wac2CheckRunning(); }));
  EXPECT_FALSE(section_->wac2PrinterFound);
  EXPECT_FALSE(section_->WAC2_ID);
  std::lock_guard<std::mutex> l(kxsf().mutex);
  ASSERT_EQ(kxsf().wac2Arguments.size(), 1u);
  EXPECT_TRUE(kxsf().wac2Arguments[0].isNull());
}

TEST_F(ProbeThreadsTest, FrameworkCallbackFromAnotherThreadIsHeardOnTheMainLoop) {
  printers({entry("KX-100", 4)});
  {
    std::lock_guard<std::mutex> l(vantrel().mutex);
    vantrel().delivery = VantrelScript::Delivery::OtherThread;
  }
  loadWithFramework();
  ASSERT_TRUE(section_->searchPrinter());
  vantrel().joinDeliveries();
  EXPECT_FALSE(section_->productFound);  // not until the main loop runs
  ASSERT_TRUE(pumpUntil([this] { return section_->productFound; }));
}

TEST_F(ProbeThreadsTest, InternetProbeOnItsThreadOnlyEverSaysYes) {
  controlFile("Reg=1\n");
  info("ProbeURL", "http://127.0.0.1:9/");
  load();
  section_->internetIsAvailable = false;
  std::thread([s = section_] { s->CheckNetConnection(); }).join();
  ASSERT_TRUE(pumpUntil([this] { return section_->internetIsAvailable; }));
}

// The owner's end waits for a probe still running (none is left inside the network library
// at exit), and probes that ended are joined as new ones start.
TEST(ProbeThreadsOwner, ItsEndWaitsForProbesStillRunningAndEndedOnesAreJoined) {
  std::atomic<bool> release{false}, finished{false};
  auto probes = std::make_unique<ProbeThreads>();
  probes->start([&] {
    for (int i = 0; i < 20000 && !release.load(); ++i) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  EXPECT_EQ(probes->runningForTesting(), 1u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  probes.reset();
  EXPECT_TRUE(finished.load());
  releaser.join();

  ProbeThreads reaped;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    reaped.start([&] { ++ran; });
    for (int j = 0; j < 20000 && ran.load() <= i; ++j) std::this_thread::sleep_for(1ms);
  }
  for (int j = 0; j < 20000 && reaped.runningForTesting() != 0; ++j) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reaped.runningForTesting(), 0u);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
