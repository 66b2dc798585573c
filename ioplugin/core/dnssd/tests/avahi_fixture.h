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
  enum class Families { IPv4, IPv4AndIPv6 };
  explicit AvahiFixture(Families families = Families::IPv4);
  ~AvahiFixture();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& folder() const { return folder_; }
  // avahi-publish with these arguments, kept running until the fixture ends.
  bool Publish(const std::vector<std::string>& args);
  // Until every publisher says its records are established.
  bool WaitForPublished();
  // Until publisher index (in the order of Publish) has said so count times.
  bool WaitForPublished(size_t index, int count);
  std::string PublisherLog(size_t index) const;
  // Ends one publisher: its records are withdrawn.
  void StopPublisher(size_t index);
  // Stops the daemon and starts a new one on the same bus; publishers register again.
  bool RestartDaemon();
  void StopDaemon();
  bool StartDaemon();

 private:
  enum class Namespace { Shared, Own };
  pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::string& log,
              Namespace ns = Namespace::Shared);
  bool WaitForFile(const std::string& path, const std::string& text, int ms, int count = 1);
  void Stop(pid_t pid);

  std::string folder_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
  int daemonStarts_ = 0;
  bool ownNamespace_ = false;
  std::vector<pid_t> publishers_;
  bool ok_ = false;
  std::string error_;
};
