// The rights store and the rights an Authorization holds, on the virtual clock.
#include <gtest/gtest.h>

#include "plat/clock.h"
#include "plat/plist.h"
#include "plat/security.h"
#include "plat/system.h"

namespace sec = plat::security;
using Reply = sec::ScriptedAuthority::Reply;

namespace {

// Gives each test an empty system root of its own, so the store starts without a file, and a
// scripted authority that records what it is asked.
class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plat::makeTempDirectory("rights").value();
    // Set before the Authorization is created, so the rules are written under the temporary folder
    // and not in the real /var/lib.
    plat::setSystemRoot(root_);
    authority_ = std::make_shared<sec::ScriptedAuthority>();
    auth_ = sec::Authorization::create(authority_).value();
  }
  void TearDown() override {
    auth_.reset();
    (void)plat::removeTree(root_);
    // Restored so that later code does not resolve paths in the folder just removed.
    plat::setSystemRoot("/");
  }
  // Stores a rule through the Authorization's own store. Without a timeout the key is left out
  // altogether.
  void rule(const std::string& right, const std::string& cls, std::optional<plat::Value> timeout) {
    plat::Value r = plat::Value::dictionary();
    r.set("class", plat::Value::string(cls));
    if (timeout) r.set("timeout", *timeout);
    ASSERT_TRUE(auth_->store().setRule(right, r).ok());
  }
  std::string root_;
  std::shared_ptr<sec::ScriptedAuthority> authority_;
  std::shared_ptr<sec::Authorization> auth_;
};

TEST_F(RightsTest, TheStoreLivesUnderTheSystemRootAndKeepsOtherRules) {
  sec::RightsStore store;
  EXPECT_EQ(store.path(), root_ + "/var/lib/orvek/rights.plist");
  // The built-in rule does not count as the store's own, though rule() returns it.
  EXPECT_FALSE(store.hasOwnRule("system.privilege.admin"));
  ASSERT_TRUE(store.rule("system.privilege.admin").has_value());  // built in
  EXPECT_FALSE(store.rule("com.orvek.unknown").has_value());
  rule("a", "user", plat::Value::string("10"));
  // The second write must keep the first rule, since setRule rewrites the whole file.
  rule("b", "allow", std::nullopt);
  EXPECT_TRUE(store.hasOwnRule("a"));
  // The timeout comes back as the string it was stored as; turning it into a number is left to
  // ruleTimeout.
  EXPECT_EQ(store.rule("a")->get("timeout").str(), "10");
  EXPECT_EQ(store.rule("b")->get("class").str(), "allow");
}

TEST_F(RightsTest, ADamagedStoreIsNotOverwritten) {
  sec::RightsStore store;
  ASSERT_TRUE(plat::makeDirectories(root_ + "/var/lib/orvek").ok());
  // The plist breaks off after a key, so loading fails and setRule must stop before it writes.
  ASSERT_TRUE(plat::writeFileAtomic(store.path(), "<plist><dict><key>x</key>").ok());
  EXPECT_FALSE(store.setRule("a", plat::Value::dictionary()).ok());
  EXPECT_EQ(plat::readFile(store.path()).valueOr(""), "<plist><dict><key>x</key>");
}

TEST(RuleTimeout, ReadsStringsAndNumbers) {
  struct Case {
    plat::Value v;
    std::optional<int64_t> want;
  };
  // "soon" and "-1" fail because a string may hold digits only. The null value leaves the key out,
  // which covers a rule without a timeout.
  std::vector<Case> cases{{plat::Value::string("3600"), 3600}, {plat::Value::integer(300), 300},
                          {plat::Value::string("soon"), std::nullopt}, {plat::Value::string("-1"), std::nullopt},
                          {plat::Value(), std::nullopt}};
  for (auto& c : cases) {
    plat::Value r = plat::Value::dictionary();
    if (!c.v.isNull()) r.set("timeout", c.v);
    EXPECT_EQ(sec::ruleTimeout(r), c.want);
  }
}

TEST_F(RightsTest, TheUserIsAskedOnceWhileTheRightHolds) {
  rule("r", "user", plat::Value::string("3600"));
  EXPECT_EQ(auth_->copyRights("r", std::nullopt, {true, true}), sec::AuthStatus::Success);
  // The right is already held, so this call succeeds without a second request, although it names a
  // value and the first did not.
  EXPECT_EQ(auth_->copyRights("r", "/usr/sbin/installer", {true, true}), sec::AuthStatus::Success);
  EXPECT_EQ(authority_->requests().size(), 1u);
  // 3599 of the 3600 seconds have passed, so the right still holds; two more make 3601 and it has
  // run out.
  plat::clock().advance(std::chrono::seconds(3599));
  EXPECT_TRUE(auth_->holds("r"));
  plat::clock().advance(std::chrono::seconds(2));
  EXPECT_FALSE(auth_->holds("r"));
  EXPECT_EQ(auth_->copyRights("r", "/usr/sbin/installer", {true, true}), sec::AuthStatus::Success);
  ASSERT_EQ(authority_->requests().size(), 2u);
  // The new request carries the value of the call that caused it.
  EXPECT_EQ(authority_->requests()[1].value, "/usr/sbin/installer");
}

TEST_F(RightsTest, WithoutInteractionARightThatIsNotHeldIsNotAsked) {
  rule("r", "user", std::nullopt);
  // The first flag allows asking the user. With it off, a right that would need a question gives
  // its own status, and the authority hears nothing.
  EXPECT_EQ(auth_->copyRights("r", std::nullopt, {false, true}), sec::AuthStatus::InteractionNotAllowed);
  EXPECT_TRUE(authority_->requests().empty());
}

TEST_F(RightsTest, RefusalsAndRules) {
  rule("r", "user", std::nullopt);
  rule("never", "deny", std::nullopt);
  rule("free", "allow", std::nullopt);
  // Replies are used in the order they were queued, one per request: the first call is refused,
  // the second cancelled.
  authority_->queue(Reply::Refuse);
  authority_->queue(Reply::Cancel);
  EXPECT_EQ(auth_->copyRights("r", std::nullopt, {true, true}), sec::AuthStatus::Denied);
  EXPECT_EQ(auth_->copyRights("r", std::nullopt, {true, true}), sec::AuthStatus::Canceled);
  EXPECT_FALSE(auth_->holds("r"));
  EXPECT_EQ(auth_->copyRights("never", std::nullopt, {true, true}), sec::AuthStatus::Denied);
  // No stored rule and no built-in one: an unknown right is denied.
  EXPECT_EQ(auth_->copyRights("unknown.right", std::nullopt, {true, true}), sec::AuthStatus::Denied);
  // An allow rule needs no question, so it succeeds even with interaction off.
  EXPECT_EQ(auth_->copyRights("free", std::nullopt, {false, true}), sec::AuthStatus::Success);
  EXPECT_EQ(authority_->requests().size(), 2u);  // deny, unknown and allow ask nobody
}

TEST_F(RightsTest, NothingRunsPrivilegedWithoutTheRight) {
  rule("r", "user", std::nullopt);
  // The right was never obtained, so the call must fail before it reaches the authority; the empty
  // list of runs shows that it did.
  auto st = auth_->executeWithPrivileges("r", plat::LaunchSpec{"/bin/true", {}, {}, {}, {}}, {});
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(authority_->runs().empty());
}

TEST(HelperProtocol, ArgumentsCrossWhole) {
  namespace hp = sec::helper_protocol;
  // Spaces, both kinds of quotes, a two-byte UTF-8 letter and an empty last argument: a length
  // before each string carries them without escaping.
  std::vector<std::string> argv{"/usr/sbin/installer", "-pkg", "/a b/it's \"q\" \xC3\xA9.pkg", ""};
  std::string wire;
  hp::writeFrame(wire, 'R', hp::encodeArgv(argv));
  // The whole frame is 68 bytes, 5 of header and 63 of payload. With the last byte missing 62
  // remain, so takeFrame waits for more and does not call it bad.
  std::string partial = wire.substr(0, wire.size() - 1);
  bool bad = false;
  EXPECT_FALSE(hp::takeFrame(partial, bad).has_value());
  EXPECT_FALSE(bad);
  auto f = hp::takeFrame(wire, bad);
  ASSERT_TRUE(f.has_value());
  // Taking a frame removes its bytes, so the next one would start at the front.
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(hp::decodeArgv(f->payload), argv);
}

TEST(HelperProtocol, BadInputIsRefused) {
  namespace hp = sec::helper_protocol;
  // A length of 0x7fffffff is refused from the header alone, without waiting for a payload that
  // large.
  std::string big = std::string("O") + std::string("\x7f\xff\xff\xff", 4);
  bool bad = false;
  EXPECT_FALSE(hp::takeFrame(big, bad).has_value());
  EXPECT_TRUE(bad);
  EXPECT_EQ(big.size(), 5u);  // nothing taken
  std::string good = hp::encodeArgv({"/bin/true"});
  // In order: no count, a count of zero, a last byte cut off, a byte too many, a count of 256 with
  // one argument behind it, and a NUL inside an argument. The explicit lengths keep the literals
  // from ending at their first NUL.
  for (const std::string& payload : {std::string(), std::string("\0\0\0\0", 4), good.substr(0, good.size() - 1),
                                     good + "x", std::string("\0\0\1\0", 4) + good.substr(4),
                                     hp::encodeArgv({std::string("a\0b", 3)})})
    EXPECT_FALSE(hp::decodeArgv(payload).has_value());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the tests, which move time forward with advance() instead of waiting an hour.
  plat::useVirtualClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
