/*
 * Builds, copies, compares and frees linked lists of socket addresses, and lists the machine's own
 * IPv4 and IPv6 addresses. Resolver results pass through one filter that copies the usable entries
 * into heap nodes, so the resolver's own memory can be freed straight away. A null list stands for
 * failure as well as for nothing found. The caller owns a returned list and gives it to the
 * release function for its node type. No state is kept between calls.
 */
#include "ioplex/net/addrlist.h"

#include <arpa/inet.h>
#include <string.h>

#include <cstring>
#include <new>
#include <string>

#include "ioplex/os_version.h"
#include "plat/netconfig.h"

namespace {

// Zero marks any family other than IPv4 and IPv6; numericText and CreateTCPIPAddrListFromAddr turn
// it into a refusal.
uint32_t familyLength(int family) {
  if (family == AF_INET) return sizeof(sockaddr_in);
  if (family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// Numeric host text with the scope, as the system writes it.
bool numericText(const sockaddr* sa, char* out, size_t size) {
  const uint32_t len = familyLength(sa->sa_family);
  if (len == 0) return false;
  // NI_NUMERICHOST avoids a reverse DNS query. Text that does not fit in size counts as a failure.
  return getnameinfo(sa, len, out, static_cast<socklen_t>(size), nullptr, 0,
                     NI_NUMERICHOST | NI_NUMERICSERV) == 0;
}

}  // namespace

uint32_t TCPIPAddrLength(const tcpip_addr_t* address) {
  return address ? familyLength(address->sa.sa_family) : 0;
}

tcpip_addrlist_t* CreateTCPIPAddrListFromAddrInfo(const struct addrinfo* results, unsigned char ipv4Only) {
  tcpip_addrlist_t* head = nullptr;
  for (const addrinfo* r = results; r; r = r->ai_next) {
    if (!r->ai_addr) continue;
    const int family = r->ai_addr->sa_family;
    if (family != AF_INET && (family != AF_INET6 || ipv4Only)) continue;
    // The upper bound protects the copy into the fixed-size node; the lower one guarantees a
    // complete address for code that later reads it by family.
    if (r->ai_addrlen > sizeof(tcpip_addr_t) || r->ai_addrlen < familyLength(family)) continue;
    auto* node = new (std::nothrow) tcpip_addrlist_t{};
    // A failed allocation drops this entry only, so the list may be shorter than the results.
    if (!node) continue;
    node->length = r->ai_addrlen;
    std::memcpy(&node->address, r->ai_addr, r->ai_addrlen);
    node->next = head;  // prepended: the list holds the resolver's order reversed
    head = node;
  }
  return head;
}

// Only familyChoice 0 can yield IPv6 nodes. 1 asks the resolver for IPv4 alone; any other value
// asks for both families, but the conversion then drops the IPv6 results.
tcpip_addrlist_t* CreateTCPIPAddrListFromAddrString(const char* host, const char* service,
                                                    int familyChoice, int socketType,
                                                    int protocol, int flags) {
  // getaddrinfo needs a host or a service. Empty strings count as absent and are passed on as
  // null.
  if ((!host || !*host) && (!service || !*service)) return nullptr;
  addrinfo hints{};
  hints.ai_socktype = socketType;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;
  if (familyChoice == 0)
    hints.ai_family = OSVersion() >= 100500 ? AF_UNSPEC : AF_INET;
  else if (familyChoice == 1)
    hints.ai_family = AF_INET;
  else
    hints.ai_family = AF_UNSPEC;
  addrinfo* results = nullptr;
  if (getaddrinfo(host && *host ? host : nullptr, service && *service ? service : nullptr, &hints,
                  &results) != 0)
    return nullptr;
  tcpip_addrlist_t* list = CreateTCPIPAddrListFromAddrInfo(results, familyChoice != 0);
  freeaddrinfo(results);
  return list;
}

// Copies one address, port included, into a single-node list. A null address or unsupported family
// has length 0 and gives null.
tcpip_addrlist_t* CreateTCPIPAddrListFromAddr(const tcpip_addr_t* address) {
  const uint32_t len = TCPIPAddrLength(address);
  if (len == 0) return nullptr;
  auto* node = new (std::nothrow) tcpip_addrlist_t{};
  if (!node) return nullptr;
  node->length = len;
  std::memcpy(&node->address, address, len);
  return node;
}

void ReleaseTCPIPAddrList(tcpip_addrlist_t* list) {
  while (list) {
    // The link must be read before the node that holds it is deleted.
    tcpip_addrlist_t* next = list->next;
    delete list;
    list = next;
  }
}

void ReleaseLocalIPAddressList(_LocalIPList* list) {
  while (list) {
    _LocalIPList* next = list->next;
    delete list;
    list = next;
  }
}

// True when any address of a is also in b; ports are ignored. Every pair may be compared, and an
// empty list matches nothing.
bool IsContainSameTCPIPAddr(const tcpip_addrlist_t* a, const tcpip_addrlist_t* b) {
  for (const tcpip_addrlist_t* x = a; x; x = x->next) {
    for (const tcpip_addrlist_t* y = b; y; y = y->next) {
      const int family = x->address.sa.sa_family;
      if (family != y->address.sa.sa_family) continue;
      if (family == AF_INET) {
        if (x->address.in4.sin_addr.s_addr == y->address.in4.sin_addr.s_addr) return true;
      } else if (family == AF_INET6) {
        // Equal bytes are not enough for IPv6: fe80::5 on two interfaces is two different hosts.
        // The numeric text carries the scope, so it decides, and comparing bytes first spares most
        // pairs the conversion.
        if (std::memcmp(&x->address.in6.sin6_addr, &y->address.in6.sin6_addr, 16) != 0) continue;
        char tx[NI_MAXHOST], ty[NI_MAXHOST];
        if (numericText(&x->address.sa, tx, sizeof tx) && numericText(&y->address.sa, ty, sizeof ty) &&
            std::strcmp(tx, ty) == 0)
          return true;
      }
    }
  }
  return false;
}

bool IsLoopbackIPAddress(const struct sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    static const uint8_t kFe80One[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Besides ::1, the link-local fe80::1 is treated as loopback whatever its scope.
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || std::memcmp(&in6->sin6_addr, kFe80One, 16) == 0;
  }
  return false;
}

bool IsNetworkReachabillity(const struct sockaddr* address, socklen_t length) {
  if (!address || length == 0) return false;
  return plat::netconfig::isReachable(address, length);
}

// Kind 0 takes only a dotted address and so never queries DNS; kind 1 resolves names as well. Only
// the first result is used, and a null out gives -1. The lookup names no service, so setting the
// port is left to the caller.
int GetTargetIPv4FromPrinterAddress(int kind, const char* host, struct sockaddr_in* out) {
  if ((kind != 0 && kind != 1) || !host || !*host) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (kind == 0) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* results = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &results) != 0 || !results) return -1;
  int rc = -1;
  if (results->ai_addr && results->ai_addr->sa_family == AF_INET && out) {
    std::memcpy(out, results->ai_addr, sizeof(sockaddr_in));
    rc = 0;
  }
  freeaddrinfo(results);
  return rc;
}

// One dictionary per IPv4 service, with the address as text in a one-element array.
plat::Value CreateArrayOfLocalIPv4() {
  plat::Value array = plat::Value::array();
  for (const auto& s : plat::netconfig::ipv4Services()) {
    plat::Value d = plat::Value::dictionary();
    d.set("InterfaceName", plat::Value::string(s.interfaceName));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s.address, text, sizeof text);
    plat::Value addresses = plat::Value::array();
    addresses.append(plat::Value::string(text));
    d.set("Addresses", addresses);
    array.append(d);
  }
  return array;
}

_LocalIPList* CreateLocalIPv4AddressList(uint32_t flags) {
  plat::Value services = CreateArrayOfLocalIPv4();
  if (services.kind() != plat::ValueKind::Array) return nullptr;
  const auto known = plat::netconfig::ipv4Services();
  _LocalIPList* head = nullptr;
  // tail points at the link to fill next, so nodes keep the services' order, unlike the prepended
  // resolver lists.
  _LocalIPList** tail = &head;
  for (size_t i = 0; i < services.size(); ++i) {
    plat::Value name = services.at(i).get("InterfaceName");
    if (name.kind() != plat::ValueKind::String) continue;
    const std::string ifname(name.str());
    // s points into known, which must stay unchanged while the loop runs.
    const plat::netconfig::Ipv4Service* s = nullptr;
    for (const auto& k : known)
      if (k.interfaceName == ifname) s = &k;
    if (!s) continue;
    // A service lacking a requested broadcast or netmask is left out entirely, which also makes
    // the dereferences below valid.
    if ((flags & 2) && !s->broadcast) continue;
    if ((flags & 4) && !s->netmask) continue;
    auto* e = new (std::nothrow) _LocalIPList{};
    if (!e) continue;
    e->family = 0;
    if (flags & 1) e->address = ntohl(s->address.s_addr);
    if (flags & 2) e->broadcast = ntohl(s->broadcast->s_addr);
    if (flags & 4) e->netmask = ntohl(s->netmask->s_addr);
    // One byte is held back so that a long name is cut but still terminated in the zeroed node.
    std::strncpy(e->interfaceName, ifname.c_str(), sizeof e->interfaceName - 1);
    *tail = e;
    tail = &e->next;
  }
  return head;
}

// Null when the system version is too low, the interfaces cannot be read or no address qualifies.
// Loopback addresses, fe80::1 among them, are skipped.
_LocalIPList* CreateLocalIPv6AddressList() {
  if (OSVersion() <= 100499) return nullptr;
  auto list = plat::netconfig::interfaceAddresses();
  if (!list) return nullptr;
  _LocalIPList* head = nullptr;
  _LocalIPList** tail = &head;
  for (const auto& a : *list) {
    if (a.family() != AF_INET6 || a.name.empty()) continue;
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.address);
    if (IsLoopbackIPAddress(sa)) continue;
    auto* e = new (std::nothrow) _LocalIPList{};
    if (!e) continue;
    // The text is made before the node is linked, so a failure only has to delete the node.
    if (!numericText(sa, e->text, sizeof e->text)) {
      delete e;
      continue;
    }
    e->family = 1;
    std::memcpy(&e->address6, &a.address, sizeof(sockaddr_in6));
    e->interfaceIndex = a.index;
    std::strncpy(e->interfaceName, a.name.c_str(), sizeof e->interfaceName - 1);
    *tail = e;
    tail = &e->next;
  }
  return head;
}
