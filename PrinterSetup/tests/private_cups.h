// A private CUPS server for the section's tests: its own ServerRoot and spool in a temporary
// folder, a domain socket and 127.0.0.1 on a free port, and a ServerBin of links to Debian's
// filters and backends in which the usb backend is the stand-in that copies each job into a
// folder. Started and stopped (by pid) by the tests themselves; clients reach it through
// CUPS_SERVER, and HOME points into the folder so lpoptions writes nothing of the user's.
#pragma once

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "plat/process.h"

class PrivateCups {
 public:
  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  static bool available();
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }

  // A driver file whose NickName is the make-and-model, passing PDF through untouched.
  std::string ppd(const std::string& makeAndModel);
  // lpadmin -p name -E -v uri -P ppd(makeAndModel); false when it failed.
  bool addQueue(const std::string& name, const std::string& uri, const std::string& makeAndModel);
  bool removeQueue(const std::string& name);
  void removeAllQueues();
  std::vector<std::string> queueNames();
  // Runs a client tool against this server.
  plat::Result<plat::RunOutput> run(const std::string& path, std::vector<std::string> args);

  // Jobs the usb stand-in delivered, in job order, each the bytes it received; waits (real
  // time, at most about 10 s) until at least `count` arrived.
  std::vector<std::string> usbJobs(size_t count = 0);
  void clearUsbJobs();

 private:
  std::string dir_, socket_;
  bool ready_ = false;
  std::optional<plat::Process> cupsd_;
};

// A one-connection TCP sink on 127.0.0.1 (the printer of a socket:// queue).
class LoopbackSink {
 public:
  LoopbackSink();
  ~LoopbackSink();
  int port() const { return port_; }
  // What arrived, once the client closed (at most about 10 s).
  std::optional<std::string> take();

 private:
  friend class LoopbackSite;
  int listen_ = -1, port_ = 0;
};

// A web site on 127.0.0.1 that answers every request with an empty 200, on a thread of its own,
// for the internet probe.
class LoopbackSite {
 public:
  LoopbackSite();
  ~LoopbackSite();
  int port() const { return sink_.port(); }

 private:
  LoopbackSink sink_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  friend class LoopbackSink;
};
