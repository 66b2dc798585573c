/*
 * Exercises the file helpers of plat against a real file system: bounded reads, atomic writes,
 * folder creation, tree copies, tree removal and temporary folders. Each fixture test works inside
 * its own temporary folder, which is made before the test and removed after it. The tests build a
 * small layout with the fixture's helpers and plain system calls, run one operation, then look at
 * contents, modes, link targets and folder listings. Many of them place a file outside the tree
 * being handled and check it afterwards, which shows that links were not followed. Listings of the
 * whole folder reveal leftover temporary files.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "plat/system.h"

namespace {

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here leaves dir_ empty. GoogleTest still runs TearDown in that case,
    // which is why TearDown tests for it before removing anything.
    auto dir = plat::makeTempDirectory("core_files_test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = *dir;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_TRUE(plat::removeTree(dir_));
    }
  }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  // The assertion ends only this helper, not the calling test, so a failed write is reported and
  // the test goes on to its next step.
  void write(const std::string& rel, const std::string& text, unsigned mode = 0644) {
    ASSERT_TRUE(plat::writeFileAtomic(p(rel), text, mode));
  }
  // A function that returns a value cannot use ASSERT, so a failed read is recorded and gives an
  // empty string. A comparison with expected text then fails as well.
  std::string read(const std::string& rel) {
    auto r = plat::readFile(p(rel));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::string();
  }
  // lstat reports on a link itself and not on its target. The mask keeps the permission, set-id
  // and sticky bits and drops the file type, so results compare directly with octal modes.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // readdir promises no order, so the names are sorted to compare with a fixed list. A folder that
  // cannot be opened gives an empty list.
  static std::vector<std::string> list(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // readlink writes no terminating NUL, so the string is built from the returned length. Anything
  // that is not a link gives an empty string, which the copy test uses to show that a link was
  // replaced.
  static std::string linkTarget(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  std::string dir_;
};

TEST_F(FilesTest, ReadFileIsBounded) {
  write("ten", "0123456789");
  struct Case {
    const char* name;
    std::string path;
    size_t max;
    bool ok;
    int code;
  };
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. Files under /proc report size
  // 0 yet have contents, so the reader must go on to the end of the file and apply the limit to
  // the bytes it really gets.
  const std::vector<Case> cases = {
      {"at the limit", p("ten"), 10, true, 0},
      {"over the limit", p("ten"), 9, false, EFBIG},
      {"missing", p("nothing"), 100, false, ENOENT},
      {"a folder", dir_, 100, false, EISDIR},
      {"reported size 0, real contents", "/proc/self/status", 1u << 20, true, 0},
      {"reported size 0, over the limit", "/proc/self/status", 4, false, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plat::readFile(c.path, c.max);
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error().message);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, c.code);
      // The error has to name the path, so that a message is useful without its call site.
      EXPECT_NE(r.error().message.find(c.path), std::string::npos) << r.error().message;
    }
  }
  EXPECT_EQ(read("ten"), "0123456789");
  write("binary", std::string("a\0b\xFF", 4));
  EXPECT_EQ(read("binary"), std::string("a\0b\xFF", 4));
}

TEST_F(FilesTest, AtomicWriteCreatesWithModeAndReplacesKeepingMode) {
  write("new", "first", 0600);
  EXPECT_EQ(modeOf(p("new")), 0600u);
  EXPECT_EQ(read("new"), "first");
  // 0640 differs from the 0600 asked for in the next write, so the later check can tell a kept
  // mode from a newly applied one.
  ASSERT_TRUE(::chmod(p("new").c_str(), 0640) == 0);
  write("new", "second, longer than the first", 0600);
  EXPECT_EQ(read("new"), "second, longer than the first");
  EXPECT_EQ(modeOf(p("new")), 0640u);  // an existing file keeps its permissions
  write("empty", "", 0755);
  EXPECT_EQ(read("empty"), "");
  EXPECT_EQ(modeOf(p("empty")), 0755u);
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"empty", "new"}));  // no temporary files left
}

// A link at the name is replaced by a new file with the asked mode; its target keeps its own
// contents and mode.
TEST_F(FilesTest, AtomicWriteOverALinkTakesTheAskedModeNotTheTargets) {
  write("target", "theirs", 0666);
  // chmod is not subject to the umask, so the target surely starts with 0666 and the last check
  // has a known value to compare with.
  ASSERT_EQ(::chmod(p("target").c_str(), 0666), 0);
  ASSERT_EQ(::symlink(p("target").c_str(), p("request").c_str()), 0);
  write("request", "ours", 0600);
  struct stat st {};
  // stat would follow a link that was still there and describe the target, so lstat is needed to
  // show that the name now holds a regular file.
  ASSERT_EQ(::lstat(p("request").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read("request"), "ours");
  EXPECT_EQ(read("target"), "theirs");
  EXPECT_EQ(modeOf(p("target")), 0666u);
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveTheOldStateAndNoTemporaryFile) {
  // Parent is a file: nothing can be created (root ignores read-only folders, so use this).
  write("plain", "keep");
  auto s = plat::writeFileAtomic(p("plain/child"), "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ENOTDIR);
  EXPECT_EQ(read("plain"), "keep");

  // Target is a non-empty folder: the rename fails after the data was written.
  ASSERT_TRUE(plat::makeDirectories(p("folder/inside")));
  s = plat::writeFileAtomic(p("folder"), "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(plat::isDirectory(p("folder/inside")));
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"folder", "plain"}));
}

TEST_F(FilesTest, AtomicWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  write("config", "old contents");
  // A child process with a file size limit: the write fails part way, as on a full disk.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child. The
    // 1 MiB text is far over 4096 bytes, so the failure comes when part of the data may already be
    // on disk.
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Test failures recorded in the child would not reach the parent, so the outcome travels as
    // the exit status: 0 only for the expected error. _exit also keeps the child from running the
    // parent's exit handlers.
    auto r = plat::writeFileAtomic(p("config"), std::string(1u << 20, 'n'));
    ::_exit(!r && r.error().code == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read("config"), "old contents");
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"config"}));
}

TEST_F(FilesTest, MakeDirectories) {
  ASSERT_TRUE(plat::makeDirectories(p("a/b/c/"), 0750));
  EXPECT_TRUE(plat::isDirectory(p("a/b/c")));
  // Only the owner bits are compared, because the umask may take group and other bits away from
  // 0750.
  EXPECT_EQ(modeOf(p("a/b/c")) & 0700, 0700u);
  EXPECT_TRUE(plat::makeDirectories(p("a/b")));  // existing is fine
  write("file", "x");
  auto s = plat::makeDirectories(p("file/sub"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ENOTDIR);
  // An existing name is fine only when it is a folder. A regular file as the last part fails just
  // like one in the middle of the path.
  s = plat::makeDirectories(p("file"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ENOTDIR);
  EXPECT_FALSE(plat::makeDirectories(""));
}

TEST_F(FilesTest, CopyTreeKeepsLinksAsLinksAndPermissions) {
  // This folder lies outside the source but is reached by a link in it. Its listing after the copy
  // must still hold one name.
  ASSERT_TRUE(plat::makeDirectories(p("outside")));
  write("outside/secret", "outside data");
  ASSERT_TRUE(plat::makeDirectories(p("src/sub")));
  write("src/tool", "#!/bin/sh\n", 0751);
  write("src/sub/data", "payload", 0640);
  // The relative text stays valid in the copy because the layout is the same: from dst/sub it
  // leads to dst/tool.
  ASSERT_EQ(::symlink("../tool", p("src/sub/rel-link").c_str()), 0);
  ASSERT_EQ(::symlink(p("outside").c_str(), p("src/abs-link").c_str()), 0);
  ASSERT_EQ(::symlink("dangling-target", p("src/dangling").c_str()), 0);
  // An ordinary user cannot create entries in a 0555 folder, so the copy can only receive that
  // mode after data and rel-link are in place.
  ASSERT_EQ(::chmod(p("src/sub").c_str(), 0555), 0);  // read-only folder still gets its contents

  ASSERT_TRUE(plat::copyPath(p("src"), p("dst")));
  EXPECT_EQ(list(p("dst")), (std::vector<std::string>{"abs-link", "dangling", "sub", "tool"}));
  EXPECT_EQ(list(p("dst/sub")), (std::vector<std::string>{"data", "rel-link"}));
  EXPECT_EQ(read("dst/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read("dst/sub/data"), "payload");
  EXPECT_EQ(modeOf(p("dst/tool")), 0751u);
  EXPECT_EQ(modeOf(p("dst/sub/data")), 0640u);
  EXPECT_EQ(modeOf(p("dst/sub")), 0555u);
  EXPECT_EQ(linkTarget(p("dst/sub/rel-link")), "../tool");
  EXPECT_EQ(linkTarget(p("dst/abs-link")), p("outside"));
  EXPECT_EQ(linkTarget(p("dst/dangling")), "dangling-target");
  EXPECT_EQ(list(p("outside")), (std::vector<std::string>{"secret"}));

  // A single file and a single link; an existing target is replaced, never written through.
  ASSERT_TRUE(plat::copyPath(p("src/tool"), p("tool-copy")));
  EXPECT_EQ(read("tool-copy"), "#!/bin/sh\n");
  // Opening this name for writing would follow the link and overwrite the secret. The copy has to
  // replace the link itself.
  ASSERT_EQ(::symlink(p("outside/secret").c_str(), p("trap").c_str()), 0);
  ASSERT_TRUE(plat::copyPath(p("src/tool"), p("trap")));
  EXPECT_EQ(read("outside/secret"), "outside data");
  EXPECT_EQ(linkTarget(p("trap")), "");
  ASSERT_TRUE(plat::copyPath(p("src/abs-link"), p("link-copy")));
  EXPECT_EQ(linkTarget(p("link-copy")), p("outside"));

  EXPECT_FALSE(plat::copyPath(p("missing"), p("x")));
  // A target inside the source would keep adding entries to the tree being copied. The trailing
  // slash in the next call must not hide that source and target are the same folder.
  EXPECT_FALSE(plat::copyPath(p("src"), p("src/sub/again")));  // into itself
  EXPECT_FALSE(plat::copyPath(p("src/"), p("src")));
  EXPECT_FALSE(plat::pathExists(p("src/sub/again")));
  EXPECT_FALSE(plat::copyPath(p("src"), p("tool-copy")));  // a folder over a file
  ASSERT_EQ(::chmod(p("src/sub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(p("dst/sub").c_str(), 0755), 0);
}

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
  ASSERT_TRUE(plat::makeDirectories(p("outside/keep")));
  write("outside/keep/file", "precious");
  ASSERT_TRUE(plat::makeDirectories(p("tree/a/b")));
  write("tree/a/b/file", "x");
  write("tree/top", "y");
  ASSERT_EQ(::symlink(p("outside").c_str(), p("tree/a/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(p("outside/keep/file").c_str(), p("tree/a/b/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", p("tree/dangling").c_str()), 0);
  // An ordinary owner cannot unlink entries in a 0500 folder, so removal has to restore write
  // permission first.
  ASSERT_EQ(::chmod(p("tree/a/b").c_str(), 0500), 0);

  ASSERT_TRUE(plat::removeTree(p("tree")));
  EXPECT_FALSE(plat::pathExists(p("tree")));
  EXPECT_EQ(read("outside/keep/file"), "precious");

  // A link at the top is removed as a link, with a trailing slash too.
  ASSERT_EQ(::symlink(p("outside").c_str(), p("top-link").c_str()), 0);
  // The system resolves a link followed by a slash to the folder behind it. The slash must
  // therefore be dropped before the name is examined, or the outside folder would be emptied.
  ASSERT_TRUE(plat::removeTree(p("top-link/")));
  EXPECT_FALSE(plat::pathExists(p("top-link")));
  EXPECT_EQ(read("outside/keep/file"), "precious");

  write("single", "z");
  EXPECT_TRUE(plat::removeTree(p("single")));
  EXPECT_FALSE(plat::pathExists(p("single")));
  // A path that is already gone counts as removed, so cleaning up twice is no error.
  EXPECT_TRUE(plat::removeTree(p("already-gone")));
  EXPECT_FALSE(plat::removeTree(""));
  // The last two names lead to the kept folder and its parent, so acting on them would delete more
  // than the name suggests.
  for (const std::string& refused : {std::string("/"), std::string("//"), p("outside/keep/."), p("outside/keep/..")}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(plat::removeTree(refused));
  }
  EXPECT_EQ(read("outside/keep/file"), "precious");
  EXPECT_EQ(list(dir_), (std::vector<std::string>{"outside"}));
}

TEST_F(FilesTest, ExistsAndIsDirectory) {
  write("f", "");
  ASSERT_EQ(::symlink("nowhere", p("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.c_str(), p("dir-link").c_str()), 0);
  EXPECT_TRUE(plat::pathExists(p("f")));
  EXPECT_FALSE(plat::isDirectory(p("f")));
  EXPECT_TRUE(plat::pathExists(p("dangling")));  // the link itself exists
  EXPECT_FALSE(plat::isDirectory(p("dangling")));
  // Unlike pathExists, isDirectory follows links: a link to a folder counts as one, and a dangling
  // link does not.
  EXPECT_TRUE(plat::isDirectory(p("dir-link")));
  EXPECT_TRUE(plat::isDirectory(dir_));
  EXPECT_FALSE(plat::pathExists(p("none")));
}

TEST_F(FilesTest, TempDirectoriesArePrivateAndUnderTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", (dir_ + "/").c_str(), 1);
  // The results are only collected here and checked after TMPDIR is restored, because an assertion
  // that returned early would leave the changed value to later tests.
  auto a = plat::makeTempDirectory("job");
  auto b = plat::makeTempDirectory("job");
  auto bad = plat::makeTempDirectory("../escape");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  // Searching backwards from position 0 makes this a prefix test. TMPDIR was set with a trailing
  // slash, so it also shows that the slash is not doubled.
  EXPECT_EQ(a->rfind(dir_ + "/job.", 0), 0u) << *a;
  EXPECT_EQ(modeOf(*a), 0700u);
  EXPECT_FALSE(bad);
}

}  // namespace
