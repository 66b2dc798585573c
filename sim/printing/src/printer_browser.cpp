// Stand-in for the desktop's printer browser: the user "adds" the queues the test or the demo
// chose, through the real lpadmin, and closes the browser.
//   OV_SIM_BROWSER_QUEUES   "name|device-uri|ppd-path" entries separated by ";" (none: adds nothing)
//   OV_SIM_BROWSER_LOG      when set, a line per run is appended to this file
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 127;
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return 127;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}
}  // namespace

int main() {
  const char* spec = std::getenv("OV_SIM_BROWSER_QUEUES");
  int rc = 0;
  if (spec && *spec) {
    for (const std::string& entry : split(spec, ';')) {
      auto f = split(entry, '|');
      if (f.size() != 3 || f[0].empty()) {
        std::fprintf(stderr, "printer browser: bad queue entry \"%s\"\n", entry.c_str());
        rc = 2;
        continue;
      }
      if (run({"/usr/sbin/lpadmin", "-p", f[0], "-E", "-v", f[1], "-P", f[2]}) != 0) rc = 1;
    }
  }
  if (const char* log = std::getenv("OV_SIM_BROWSER_LOG")) {
    if (FILE* fp = std::fopen(log, "a")) {
      std::fprintf(fp, "printer browser ran (%s)\n", rc == 0 ? "ok" : "failed");
      std::fclose(fp);
    }
  }
  return rc;
}
