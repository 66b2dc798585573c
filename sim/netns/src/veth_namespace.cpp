/*
 * Puts the calling thread into a fresh network namespace and builds veth pairs there by running
 * the ip command. The constructor does the move and leaves a reason in refused_ when it cannot;
 * AddPair checks that first, then runs one ip command per step and stops at the first that fails.
 * Children started by Ip inherit the namespace of the thread that spawns them, so AddPair has to
 * be called from the thread that constructed the object or from one started by it afterwards.
 */
#include "sim/veth_namespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace sim {

namespace {

// A new network namespace starts with lo down. The current flags are read first so that IFF_UP is
// added to them instead of replacing them.
bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::memcpy(lo.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  if (up) {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  }
  ::close(fd);
  return up;
}

// Returns the first path that can be executed, or nullptr. The paths are string literals, so the
// pointer stays valid.
const char* findIp() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

}  // namespace

// The ip command is looked for before unshare, so a machine without it keeps its original
// namespace. After unshare the thread stays in the new one, even if lo then fails.
VethNamespace::VethNamespace() {
  if (!findIp()) {
    refused_ = "no ip command (iproute2) to make veth pairs";
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    refused_ = std::string("this process may not make a network namespace (unshare: ") + std::strerror(errno) + ")";
    return;
  }
  if (!bringLoopbackUp()) {
    refused_ = "lo cannot be brought up in the new namespace";
    return;
  }
  // Link-local addresses usable at once: no duplicate detection on this private link.
  for (const char* p : {"/proc/sys/net/ipv6/conf/default/accept_dad", "/proc/sys/net/ipv6/conf/all/accept_dad"}) {
    // A file that cannot be opened, as on a kernel without IPv6, is passed over and does not count
    // as a refusal.
    if (FILE* f = std::fopen(p, "w")) {
      std::fputs("0", f);
      std::fclose(f);
    }
  }
}

bool VethNamespace::Ip(const std::vector<std::string>& args) {
  const char* ip = findIp();
  std::vector<char*> argv;
  std::string name = "ip";
  argv.push_back(name.data());
  // The spawn call wants mutable char pointers, so they point into this copy, which must not
  // change until the child is started.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, ip, nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "ip could not be started";
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal counts as failure too. The message repeats the command, for example "ip link
  // set v0 up failed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "ip";
    for (const std::string& a : args) error_ += " " + a;
    error_ += " failed";
    return false;
  }
  return true;
}

bool VethNamespace::AddPair(const std::string& a, const std::string& addressA, const std::string& b,
                            const std::string& addressB, const std::string& address6A, const std::string& address6B) {
  if (!refused_.empty()) {
    error_ = refused_;
    return false;
  }
  if (!Ip({"link", "add", a, "type", "veth", "peer", "name", b})) return false;
  if (!Ip({"addr", "add", addressA + "/24", "dev", a}) || !Ip({"addr", "add", addressB + "/24", "dev", b})) return false;
  if (!address6A.empty() && !Ip({"-6", "addr", "add", address6A + "/64", "dev", a, "nodad"})) return false;
  if (!address6B.empty() && !Ip({"-6", "addr", "add", address6B + "/64", "dev", b, "nodad"})) return false;
  if (!Ip({"link", "set", a, "up"}) || !Ip({"link", "set", b, "up"})) return false;
  // Only end a is waited for, and only when it was given an IPv6 address.
  return address6A.empty() || WaitForIPv6(a);
}

// IPv6 takes an interface a moment after it comes up: until then a multicast send fails.
bool VethNamespace::WaitForIPv6(const std::string& name) {
  const unsigned index = ::if_nametoindex(name.c_str());
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (index == 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    error_ = "no IPv6 socket on " + name;
    return false;
  }
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  sockaddr_in6 all{};
  all.sin6_family = AF_INET6;
  all.sin6_port = htons(9);  // discard
  // ff02::1 is link-local and exists on every interface, so the address must say which one is
  // meant.
  all.sin6_scope_id = index;
  ::inet_pton(AF_INET6, "ff02::1", &all.sin6_addr);
  bool ready = false;
  // Up to 200 tries with 5 ms between them, so about one second before giving up. Each try sends
  // one byte, the terminator of the empty string.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = ::sendto(fd, "", 1, 0, reinterpret_cast<sockaddr*>(&all), sizeof all) == 1;
    if (!ready) ::usleep(5000);
  }
  ::close(fd);
  if (!ready) error_ = "IPv6 never became ready on " + name;
  return ready;
}

}  // namespace sim
