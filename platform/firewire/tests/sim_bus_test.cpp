/*
 * Exercises the simulated FireWire bus from a client's side: the first test looks up a unit and
 * reads its node's ROM, the second logs in, runs command ORBs and carries a login across a bus
 * reset. In the second test the dispatcher sits on a separate loop thread while the test thread
 * submits work. Results come back through atomics and through vectors filled under a mutex, and
 * Eventually polls them. HalfTarget supplies a recognisable residual and can keep a command
 * outstanding.
 */
#include "plat/firewire_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/runloop.h"

namespace fw = plat::firewire;

namespace {

// Polls cond on the calling thread about once a millisecond for up to 20 seconds. It takes no
// lock, so a condition over mutex-guarded data has to lock inside its own lambda. A condition that
// already holds returns true without a sleep.
template <typename F>
bool Eventually(F cond) {
  const plat::Duration end = plat::deadlineAfter(std::chrono::seconds(20));
  while (!cond()) {
    if (plat::now() > end) return false;
    plat::sleepFor(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes half of every write; holds commands while told to.
class HalfTarget : public fw::SimTarget {
 public:
  fw::SimAnswer command(const fw::SimCommand& c) override {
    fw::SimAnswer a;
    if (hold.load()) {
      a.hold = true;
      return a;
    }
    // Integer half: a 100-byte command leaves 50, the figure the ORB test expects in the status
    // block.
    a.residual = c.length / 2;
    return a;
  }
  std::atomic<bool> hold{false};
};

// A run loop on a thread of its own, as the plug-in's clients have.
class LoopThread {
 public:
  // Returns once the new thread has published its run loop, so loop() is usable straight after
  // construction unless the 20-second wait runs out. RunLoop::current() is called inside the
  // thread because the loop wanted is that thread's, not the constructor's.
  LoopThread() {
    thread_ = std::thread([this] {
      plat::RunLoop& l = plat::RunLoop::current();
      loop_.store(&l);
      // A far timer keeps the loop from finishing before the dispatcher is added.
      l.addTimer(std::chrono::hours(100), [] {}, std::chrono::hours(100));
      l.run();
    });
    Eventually([&] { return loop_.load() != nullptr; });
  }
  // The stop has to come before the join, since the far timer would otherwise keep run() going.
  // The join is needed because the thread's lambda uses this object.
  ~LoopThread() {
    loop_.load()->stop();
    thread_.join();
  }
  plat::RunLoop* loop() { return loop_.load(); }

 private:
  std::atomic<plat::RunLoop*> loop_{nullptr};
  std::thread thread_;
};

TEST(FireWireSimBus, RegistryAndRomReads) {
  auto bus = std::make_shared<fw::SimBus>();
  auto node = bus->addNode(0x1122334455667788ull, {0x04030000, 0x31333934, 0, 0x11223344});
  plat::Value props = plat::Value::dictionary();
  props.set("IOUnit", plat::Value::integer(0));
  node->addUnit(props, std::make_shared<HalfTarget>());

  auto luns = bus->services("IOFireWireSBP2LUN");
  ASSERT_EQ(luns.size(), 1u);
  EXPECT_EQ(luns[0]->properties().get("IOUnit").asInteger(), 0);
  auto parent = luns[0]->parent();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->registryName(), "IOFireWireDevice");
  EXPECT_EQ(parent->properties().get("GUID").asInteger(), 0x1122334455667788ll);
  EXPECT_TRUE(bus->services("Other").empty());

  auto dev = parent->createDevice();
  ASSERT_TRUE(dev);
  uint32_t q = 0;
  EXPECT_EQ(dev->readQuadlet({0, 0xFFFF, 0xF0000400}, &q, false, 0), fw::kNotOpen);
  ASSERT_EQ(dev->open(), fw::kSuccess);
  // The ROM begins at 0xF0000400, so 0x404 is quadlet (0x404 - 0x400) / 4 = 1, the second value
  // passed to addNode. 0x410 would be index 4, one past the four given.
  EXPECT_EQ(dev->readQuadlet({0, 0xFFFF, 0xF0000404}, &q, false, 0), fw::kSuccess);
  EXPECT_EQ(q, 0x31333934u);
  EXPECT_EQ(dev->readQuadlet({0, 0xFFFF, 0xF0000410}, &q, false, 0), fw::kIOError);  // past the ROM
  // The read of 0x404 that succeeded above now fails, with the same code as a read beyond the ROM.
  node->failReadsFrom(1);
  EXPECT_EQ(dev->readQuadlet({0, 0xFFFF, 0xF0000404}, &q, false, 0), fw::kIOError);
  // The open device handle outlives its node; a read through it then reports kNoDevice rather than
  // an I/O error.
  bus->removeNode(node);
  EXPECT_EQ(dev->readQuadlet({0, 0xFFFF, 0xF0000400}, &q, false, 0), fw::kNoDevice);
}

TEST(FireWireSimBus, LoginOrbsAndBusReset) {
  auto bus = std::make_shared<fw::SimBus>();
  auto node = bus->addNode(7, {0x04050000});
  auto target = std::make_shared<HalfTarget>();
  auto unit = node->addUnit(plat::Value(), target);
  auto service = bus->services("IOFireWireSBP2LUN").at(0);
  auto lun = service->createLogicalUnit();
  auto other = service->createLogicalUnit();
  ASSERT_EQ(lun->open(), fw::kSuccess);
  // Both logical units come from one service, and only one may hold it open. The last line of the
  // test opens this one after the first has closed.
  EXPECT_EQ(other->open(), fw::kExclusiveAccess);

  LoopThread t;
  std::mutex mu;
  std::vector<uint32_t> messages;
  std::vector<uint32_t> residuals;
  std::atomic<int> logins{0}, fetchWrites{0};
  // Submitted from the suspended message's own callback: the reset window is a short timer on
  // the fast clock, so a submission from the test thread may come only after it closed.
  fw::Login* windowLogin = nullptr;
  fw::Orb* windowOrb = nullptr;
  std::atomic<int32_t> inWindow{fw::kSuccess};
  // The pointers are copied under mu but the ORB is submitted after the lock is released, because
  // the status callback locks the same non-recursive mutex.
  lun->setMessageCallback([&](uint32_t m) {
    fw::Login* l = nullptr;
    fw::Orb* o = nullptr;
    {
      std::lock_guard lk(mu);
      messages.push_back(m);
      l = windowLogin;
      o = windowOrb;
    }
    if (m == fw::kMessageServiceIsSuspended && l && o) inWindow = l->submitORB(o);
  });
  ASSERT_EQ(lun->addCallbackDispatcherToRunLoop(t.loop()), fw::kSuccess);
  auto login = lun->createLogin();
  login->setLoginCallback([&](const fw::LoginCompleteParams& p) {
    if (p.status == 0) ++logins;
  });
  login->setFetchAgentWriteCallback([&](int32_t) { ++fetchWrites; });
  // The residual is read from bytes 12 to 15, high byte first, so 0, 0, 0, 50 gives 50. The length
  // check guards those four reads; when it fails it leaves only this lambda, and no residual is
  // recorded.
  login->setStatusNotify([&](const fw::NotifyParams& p) {
    ASSERT_GE(p.statusBlockLength, 16u);
    std::lock_guard lk(mu);
    residuals.push_back((uint32_t(p.statusBlock[12]) << 24) | (p.statusBlock[13] << 16) | (p.statusBlock[14] << 8) |
                        p.statusBlock[15]);
  });
  ASSERT_EQ(login->submitLogin(), fw::kSuccess);
  ASSERT_TRUE(Eventually([&] { return logins.load() == 1; }));

  auto orb = login->createORB();
  alignas(4) uint8_t data[100] = {};
  orb->setCommandFlags(fw::kCommandNormalORB | fw::kCommandCompleteNotify | fw::kCommandImmediate);
  orb->setCommandBuffersAsRange(data, sizeof data);
  ASSERT_EQ(login->submitORB(orb.get()), fw::kSuccess);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return residuals.size() == 1;
  }));
  EXPECT_EQ(residuals[0], 50u);
  EXPECT_EQ(fetchWrites.load(), 1);

  // A held ORB is dropped by a reset; submissions in the window answer bus reset.
  target->hold = true;
  ASSERT_EQ(login->submitORB(orb.get()), fw::kSuccess);
  {
    // Set before the reset, because the callback looks at both pointers when the suspended message
    // arrives. While they are null it only records messages.
    std::lock_guard lk(mu);
    windowLogin = login.get();
    windowOrb = orb.get();
  }
  unit->busReset(true);
  // The third message marks the reconnect, after which the login takes ORBs again. The first
  // message's callback has stored inWindow by then.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return messages.size() == 3;
  }));
  EXPECT_EQ(inWindow.load(), fw::kBusReset);
  {
    std::lock_guard lk(mu);
    windowLogin = nullptr;
    windowOrb = nullptr;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(messages, (std::vector<uint32_t>{fw::kMessageServiceIsSuspended, fw::kMessageServiceIsResumed,
                                               fw::kMessageReconnectComplete}));
  }
  target->hold = false;
  // Without the immediate flag the ORB is only queued, so ringDoorbell follows to make the target
  // fetch it. The ORB dropped by the reset left no residual, so this one brings the count from 1
  // to 2.
  orb->setCommandFlags(fw::kCommandNormalORB | fw::kCommandCompleteNotify);
  ASSERT_EQ(login->submitORB(orb.get()), fw::kSuccess);
  ASSERT_EQ(login->ringDoorbell(), fw::kSuccess);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return residuals.size() == 2;
  }));
  EXPECT_EQ(unit->stats().busResetAnswers, 1u);
  // Detached before the test's locals go: the callbacks capture mu and the vectors, which are
  // declared after t and so are destroyed while its loop thread still runs.
  lun->removeCallbackDispatcherFromRunLoop();
  lun->close();
  EXPECT_EQ(other->open(), fw::kSuccess);
}

}  // namespace
