// UDPEndpoint: a non-blocking datagram client whose waits go through XAsyncSocket.
// Unicast reads keep only datagrams from the target's address and port.
#pragma once

#include <atomic>

#include "ioplex/net/addrlist.h"
#include "ioplex/net/async_socket.h"

class UDPEndpoint : public XAsyncSocket {
 public:
  UDPEndpoint();
  ~UDPEndpoint() override;

  using XAsyncSocket::Open;
  int Close() override;

  virtual void InitMember();
  // IPv6 entries first (reachable ones only), then IPv4; broadcast uses IPv4 only.
  virtual int Open(unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
                   unsigned char broadcast);
  virtual int Open2(tcpip_addr_t* address);
  virtual int GetTarget(tcpip_addr_t* out);
  virtual tcpip_addr_t* GetTargetPtr();
  // 0, 60, -27 or -1.
  virtual int Write(const char* data, long length, long timeoutMs);
  // length: capacity in, bytes out. A datagram is cut to capacity - 1 bytes.
  virtual int Read(char* buffer, long* length, long timeoutMs, tcpip_addr_t* sender);

  int Socket() const { return socket_.load(); }

 protected:
  int OpenSub(int family, unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
              unsigned char broadcast, bool* tried);
  bool FromTarget(const tcpip_addr_t& sender) const;

  std::atomic<int> socket_{-1};
  tcpip_addr_t target_{};
  bool broadcast_ = false;
};

// Same family, port and address (IPv4 4 bytes, IPv6 16 bytes).
bool IsSameSocketAddress(const tcpip_addr_t& a, const tcpip_addr_t& b);
