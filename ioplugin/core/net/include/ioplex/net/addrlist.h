// Socket address lists for the network endpoints, the local interface address lists of
// the broadcast and multicast probes, and the loopback, reachability and IPv4 lookups.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "plat/value.h"

extern "C" {

// A socket address of up to 128 bytes. Linux has no length byte in it: the length follows
// from the family (TCPIPAddrLength).
typedef union tcpip_addr_t {
  struct sockaddr sa;
  struct sockaddr_in in4;
  struct sockaddr_in6 in6;
  struct sockaddr_storage storage;
} tcpip_addr_t;
static_assert(sizeof(tcpip_addr_t) == 128, "tcpip_addr_t layout");

typedef struct _tcpip_addrlist_t {
  struct _tcpip_addrlist_t* next;
  uint32_t length;  // at most 128
  tcpip_addr_t address;
} tcpip_addrlist_t;

typedef struct _LocalIPList {
  int32_t family;  // 0 IPv4, 1 IPv6
  struct _LocalIPList* next;
  // IPv4 (host byte order, 0 when not asked for)
  uint32_t address;
  uint32_t broadcast;
  uint32_t netmask;
  char interfaceName[32];
  // IPv6
  struct sockaddr_in6 address6;
  uint32_t interfaceIndex;
  char text[1025];
} _LocalIPList;
}

// The length of the address by its family; 0 for other families.
uint32_t TCPIPAddrLength(const tcpip_addr_t* address);

// familyChoice 0: all families (IPv4 only before OS 10.5); 1: IPv4 only; other: the
// resolver is asked for all, only IPv4 is kept.
tcpip_addrlist_t* CreateTCPIPAddrListFromAddrString(const char* host, const char* service,
                                                    int familyChoice, int socketType,
                                                    int protocol, int flags);
tcpip_addrlist_t* CreateTCPIPAddrListFromAddrInfo(const struct addrinfo* results,
                                                  unsigned char ipv4Only);
// A one-node list holding a copy of the address (NULL for an unknown family).
tcpip_addrlist_t* CreateTCPIPAddrListFromAddr(const tcpip_addr_t* address);
void ReleaseTCPIPAddrList(tcpip_addrlist_t* list);
void ReleaseLocalIPAddressList(_LocalIPList* list);

bool IsContainSameTCPIPAddr(const tcpip_addrlist_t* a, const tcpip_addrlist_t* b);
bool IsLoopbackIPAddress(const struct sockaddr* address);
bool IsNetworkReachabillity(const struct sockaddr* address, socklen_t length);
// kind 0: numeric addresses only; 1: names too. 0 or -1.
int GetTargetIPv4FromPrinterAddress(int kind, const char* host, struct sockaddr_in* out);

// Array of the IPv4 state dictionaries of the network services ("InterfaceName",
// "Addresses"), or null.
plat::Value CreateArrayOfLocalIPv4();
// flags: 1 address, 2 broadcast, 4 netmask.
_LocalIPList* CreateLocalIPv4AddressList(uint32_t flags);
_LocalIPList* CreateLocalIPv6AddressList();
