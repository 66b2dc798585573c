/*
 * Lists IPv4 and IPv6 interface addresses, reduces them to one IPv4 service per usable interface,
 * and tells whether a route to an address exists. interfaceAddresses() picks its source in a fixed
 * order: a function set by a test, then the list file named by OV_NETCONFIG_SCRIPT, then
 * getifaddrs. ipv4Services() builds on that answer, so a replaced list changes both. isReachable()
 * has an override of its own and otherwise tries a UDP connect.
 */
#include "plat/netconfig.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>
#include <mutex>

#include "plat/plist.h"

namespace plat::netconfig {
namespace {

// Guards gSource and gProbe. Readers copy the function under the lock and call the copy after
// releasing it, so an override may call back into this module, even a setter, without deadlocking
// on this non-recursive mutex.
std::mutex gMutex;
InterfaceSource gSource;
ReachabilityProbe gProbe;

// Doubles as the test for a supported family: 0 means neither IPv4 nor IPv6, and a copy sized by
// it then moves nothing.
socklen_t lengthOf(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

void copyAddress(const sockaddr* from, sockaddr_storage& to) {
  std::memset(&to, 0, sizeof to);
  std::memcpy(&to, from, lengthOf(from->sa_family));
}

Result<std::vector<InterfaceAddress>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return makeError(std::string("getifaddrs: ") + strerror(errno), errno);
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr. One with both IPv4 and IPv6 appears
    // once for each address, so names repeat in the result.
    if (!i->ifa_addr || !i->ifa_name) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress a;
    a.name = i->ifa_name;
    a.index = if_nametoindex(i->ifa_name);
    a.flags = i->ifa_flags;
    copyAddress(i->ifa_addr, a.address);
    a.addressLength = lengthOf(family);
    if (i->ifa_netmask && i->ifa_netmask->sa_family == family) {
      sockaddr_storage m;
      copyAddress(i->ifa_netmask, m);
      a.netmask = m;
    }
    // On Linux ifa_broadaddr shares its storage with the peer address of a point-to-point link, so
    // the flag must be tested first; without it a tunnel's peer would pass for a broadcast
    // address.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == family) {
      sockaddr_storage b;
      copyAddress(i->ifa_broadaddr, b);
      a.broadcast = b;
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

bool systemReachable(const sockaddr* address, socklen_t length) {
  const socklen_t need = lengthOf(address->sa_family);
  // The caller's buffer must hold the whole address of its family, or the copy below would read
  // past it. Other families, such as AF_UNIX, stop here because need is 0.
  if (need == 0 || length < need) return false;
  sockaddr_storage probe;
  std::memset(&probe, 0, sizeof probe);
  std::memcpy(&probe, address, need);
  // connect() on a datagram socket only looks the route up; a port is needed for that.
  if (probe.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&probe);
    if (in->sin_port == 0) in->sin_port = htons(9);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&probe);
    if (in6->sin6_port == 0) in6->sin6_port = htons(9);
  }
  const int fd = ::socket(probe.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The bool result has no room for an error, so a failure to get a socket, for instance when
  // descriptors run out, reads as unreachable.
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), need) == 0;
  ::close(fd);
  return ok;
}

// Accepts either family. On failure out stays zeroed, so its family is AF_UNSPEC, which is how
// scriptedInterfaces() notices a bad address.
bool parseNumeric(const std::string& text, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  addrinfo hints{};
  // Keeps getaddrinfo from looking names up: a word such as "home" fails at once, with no DNS
  // query.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

}  // namespace

bool InterfaceAddress::isUp() const { return (flags & IFF_UP) != 0; }
bool InterfaceAddress::isLoopback() const { return (flags & IFF_LOOPBACK) != 0; }

namespace {
// The demo's interfaces: an unreadable or malformed list is an error, never the machine's own.
Result<std::vector<InterfaceAddress>> scriptedInterfaces(const std::string& path) {
  auto world = readPlistFile(path);
  if (!world.ok()) return makeError("interface list " + path + ": " + world.error().message, EINVAL);
  Value list = world->get("Interfaces");
  if (list.kind() != ValueKind::Array) return makeError("interface list " + path + " has no \"Interfaces\" array", EINVAL);
  std::vector<InterfaceAddress> out;
  for (const auto& e : list.items()) {
    auto name = e.get("Name");
    auto address = e.get("Address");
    if (name.kind() != ValueKind::String || address.kind() != ValueKind::String)
      return makeError("interface list " + path + ": an entry without \"Name\" or \"Address\"", EINVAL);
    unsigned flags = 0;
    // Without these keys an entry counts as up and not loopback, so "Name" and "Address" are
    // enough to describe a usable interface.
    if (e.get("Up").asBool().value_or(true)) flags |= IFF_UP | IFF_RUNNING;
    if (e.get("Loopback").asBool().value_or(false)) flags |= IFF_LOOPBACK;
    auto index = e.get("Index").asInteger().value_or(0);
    // A negative index becomes 0 before the cast, which would otherwise turn -1 into a huge
    // unsigned number. Netmask text that does not parse leaves the entry without a mask and does
    // not fail the list.
    auto entry = makeInterfaceAddress(std::string(name.str()), static_cast<unsigned>(index < 0 ? 0 : index), flags,
                                      std::string(address.str()), std::string(e.get("Netmask").str()));
    if (entry.family() != AF_INET && entry.family() != AF_INET6)
      return makeError("interface list " + path + ": \"" + std::string(address.str()) + "\" is not an address", EINVAL);
    out.push_back(std::move(entry));
  }
  return out;
}
}  // namespace

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  InterfaceSource source;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    source = gSource;
  }
  if (source) return source();
  // A variable set to empty text counts as unset and falls through to the system's list.
  if (const char* script = std::getenv("OV_NETCONFIG_SCRIPT"); script && *script) return scriptedInterfaces(script);
  return systemInterfaces();
}

std::vector<Ipv4Service> ipv4Services() {
  std::vector<Ipv4Service> out;
  auto list = interfaceAddresses();
  // A failed listing looks the same as a machine without services; a caller that needs the reason
  // has to ask interfaceAddresses().
  if (!list) return out;
  for (const auto& a : *list) {
    if (a.family() != AF_INET || !a.isUp() || a.isLoopback()) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || s.interfaceName == a.name;
    if (seen) continue;  // the first address of an interface is its primary one
    Ipv4Service s;
    s.interfaceName = a.name;
    s.address = reinterpret_cast<const sockaddr_in*>(&a.address)->sin_addr;
    if (a.broadcast) s.broadcast = reinterpret_cast<const sockaddr_in*>(&*a.broadcast)->sin_addr;
    if (a.netmask) s.netmask = reinterpret_cast<const sockaddr_in*>(&*a.netmask)->sin_addr;
    out.push_back(s);
  }
  return out;
}

bool isReachable(const sockaddr* address, socklen_t length) {
  // Checked before the override is consulted, so a test's probe is not called with a null or empty
  // address.
  if (!address || length == 0) return false;
  ReachabilityProbe probe;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    probe = gProbe;
  }
  return probe ? probe(address, length) : systemReachable(address, length);
}

void setInterfaceSourceForTesting(InterfaceSource source) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSource = std::move(source);
}

void setReachabilityForTesting(ReachabilityProbe probe) {
  std::lock_guard<std::mutex> lock(gMutex);
  gProbe = std::move(probe);
}

InterfaceAddress makeInterfaceAddress(std::string name, unsigned index, unsigned flags,
                                      const std::string& address, const std::string& netmask,
                                      const std::string& broadcast) {
  InterfaceAddress a;
  a.name = std::move(name);
  a.index = index;
  a.flags = flags;
  // Text that does not parse gives no error here: the entry comes back with addressLength 0 and
  // family AF_UNSPEC, and the caller has to check family().
  if (parseNumeric(address, a.address)) a.addressLength = lengthOf(a.address.ss_family);
  // One scratch buffer serves both texts, because parseNumeric clears it first and the optional
  // takes a copy.
  sockaddr_storage s;
  if (!netmask.empty() && parseNumeric(netmask, s)) a.netmask = s;
  if (!broadcast.empty() && parseNumeric(broadcast, s)) a.broadcast = s;
  return a;
}

}  // namespace plat::netconfig
