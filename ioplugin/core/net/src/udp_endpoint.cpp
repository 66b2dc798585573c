/*
 * Exchanges datagrams with one target address through a non-blocking, unconnected socket. Open
 * takes the first address it can make a socket for, IPv6 before IPv4, while Open2 takes a single
 * address as given. Neither contacts the peer, so success says nothing about whether it is there.
 * Write sends to target_ and Read filters incoming datagrams against it, except in broadcast mode.
 * socket_ is -1 when closed, and Write and Read then fail.
 */
#include "ioplex/net/udp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "plat/clock.h"

namespace {

void setPort(tcpip_addr_t& a, unsigned short port) {
  // Port 0 keeps the port already in the address.
  if (port == 0) return;
  if (a.sa.sa_family == AF_INET) a.in4.sin_port = htons(port);
  if (a.sa.sa_family == AF_INET6) a.in6.sin6_port = htons(port);
}

}  // namespace

// The IPv6 scope and flow label are left out of the comparison. An IPv4 address and its
// IPv4-mapped IPv6 form differ by family and do not match.
bool IsSameSocketAddress(const tcpip_addr_t& a, const tcpip_addr_t& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET)
    return a.in4.sin_port == b.in4.sin_port && a.in4.sin_addr.s_addr == b.in4.sin_addr.s_addr;
  if (a.sa.sa_family == AF_INET6)
    return a.in6.sin6_port == b.in6.sin6_port &&
           std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, 16) == 0;
  return false;
}

UDPEndpoint::UDPEndpoint() { InitMember(); }

UDPEndpoint::~UDPEndpoint() { UDPEndpoint::Close(); }

void UDPEndpoint::InitMember() {
  socket_.store(-1);
  std::memset(&target_, 0, sizeof target_);
  broadcast_ = false;
}

int UDPEndpoint::Close() {
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
  XAsyncSocket::Close();
  return 0;
}

int UDPEndpoint::OpenSub(int family, unsigned short port, tcpip_addrlist_t* list,
                         unsigned char stopAtFirst, unsigned char broadcast, bool* tried) {
  for (tcpip_addrlist_t* e = list; e; e = e->next) {
    const int f = e->address.sa.sa_family;
    // IPv6 has no broadcast addresses, so such entries are skipped without setting tried.
    if (f != family || (broadcast && f == AF_INET6)) continue;
    const uint32_t len = TCPIPAddrLength(&e->address);
    if (len == 0) continue;
    *tried = true;
    std::memset(&target_, 0, sizeof target_);
    std::memcpy(&target_, &e->address, len);
    setPort(target_, port);
    // Only IPv6 entries are checked for reachability; an IPv4 entry fails only if the socket or
    // its broadcast option does.
    bool usable = f == AF_INET || IsNetworkReachabillity(&target_.sa, len);
    if (usable) {
      const int fd = ::socket(f, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      usable = fd >= 0;
      if (usable && broadcast) {
        const int one = 1;
        usable = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
      }
      if (usable) {
        socket_.store(fd);
        broadcast_ = broadcast != 0;
        return 0;
      }
      if (fd >= 0) ::close(fd);
    }
    if (stopAtFirst) return -1;
  }
  return -1;
}

int UDPEndpoint::Open(unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
                      unsigned char broadcast) {
  InitMember();
  if (!list || XAsyncSocket::Open() != 0) {
    XAsyncSocket::Close();
    return -1;
  }
  bool tried = false;
  int rc = -1;
  if (!broadcast) {
    rc = OpenSub(AF_INET6, port, list, stopAtFirst, 0, &tried);
    // tried stays false when the list holds no usable IPv6 entry, so stopAtFirst still lets IPv4
    // have its one try.
    if (rc != 0 && !(stopAtFirst && tried)) rc = OpenSub(AF_INET, port, list, stopAtFirst, 0, &tried);
  } else {
    rc = OpenSub(AF_INET, port, list, stopAtFirst, 1, &tried);
  }
  if (rc == 0) return 0;
  Cancel();
  XAsyncSocket::Close();
  std::memset(&target_, 0, sizeof target_);
  return -1;
}

// The address keeps its own port and gets no reachability check. An endpoint that is already open
// is refused.
int UDPEndpoint::Open2(tcpip_addr_t* address) {
  const uint32_t len = TCPIPAddrLength(address);
  if (!address || len == 0 || socket_.load() >= 0) return -1;
  std::memset(&target_, 0, sizeof target_);
  std::memcpy(&target_, address, len);
  broadcast_ = false;
  const int fd = ::socket(address->sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    Close();
    return -1;
  }
  socket_.store(fd);
  if (XAsyncSocket::Open() != 0) {
    Close();
    return -1;
  }
  return 0;
}

int UDPEndpoint::GetTarget(tcpip_addr_t* out) {
  if (!out || socket_.load() < 0) return -1;
  std::memcpy(out, &target_, TCPIPAddrLength(&target_));
  return 0;
}

tcpip_addr_t* UDPEndpoint::GetTargetPtr() { return socket_.load() < 0 ? nullptr : &target_; }

int UDPEndpoint::Write(const char* data, long length, long timeoutMs) {
  const int fd = socket_.load();
  if (fd < 0 || !data || length < 1 || IsCancel()) return -1;
  // The limit applies to each wait for buffer space, not to the whole call. A wait that runs out
  // reaches the caller as 60, not -1.
  const long wait = timeoutMs > 0 ? timeoutMs : 3000;
  const socklen_t len = TCPIPAddrLength(&target_);
  long sent = 0;
  while (sent < length) {
    const ssize_t n = ::sendto(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL,
                               &target_.sa, len);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int r = Select(fd, kSelectWritable, wait);
      if (r != 0) return r;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
  return 0;
}

bool UDPEndpoint::FromTarget(const tcpip_addr_t& sender) const {
  // Replies to a broadcast come from each host's own address, which cannot equal the broadcast
  // address in target_.
  return broadcast_ || IsSameSocketAddress(sender, target_);
}

int UDPEndpoint::Read(char* buffer, long* length, long timeoutMs, tcpip_addr_t* sender) {
  const int fd = socket_.load();
  if (fd < 0 || IsCancel() || !buffer || !length || *length <= 0) return -1;
  const long capacity = *length;
  *length = 0;
  const long wait = timeoutMs > 0 ? timeoutMs : 3000;
  // Fixed once for the call, so datagrams dropped below do not extend the wait: with 3000 ms and a
  // stranger's packet after 1000, about 2000 remain.
  const plat::Duration deadline = plat::deadlineAfter(std::chrono::milliseconds(wait));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - plat::now()).count();
    if (left <= 0) return 60;
    const int r = Select(fd, kSelectReadable, static_cast<long>(left));
    if (r != 0) return r;
    tcpip_addr_t from{};
    socklen_t fromLen = sizeof from;
    // One byte of the buffer stays unused, so a capacity of 1500 takes at most 1499; the rest of a
    // longer datagram is cut off.
    const ssize_t n = ::recvfrom(fd, buffer, static_cast<size_t>(capacity - 1), 0, &from.sa, &fromLen);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) return -1;
    // Someone else's datagram (a spoofed reply) is dropped; the wait goes on.
    if (!FromTarget(from)) continue;
    // Checked after the sender, so an empty datagram ends the call only when it comes from an
    // accepted address.
    if (n == 0) return -1;
    *length = n;
    if (sender) std::memcpy(sender, &from, TCPIPAddrLength(&from));
    return 0;
  }
}
