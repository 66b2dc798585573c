/*
 * Connects a non-blocking TCP socket to an address from a list, moves print data over it and
 * closes it with a check for unacknowledged bytes. Open runs rounds of OpenSub and Connect, IPv6
 * before IPv4, until one connects, the caller cancels or the time is up. Write, Read and Close
 * then use the descriptor in the atomic socket_, where -1 means closed. Close works in steps and
 * returns 1 while the peer has not finished, so it has to be called again to complete.
 */
#include "ioplex/net/tcp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ioplex/ticks.h"
#include "plat/clock.h"

namespace {

void setPort(tcpip_addr_t& a, unsigned short port) {
  if (port == 0) return;
  if (a.sa.sa_family == AF_INET) a.in4.sin_port = htons(port);
  if (a.sa.sa_family == AF_INET6) a.in6.sin6_port = htons(port);
}

// Spans are in ticks at 60 to the second, the rate Open converts with, so 900 is 15 s and 300 is 5
// s.
bool ticksPassed(uint32_t start, uint32_t span) { return XTickCount() - start >= span; }

// Bytes sent that the peer never acknowledged. The kernel keeps the count after a reset; a
// queued FIN counts one and is no print data.
bool Unacknowledged(int fd, bool finQueued) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return false;
  return n > (finQueued ? 1 : 0);
}

}  // namespace

TCPEndpoint::TCPEndpoint(unsigned int extraConnectSeconds)
    : extraConnectMs_(extraConnectSeconds * 1000u) {}

TCPEndpoint::~TCPEndpoint() {
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TCPEndpoint::SetConnectTimeout(long ms) {
  if (ms == 0) {
    connectTimeoutMs_.store(0);
    return;
  }
  // The floor is 15 s, or the extra time plus 10 s if that is longer: with 30 extra seconds a
  // request for 5000 ms becomes 40000. Zero is handled apart because Open reads it as no time
  // limit.
  const int64_t floor = std::max<int64_t>(15000, static_cast<int64_t>(extraConnectMs_) + 10000);
  connectTimeoutMs_.store(std::max<int64_t>(ms, floor));
}

void TCPEndpoint::CancelRequest() { cancelRequest_.store(1); }

bool TCPEndpoint::IsConnectError() { return connectError_.load() != 0; }

int TCPEndpoint::GetTarget(tcpip_addr_t* out) {
  if (!out || socket_.load() < 0) return -1;
  std::memcpy(out, &target_, TCPIPAddrLength(&target_));
  return 0;
}

tcpip_addr_t* TCPEndpoint::GetTargetPtr() { return socket_.load() < 0 ? nullptr : &target_; }

void TCPEndpoint::Abandon() {
  connectError_.store(0);
  XAsyncSocket::Cancel();  // the pair itself, whatever a derived class makes of Cancel
  XAsyncSocket::Close();
}

// Returns 0 when connected, 60 on a timeout or a cancel request during the wait, and -1 on other
// failures. OpenSub ends its pass on 60 but may try the next address after -1.
int TCPEndpoint::Connect(const tcpip_addr_t* address, socklen_t length) {
  const int fd = socket_.load();
  if (fd < 0 || IsCancel() || !address || length == 0) return -1;
  if (::connect(fd, &address->sa, length) == 0) return 0;
  if (errno != EINPROGRESS) return errno == ETIMEDOUT ? 60 : -1;
  const uint32_t start = XTickCount();
  for (;;) {
    const int r = Select(fd, kSelectConnect, 500);
    if (r == 0) {
      tcpip_addr_t peer{};
      socklen_t peerLen = sizeof peer;
      // Readiness alone does not prove success, since a refused connect also ends the wait. A peer
      // name exists only once connected; without one, SO_ERROR holds the reason.
      if (::getpeername(fd, &peer.sa, &peerLen) == 0) return 0;
      if (errno != ENOTCONN) return -1;
      int error = 0;
      socklen_t errorLen = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLen) != 0) return -1;
      return error == ETIMEDOUT ? 60 : -1;
    }
    if (r != 60) return -1;
    if (cancelRequest_.load() || ticksPassed(start, 900)) return 60;
  }
}

int TCPEndpoint::OpenSub(int family, unsigned short port, tcpip_addrlist_t* list,
                         unsigned char stopAtFirst, unsigned int options, bool* tried) {
  for (tcpip_addrlist_t* e = list; e; e = e->next) {
    if (IsCancel()) return -1;
    const int f = e->address.sa.sa_family;
    if (f != family) continue;
    const uint32_t len = TCPIPAddrLength(&e->address);
    if (len == 0) continue;
    *tried = true;
    std::memset(&target_, 0, sizeof target_);
    std::memcpy(&target_, &e->address, len);
    setPort(target_, port);
    if (f == AF_INET6 && !IsNetworkReachabillity(&target_.sa, len)) {
      if (stopAtFirst) return -1;
      continue;
    }
    const int fd = ::socket(f, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (stopAtFirst) return -1;
      continue;
    }
    const int one = 1;
    if (options & kTCPOptionNoDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options & kTCPOptionReuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options & kTCPOptionReusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Connect takes the descriptor from socket_, so it has to be stored first. After a failure it
    // is withdrawn before the close, so that no later load picks up a closed number.
    socket_.store(fd);
    const int r = Connect(&target_, len);
    if (r == 0) return 0;
    connectError_.store(1);
    socket_.store(-1);
    ::close(fd);
    if (r == 60) return 60;
    if (stopAtFirst) return -1;
  }
  return -1;
}

int TCPEndpoint::Open(unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
                      unsigned int options) {
  const int old = socket_.exchange(-1);
  if (old >= 0) ::close(old);
  closeState_ = 0;
  lost_.store(false);
  closing_.store(0);
  sending_.store(0);
  cancelRequest_.store(0);
  connectError_.store(0);
  if (!list || XAsyncSocket::Open() != 0) {
    XAsyncSocket::Cancel();
    XAsyncSocket::Close();
    return -1;
  }
  const int64_t timeout = connectTimeoutMs_.load();
  const uint32_t start = XTickCount();
  // Milliseconds to ticks: 15000 becomes 900. The limit is checked only between rounds, so a
  // connect in progress can overrun it.
  const uint32_t span = static_cast<uint32_t>(timeout * 60 / 1000);
  for (;;) {
    connectError_.store(0);
    bool tried6 = false;
    int r = OpenSub(AF_INET6, port, list, stopAtFirst, options, &tried6);
    if (r == 0) return 0;
    // IPv4 gets no turn in this round after a timeout or cancel, or when stopAtFirst has already
    // spent its one try on IPv6.
    if (!cancelRequest_.load() && !(stopAtFirst && tried6) && r != 60) {
      bool tried4 = false;
      if (OpenSub(AF_INET, port, list, stopAtFirst, options, &tried4) == 0) return 0;
    }
    const uint32_t next = XTickCount();
    for (;;) {
      OVSleep(50);
      if (cancelRequest_.load() || IsCancel()) {
        Abandon();
        return -1;
      }
      if (timeout != 0 && ticksPassed(start, span)) {
        // A refused or unanswered connect stays a connect error: the port's busy retry
        // asks the printer whether it lives.
        const uint8_t refused = connectError_.load();
        Abandon();
        connectError_.store(refused);
        return -1;
      }
      if (ticksPassed(next, 300)) break;
    }
  }
}

// sending_ is raised before closing_ is read, while Close sets closing_ before it reads sending_.
// So either this send sees the close and backs out, or Close waits for it. Swapping the order on
// either side would let the shutdown overtake a send.
bool TCPEndpoint::SendOnce(int fd, const uint8_t* data, long length, long* sent) {
  sending_.store(1);
  if (closing_.load()) {
    sending_.store(0);
    return false;
  }
  const ssize_t n = ::send(fd, data + *sent, static_cast<size_t>(length - *sent), MSG_NOSIGNAL);
  const int error = errno;
  sending_.store(0);
  if (n > 0) *sent += n;
  return n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR));
}

int TCPEndpoint::Write(const char* data, long length) { return Write(data, length, 0); }

int TCPEndpoint::Write(const char* data, long length, long timeoutMs) {
  const int fd = socket_.load();
  if (fd < 0 || IsCancel() || !data || length < 1) return -1;
  if (timeoutMs < 0) timeoutMs = 0;
  const plat::Duration deadline =
      timeoutMs > 0 ? plat::deadlineAfter(std::chrono::milliseconds(timeoutMs)) : plat::kNever;
  long sent = 0;
  while (sent < length) {
    long wait = 0;
    if (timeoutMs > 0) {
      // The deadline covers the whole buffer, not one wait. Rounding up keeps a last 0.4 ms from
      // being cut to 0 and taken as expired.
      wait = static_cast<long>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - plat::now()).count());
      if (wait <= 0) return -1;
    }
    if (Select(fd, kSelectWritable, wait) != 0) return -1;
    if (!SendOnce(fd, reinterpret_cast<const uint8_t*>(data), length, &sent)) return -1;
  }
  return 0;
}

// length is the capacity on entry and the byte count on return. A return of 0 with a count of 0
// means no data yet, and lastWait_ then tells a wait that ended with 60 or -27 from an empty recv.
// End of stream returns -1.
int TCPEndpoint::Read(char* buffer, long* length, long timeoutMs) {
  const int fd = socket_.load();
  if (fd < 0 || IsCancel() || !buffer || !length) return -1;
  const long capacity = *length;
  if (capacity <= 0 || capacity > 65536) return -1;
  *length = 0;
  const int r = Select(fd, kSelectReadable, timeoutMs > 0 ? timeoutMs : 0);
  lastWait_.store(r == 60 || r == -27 ? r : 0);
  if (r == 60 || r == -27) return 0;
  if (r != 0) return -1;
  const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(capacity), 0);
  if (n > 0) {
    *length = n;
    return 0;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

// closeState_ is 0 before the shutdown, 1 while waiting for the peer's end of stream and 2 when
// the descriptor can be closed. It outlives the call, so a call after a return of 1 resumes the
// drain. The final result is -1 if lost_ was set, else 0.
int TCPEndpoint::Close(long drainTimeoutMs) {
  while (socket_.load() >= 0) {
    const int fd = socket_.load();
    if (closeState_ == 0) {
      closing_.store(1);
      while (sending_.load()) OVSleep(10);
      closeState_ = ::shutdown(fd, SHUT_WR) == 0 ? 1 : 2;
      // Already reset: whatever the printer had not acknowledged is lost.
      if (closeState_ == 2 && Unacknowledged(fd, false)) lost_ = true;
    } else if (closeState_ == 1) {
      // Linger on with zero time makes close drop unsent data and reset the connection instead of
      // finishing in the background. A cancel uses it and does not set lost_.
      const linger hard = {1, 0};
      if (IsCancel()) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        closeState_ = 2;
        continue;
      }
      const int r = Select(fd, kSelectReadable, drainTimeoutMs > 0 ? drainTimeoutMs : 0);
      if (r == 60) return 1;
      if (r == 0) {
        char scratch[512];
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        // End of stream is a finished job; a reset or error is one only when the printer had
        // acknowledged every byte.
        if (n < 0 && Unacknowledged(fd, true)) lost_ = true;
        closeState_ = 2;
        continue;
      }
      if (r == -27) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      else if (Unacknowledged(fd, true)) lost_ = true;
      closeState_ = 2;
    } else {
      socket_.store(-1);
      ::close(fd);
      XAsyncSocket::Close();
      closeState_ = 0;
      return lost_.exchange(false) ? -1 : 0;
    }
  }
  return 0;
}
