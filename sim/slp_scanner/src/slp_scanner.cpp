/*
 * Answers multicast SLP attribute requests and SNMP gets from one background thread, using canned
 * values from the configuration. The constructor opens and binds three sockets and starts the
 * thread last; Run() then waits on the stop pipe, the SLP socket and the SNMP socket, and hands
 * each datagram to AnswerProbe() or AnswerQuery(). Both record what came under the mutex, so that
 * a test can read copies while the thread runs. The configuration is not changed after
 * construction and is read without the lock.
 */
#include "sim/slp_scanner.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "plat/clock.h"

namespace sim {

namespace {

using Bytes = SlpScanner::Bytes;

// Uses the shortest length form: 5 bytes of content give 05, 200 give 81 C8, and 300 give 82 01
// 2C. Two length bytes are the most it writes, so content must stay below 65536 bytes.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81), out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82), out.push_back(static_cast<uint8_t>(n >> 8)), out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 1.3.6.1.2.1.25.3.2.1.3.1 and 1.3.6.1.2.1.2.2.1.6.1 as BER content.
const Bytes kHrDeviceDescr = {0x2B, 6, 1, 2, 1, 25, 3, 2, 1, 3, 1};
// The first two arcs share one byte, 1 * 40 + 3 = 0x2B; each later arc is below 128 and so fits in
// a byte of its own.
const Bytes kIfPhysAddress = {0x2B, 6, 1, 2, 1, 2, 2, 1, 6, 1};

// One TLV at p: its tag, content start and length; false past the end.
bool readTlv(const Bytes& b, size_t& p, uint8_t& tag, size_t& start, size_t& length) {
  if (p + 2 > b.size()) return false;
  tag = b[p];
  size_t n = b[p + 1];
  size_t q = p + 2;
  // With the high bit set, the low bits count the length bytes that follow: 82 01 2C gives (1 <<
  // 8) | 0x2C = 300. The indefinite form (80) and lengths of more than two bytes are refused.
  if (n & 0x80) {
    const size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 2 || q + bytes > b.size()) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | b[q++];
  }
  if (q + n > b.size()) return false;
  // The content is now known to lie inside the buffer, so callers may slice it unchecked. p is not
  // moved: the caller sets it to start to go into the element, or to start + length to step over
  // it.
  start = q;
  length = n;
  return true;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(plat::now()).count();
}

}  // namespace

// A colon in the address selects IPv6 for all three sockets. The first step that fails leaves its
// text in error_ and returns before the thread starts; the destructor closes whatever was opened.
SlpScanner::SlpScanner(Config config) : config_(std::move(config)) {
  const bool v6 = config_.address.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  slp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  reply_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  snmp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (slp_ < 0 || reply_ < 0 || snmp_ < 0 || ::pipe(stop_) != 0) {
    error_ = "sockets";
    return;
  }
  const int one = 1;
  ::setsockopt(slp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Several scanners share one namespace: each hears only the interfaces it joined on, as a
  // scanner of its own on that link would.
  const int none = 0;
  // The address stays all zeros, the wildcard: a socket bound to the scanner's own address would
  // not receive datagrams sent to the group.
  sockaddr_storage any{};
  socklen_t length = 0;
  if (v6) {
    ::setsockopt(slp_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(slp_, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &none, sizeof none);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(config_.slpPort);
    length = sizeof(sockaddr_in6);
  } else {
    ::setsockopt(slp_, IPPROTO_IP, IP_MULTICAST_ALL, &none, sizeof none);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&any);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(config_.slpPort);
    length = sizeof(sockaddr_in);
  }
  if (::bind(slp_, reinterpret_cast<sockaddr*>(&any), length) != 0) {
    error_ = "bind to the SLP port";
    return;
  }
  for (const std::string& on : config_.listenOn) {
    int r = -1;
    if (v6) {
      ipv6_mreq m{};
      ::inet_pton(AF_INET6, "ff02::140", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = ::if_nametoindex(on.c_str());
      r = ::setsockopt(slp_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    } else {
      ip_mreq m{};
      ::inet_pton(AF_INET, "224.0.2.3", &m.imr_multiaddr);
      ::inet_pton(AF_INET, on.c_str(), &m.imr_interface);
      r = ::setsockopt(slp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    if (r != 0) {
      error_ = "join the SLP group on " + on;
      return;
    }
  }
  sockaddr_storage own{};
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&own);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, config_.address.c_str(), &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&own);
    in4->sin_family = AF_INET;
    ::inet_pton(AF_INET, config_.address.c_str(), &in4->sin_addr);
  }
  // Port 0 here, so replies leave from the scanner's address on a port the kernel picks. The same
  // structure then gets the SNMP port for the agent's socket.
  if (::bind(reply_, reinterpret_cast<sockaddr*>(&own), length) != 0) {
    error_ = "bind to " + config_.address;
    return;
  }
  if (v6)
    reinterpret_cast<sockaddr_in6*>(&own)->sin6_port = htons(config_.snmpPort);
  else
    reinterpret_cast<sockaddr_in*>(&own)->sin_port = htons(config_.snmpPort);
  if (::bind(snmp_, reinterpret_cast<sockaddr*>(&own), length) != 0) {
    error_ = "bind the SNMP agent to " + config_.address;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

SlpScanner::~SlpScanner() {
  if (thread_.joinable()) {
    // The byte wakes the poll in Run(). The sockets are closed after the join, so the thread never
    // polls a closed descriptor.
    const char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {slp_, reply_, snmp_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<SlpScanner::Bytes> SlpScanner::Probes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return probes_;
}

std::vector<int64_t> SlpScanner::ProbeTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return probeTimes_;
}

std::vector<SlpScanner::Query> SlpScanner::Queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

void SlpScanner::Run() {
  for (;;) {
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {slp_, POLLIN, 0}, {snmp_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    // Checked before the sockets, so requests still waiting at shutdown are left unanswered.
    if (fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t buffer[2048];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const Bytes request(buffer, buffer + n);
      if (i == 1)
        AnswerProbe(request, from, length);
      else
        AnswerQuery(request, from, length);
    }
  }
}

void SlpScanner::AnswerProbe(const Bytes& request, const sockaddr_storage& from, socklen_t fromLength) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the checks below, so Probes() also holds datagrams that get no reply. Both
    // vectors grow under one lock and keep matching indexes.
    probes_.push_back(request);
    probeTimes_.push_back(nowMs());
  }
  // Bytes 10 and 11 hold the transaction id, hence the minimum of 12; function 6 is the attribute
  // request.
  if (request.size() < 12 || request[1] != 6) return;
  const uint16_t xid = config_.xid ? *config_.xid : static_cast<uint16_t>((request[10] << 8) | request[11]);
  // Bytes 2 to 4 are a placeholder for the total length, known only once the attributes are in.
  // For 100 bytes of attributes it is 18 + 2 + 100 = 120, written as 0, 0, 120.
  Bytes reply = {2, config_.function, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(xid >> 8),
                 static_cast<uint8_t>(xid), 0, 2, 'e', 'n', 0, 0};
  const std::string& a = config_.attributes;
  reply.push_back(static_cast<uint8_t>(a.size() >> 8));
  reply.push_back(static_cast<uint8_t>(a.size()));
  reply.insert(reply.end(), a.begin(), a.end());
  reply[2] = static_cast<uint8_t>(reply.size() >> 16);
  reply[3] = static_cast<uint8_t>(reply.size() >> 8);
  reply[4] = static_cast<uint8_t>(reply.size());
  ::sendto(reply_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
}

// Walks the request one element at a time and gives up without a record or a reply at the first
// unexpected tag. Community and id are kept because the reply must repeat them for the asker to
// match it.
void SlpScanner::AnswerQuery(const Bytes& request, const sockaddr_storage& from, socklen_t fromLength) {
  // message { version, community, GetRequest { id, status, index, { { oid, null } } } }
  size_t p = 0, start = 0, length = 0;
  uint8_t tag = 0;
  if (!readTlv(request, p, tag, start, length) || tag != 0x30) return;
  p = start;
  Bytes community;
  if (!readTlv(request, p, tag, start, length) || tag != 0x02) return;
  p = start + length;
  if (!readTlv(request, p, tag, start, length) || tag != 0x04) return;
  community.assign(request.begin() + static_cast<long>(start), request.begin() + static_cast<long>(start + length));
  p = start + length;
  if (!readTlv(request, p, tag, start, length) || tag != 0xA0) return;
  p = start;
  if (!readTlv(request, p, tag, start, length) || tag != 0x02) return;
  const Bytes id(request.begin() + static_cast<long>(start), request.begin() + static_cast<long>(start + length));
  p = start + length;
  for (int skip = 0; skip < 2; ++skip) {
    if (!readTlv(request, p, tag, start, length)) return;
    p = start + length;
  }
  if (!readTlv(request, p, tag, start, length) || tag != 0x30) return;
  p = start;
  // Only the first binding is looked at; others in the same request are ignored.
  if (!readTlv(request, p, tag, start, length) || tag != 0x30) return;
  p = start;
  if (!readTlv(request, p, tag, start, length) || tag != 0x06) return;
  const Bytes oid(request.begin() + static_cast<long>(start), request.begin() + static_cast<long>(start + length));
  const bool model = oid == kHrDeviceDescr;
  if (!model && oid != kIfPhysAddress) return;
  int served = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back({model ? "hrDeviceDescr" : "ifPhysAddress", nowMs()});
    // Takes the count before this request, over both objects together. With silentFor at 2, the
    // requests counted 0 and 1 get no answer and the third does.
    served = snmpRequests_++;
  }
  if (served < config_.silentFor) return;
  const std::optional<Bytes>& value = model ? config_.model : config_.mac;
  if (!value) return;
  // Built from the inside out, since each element's length has to be known before it can be
  // wrapped in the next.
  const Bytes binding = tlv(0x30, cat({tlv(0x06, oid), tlv(0x04, *value)}));
  const Bytes pdu = tlv(0xA2, cat({tlv(0x02, id), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, binding)}));
  const Bytes message = tlv(0x30, cat({tlv(0x02, {0}), tlv(0x04, community), pdu}));
  ::sendto(snmp_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
}

}  // namespace sim
