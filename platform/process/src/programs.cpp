/*
 * Finds executable files and hands a URL to the desktop's opener. openUrl asks findProgram for the
 * opener, findProgram tests its candidates with isExecutableFile, and the program found is started
 * on a worker. A recorder set beforehand takes the URL instead; a mutex guards it, so it may be
 * set and read on different threads.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "plat/process.h"

namespace plat {
namespace {

std::mutex gRecorderMutex;
std::function<void(const std::string&)> gRecorder;

}  // namespace

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective ids, which exec also goes by; plain access() would use
  // the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> findProgram(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty entry would mean the working directory: never look there for a program.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void setUrlRecorder(std::function<void(const std::string& url)> recorder) {
  std::lock_guard<std::mutex> lock(gRecorderMutex);
  gRecorder = std::move(recorder);
}

Status openUrl(const std::string& url) {
  if (url.empty()) return makeError("no URL to open", EINVAL);
  std::function<void(const std::string&)> recorder;
  {
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    // Copied so that the call below runs without the lock; a recorder that calls setUrlRecorder
    // would otherwise deadlock.
    recorder = gRecorder;
  }
  if (recorder) {
    recorder(url);
    return okStatus();
  }
  auto opener = findProgram("xdg-open");
  if (!opener) return makeError("cannot open " + url + ": xdg-open is not installed", ENOENT);
  LaunchSpec spec;
  spec.path = *opener;
  spec.args = {url};
  // Its own worker reaps it; what it prints is of no use to us.
  auto p = Process::startOnWorker(spec, {});
  if (!p) return p.error();
  return okStatus();
}

}  // namespace plat
