// A network namespace of a test's own, for peers that DNS-SD would reach: its results never
// carry loopback addresses. The calling thread moves into a new namespace where a veth pair
// holds one IPv4 and one IPv6 address; the threads and programs it starts share it, and it
// goes away with the last socket in it. Nothing in it reaches the machine's own network.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tcpip_test {

inline constexpr const char* kPrivateIPv4 = "10.231.7.1";
inline constexpr const char* kPrivateIPv6 = "fd00:231::1";

inline int RunIP(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/sbin/ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Empty when the thread is in its own network; otherwise why not (the test skips).
inline std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "ovt0", "type", "veth", "peer", "name", "ovt1"},
      {"ip", "addr", "add", std::string(kPrivateIPv4) + "/24", "dev", "ovt0"},
      {"ip", "-6", "addr", "add", std::string(kPrivateIPv6) + "/64", "dev", "ovt0", "nodad"},
      {"ip", "link", "set", "ovt0", "up"},
      {"ip", "link", "set", "ovt1", "up"},
  };
  for (const auto& step : steps) {
    if (RunIP(step) == 0) continue;
    std::string text = "ip failed:";
    for (const auto& a : step) text += " " + a;
    return text;
  }
  return {};
}

inline std::vector<uint8_t> IPv6SocketAddress(const char* text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &sa.sin6_addr);
  const auto* p = reinterpret_cast<const uint8_t*>(&sa);
  return {p, p + sizeof sa};
}

}  // namespace tcpip_test
