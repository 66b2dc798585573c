// Moves the calling thread (and every thread it starts later) into a network namespace of
// its own, with lo up, and adds veth pairs there. Call before starting threads. Nothing made
// here can reach the machine's own interfaces or the LAN.
#pragma once

#include <string>
#include <vector>

namespace sim {

class VethNamespace {
 public:
  VethNamespace();
  // Empty when the namespace is there; else why it could not be made (the test skips).
  const std::string& refused() const { return refused_; }
  // A pair a/b, both up, with IPv4 addresses (prefix /24) and, when given, IPv6 addresses
  // (prefix /64, no duplicate detection; returns once a can send IPv6 multicast). False,
  // with error() set, on failure.
  bool AddPair(const std::string& a, const std::string& addressA, const std::string& b,
               const std::string& addressB, const std::string& address6A = {}, const std::string& address6B = {});
  const std::string& error() const { return error_; }

 private:
  bool Ip(const std::vector<std::string>& args);
  bool WaitForIPv6(const std::string& name);
  std::string refused_;
  std::string error_;
};

}  // namespace sim
