/*
 * Passes a restart request to the process's one backend, which is chosen on first use and kept
 * behind a mutex. The logind form opens a bus connection for each request and turns any failure
 * into a Status; the recording form counts and, given a path, writes to a file.
 */
#include "plat/session.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "plat/system.h"

namespace plat::session {

namespace {

constexpr uint64_t kCallTimeoutUsec = 25'000'000;  // an interactive request may wait for the user

std::mutex& backendMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Backend>& installed() {
  // Never deleted, so a call made while static objects are being destroyed still finds it.
  static auto* b = new std::shared_ptr<Backend>;
  return *b;
}

}  // namespace

Backend::~Backend() = default;

Status LogindBackend::requestRestart() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return makeError(std::string("cannot reach the system bus: ") + std::strerror(-r), -r);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Reboot");
  // Each step runs only if the one before succeeded, so r keeps the first failure and the clean-up
  // below serves both outcomes.
  if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(m, 1);
  if (r >= 0) r = sd_bus_message_append(m, "b", 1);
  if (r >= 0) r = sd_bus_call(bus, m, kCallTimeoutUsec, &err, &reply);
  Status result = okStatus();
  if (r < 0)
    result = makeError(std::string("the restart was refused: ") + (err.message ? err.message : std::strerror(-r)), -r);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return result;
}

Status RecordingBackend::requestRestart() {
  // Counted before the write, so a request whose record fails still counts.
  ++restarts_;
  plat::logInfo("session: restart requested (recorded only)");
  if (path_.empty()) return okStatus();
  std::string text;
  if (auto old = readFile(path_); old.ok()) text = *old;
  text += "restart\n";
  return writeFileAtomic(path_, text, 0600);
}

int RecordingBackend::restarts() const { return restarts_.load(); }

std::shared_ptr<Backend> backend() {
  std::lock_guard<std::mutex> l(backendMutex());
  auto& b = installed();
  if (!b) {
    const char* record = std::getenv("OV_SESSION_RECORD");
    // A variable set to nothing counts as unset.
    if (record && *record) b = std::make_shared<RecordingBackend>(record);
    else b = std::make_shared<LogindBackend>();
  }
  return b;
}

void setBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> l(backendMutex());
  // A null pointer here makes the next backend() call choose again from the environment.
  installed() = std::move(backend);
}

// backend() has released the mutex when the request starts, so a slow one does not block
// setBackend, and the returned pointer keeps this backend alive meanwhile.
Status requestRestart() { return backend()->requestRestart(); }

}  // namespace plat::session
