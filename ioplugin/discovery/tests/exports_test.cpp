// The plug-in's executable exports its factory and nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

// Checks from outside which names the built plug-in offers to the dynamic linker. One test runs nm
// through RunProgram and compares the listing with the single permitted name; the other loads the
// binary and looks names up with dlsym. The environment declared here is handed on to the spawned
// program.
extern char** environ;

namespace {

std::string ExecutablePath() { return IOPLEXP_BUNDLE_DIR "/Contents/MacOS/IoplexP"; }

// Runs argv and collects its standard output; the exit status in *status.
std::string RunProgram(const std::vector<std::string>& args, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; the child's error text stays on the test's own
  // standard error.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which must stay unchanged until the spawn is done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading, or read would never report end of file.
  close(fds[1]);
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  *status = -1;
  // Waiting comes after the pipe is drained, so a long listing can't block the child on a full
  // pipe. If the spawn failed, the status stays -1, which WIFEXITED doesn't take for a normal
  // exit.
  if (spawned == 0) waitpid(pid, status, 0);
  return out;
}

TEST(IoplexExports, OnlyTheFactoryIsDefinedInTheDynamicSymbolTable) {
  int status = 0;
  const std::string listing = RunProgram({"nm", "-D", "--defined-only", ExecutablePath()}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
  // What the linker itself defines in every shared object.
  const std::set<std::string> linkerDefined = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  std::set<std::string> exported;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // The symbol is the last word: "0000000000001139 T Name" gives "Name". A line without a space
    // is taken whole.
    const auto space = line.rfind(' ');
    const std::string name = space == std::string::npos ? line : line.substr(space + 1);
    if (!name.empty() && !linkerDefined.count(name)) exported.insert(name);
  }
  EXPECT_EQ(exported, std::set<std::string>{"OrvekIoplexPluginFactory"}) << listing;
}

TEST(IoplexExports, InternalCallsAreNotFoundByName) {
  void* image = dlopen(ExecutablePath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(image, nullptr) << dlerror();
  // Finding the factory first proves that lookup through this handle works, so the nulls below
  // mean hidden names.
  EXPECT_NE(dlsym(image, "OrvekIoplexPluginFactory"), nullptr);
  for (const char* hidden : {"QueryInterface", "IUnknownAddRef", "IUnknownRelease", "CommonRetain",
                             "CommonRelease", "IoplexXPrnOpen", "IoplexXPrnInfoOpen",
                             "IoplexCBTInitialize", "IoplexXPrnExtensionV2", "XTickCount",
                             "InitializePatchCarbonCore"}) {
    EXPECT_EQ(dlsym(image, hidden), nullptr) << hidden;
  }
  dlclose(image);
}

}  // namespace
