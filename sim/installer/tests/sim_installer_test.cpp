// The installer tool stand-in as a real child: what it installs, what it refuses, what it prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/system.h"
#include "tar_builder.h"
#include "tar_package.h"

namespace {

using ov::testing::TarMember;

// Lets the tests pass members as a brace list: name, data and, where it matters, the type
// character.
std::string tar(const std::vector<TarMember>& members) { return ov::testing::makeTar(members); }

// Gives each test its own temporary folder with the system root one level down, so a file that
// leaves the root still lands where the test can look for it.
class SimInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plat::makeTempDirectory("siminstaller").value();
    root_ = dir_ + "/root";
    ASSERT_TRUE(plat::makeDirectories(root_).ok());
  }
  // The result is dropped on purpose: a failed clean-up does not fail the test.
  void TearDown() override { (void)plat::removeTree(dir_); }

  // Writes the archive to a package file, runs the real tool on target "/" and returns its status
  // and output. Entries of extra go after the valid arguments; env carries the failure settings.
  plat::RunOutput install(const std::string& archive, std::vector<std::string> extra = {},
                          std::vector<std::pair<std::string, std::string>> env = {}, bool withRoot = true) {
    // The package lies beside the root, not in it, so entries() does not count it. A second call
    // in one test replaces it.
    std::string pkg = dir_ + "/p.pkg";
    EXPECT_TRUE(plat::writeFileAtomic(pkg, archive).ok());
    plat::LaunchSpec spec;
    spec.path = OV_SIM_INSTALLER;
    spec.args = {"-verboseR", "-allowUntrusted", "-pkg", pkg, "-target", "/"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.env = std::move(env);
    // Without a root the variable is set to an empty string, which the tool treats like an unset
    // one.
    spec.env.emplace_back("OV_SYSTEM_ROOT", withRoot ? root_ : "");
    auto r = plat::runAndWait(spec, std::chrono::seconds(30));
    EXPECT_TRUE(r.ok());
    // If the launch failed, the test goes on with an empty result and the EXPECT above has already
    // recorded why.
    return r.ok() ? *r : plat::RunOutput{};
  }
  // Everything beneath the root, for "nothing was written".
  size_t entries() const {
    // find prints one line per entry, and -mindepth 1 leaves out the root itself, so an untouched
    // root gives 0.
    auto r = plat::runAndWait(plat::LaunchSpec{"/usr/bin/find", {root_, "-mindepth", "1"}, {}, {}, {}}, std::chrono::seconds(10));
    size_t n = 0;
    for (char c : r->out) n += c == '\n';
    return n;
  }
  std::string dir_, root_;
};

TEST_F(SimInstallerTest, InstallsFilesBeneathTheRootAndPrintsProgress) {
  // The members weigh 1, 6 and 5 (data size plus one), so progress runs 1/12, 7/12 and 12/12. The
  // last name also checks that "./" and a double slash are cleaned up.
  auto out = install(tar({{"Library/", "", '5'}, {"Library/Printers/a.txt", "alpha"}, {"./Applications//b.txt", "beta"}}));
  EXPECT_TRUE(out.status.success()) << out.status.describe() << out.out << out.err;
  EXPECT_EQ(plat::readFile(root_ + "/Library/Printers/a.txt").valueOr(""), "alpha");
  EXPECT_EQ(plat::readFile(root_ + "/Applications/b.txt").valueOr(""), "beta");
  EXPECT_NE(out.out.find("installer:%100.000000\n"), std::string::npos);
  EXPECT_NE(out.out.find("installer:The install was successful."), std::string::npos);
  // "rror" matches both "Error" and "error".
  EXPECT_EQ(out.out.find("rror"), std::string::npos);
}

TEST_F(SimInstallerTest, ThePaxNameOfALongMemberIsUsed) {
  std::string longName = "Library/" + std::string(120, 'n') + ".txt";
  std::string rec = "path=" + longName + "\n";
  // The record length includes its own digits. The name has 132 characters, so rec has 138 and the
  // total is 142; adding 4 is right only while the number has three digits. 132 is also more than
  // the 100 bytes of the plain name field.
  std::string len = std::to_string(rec.size() + 4);  // "NNN " + record
  auto out = install(tar({{"PaxHeader", len + " " + rec, 'x'}, {"short", "long one"}}));
  EXPECT_TRUE(out.status.success()) << out.out;
  EXPECT_EQ(plat::readFile(root_ + "/" + longName).valueOr(""), "long one");
}

// One refused archive: name becomes the test's suffix, and says is text that must appear in the
// tool's output.
struct Refusal {
  const char* name;
  std::vector<TarMember> members;
  const char* says;
};

class SimInstallerRefusal : public SimInstallerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SimInstallerRefusal, SaysWhyAndWritesNothing) {
  const auto& c = GetParam();
  auto out = install(tar(c.members));
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.out.find("installer: Error"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(c.says), std::string::npos) << out.out;
  // All the cases with members begin with a good file, so an empty root shows that the whole
  // archive is checked before the first write.
  EXPECT_EQ(entries(), 0u);
  // "Library/../../escape.txt" taken from the root would end up exactly here.
  EXPECT_FALSE(plat::pathExists(dir_ + "/escape.txt"));
}

// The empty case expects "holds no files", which readArchive reports after an end block; a package
// of zero bytes would get a different message.
INSTANTIATE_TEST_SUITE_P(
    Members, SimInstallerRefusal,
    ::testing::Values(Refusal{"absolute", {{"ok.txt", "fine"}, {"/etc/evil", "x"}}, "absolute"},
                      Refusal{"dotdot", {{"ok.txt", "fine"}, {"Library/../../escape.txt", "x"}}, "'..'"},
                      Refusal{"symlink", {{"ok.txt", "fine"}, {"Library/link", "/etc", '2'}}, "is a link"},
                      Refusal{"hardlink", {{"ok.txt", "fine"}, {"Library/hard", "ok.txt", '1'}}, "is a link"},
                      Refusal{"device", {{"ok.txt", "fine"}, {"dev", "", '3'}}, "unsupported"},
                      Refusal{"empty", {}, "holds no files"}),
    [](const auto& info) { return std::string(info.param.name); });

// The archive itself is valid, so the refusal comes from extract: mkdirat finds "Library" already
// there, and opening it without following links fails.
TEST_F(SimInstallerTest, ALinkAlreadyInTheRootIsNotWrittenThrough) {
  ASSERT_TRUE(plat::makeDirectories(dir_ + "/outside").ok());
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (root_ + "/Library").c_str()), 0);
  auto out = install(tar({{"Library/a.txt", "alpha"}}));
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.out.find("installer: Error"), std::string::npos);
  EXPECT_FALSE(plat::pathExists(dir_ + "/outside/a.txt"));
}

TEST_F(SimInstallerTest, ACutArchiveIsRefused) {
  std::string a = tar({{"a.txt", std::string(2000, 'a')}});
  // 1000 bytes hold the 512-byte header and 488 of the 2000 bytes it announces.
  auto out = install(a.substr(0, 1000));
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.out.find("cut short"), std::string::npos) << out.out;
  EXPECT_EQ(entries(), 0u);
}

TEST_F(SimInstallerTest, WithoutASystemRootItRefusesToRun) {
  auto out = install(tar({{"a.txt", "a"}}), {}, {}, false);
  EXPECT_EQ(out.status.code, 1);
  // This message goes to stderr, while errors about the package go to stdout.
  EXPECT_NE(out.err.find("OV_SYSTEM_ROOT"), std::string::npos);
}

TEST_F(SimInstallerTest, TheTargetIsResolvedBeneathTheRoot) {
  // The tool does not create its target, so the folder must exist before the run.
  ASSERT_TRUE(plat::makeDirectories(root_ + "/Volumes/Disk").ok());
  std::string pkg = dir_ + "/p.pkg";
  ASSERT_TRUE(plat::writeFileAtomic(pkg, tar({{"a.txt", "a"}})).ok());
  // Built by hand because install() always passes -verboseR and the target "/".
  plat::LaunchSpec spec{OV_SIM_INSTALLER, {"-pkg", pkg, "-target", "/Volumes/Disk"}, {{"OV_SYSTEM_ROOT", root_}}, {}, {}};
  auto r = plat::runAndWait(spec, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.success());
  EXPECT_TRUE(r->out.empty());  // quiet without -verboseR
  EXPECT_TRUE(plat::pathExists(root_ + "/Volumes/Disk/a.txt"));
  spec.args = {"-pkg", pkg, "-target", "/Volumes/../.."};
  r = plat::runAndWait(spec, std::chrono::seconds(30));
  // A ".." in the target is a usage error with code 2, unlike the 1 for a bad package.
  EXPECT_EQ(r->status.code, 2);
}

TEST_F(SimInstallerTest, CanBeToldToFail) {
  // Each file weighs 2 of 4, so the failure comes at 0.5, after a.txt and before b.txt. With a
  // single file, as below, it comes at 1.0 once that file is written.
  auto out = install(tar({{"a.txt", "a"}, {"b.txt", "b"}}), {}, {{"OV_SIM_INSTALLER_FAIL", "error"}});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.out.find("installer: Error"), std::string::npos);
  out = install(tar({{"a.txt", "a"}}), {}, {{"OV_SIM_INSTALLER_FAIL", "exit"}});
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.out.find("rror"), std::string::npos);
  // The failure applies only if the package path contains the match text, so this run installs
  // normally.
  out = install(tar({{"a.txt", "a"}}), {}, {{"OV_SIM_INSTALLER_FAIL", "exit"}, {"OV_SIM_INSTALLER_FAIL_MATCH", "other"}});
  EXPECT_TRUE(out.status.success());
}

TEST_F(SimInstallerTest, UnknownArgumentsAreRefused) {
  // Arguments are all parsed before the package is read, so a bad one at the end still stops the
  // run with nothing written.
  auto out = install(tar({{"a.txt", "a"}}), {"-dumplog"});
  EXPECT_EQ(out.status.code, 2);
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
