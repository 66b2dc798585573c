// A private session bus for a test: a dbus-daemon of the test's own on a socket in a fresh
// folder, stopped by its pid when the object goes. Nothing touches the user's real bus.
#pragma once

#include <sys/types.h>

#include <string>

namespace ovtest {

class SessionBus {
 public:
  SessionBus();  // starts the daemon; ok() says whether it came up
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }  // "unix:path=..."
  pid_t pid() const { return pid_; }
  const std::string& folder() const { return dir_; }  // holds the socket "bus"
  // Stops the daemon now (the bus goes away under its clients).
  void stop();
  // Sets DBUS_SESSION_BUS_ADDRESS to this bus for the process and its children; restored later.
  void exportAddress();

 private:
  std::string dir_, address_, error_, savedAddress_;
  bool hadAddress_ = false, exported_ = false;
  pid_t pid_ = -1;
};

}  // namespace ovtest
