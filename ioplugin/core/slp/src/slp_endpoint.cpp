// The probe thread of the SLP scanner search: one context per local interface, each with a
// multicast socket for the attribute requests and a query socket for the SNMP follow-up.
#include "ioplex/slp/slp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "ioplex/net/net_settings.h"
#include "plat/clock.h"
#include "plat/log.h"

// One host that answered a probe, known within its context by its numeric address text. It is
// never removed before the context goes, so pointers to it stay valid until then.
struct SLPEndpoint::Responder {
  tcpip_addr_t address{};  // port: SNMP
  int state = 0;           // 0 needs the model name, 1 the MAC, -1 complete
  // Counts the tries for the value now missing. ReadQuery sets it back to 0 when a value arrives,
  // so the name and the MAC each get the full number of tries.
  int queries = 0;
  uint64_t lastQuery = 0;
  // Id of the latest request only: an answer to an earlier try is compared with this one and
  // refused.
  int32_t requestId = 0;
  bool reported = false;
  bool givenUp = false;
  std::string host;
  char name[kSLPMaxName + 1] = {};
  char mac[kSLPMacDigits + 1] = {};

  // Two separate tests, so one call can go from 0 straight to -1 when both texts are there. With
  // only the MAC known the state stays 0 until the name arrives, and then skips the MAC query.
  void Advance() {
    if (state == 0 && name[0]) state = 1;
    if (state == 1 && mac[0]) state = -1;
  }
};

// Owns its two sockets and its responders. At most one probe and one query wait here for their
// socket to become writable.
struct SLPEndpoint::Context {
  int family = AF_INET;
  tcpip_addr_t destination{};
  int multicast = -1;
  int query = -1;
  // Above 0 it counts the probes sent, and only then are the sockets read. At -1 the context
  // neither sends nor reads any more.
  int probes = 0;  // -1 once a send failed
  uint64_t lastProbe = 0;
  std::vector<uint8_t> probePending;
  std::vector<uint8_t> queryPending;
  // Borrowed from responders, and meaningful only while queryPending holds data.
  Responder* queryFor = nullptr;
  std::vector<Responder*> responders;

  ~Context() {
    if (multicast >= 0) ::close(multicast);
    if (query >= 0) ::close(query);
    for (Responder* r : responders) delete r;
  }
};

namespace {

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(plat::now()).count());
}

// Non-blocking, because one thread serves the sockets of all interfaces and must not get stuck in
// one of them.
int udpSocket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the address in host byte order. The port stays 0, so the system picks a free one.
int boundIPv4(uint32_t address) {
  const int fd = udpSocket(AF_INET);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string hostText(const sockaddr* sa, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(sa, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

bool isSendRetry(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// 1 sent whole, 0 try again when writable, -1 failed.
int sendPending(int fd, std::vector<uint8_t>& pending, const tcpip_addr_t& to) {
  // After a retryable error the pending bytes stay untouched, so the caller can offer the same
  // datagram again once poll reports the socket writable.
  const ssize_t n = ::sendto(fd, pending.data(), pending.size(), MSG_NOSIGNAL, &to.sa, TCPIPAddrLength(&to));
  if (n < 0) return isSendRetry(errno) ? 0 : -1;
  pending.erase(pending.begin(), pending.begin() + std::min<ssize_t>(n, static_cast<ssize_t>(pending.size())));
  return pending.empty() ? 1 : 0;
}

// Needs all 12 digits, as two characters are copied at each step whatever the text's length:
// "001122AABBCC" becomes "00:11:22:AA:BB:CC".
std::string colonMac(const char* mac) {
  std::string out;
  for (int i = 0; i < kSLPMacDigits; i += 2) {
    if (i) out.push_back(':');
    out.append(mac + i, 2);
  }
  return out;
}

}  // namespace

SLPEndpoint::SLPEndpoint() = default;

// The probe thread works on this object's members, so it has to be joined before they go.
SLPEndpoint::~SLPEndpoint() { Close(); }

int SLPEndpoint::SetMulticastIntervalMilliSec(int ms) {
  interval_.store(ms);
  return 0;
}

uint32_t SLPEndpoint::MulticastIntervalMilliSec() const {
  const int ms = interval_.load();
  if (ms == 0) return kSLPDefaultIntervalMs;
  // Compared as signed numbers, so a negative setting also gives 2000 instead of turning into a
  // huge interval; 500 gives 2000, 5000 stays 5000.
  return ms < static_cast<int>(kSLPMinimumIntervalMs) ? kSLPMinimumIntervalMs : static_cast<uint32_t>(ms);
}

int SLPEndpoint::Open(_LocalIPList* ipv4, _LocalIPList* ipv6, SLPEndpointCallback callback, void* context) {
  // thread_ stays set after a Cancel or when the probe ends by itself, so a Close is needed before
  // the next Open.
  if (thread_) return -1;
  if (!ipv4 && !ipv6) return -1;
  callback_ = callback;
  context_ = context;
  ipv4_ = ipv4;
  ipv6_ = ipv6;
  request4Length_ = SetupSLPProbeCommand(request4_, kSLPXidIPv4);
  request6Length_ = SetupSLPProbeCommand(request6_, kSLPXidIPv6);
  thread_ = new (std::nothrow) XThread(1);
  // Starting the thread comes last: it reads the lists, the callback and both requests without a
  // lock, so they must be complete by then.
  if (!thread_ || request4Length_ == 0 || request6Length_ == 0 ||
      thread_->Open(&SLPEndpoint::ProbeThread, this) != 0) {
    Close();
    return -1;
  }
  return 0;
}

int SLPEndpoint::Cancel() {
  cancel_.store(true);
  return 0;
}

int SLPEndpoint::Close() {
  // Set before the join so that the probe loop ends. Calling Close from the callback would make
  // the probe thread wait for itself.
  cancel_.store(true);
  if (thread_) {
    thread_->Close();
    delete thread_;
    thread_ = nullptr;
  }
  ipv4_ = ipv6_ = nullptr;
  callback_ = nullptr;
  context_ = nullptr;
  // Cleared only after the join; left set, it would end the next Open's probe at once.
  cancel_.store(false);
  return 0;
}

void* SLPEndpoint::ProbeThread(void* self) {
  auto* e = static_cast<SLPEndpoint*>(self);
  e->thread_->SetState(1);
  // An exception leaving a thread function would end the process. Caught here, it still lets the
  // state below be set to 2.
  try {
    e->Probe();
  } catch (...) {
    plat::logError("SLP probe: ended by an exception");
  }
  e->thread_->SetState(2);
  return nullptr;
}

// Adds a context for each usable address and skips one whose sockets cannot be made, so the other
// interfaces still probe. Probe deletes the contexts.
void SLPEndpoint::SetupContexts(std::vector<Context*>& contexts) {
  for (_LocalIPList* l = ipv4_; l; l = l->next) {
    if (l->family != 0) continue;
    auto* c = new (std::nothrow) Context;
    if (!c) return;
    c->family = AF_INET;
    c->multicast = boundIPv4(l->address);
    c->query = boundIPv4(l->address);
    if (c->multicast < 0 || c->query < 0) {
      delete c;
      continue;
    }
    // Binding sets only the source address; this option decides which interface the multicast
    // leaves by. The TTL of 1 keeps it on the local network.
    in_addr interface{htonl(l->address)};
    ::setsockopt(c->multicast, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    const unsigned char ttl = 1;
    ::setsockopt(c->multicast, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    c->destination.in4.sin_family = AF_INET;
    c->destination.in4.sin_port = htons(IoplexServicePort(kIoplexSLPPort));
    ::inet_pton(AF_INET, kSLPMulticastIPv4, &c->destination.in4.sin_addr);
    contexts.push_back(c);
  }
  for (_LocalIPList* l = ipv6_; l; l = l->next) {
    if (l->family != 1) continue;
    auto* c = new (std::nothrow) Context;
    if (!c) return;
    c->family = AF_INET6;
    c->multicast = udpSocket(AF_INET6);
    c->query = udpSocket(AF_INET6);
    if (c->multicast < 0 || c->query < 0) {
      delete c;
      continue;
    }
    const unsigned int index = l->interfaceIndex;
    ::setsockopt(c->multicast, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    c->destination.in6.sin6_family = AF_INET6;
    c->destination.in6.sin6_port = htons(IoplexServicePort(kIoplexSLPPort));
    // ff02:: addresses are link-local, so the destination is complete only together with the
    // interface index.
    c->destination.in6.sin6_scope_id = index;
    ::inet_pton(AF_INET6, kSLPMulticastIPv6, &c->destination.in6.sin6_addr);
    contexts.push_back(c);
  }
}

// Sends a first probe on each interface, then loops: poll, read, report, send what is due.
// Everything happens on this thread, so contexts and responders need no lock.
void SLPEndpoint::Probe() {
  std::vector<Context*> contexts;
  SetupContexts(contexts);
  if (!contexts.empty() && !cancel_.load()) {
    for (Context* c : contexts) {
      SendProbe(*c, nowMs(), false);
      SendQueries(*c, nowMs(), false);
    }
    // Two slots per context: multicast at 2i, query at 2i + 1, so context 3 uses 6 and 7.
    std::vector<pollfd> fds(contexts.size() * 2);
    while (!thread_->IsCloseRequested() && !cancel_.load()) {
      for (size_t i = 0; i < contexts.size(); ++i) {
        const Context& c = *contexts[i];
        const bool reading = c.probes > 0;
        // Asked for only while something is pending: an idle UDP socket is nearly always writable,
        // and poll would return at once on every pass.
        const short probeWrite = c.probes >= 0 && !c.probePending.empty() ? POLLOUT : 0;
        const short queryWrite = c.probes >= 0 && !c.queryPending.empty() ? POLLOUT : 0;
        fds[2 * i] = {c.multicast, static_cast<short>((reading ? POLLIN : 0) | probeWrite), 0};
        fds[2 * i + 1] = {c.query, static_cast<short>((reading ? POLLIN : 0) | queryWrite), 0};
      }
      // The timeout bounds how long a Cancel goes unnoticed on a quiet network, and lets probes
      // and queries that came due go out.
      const int r = plat::pollFor(fds.data(), fds.size(), std::chrono::milliseconds(200));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r > 0) {
        for (size_t i = 0; i < contexts.size(); ++i) {
          if (fds[2 * i].revents & POLLIN) ReadMulticast(*contexts[i]);
          if (fds[2 * i + 1].revents & POLLIN) ReadQuery(*contexts[i]);
        }
        Report(contexts);
      }
      const uint64_t now = nowMs();
      for (size_t i = 0; i < contexts.size(); ++i) {
        SendProbe(*contexts[i], now, (fds[2 * i].revents & POLLOUT) != 0);
        SendQueries(*contexts[i], now, (fds[2 * i + 1].revents & POLLOUT) != 0);
      }
    }
  }
  for (Context* c : contexts) delete c;
}

void SLPEndpoint::SendProbe(Context& c, uint64_t now, bool writable) {
  if (c.probes < 0) return;
  if (c.probePending.empty()) {
    if (c.probes > 0 && now - c.lastProbe < MulticastIntervalMilliSec()) return;
    const uint8_t* request = c.family == AF_INET ? request4_ : request6_;
    const int length = c.family == AF_INET ? request4Length_ : request6Length_;
    // A copy, since sendPending eats what it has sent and the request is needed again for the next
    // round.
    c.probePending.assign(request, request + length);
  } else if (!writable) {
    return;
  }
  const int sent = sendPending(c.multicast, c.probePending, c.destination);
  if (sent < 0) {
    plat::logError(std::string("SLP probe: an interface stops probing: ") + std::strerror(errno));
    c.probes = -1;
    c.probePending.clear();
  } else if (sent > 0) {
    ++c.probes;
    // The interval runs from the moment the datagram really went out, not from when it first
    // became due.
    c.lastProbe = now;
  }
}

void SLPEndpoint::SendQueries(Context& c, uint64_t now, bool writable) {
  if (c.probes < 0) return;
  // A query left over from an earlier pass goes first, to the responder it was made for. Until it
  // is gone the single buffer cannot take another.
  if (!c.queryPending.empty()) {
    if (!writable) return;
    Responder* r = c.queryFor;
    const int sent = sendPending(c.query, c.queryPending, r->address);
    if (sent == 0) return;
    if (sent < 0) {
      r->givenUp = true;
      c.queryPending.clear();
    } else {
      ++r->queries;
      r->lastQuery = now;
    }
  }
  // Each pass sends to a responder at most once: the one just served is no longer due.
  for (Responder* r : c.responders) {
    // With 10 tries 3000 ms apart, the last goes out about 27 seconds after the first. A late
    // answer to it is still taken, as ReadQuery does not look at the count.
    if (r->state == -1 || r->givenUp || r->queries >= kSLPMaxQueriesPerResponder) continue;
    if (r->queries > 0 && now - r->lastQuery < kSLPQueryIntervalMs) continue;
    uint8_t buffer[kSLPMessageSize];
    const int length = r->state == 0 ? SNMPPacketMaker_GetModelName(&r->requestId, buffer)
                                     : SNMPPacketMaker_GetMACAddress(&r->requestId, buffer);
    if (length <= 0) {
      r->givenUp = true;
      continue;
    }
    c.queryPending.assign(buffer, buffer + length);
    c.queryFor = r;
    const int sent = sendPending(c.query, c.queryPending, r->address);
    // The buffer is now occupied, so the remaining responders wait for a later pass.
    if (sent == 0) return;
    if (sent < 0) {
      r->givenUp = true;
      c.queryPending.clear();
      continue;
    }
    ++r->queries;
    r->lastQuery = now;
  }
}

void SLPEndpoint::ReadMulticast(Context& c) {
  tcpip_addr_t from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = ::recvfrom(c.multicast, receive_, sizeof receive_, 0, &from.sa, &fromLength);
  if (n < 0) return;
  if (from.sa.sa_family != AF_INET && from.sa.sa_family != AF_INET6) return;
  if (IsLoopbackIPAddress(&from.sa)) return;
  const std::string host = hostText(&from.sa, fromLength);
  if (host.empty()) return;
  // A scanner answers each round of probes; only its first accepted reply makes a responder, and
  // what that reply lacked is left to SNMP.
  for (const Responder* r : c.responders)
    if (r->host == host) return;
  if (!IsSLPReplyTo(receive_, n, c.family == AF_INET ? kSLPXidIPv4 : kSLPXidIPv6)) return;
  if (c.responders.size() >= static_cast<size_t>(kSLPMaxRespondersPerInterface)) return;
  auto* r = new (std::nothrow) Responder;
  if (!r) return;
  // Copied whole, so an IPv6 scope id is kept, and only the port is changed for the queries.
  r->address = from;
  if (from.sa.sa_family == AF_INET)
    r->address.in4.sin_port = htons(IoplexServicePort(kIoplexSNMPPort));
  else
    r->address.in6.sin6_port = htons(IoplexServicePort(kIoplexSNMPPort));
  r->host = host;
  // The result is not needed: whatever was not found stays empty, and Advance then picks the first
  // query.
  AnalyzeSLPReadData(receive_, n, r->name, r->mac);
  r->Advance();
  c.responders.push_back(r);
}

void SLPEndpoint::ReadQuery(Context& c) {
  tcpip_addr_t from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = ::recvfrom(c.query, receive_, sizeof receive_, 0, &from.sa, &fromLength);
  if (n < 0) return;
  const std::string host = hostText(&from.sa, fromLength);
  if (host.empty()) return;
  for (Responder* r : c.responders) {
    if (r->host != host) continue;
    bool found = false;
    // The state chooses the parser, so a datagram fills at most one field. The parsers clear their
    // output on failure, which loses nothing as the field is still empty here.
    if (r->state == 0 && !r->name[0]) {
      found = SMNPParser_GetModelName(r->requestId, receive_, n, r->name) == 0 && r->name[0];
    } else if (r->state == 1 && !r->mac[0]) {
      found = SMNPParser_GetMACAddress(r->requestId, receive_, n, r->mac) == 0 && r->mac[0];
    }
    if (found) {
      // Makes the query for the next value due at once, in the same pass of the loop.
      r->queries = 0;
      r->lastQuery = 0;
    }
    r->Advance();
  }
}

void SLPEndpoint::Report(std::vector<Context*>& contexts) {
  for (Context* c : contexts) {
    for (Responder* r : c->responders) {
      if (r->reported || r->state != -1 || r->host.empty() || !r->name[0] || !r->mac[0]) continue;
      // Kept per responder, so a scanner seen on two interfaces, or over both IPv4 and IPv6, is
      // reported once for each.
      r->reported = true;
      if (!callback_) continue;
      plat::Value scanner = plat::Value::dictionary();
      scanner.set("InfoScannerName", plat::Value::string(r->name));
      scanner.set("InfoTargetName", plat::Value::string(r->host));
      scanner.set("InfoMACAddress", plat::Value::string(colonMac(r->mac)));
      scanner.set("InfoScannerTargetType", plat::Value::string(c->family == AF_INET ? "IPv4" : "IPv6"));
      // Runs on the probe thread: until it returns, no interface is read or probed.
      callback_(context_, scanner);
    }
  }
}
