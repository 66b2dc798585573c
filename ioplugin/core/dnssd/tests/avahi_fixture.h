// A private D-Bus bus set up as a system bus, avahi-daemon limited to lo on it, and services
// published with avahi-publish. Children of the test, stopped by their process ids. Where the
// test may make namespaces, the daemon runs in a network and mount namespace of its own (its
// own lo, its own /run/avahi-daemon), so that other test programs' daemons never meet it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class AvahiFixture {
 public:
  AvahiFixture();
  ~AvahiFixture();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_; }
  // avahi-publish with these arguments, kept running until the fixture ends.
  bool Publish(const std::vector<std::string>& args);
  // Until every publisher says its records are established.
  bool WaitForPublished();

 private:
  enum class Namespace { Shared, Own };
  pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::string& log,
              Namespace ns = Namespace::Shared);
  bool WaitForFile(const std::string& path, const std::string& text, int ms);
  void Stop(pid_t pid);

  std::string folder_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  std::vector<pid_t> publishers_;
  bool ok_ = false;
  std::string error_;
};
