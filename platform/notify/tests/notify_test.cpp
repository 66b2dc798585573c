/*
 * Runs real centres on a session bus provided by the fixture, so a notification crosses D-Bus
 * before an observer sees it. Delivery happens in loop callbacks and not inside post(), so the
 * tests post first and then pump the run loop until a condition holds or five seconds pass. A raw
 * sd-bus connection plays the faulty sender. Tests that change the environment keep the old values
 * and put them back.
 */
#include "plat/notify.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "plat/log.h"
#include "plat/runloop.h"
#include "session_bus.h"

using namespace std::chrono_literals;
using plat::Value;
using plat::notify::Center;
using plat::notify::Notification;

namespace {

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.ok()) << bus.error(); }

  // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
  // here and null returned; the caller's own ASSERT then ends the test.
  std::unique_ptr<Center> open() {
    auto c = Center::open(loop, bus.address());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    return c.ok() ? std::move(*c) : nullptr;
  }
  // False means the five seconds ran out, or the loop ended some other way, before the condition
  // held.
  bool pumpUntil(const std::function<bool()>& done) { return loop.runUntil(done, 5s) == plat::RunResult::Done; }

  // The fixture is built anew for each test, so a test that stops its bus does not disturb the
  // next.
  ovtest::SessionBus bus;
  plat::RunLoop& loop = plat::RunLoop::current();
};

Value info(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value d = Value::dictionary();
  for (auto& [k, v] : kv) d.set(k, v);
  return d;
}

TEST_F(NotifyTest, PostedNotificationReachesObserversOfItsNameOnEveryConnection) {
  auto poster = open();
  auto other = open();
  ASSERT_TRUE(poster && other);
  std::vector<Notification> seenHere, seenThere, seenWrongName;
  poster->addObserver("Done", [&](const Notification& n) { seenHere.push_back(n); });
  other->addObserver("Done", [&](const Notification& n) { seenThere.push_back(n); });
  other->addObserver("Other", [&](const Notification& n) { seenWrongName.push_back(n); });

  auto s = poster->post("Done", info({{"serialNumber", Value::string("SN1")}, {"isOptIn", Value::integer(1)}}));
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_TRUE(pumpUntil([&] { return seenHere.size() == 1 && seenThere.size() == 1; }));
  // Absence cannot be waited for, so the loop runs a little longer to give a wrongly addressed
  // delivery the chance to show up.
  loop.runFor(20ms);
  EXPECT_TRUE(seenWrongName.empty());
  ASSERT_EQ(seenThere.size(), 1u);
  const Notification& n = seenThere[0];
  EXPECT_EQ(n.name, "Done");
  EXPECT_EQ(n.userInfo.get("serialNumber").str(), "SN1");
  EXPECT_EQ(n.userInfo.get("isOptIn").asInteger(), 1);
  // rfind from position 0 is a starts-with test: unique bus names begin with a colon, as in
  // ":1.7".
  EXPECT_EQ(n.sender.rfind(":", 0), 0u) << n.sender;
  // Both centres live in this process, so the pid the bus reports for the sender is our own.
  EXPECT_EQ(n.senderPid, getpid());
  // Without user info the observer sees an empty dictionary.
  ASSERT_TRUE(poster->post("Other").ok());
  // The observer of "Other" is on the second connection, so this notification too has to travel
  // over the bus.
  ASSERT_TRUE(pumpUntil([&] { return seenWrongName.size() == 1; }));
  EXPECT_EQ(seenWrongName[0].userInfo.kind(), plat::ValueKind::Dictionary);
  EXPECT_EQ(seenWrongName[0].userInfo.size(), 0u);
}

TEST_F(NotifyTest, DeliveryIsLoggedWithTheSender) {
  auto c = open();
  ASSERT_TRUE(c);
  int seen = 0;
  c->addObserver("Logged", [&](const Notification&) { ++seen; });
  // The log line is written during delivery, so the capture has to span the post and the pumping.
  // The result is asserted after the capture has stopped, so a failure does not leave it running.
  plat::startLogCapture();
  ASSERT_TRUE(c->post("Logged").ok());
  bool got = pumpUntil([&] { return seen == 1; });
  auto lines = plat::stopLogCapture();
  ASSERT_TRUE(got);
  bool found = false;
  for (auto& l : lines)
    if (l.find("\"Logged\" from :") != std::string::npos && l.find("pid " + std::to_string(getpid())) != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(NotifyTest, ObserversMayRemoveThemselvesAndEachOtherWhileCalled) {
  auto c = open();
  ASSERT_TRUE(c);
  int first = 0, second = 0, third = 0;
  Center::ObserverId id1 = 0, id3 = 0;
  // The ids are captured by reference because they get their values only after addObserver has
  // returned, which is before any handler runs.
  id1 = c->addObserver("X", [&](const Notification&) {
    ++first;
    c->removeObserver(id1);
    c->removeObserver(id3);
  });
  c->addObserver("X", [&](const Notification&) { ++second; });
  id3 = c->addObserver("X", [&](const Notification&) { ++third; });
  ASSERT_TRUE(c->post("X").ok());
  // Both posts are queued before the loop runs. The first delivery collects all three observers;
  // the first removes itself and the third, the second runs, and the third is no longer found. The
  // second delivery finds just the second observer, which gives counts of 1, 2 and 0.
  ASSERT_TRUE(c->post("X").ok());
  ASSERT_TRUE(pumpUntil([&] { return second == 2; }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(third, 0);
}

TEST_F(NotifyTest, CentreClosedInsideItsOwnHandler) {
  auto c = open();
  // A separate poster is needed to show that the closing centre was reached from outside, over
  // another connection.
  auto poster = open();
  ASSERT_TRUE(c && poster);
  bool called = false;
  c->addObserver("Bye", [&](const Notification&) {
    called = true;
    // Destroys the Center while its deliver() is still on the stack. The loop callback keeps the
    // Impl alive, and deliver() runs a copy of the handler, so this lambda outlives its entry too.
    c.reset();
  });
  ASSERT_TRUE(poster->post("Bye").ok());
  ASSERT_TRUE(pumpUntil([&] { return called; }));
  EXPECT_FALSE(c);
  loop.runFor(20ms);  // nothing of the closed centre runs any more
}

// Signals written by hand, as a foreign or faulty sender could send them.
TEST_F(NotifyTest, MalformedNotificationsAreCountedLoggedAndDropped) {
  auto c = open();
  ASSERT_TRUE(c);
  int delivered = 0;
  c->addObserver("Bad", [&](const Notification&) { ++delivered; });

  // Center::post sends two strings and refuses an empty name or user info that is not a
  // dictionary, so signals like these need a connection of their own.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus.address().c_str()), 0);
  sd_bus_set_bus_client(raw, 1);
  ASSERT_GE(sd_bus_start(raw), 0);
  using namespace plat::notify;
  struct Case {
    const char* what;
    std::function<int()> send;
  };
  // The first two fail when the arguments are read, the next two on the user info, and the last on
  // its name, so each way of being malformed must raise the count.
  std::vector<Case> cases = {
      {"one argument", [&] { return sd_bus_emit_signal(raw, kObjectPath, kInterface, kMember, "s", "Bad"); }},
      {"a number for the name", [&] { return sd_bus_emit_signal(raw, kObjectPath, kInterface, kMember, "is", 3, ""); }},
      {"user info not a plist",
       [&] { return sd_bus_emit_signal(raw, kObjectPath, kInterface, kMember, "ss", "Bad", "<not a plist"); }},
      {"user info an array",
       [&] {
         return sd_bus_emit_signal(raw, kObjectPath, kInterface, kMember, "ss", "Bad",
                                   "<plist version=\"1.0\"><array><string>x</string></array></plist>");
       }},
      {"empty name", [&] { return sd_bus_emit_signal(raw, kObjectPath, kInterface, kMember, "ss", "", ""); }},
  };
  plat::startLogCapture();
  for (auto& k : cases) ASSERT_GE(k.send(), 0) << k.what;
  ASSERT_GE(sd_bus_flush(raw), 0);
  // Waiting for the count makes the check on delivered meaningful: by then all five signals have
  // been handled.
  bool got = pumpUntil([&] { return c->malformedCount() == cases.size(); });
  auto lines = plat::stopLogCapture();
  sd_bus_flush_close_unref(raw);
  ASSERT_TRUE(got) << c->malformedCount();
  EXPECT_EQ(delivered, 0);
  // Each drop must leave one line that names the sender; " from :" matches the start of a unique
  // bus name.
  size_t logged = 0;
  for (auto& l : lines)
    if (l.find("malformed notification") != std::string::npos && l.find(" from :") != std::string::npos) ++logged;
  EXPECT_EQ(logged, cases.size());

  // A good one still gets through afterwards.
  ASSERT_TRUE(c->post("Bad", info({{"k", Value::string("v")}})).ok());
  // Exactly one call proves that the malformed signals neither reached this observer nor closed
  // the centre.
  ASSERT_TRUE(pumpUntil([&] { return delivered == 1; }));
}

TEST_F(NotifyTest, PostRefusesUserInfoThatIsNotADictionary) {
  auto c = open();
  ASSERT_TRUE(c);
  // Both are refused before anything goes to the bus, so no pumping is needed.
  EXPECT_FALSE(c->post("X", Value::string("text")).ok());
  EXPECT_FALSE(c->post("").ok());
}

TEST_F(NotifyTest, BusThatGoesAwayEndsTheCentreWithoutHarm) {
  auto c = open();
  ASSERT_TRUE(c);
  c->addObserver("X", [](const Notification&) {});
  bus.stop();
  // Gives the centre time to wake up on the broken connection, log the loss and close itself; the
  // post below then fails with an error.
  loop.runFor(50ms);
  EXPECT_FALSE(c->post("X").ok());
}

// With no address set, the user's runtime folder's "bus" is the session bus.
TEST_F(NotifyTest, UsersRuntimeBusIsFoundWithoutAnAddress) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the pointer from getenv may no longer be good once the variable is changed.
  std::string keep = saved ? saved : "";
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string keepRun = run ? run : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", bus.folder().c_str(), 1);
  EXPECT_EQ(plat::notify::sessionBusAddress(), "unix:path=" + bus.folder() + "/bus");
  auto c = Center::open(loop);
  // Not fatal, so that the environment is restored below even when the open fails.
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (run) setenv("XDG_RUNTIME_DIR", keepRun.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST(NotifyOpen, NoBusIsAClearError) {
  // The address is well formed but no socket is there, so the failure comes from starting the
  // connection, and the message must say so.
  auto missing = Center::open(plat::RunLoop::current(), "unix:path=/nonexistent/ov-bus");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("cannot reach the bus"), std::string::npos) << missing.error().message;

  auto garbage = Center::open(plat::RunLoop::current(), "no-such-transport:x=y");
  EXPECT_FALSE(garbage.ok());

  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string keepRun = run ? run : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The folder does not exist and so has no "bus" socket; with the address unset too, both places
  // that sessionBusAddress() looks in come up empty.
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_EQ(plat::notify::sessionBusAddress(), "");
  auto none = Center::open(plat::RunLoop::current());
  EXPECT_FALSE(none.ok());
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (run) setenv("XDG_RUNTIME_DIR", keepRun.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
