// plat::netconfig: the machine's network interfaces and addresses (getifaddrs), the
// interfaces that carry an IPv4 network service, and whether an address can be reached
// (a UDP connect that sends nothing). Tests replace the interface list and the probe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/result.h"

namespace plat::netconfig {

struct InterfaceAddress {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;  // IFF_*
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::optional<sockaddr_storage> netmask;
  std::optional<sockaddr_storage> broadcast;

  int family() const { return address.ss_family; }
  bool isUp() const;
  bool isLoopback() const;
};

// One entry per address of every interface (IPv4 and IPv6 only). The demo gives its own list in
// the property list named by OV_NETCONFIG_SCRIPT:
//   { "Interfaces": [ { "Name", "Index", "Up", "Loopback", "Address", "Netmask" } ] }
PLAT_API Result<std::vector<InterfaceAddress>> interfaceAddresses();

// An interface with an IPv4 service: up, not loopback, holding an IPv4 address.
struct Ipv4Service {
  std::string interfaceName;
  in_addr address{};  // the interface's first IPv4 address
  std::optional<in_addr> broadcast;
  std::optional<in_addr> netmask;
};
PLAT_API std::vector<Ipv4Service> ipv4Services();

// True when the system has a route to the address (nothing is sent).
PLAT_API bool isReachable(const sockaddr* address, socklen_t length);

// Tests: an empty function restores the system's answer.
using InterfaceSource = std::function<Result<std::vector<InterfaceAddress>>()>;
PLAT_API void setInterfaceSourceForTesting(InterfaceSource source);
using ReachabilityProbe = std::function<bool(const sockaddr*, socklen_t)>;
PLAT_API void setReachabilityForTesting(ReachabilityProbe probe);

// Test helper: an entry from numeric text ("192.168.7.2", "fe80::5"), with optional
// netmask and broadcast texts.
PLAT_API InterfaceAddress makeInterfaceAddress(std::string name, unsigned index, unsigned flags,
                                               const std::string& address,
                                               const std::string& netmask = {},
                                               const std::string& broadcast = {});

}  // namespace plat::netconfig
