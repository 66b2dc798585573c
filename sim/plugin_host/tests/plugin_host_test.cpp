// The test host itself: how it reports a bundle it cannot use, that it gives back what
// it took, and its command-line form.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_host/ioplex_host.h"

extern char** environ;

namespace {

using ovsim::IoplexHost;

// exitCode stays -1 when the tool could not be started or did not exit normally, which no expected
// code matches.
struct ToolRun {
  int exitCode = -1;
  std::string out;
};

// Runs the command-line tool and collects its standard output through a pipe. Standard error is
// not redirected and goes where the test's own goes.
ToolRun RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), IOPLEX_HOST_TOOL);
  ToolRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its write end, or the read loop below would never see the end of the
  // output. Reading comes before waitpid because a child that fills the pipe would block and never
  // exit.
  close(fds[1]);
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) run.out.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  return run;
}

TEST(IoplexHostLoad, NamesWhatIsWrongWithABundle) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ioplex_host_test." + std::to_string(getpid()));
  const auto bundle = dir / "Other.plugin";
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  // The stream is a temporary, so the file is closed and complete by the end of this statement.
  // The plist names an executable but no factories, so Load gets past the first check and fails at
  // the second.
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>Other</string></dict></plist>\n";

  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {(dir / "Missing.plugin").string(), "not a plug-in bundle"},
      {bundle.string(), "no factory for the plug-in type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(IoplexHost::Load(&error, c.path), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The message must name the path as well as the reason.
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
  std::filesystem::remove_all(dir);
}

TEST(IoplexHostLoad, TakesEachInterfaceOnceAndGivesEverythingBack) {
  std::string error;
  auto host = IoplexHost::Load(&error);
  ASSERT_TRUE(host) << error;
  // The same record twice means the second call was answered from the stored slot.
  EXPECT_EQ(host->Connection().record, host->Connection().record);
  EXPECT_TRUE(host->PrinterList() && host->ConnectionTypeExport() && host->ConnectionType() &&
              host->Extension() && host->ExtensionV2() && host->Channel());
  // One count for the instance from Load plus seven for the interfaces. Connection was called
  // twice but counts once.
  EXPECT_EQ(host->RefCount(), 8u);
  EXPECT_EQ(host->GiveUpInstance(), 0u);
  EXPECT_EQ(host->instance(), nullptr);
  // The plug-in itself is still loaded here, so this shows that the instance is gone and not just
  // the host's pointer to it.
  EXPECT_EQ(host->InstanceCount(), 0);
}

TEST(IoplexHostTool, ListsEveryInterface) {
  const ToolRun run = RunTool({"interfaces"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::istringstream lines(run.out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  // One line per identifier, in the order of the tool's table; the indexes used below depend on
  // that order.
  ASSERT_EQ(all.size(), 10u) << run.out;
  EXPECT_EQ(run.out.find("none"), std::string::npos);
  EXPECT_NE(run.out.find(std::string(kIoplexIUnknownID) + " IUnknown: record at +0\n"), std::string::npos);
  // Both identifiers of the list and of the channel interface name one record each.
  auto offsetOf = [&](const std::string& line) { return line.substr(line.rfind('+')); };
  EXPECT_EQ(offsetOf(all[2]), offsetOf(all[3]));
  EXPECT_EQ(offsetOf(all[8]), offsetOf(all[9]));
}

TEST(IoplexHostTool, RunsTheBackendListingAndRefusesOtherWords) {
  const ToolRun listing = RunTool({"list-devices", "4"});
  EXPECT_EQ(listing.exitCode, 0);
  EXPECT_EQ(listing.out, "") << "no supported products, no lines";
  EXPECT_EQ(RunTool({}).exitCode, 2);
  // Wrong usage gives 2, while the bundle that cannot be loaded in the next line gives 1 although
  // its command word is valid.
  EXPECT_EQ(RunTool({"list-devices", "four"}).exitCode, 2);
  EXPECT_EQ(RunTool({"--bundle", "/nonexistent/IoplexP.plugin", "interfaces"}).exitCode, 1);
}

}  // namespace
