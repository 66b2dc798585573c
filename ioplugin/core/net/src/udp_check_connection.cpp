/*
 * Probes a list of addresses over UDP with one SNMP get-next request and finds which of them
 * answer with the wanted object ID. Open builds the request and a Target per reachable address;
 * then Write, Select and Read run in turn until IsFinished or IsFinished2 gives a nonzero result.
 * A Target's state is -100 while it waits, 0 once it has answered and -1 when given up. One socket
 * per family serves the targets, and the would-block and readable flags carry what Select saw to
 * Write and Read.
 */
#include "ioplex/net/udp_check_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/log.h"

// Extra time becomes extra tries of 180 ticks, rounded up: 10 s is 600 ticks, and (600 + 179) /
// 180 gives 4. Only a preferredFamily of 1 selects IPv4.
UDPCheckConnection::UDPCheckConnection(unsigned int extraSeconds, unsigned char preferredFamily)
    : extraTries_((extraSeconds * 60 + 179) / 180),
      preferredFamily_(preferredFamily == 1 ? AF_INET : AF_INET6) {}

UDPCheckConnection::~UDPCheckConnection() { UDPCheckConnection::Close(); }

int UDPCheckConnection::SocketFor(int family) const { return family == AF_INET ? socket4_ : socket6_; }

int UDPCheckConnection::Open(tcpip_addrlist_t* list) {
  Close();
  packet_ = new (std::nothrow) SNMPPacket;
  if (!packet_ ||
      packet_->SetpacketTable(20, kSNMPGetNextRequest, IoplexSNMPDeviceIDOID().c_str()) != 0 ||
      packet_->Encode(request_, &requestLength_, 0, sizeof request_) != 0) {
    Close();
    return -1;
  }
  socket4_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socket6_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const uint16_t port = IoplexServicePort(kIoplexSNMPPort);
  for (tcpip_addrlist_t* e = list; e; e = e->next) {
    const int family = e->address.sa.sa_family;
    const uint32_t len = TCPIPAddrLength(&e->address);
    if (len == 0 || SocketFor(family) < 0) continue;
    if (!IsNetworkReachabillity(&e->address.sa, len)) continue;
    auto* t = new (std::nothrow) Target;
    if (!t) continue;
    std::memcpy(&t->address, &e->address, len);
    // Replies are matched on address and port, so the target has to hold the port the request goes
    // to.
    if (family == AF_INET) t->address.in4.sin_port = htons(port);
    else t->address.in6.sin6_port = htons(port);
    // Adding at the head reverses the caller's order, which affects what IsFinished picks and
    // which target SendsMade looks up.
    t->next = targets_;
    targets_ = t;
  }
  if (!targets_) {
    Close();
    return -1;
  }
  return 0;
}

int UDPCheckConnection::Close() {
  while (targets_) {
    Target* next = targets_->next;
    delete targets_;
    targets_ = next;
  }
  for (int* fd : {&socket4_, &socket6_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  wouldBlock4_ = wouldBlock6_ = readable4_ = readable6_ = false;
  otherNoted_ = false;
  delete packet_;
  packet_ = nullptr;
  return 0;
}

void UDPCheckConnection::SetWriteIntervalAndTryCount(unsigned int intervalTicks, unsigned int tries) {
  if (intervalTicks != 0) interval_ = intervalTicks;
  if (tries != 0) tries_ = tries;
}

int UDPCheckConnection::Write() {
  const uint32_t now = XTickCount();
  for (Target* t = targets_; t; t = t->next) {
    if (t->state != -100) continue;
    if (t->sends == 0 || now - t->lastSend >= interval_) {
      // The check comes when another send is due, so the last request still gets a full interval
      // to be answered. With tries_ 3 and extraTries_ 4, the seventh send goes out and the eighth
      // attempt gives up.
      if (++t->sends > tries_ + extraTries_) {
        t->state = -1;
        continue;
      }
      t->lastSend = now;
      t->position = 0;
      t->remaining = static_cast<uint32_t>(requestLength_);
    }
    const int family = t->address.sa.sa_family;
    // Shared by the family: once its socket is full, later targets of that family are held back
    // too, keeping their remaining bytes until Select sees POLLOUT.
    bool& blocked = family == AF_INET ? wouldBlock4_ : wouldBlock6_;
    while (t->remaining > 0 && !blocked) {
      const ssize_t n = ::sendto(SocketFor(family), request_ + t->position, t->remaining, MSG_NOSIGNAL,
                                 &t->address.sa, TCPIPAddrLength(&t->address));
      if (n > 0) {
        t->position += static_cast<uint32_t>(n);
        t->remaining -= static_cast<uint32_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        t->state = -1;
        break;
      }
    }
  }
  return 0;
}

int UDPCheckConnection::Select(timeval* timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  int index4 = -1, index6 = -1;
  if (socket4_ >= 0) {
    index4 = static_cast<int>(n);
    // POLLOUT is asked for only after a blocked send; an idle UDP socket is nearly always writable
    // and would make poll return at once.
    fds[n++] = {socket4_, static_cast<short>(POLLIN | (wouldBlock4_ ? POLLOUT : 0)), 0};
  }
  if (socket6_ >= 0) {
    index6 = static_cast<int>(n);
    fds[n++] = {socket6_, static_cast<short>(POLLIN | (wouldBlock6_ ? POLLOUT : 0)), 0};
  }
  if (n == 0) return -1;
  plat::Duration wait = plat::Duration(-1);
  if (timeout)
    wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  readable4_ = readable6_ = false;
  int r;
  do {
    r = plat::pollFor(fds, n, wait);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 60;
  if (r < 0) return -1;
  if (index4 >= 0) {
    // An error counts as both writable and readable, so that the next call on the socket collects
    // it instead of poll reporting it again.
    if (fds[index4].revents & (POLLOUT | POLLERR)) wouldBlock4_ = false;
    readable4_ = (fds[index4].revents & (POLLIN | POLLERR)) != 0;
  }
  if (index6 >= 0) {
    if (fds[index6].revents & (POLLOUT | POLLERR)) wouldBlock6_ = false;
    readable6_ = (fds[index6].revents & (POLLIN | POLLERR)) != 0;
  }
  return 0;
}

void UDPCheckConnection::ReceiveOn(int fd, int family) {
  tcpip_addr_t from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n = ::recvfrom(fd, receive_, sizeof receive_, 0, &from.sa, &fromLen);
  if (n <= 0) return;
  received_ = n;
  if (from.sa.sa_family != family) return;
  Target* target = nullptr;
  // Only a target still waiting can match, so repeated replies and unknown senders are dropped.
  for (Target* t = targets_; t && !target; t = t->next)
    if (t->state == -100 && IsSameSocketAddress(t->address, from)) target = t;
  if (!target || !packet_) return;
  if (packet_->Decode(receive_, static_cast<int>(n), 0) != 0) {
    plat::logError("SNMP probe: reply not understood: " + packet_->lastError());
    return;
  }
  const IoplexsnmpPack* pack = packet_->GetPack();
  const IoplexsnmpBinding* b = packet_->GetBinding(0);
  if (pack->errorStatus != 0 || pack->errorIndex != 0 || !b) return;
  if (CompareOIDStrAndOID(IoplexSNMPDeviceIDOID().c_str(), b->subids, b->count))
    target->state = 0;
  else
    ++target->foreignReplies;
}

int UDPCheckConnection::Read() {
  if (readable4_ && socket4_ >= 0) ReceiveOn(socket4_, AF_INET);
  if (readable6_ && socket6_ >= 0) ReceiveOn(socket6_, AF_INET6);
  readable4_ = readable6_ = false;
  return 0;
}

// An answer from the preferred family finishes at once. One from the other family is held while
// targets still wait, for more than interval_ ticks from the first call that sees it: with 180
// ticks and a start at 1000, tick 1180 waits on and 1181 finishes. When all have given up, the
// result is 1 and *out stays null.
int UDPCheckConnection::IsFinished(tcpip_addrlist_t** out) {
  if (out) *out = nullptr;
  const Target* other = nullptr;
  bool waiting = false;
  for (const Target* t = targets_; t; t = t->next) {
    if (t->state == 0 && t->address.sa.sa_family == preferredFamily_) {
      if (out) *out = CreateTCPIPAddrListFromAddr(&t->address);
      return 1;
    }
    // Later matches overwrite earlier ones, so of several answers the one nearest the front of
    // Open's list is kept.
    if (t->state == 0) other = t;
    if (t->state == -100) waiting = true;
  }
  const uint32_t now = XTickCount();
  if (other && !otherNoted_) {
    otherNoted_ = true;
    otherTick_ = now;
  }
  if (waiting && !(otherNoted_ && other && now - otherTick_ > interval_)) return 0;
  if (out && other) *out = CreateTCPIPAddrListFromAddr(&other->address);
  return 1;
}

// An answer (1) wins over two foreign replies from one target (2), which win over targets still
// waiting (0); -1 means all have given up.
int UDPCheckConnection::IsFinished2() {
  bool foreign = false, waiting = false;
  for (const Target* t = targets_; t; t = t->next) {
    if (t->state == 0) return 1;
    if (t->foreignReplies >= 2) foreign = true;
    if (t->state == -100) waiting = true;
  }
  if (foreign) return 2;
  return waiting ? 0 : -1;
}

int UDPCheckConnection::SendsMade(int n) const {
  int i = 0;
  for (const Target* t = targets_; t; t = t->next, ++i)
    if (i == n) return static_cast<int>(t->sends);
  return -1;
}
