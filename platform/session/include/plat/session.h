// plat::session: requests about the user's session that the system carries out, such as a
// restart of the computer. The product asks logind on the system bus (interactive, so the
// system may ask for a password or refuse); tests and the demo install a recording form that
// only notes the request. Any thread may call; the backend is one per process.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/result.h"

namespace plat::session {

class PLAT_API Backend {
 public:
  virtual ~Backend();
  virtual Status requestRestart() = 0;
};

// logind's Manager.Reboot(interactive) on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
class PLAT_API LogindBackend : public Backend {
 public:
  Status requestRestart() override;
};

// Notes each request and does nothing else; with a path, also appends "restart\n" to that file.
class PLAT_API RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(std::string path = {}) : path_(std::move(path)) {}
  Status requestRestart() override;
  int restarts() const;

 private:
  std::string path_;
  std::atomic<int> restarts_{0};
};

// The process's backend until one is installed: a recording one when OV_SESSION_RECORD names a
// file (the demo's), else logind.
PLAT_API std::shared_ptr<Backend> backend();
PLAT_API void setBackend(std::shared_ptr<Backend> backend);

// Asks the backend to restart the computer.
PLAT_API Status requestRestart();

}  // namespace plat::session
