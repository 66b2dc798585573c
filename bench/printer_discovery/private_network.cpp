/*
 * Puts the process into a network namespace of its own, falling back to one inside a user
 * namespace, then configures loopback through one datagram socket and interface ioctls. It raises
 * lo first and then gives the alias lo:1 an address and mask, and the first step to fail decides
 * the text handed back.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace discbench {

namespace {

// Reads errno, so it must run before another call can overwrite it.
std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void SetAddress(ifreq& r, const char* text) {
  auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in->sin_addr);
}

// Without the right to make a network namespace, one inside a user namespace of our own: the
// same uid outside, root (and so port 161) inside.
bool EnterUserAndNetwork() {
  // Read before unshare: until the maps below are written, the new user namespace reports unmapped
  // ids.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const auto write = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  // Without privilege the kernel accepts a gid_map only once setgroups is denied, so this write
  // comes first.
  write("/proc/self/setgroups", "deny");
  return write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0 && !EnterUserAndNetwork())
    return Failed("network namespaces are refused here (unshare)");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Failed("socket");
  std::string error;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &r) != 0) {
    error = Failed("lo flags");
  } else {
    // Adds IFF_UP to the flags just read, so the others stay as they were.
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &r) != 0) error = Failed("lo up");
  }
  if (error.empty()) {
    // A prefix on a loopback device makes every address in it local.
    ifreq a{};
    std::strncpy(a.ifr_name, "lo:1", IFNAMSIZ - 1);
    SetAddress(a, "10.77.0.254");
    if (::ioctl(s, SIOCSIFADDR, &a) != 0) {
      error = Failed("10.77.0.254 on lo");
    } else {
      // Follows the address, which creates the alias with the class A default of /8; this narrows
      // it to /24.
      SetAddress(a, "255.255.255.0");
      if (::ioctl(s, SIOCSIFNETMASK, &a) != 0) error = Failed("netmask of 10.77.0.254");
    }
  }
  ::close(s);
  return error;
}

std::string PrinterAddress(int i) { return "10.77.0." + std::to_string(i + 1); }

}  // namespace discbench
