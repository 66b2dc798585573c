// The system log. Each line is formatted first and then written with one write() per
// destination under a lock, so lines from different threads never interleave.
#include "plat/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace plat {
namespace {

struct LogState {
  std::mutex mutex;
  bool initialised = false;
  bool toStderr = true;
  int fileFd = -1;
  std::string filePath;
  bool capturing = false;
  std::vector<std::string> captured;
};

// Never destroyed: code that logs from static destructors or exiting threads stays safe.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Notice: return "Notice";
    case LogLevel::Error: return "Error";
  }
  return "Info";
}

void writeAll(int fd, const char* p, size_t n) {
  // Bounded: every pass writes something or gives up.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to report a failing log
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Caller holds the lock.
void openFileLocked(LogState& s, const std::string& path) {
  if (s.fileFd >= 0) ::close(s.fileFd);
  s.fileFd = -1;
  s.filePath = path;
  if (path.empty()) return;
  // Not through a link: one planted at the path would send our lines wherever it points.
  s.fileFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (s.fileFd < 0 && s.toStderr) {
    const std::string msg = "log: cannot open " + path + "\n";
    writeAll(2, msg.data(), msg.size());
  }
}

void initLocked(LogState& s) {
  if (s.initialised) return;
  s.initialised = true;
  const char* env = std::getenv("OV_LOG_FILE");
  if (env && *env) openFileLocked(s, env);
}

std::string formatLine(LogLevel level, std::string_view message) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm tm {};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));

  std::string line;
  line.reserve(message.size() + 64);
  line += stamp;
  line += ' ';
  line += program_invocation_short_name;
  line += '[';
  line += std::to_string(::getpid());
  line += "] ";
  line += levelName(level);
  line += ": ";
  // Drop trailing newlines; inner ones become indented continuation lines so that every
  // line of the log still starts with a time stamp or a tab.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  for (char c : message) {
    if (c == '\n') {
      line += "\n\t";
    } else if (c != '\r') {
      line += c;
    }
  }
  line += '\n';
  return line;
}

}  // namespace

void log(LogLevel level, std::string_view message) {
  const std::string line = formatLine(level, message);
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  initLocked(s);
  if (s.toStderr) writeAll(2, line.data(), line.size());
  if (s.fileFd >= 0) writeAll(s.fileFd, line.data(), line.size());
  if (s.capturing) s.captured.emplace_back(line.data(), line.size() - 1);
}

void setLogFile(const std::string& path) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.initialised = true;  // an explicit choice overrides the environment
  openFileLocked(s, path);
}

void setLogToStderr(bool on) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.toStderr = on;
}

void startLogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.capturing = true;
  s.captured.clear();
}

std::vector<std::string> stopLogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.capturing = false;
  return std::move(s.captured);
}

}  // namespace plat
