/*
 * Tests the system checks and the integer parsing beneath them. Fixtures steer the environment
 * through process-wide state: locale variables, the system root and the shared wizard settings.
 * The probe test uses local HTTP servers, so no outside network is needed.
 */
#include "ov/wizard/system_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "http_server.h"
#include "ov/wizard/config.h"
#include "ov/wizard/settings.h"
#include "plat/runloop.h"
#include "plat/system.h"

namespace {

// The last rows pin the parsing: "10" has minor 0, "abc" reads as 0.0 and so refuses 10.4, and
// "10.14.6" ignores everything after the second dot.
TEST(VersionLimit, EachPartByItself) {
  struct Case {
    const char* limit;
    int major, minor;
    bool allowed;
  } cases[] = {
      {"10.12", 10, 9, true},  {"10.12", 10, 12, true}, {"10.12", 10, 13, false},
      {"11.0", 10, 14, false},  // kept: the minor parts are compared by themselves
      {"11.0", 11, 0, true},   {"", 10, 4, false},      {"10", 10, 0, true},
      {"10", 10, 1, false},    {"abc", 10, 4, false},   {"10.14.6", 10, 14, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ov::isLimitAtLeast(c.limit, c.major, c.minor), c.allowed)
        << c.limit << " on " << c.major << "." << c.minor;
}

// LC_ALL and LC_MESSAGES take precedence over LANG, so they are cleared for LANG to decide the
// country.
class WizardLocale : public ::testing::Test {
 protected:
  void use(const char* lang) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", lang, 1);
  }
};

// "USCA" matches US because the list is searched as plain text, without regard to separators. The
// "C" locale has no country, which makes the two functions answer in opposite ways by their early
// returns.
TEST_F(WizardLocale, RegionTests) {
  struct Case {
    const char* lang;
    const char* list;
    bool region, gy3;
  } cases[] = {
      {"en_CA.UTF-8", "US,CA", true, false}, {"fr_FR.UTF-8", "US,CA", false, true},
      {"en_US.UTF-8", "USCA", true, false},  {"C", "US,CA", false, true},
      {"en_US.UTF-8", "", false, true},
  };
  for (const auto& c : cases) {
    use(c.lang);
    EXPECT_EQ(ov::isRegionSupported(c.list), c.region) << c.lang << " " << c.list;
    EXPECT_EQ(ov::isGY3RegionSupported(c.list), c.gy3) << c.lang << " " << c.list;
  }
}

TEST(WizardIntegers, TextAndValues) {
  EXPECT_EQ(ov::integerOfText(" 12abc"), 12);
  EXPECT_EQ(ov::integerOfText("-3"), -3);
  EXPECT_EQ(ov::integerOfText("x1"), 0);
  EXPECT_EQ(ov::integerOfText(""), 0);
  EXPECT_EQ(ov::integerOfValue(plat::Value::integer(7)), 7);
  EXPECT_EQ(ov::integerOfValue(plat::Value::string("9")), 9);
  EXPECT_EQ(ov::integerOfValue(plat::Value()), std::nullopt);
  // 256 reads as unset and 257 as set, which fits a flag taken from the low byte alone.
  EXPECT_EQ(ov::flagOf(256), 0);
  EXPECT_EQ(ov::flagOf(257), 1);
}

// Points the system root at a fresh temporary folder for each test, so version files and programs
// are found there. The root is global, hence the reset to "/" before the folder is removed.
class WizardRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = plat::makeTempDirectory("checks");
    ASSERT_TRUE(d.ok());
    root = *d;
    plat::setSystemRoot(root);
  }
  void TearDown() override {
    plat::setSystemRoot("/");
    (void)plat::removeTree(root);
  }
  std::string root;
};

TEST_F(WizardRoot, OSVersionFromTheVersionFile) {
  ASSERT_TRUE(plat::writeProductVersion("10.14.6").ok());
  auto v = ov::currentOSVersion();
  EXPECT_EQ(v.major, 10);
  EXPECT_EQ(v.minor, 14);
}

TEST_F(WizardRoot, RunTaskPassesArgumentsWithoutAShell) {
  ASSERT_TRUE(plat::makeDirectories(root + "/tools").ok());
  std::string out = root + "/out.txt";
  // The script writes each argument in brackets on its own line, so a split or expanded argument
  // would show in the output.
  ASSERT_TRUE(plat::writeFileAtomic(root + "/tools/rec", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + out + "\"\n", 0755).ok());
  // Waiting is required here: the output file is read straight afterwards.
  ov::runTask("/tools/rec", {"a b", "$(touch " + root + "/pwned)", "; x"}, true);
  auto text = plat::readFile(out);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[a b]\n[$(touch " + root + "/pwned)]\n[; x]\n");
  // The file would exist if a shell had run the substitution in the second argument.
  EXPECT_FALSE(plat::pathExists(root + "/pwned"));
  ov::runTask("/tools/absent", {"x"}, true);  // nothing happens, nothing reported
  ov::runTask("", {}, true);
}

TEST(InternetProbe, AnyReplyOrTheControlFile) {
  auto& s = ov::wizardSettings();
  // Short time-outs keep the silent-server case at the end quick. The settings are shared, so
  // these values outlast this test.
  s.probeTimeout = std::chrono::milliseconds(200);
  s.controlFileTimeout = std::chrono::milliseconds(200);
  ovtest::HttpServer site;
  site.route("/", {500, "down", false});
  s.probeUrl = site.url("/");
  // An empty control-file address gives up without a request, so the result rests on the probe
  // alone.
  EXPECT_TRUE(ov::CheckInternetConnection(""));  // a 500 is still a reply

  ovtest::HttpServer control;
  control.serve("/ctl.txt", "[X]\n");
  // A refused connection is no reply, which forces the fallback to the control file for the next
  // three checks.
  s.probeUrl = "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/";
  EXPECT_TRUE(ov::CheckInternetConnection(control.url("/ctl.txt")));
  // The server is reachable, but the fallback needs a successful fetch, unlike the probe, where a
  // 500 was enough.
  EXPECT_FALSE(ov::CheckInternetConnection(control.url("/missing")));
  EXPECT_FALSE(ov::CheckInternetConnection(""));
  site.route("/", {200, "", true});  // a site that never answers
  s.probeUrl = site.url("/");
  EXPECT_FALSE(ov::CheckInternetConnection(""));
}

}  // namespace
