/*
 * Checks the plat system calls for the root folder, path resolution, the product version, the
 * locale, free space and groups. The root, the environment and the free-space override belong to
 * the whole process, so a test that changes one has to put it back or later tests would see it.
 * SystemRootTest does this for the root by pointing it at a fresh temporary directory, which also
 * keeps version files away from the real system. EnvGuard does it for environment variables. The
 * first value of the root is read from the environment, so that is tested in child processes.
 */
#include "plat/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Restores the listed environment variables when it goes out of scope.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& n : names_) {
      const char* v = std::getenv(n.c_str());
      // The value is copied at once because the pointer from getenv may stop being valid after a
      // later setenv. An unset variable is stored as nullopt, which keeps it apart from one that
      // is set but empty.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      // A variable that was unset before is removed again, not set to an empty string, since code
      // may treat the two differently.
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_: entry i belongs to name i, and both vectors keep their length after
  // construction.
  std::vector<std::optional<std::string>> saved_;
};

// Gives each test a private root directory and afterwards restores the root that was in force
// before.
class SystemRootTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before the step that can fail, because googletest runs TearDown even after a fatal
    // failure in SetUp, and saved_ must then hold the real root.
    saved_ = plat::systemRoot();
    auto dir = plat::makeTempDirectory("core_system_test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = *dir;
    plat::setSystemRoot(dir_);
  }
  void TearDown() override {
    // The root goes back first, so it does not point at the directory while that is being deleted.
    plat::setSystemRoot(saved_);
    // dir_ is still empty when SetUp could not create the directory, and then there is nothing to
    // remove.
    if (!dir_.empty()) {
      EXPECT_TRUE(plat::removeTree(dir_));
    }
  }
  // Builds the place on disk by joining the strings itself, so the tests do not lean on
  // resolvePath to find the file.
  std::string versionPath() const { return dir_ + std::string(plat::kSystemVersionPath); }
  // The fatal checks leave only this helper. The calling test carries on after a failed write.
  void writeVersionFile(const std::string& contents) {
    const std::string path = versionPath();
    ASSERT_TRUE(plat::makeDirectories(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(plat::writeFileAtomic(path, contents));
  }

  std::string saved_;
  std::string dir_;
};

// The body is inserted as it stands, so callers must pass finished XML. That lets them supply a
// root that is not a dictionary, or bytes that are not UTF-8.
std::string versionPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

TEST_F(SystemRootTest, ResolvesAbsolutePathsUnderTheRoot) {
  EXPECT_EQ(plat::resolvePath("/Library/Printers"), dir_ + "/Library/Printers");
  // Only absolute paths move under the root. Relative and empty ones come back unchanged.
  EXPECT_EQ(plat::resolvePath("relative/x"), "relative/x");
  EXPECT_EQ(plat::resolvePath(""), "");
  // Trailing slashes are dropped, otherwise joined paths would hold double slashes.
  plat::setSystemRoot(dir_ + "///");
  EXPECT_EQ(plat::systemRoot(), dir_);
  // With "/" as the root nothing is put in front, so the result has one leading slash and not two.
  // An empty root is read as "/" too.
  plat::setSystemRoot("/");
  EXPECT_EQ(plat::resolvePath("/Applications"), "/Applications");
  plat::setSystemRoot("");
  EXPECT_EQ(plat::systemRoot(), "/");
  // A relative root is pinned to the working folder of the moment.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  plat::setSystemRoot("demo/root/");
  EXPECT_EQ(plat::systemRoot(), std::string(cwd) + "/demo/root");
}

// The shared temporary folder: the root's /tmp where the root has no /private/tmp (a Linux
// root), the original folder where it has one, and never anything that only starts alike.
TEST_F(SystemRootTest, SharedTemporaryFolderMapsToTmpWhereTheRootLacksIt) {
  EXPECT_EQ(plat::resolvePath("/private/tmp"), dir_ + "/tmp");
  EXPECT_EQ(plat::resolvePath("/private/tmp/orvektempQX.plist"), dir_ + "/tmp/orvektempQX.plist");
  EXPECT_EQ(plat::resolvePath("/private/tmpfoo"), dir_ + "/private/tmpfoo");
  EXPECT_EQ(plat::resolvePath("/private/var/x"), dir_ + "/private/var/x");
  // The unmapped form just puts the root in front, even though the folder is absent at this point.
  EXPECT_EQ(plat::resolvePathUnmapped("/private/tmp/x"), dir_ + "/private/tmp/x");
  // Creating the folder changes the answer of the very next call, so the lookup must not be
  // remembered from the earlier ones.
  ASSERT_TRUE(plat::makeDirectories(dir_ + "/private/tmp"));
  EXPECT_EQ(plat::resolvePath("/private/tmp/x"), dir_ + "/private/tmp/x");
  // A link there (the original's own layout) counts as the folder.
  ASSERT_TRUE(plat::removeTree(dir_ + "/private/tmp"));
  // The target is the root's own tmp folder, which this test does not create, so the link dangles.
  // It must count all the same, which means the check may not follow it.
  ASSERT_EQ(::symlink("../tmp", (dir_ + "/private/tmp").c_str()), 0);
  EXPECT_EQ(plat::resolvePath("/private/tmp/x"), dir_ + "/private/tmp/x");
  plat::setSystemRoot("/");
  struct stat st {};
  // With the real root the answer depends on the host, so it is checked only where /private/tmp
  // does not exist. lstat is used so that a link counts as existing here as well.
  if (::lstat("/private/tmp", &st) != 0) {
    EXPECT_EQ(plat::resolvePath("/private/tmp/x"), "/tmp/x");
  }
}

TEST(SystemRootEnvTest, EnvironmentGivesTheFirstRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the environment anew
  EnvGuard env({"OV_SYSTEM_ROOT"});
  ::setenv("OV_SYSTEM_ROOT", "/srv/demo-root/", 1);
  // In this style googletest starts the test program again for the child, so the parent's own root
  // stays untouched. The exit code carries the result: 0 when both comparisons hold.
  EXPECT_EXIT(
      {
        const bool ok = plat::systemRoot() == "/srv/demo-root" &&
                        plat::resolvePath("/Library/Printers") == "/srv/demo-root/Library/Printers";
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("OV_SYSTEM_ROOT");
  // The variable is gone by now, and without it the first root must be "/".
  EXPECT_EXIT(std::_Exit(plat::systemRoot() == "/" ? 0 : 1), testing::ExitedWithCode(0), "");
}

// One thread switches the root 2000 times while three others resolve the same path, each result
// being compared with the roots that can be in force.
TEST_F(SystemRootTest, RootIsSafeToChangeWhileOtherThreadsResolve) {
  const std::string a = dir_ + "/a";
  const std::string b = dir_ + "/b";
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The strings and the
    // counter are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {
          plat::setSystemRoot(i % 2 ? a : b);
        } else {
          const std::string r = plat::resolvePath("/x");
          // The fixture's own root is a valid answer until thread 0 makes its first change. Any
          // other text would mean that a thread saw a half-changed root.
          if (r != a + "/x" && r != b + "/x" && r != dir_ + "/x") ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(SystemRootTest, ProductVersionTextFromTheVersionFile) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    std::optional<std::string> want;      // nullopt: an error
    const char* errorPart;
  };
  // Another key with a string value comes first, so the reader has to choose by key and not by
  // position.
  const std::string good = versionPlist(
      "<dict>\n\t<key>ProductBuildVersion</key>\n\t<string>18G103</string>\n"
      "\t<key>ProductVersion</key>\n\t<string>10.14.6</string>\n</dict>");
  // An empty string means a file with no bytes, which gives a different error from nullopt, where
  // no file exists. The truncated case cuts the good text in half, so its tags are left open. The
  // oversized case is well-formed and fails through its 2 MiB of spaces alone.
  const std::vector<Case> cases = {
      {"good", good, "10.14.6", ""},
      {"raw text kept", versionPlist("<dict><key>ProductVersion</key><string> 10.6 beta</string></dict>"),
       " 10.6 beta", ""},
      {"missing file", std::nullopt, std::nullopt, "no system version file"},
      {"empty file", std::string(), std::nullopt, "not a property list"},
      {"malformed", std::string("ProductVersion = 10.6"), std::nullopt, "not a property list"},
      {"truncated", good.substr(0, good.size() / 2), std::nullopt, "not a property list"},
      {"not UTF-8", versionPlist("<dict><key>ProductVersion</key><string>10.\xFF\xFE</string></dict>"),
       std::nullopt, "not a property list"},
      {"oversized", versionPlist("<dict><key>ProductVersion</key><string>10.6</string></dict>" +
                                 std::string(2u << 20, ' ')),
       std::nullopt, "not a property list"},
      {"missing key", versionPlist("<dict><key>ProductName</key><string>x</string></dict>"), std::nullopt,
       "has no ProductVersion"},
      {"not a string", versionPlist("<dict><key>ProductVersion</key><integer>10</integer></dict>"),
       std::nullopt, "is not a string"},
      {"not a dictionary", versionPlist("<array><string>10.6</string></array>"), std::nullopt,
       "does not hold a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, or the missing-file case would find it. On the first round
    // there is nothing to remove, and that has to count as success.
    ASSERT_TRUE(plat::removeTree(versionPath()));
    if (c.contents) writeVersionFile(*c.contents);
    auto v = plat::productVersionText();
    if (c.want) {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().message.find(c.errorPart), std::string::npos) << v.error().message;
      // The error must name the path under the test root, not the bare system path.
      EXPECT_NE(v.error().message.find(versionPath()), std::string::npos) << v.error().message;
    }
  }
}

TEST_F(SystemRootTest, WriteProductVersionRoundTrips) {
  // The last version holds markup characters and quotes, which come back intact only if the writer
  // escapes them and the reader decodes them.
  for (const char* version : {"10.6.8", "10.14", "11.0 <&> \"x\""}) {
    SCOPED_TRACE(version);
    // No folders are made beforehand, so the call has to create the ones that the path needs.
    ASSERT_TRUE(plat::writeProductVersion(version));
    auto v = plat::productVersionText();
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, version);
  }
}

TEST(LocaleTest, FromTheEnvironment) {
  EnvGuard env({"LC_ALL", "LC_MESSAGES", "LANG"});
  // For the three inputs nullptr means unset and "" means set but empty. The two are set up
  // differently but must both be passed over.
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* identifier;
    const char* language;
    const char* country;
  };
  // The order is LC_ALL, LC_MESSAGES, LANG. The encoding after '.' and the modifier after '@' are
  // cut off, so ja_JP.eucJP@x reads as ja_JP. "C" is a real value and not a gap: in LC_ALL it
  // hides es_ES and gives the default en.
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "en_US", "en", "US"},
      {nullptr, nullptr, "ja_JP.eucJP@x", "ja_JP", "ja", "JP"},
      {nullptr, nullptr, "de_DE@euro", "de_DE", "de", "DE"},
      {nullptr, nullptr, "fr", "fr", "fr", ""},
      {nullptr, nullptr, "C", "en", "en", ""},
      {nullptr, nullptr, "POSIX", "en", "en", ""},
      {nullptr, nullptr, "C.UTF-8", "en", "en", ""},
      {nullptr, nullptr, "", "en", "en", ""},
      {nullptr, nullptr, nullptr, "en", "en", ""},
      // First non-empty wins.
      {"it_IT.UTF-8", "es_ES", "pt_BR", "it_IT", "it", "IT"},
      {"", "es_ES", "pt_BR", "es_ES", "es", "ES"},
      {nullptr, "", "pt_BR.UTF-8", "pt_BR", "pt", "BR"},
      {"C", "es_ES", "pt_BR", "en", "en", ""},
      // A value that could not name a language folder reads as the default.
      {nullptr, nullptr, "../../etc", "en", "en", ""},
      {nullptr, nullptr, "e", "en", "en", ""},
      {nullptr, nullptr, "en_", "en", "en", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lcAll ? c.lcAll : "-") << " / " << (c.lcMessages ? c.lcMessages : "-")
                                    << " / " << (c.lang ? c.lang : "-"));
    auto set = [](const char* name, const char* v) {
      if (v) {
        ::setenv(name, v, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    // The cases share one process, so the environment has to be read again on each call.
    const plat::LocaleInfo info = plat::currentLocale();
    EXPECT_EQ(info.identifier, c.identifier);
    EXPECT_EQ(info.language, c.language);
    EXPECT_EQ(info.country, c.country);
  }
}

TEST(FreeBytesTest, OverrideWinsAndRealVolumesAnswer) {
  plat::setFreeBytesOverride(12345);
  // The path does not exist, so a successful answer shows that the override is used without asking
  // the file system.
  auto f = plat::freeBytes("/no/such/path");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 12345u);
  // Clears the override before the real queries, which also keeps it from reaching later tests.
  plat::setFreeBytesOverride(std::nullopt);
  auto real = plat::freeBytes("/");
  ASSERT_TRUE(real) << real.error().message;
  auto missing = plat::freeBytes("/no/such/path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(GroupsTest, ProcessGroupsAndNames) {
  const std::vector<uint32_t> groups = plat::processGroups();
  ASSERT_FALSE(groups.empty());
  // The real group of the process comes first, ahead of the others.
  EXPECT_EQ(groups.front(), static_cast<uint32_t>(::getgid()));
  for (size_t i = 0; i < groups.size(); ++i) {
    // Each pair is compared once. Repeats are a real risk because the system's supplementary list
    // may hold the primary group again.
    for (size_t j = i + 1; j < groups.size(); ++j) EXPECT_NE(groups[i], groups[j]);
  }
  // Relies on group 0 being called root, as it is on Linux.
  EXPECT_EQ(plat::groupName(0), "root");
  EXPECT_EQ(plat::groupId("root"), 0u);
  EXPECT_EQ(plat::groupId("no-such-group-here"), std::nullopt);
  EXPECT_EQ(plat::groupId(""), std::nullopt);
  EXPECT_EQ(plat::groupName(4000000000u), std::nullopt);
  // The primary group may have no name on some hosts, and the round trip is then skipped.
  if (auto name = plat::groupName(groups.front())) {
    EXPECT_EQ(plat::groupId(*name), groups.front());
  }
}

}  // namespace
