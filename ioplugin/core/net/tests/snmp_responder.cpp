/*
 * Builds SNMP messages byte by byte and runs a UDP peer that answers requests as a test dictates.
 * The builders nest: values are wrapped into bindings, then a PDU, then the whole message. A
 * Responder binds its sockets first and then starts a thread that records a request, passes it to
 * the handler and sends back the replies it returns. The request log is shared with the test's
 * thread under a mutex, and a pipe tells the thread to stop before the sockets are closed.
 */
#include "snmp_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ionet_test {

// Lengths below 128 take one byte; longer ones start with 81 or 82, giving the number of length
// bytes that follow. So 127 is 7F, 200 is 81 C8 and 300 is 82 01 2C. Content must stay below 65536
// bytes, as two length bytes are the longest form built.
Bytes BerLength(size_t n) {
  if (n < 128) return {static_cast<uint8_t>(n)};
  if (n < 256) return {0x81, static_cast<uint8_t>(n)};
  return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes BerTLV(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes len = BerLength(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Starts from all eight big-endian bytes and drops a leading byte while the next one still shows
// the same sign. Thus 128 stays 00 80, -1 shrinks to FF, and 0 keeps its single 00.
Bytes BerInt(int64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (i * 8)));
  // Drop redundant leading bytes.
  while (b.size() > 1 && ((b[0] == 0x00 && !(b[1] & 0x80)) || (b[0] == 0xFF && (b[1] & 0x80))))
    b.erase(b.begin());
  return b;
}

Bytes BerOID(const std::vector<uint32_t>& oid) {
  Bytes out;
  // The first two components share one byte: 1.3 becomes 1 * 40 + 3 = 43, or 2B. An OID with fewer
  // than two components encodes to nothing.
  if (oid.size() >= 2) out.push_back(static_cast<uint8_t>(oid[0] * 40 + oid[1]));
  for (size_t i = 2; i < oid.size(); ++i) {
    uint32_t v = oid[i];
    // Seven-bit groups are built from the lowest up, and those placed in front carry the high bit
    // to say that more follow. 300 gives 2C first, then 82 before it: 82 2C.
    Bytes groups{static_cast<uint8_t>(v & 0x7F)};
    while (v >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
    out.insert(out.end(), groups.begin(), groups.end());
  }
  return out;
}

// Works from the inside out, because an outer length can be written only once its content is
// complete. The request id is taken as raw content bytes, so a reply can echo exactly the encoding
// the client sent.
Bytes BerMessage(const std::string& community, uint8_t pduTag, const Bytes& requestId,
                 int errorStatus, int errorIndex, const std::vector<Var>& vars) {
  Bytes list;
  for (const auto& v : vars) {
    Bytes binding = BerTLV(0x06, BerOID(v.oid));
    Bytes value = BerTLV(v.type, v.value);
    binding.insert(binding.end(), value.begin(), value.end());
    Bytes b = BerTLV(0x30, binding);
    list.insert(list.end(), b.begin(), b.end());
  }
  Bytes pdu = BerTLV(0x02, requestId);
  for (const Bytes& part : {BerTLV(0x02, BerInt(errorStatus)), BerTLV(0x02, BerInt(errorIndex)),
                            BerTLV(0x30, list)})
    pdu.insert(pdu.end(), part.begin(), part.end());
  // Version 0 on the wire means SNMPv1.
  Bytes msg = BerTLV(0x02, {0x00});
  Bytes comm = BerTLV(0x04, Bytes(community.begin(), community.end()));
  msg.insert(msg.end(), comm.begin(), comm.end());
  Bytes p = BerTLV(pduTag, pdu);
  msg.insert(msg.end(), p.begin(), p.end());
  return BerTLV(0x30, msg);
}

std::vector<uint32_t> ParseOID(const std::string& dotted) {
  std::vector<uint32_t> out;
  uint64_t v = 0;
  bool any = false;
  for (char c : dotted) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      any = true;
    } else if (c == '.') {
      if (any) out.push_back(static_cast<uint32_t>(v));
      v = 0;
      any = false;
    }
  }
  if (any) out.push_back(static_cast<uint32_t>(v));
  return out;
}

Var StringVar(const std::string& oid, const std::string& text) {
  return Var{ParseOID(oid), 0x04, Bytes(text.begin(), text.end())};
}

Bytes RequestIdOf(const Bytes& r) {
  // 30 L 02 01 00 04 L community PDU L 02 n id
  size_t i = 0;
  // Reads the length at i and leaves i on the first content byte; 82 01 2C yields 300. It fails if
  // the input ends inside the length.
  auto skipLen = [&](size_t& len) {
    if (i >= r.size()) return false;
    uint8_t b = r[i++];
    if (b < 0x80) {
      len = b;
      return true;
    }
    len = 0;
    for (int n = b & 0x7F; n > 0; --n) {
      if (i >= r.size()) return false;
      len = (len << 8) | r[i++];
    }
    return true;
  };
  size_t len = 0;
  if (r.size() < 2 || r[i++] != 0x30 || !skipLen(len)) return {};
  if (i >= r.size() || r[i++] != 0x02 || !skipLen(len)) return {};
  // A false length may carry i past the end; the bounds check that opens the next step catches
  // this before anything is read.
  i += len;
  if (i >= r.size() || r[i++] != 0x04 || !skipLen(len)) return {};
  i += len;
  if (i >= r.size()) return {};
  // The PDU tag is stepped over unchecked, so any kind of request is accepted.
  ++i;
  if (!skipLen(len) || i >= r.size() || r[i++] != 0x02 || !skipLen(len) || i + len > r.size()) return {};
  return Bytes(r.begin() + static_cast<long>(i), r.begin() + static_cast<long>(i + len));
}

namespace {

int openBound(int family, uint16_t port, uint16_t* bound, bool anyAddress = false) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Without this, an IPv6 socket bound to every address could also claim the IPv4 side of its
  // port.
  const int v6only = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  tcpip_addr_t a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    a.in4.sin_family = AF_INET;
    a.in4.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    a.in4.sin_port = htons(port);
    len = sizeof a.in4;
  } else {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_addr = anyAddress ? in6addr_any : in6addr_loopback;
    a.in6.sin6_port = htons(port);
    len = sizeof a.in6;
  }
  if (::bind(fd, &a.sa, len) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks the number, so it has to be read back after the bind.
  socklen_t got = sizeof a;
  ::getsockname(fd, &a.sa, &got);
  if (bound) *bound = ntohs(family == AF_INET ? a.in4.sin_port : a.in6.sin6_port);
  return fd;
}

}  // namespace

// The IPv4 socket stays open while the same number is tried on IPv6, which shows that the port is
// free on both at once. Both are closed before returning, so another program can still take it.
// After 20 failed attempts the result is 0.
uint16_t FreeUdpPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    const int a = openBound(AF_INET, 0, &port);
    if (a < 0) continue;
    const int b = openBound(AF_INET6, port, nullptr);
    ::close(a);
    if (b >= 0) {
      ::close(b);
      return port;
    }
  }
  return 0;
}

Responder::Responder(int family, Handler handler, uint16_t port, Bind bind)
    : family_(family), handler_(std::move(handler)) {
  fd_ = openBound(family, port, &port_, bind == Bind::AnyAddress);
  other_ = openBound(family, 0, nullptr, bind == Bind::AnyAddress);
  // The thread starts last, since Run uses both sockets and the pipe. If one of them is lacking,
  // no thread runs and the destructor closes whatever was opened.
  if (fd_ < 0 || other_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { Run(); });
}

// The byte in the pipe wakes the poll in Run. The join must come before the closes, or the thread
// could use a descriptor that is already closed or reused.
Responder::~Responder() {
  if (stop_[1] >= 0) {
    const char c = 1;
    (void)!::write(stop_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, other_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<Bytes> Responder::received() {
  // Run appends from its own thread, so the caller gets a copy made under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

tcpip_addrlist_t* Responder::AddressList() const {
  tcpip_addr_t a{};
  if (family_ == AF_INET) {
    a.in4.sin_family = AF_INET;
    a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.in4.sin_port = htons(port_);
  } else {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_addr = in6addr_loopback;
    a.in6.sin6_port = htons(port_);
  }
  return CreateTCPIPAddrListFromAddr(&a);
}

void Responder::Run() {
  for (int loops = 0; loops < 1000000; ++loops) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, 10000) < 0) return;
    // The stop pipe is looked at before the request socket, so waiting datagrams do not delay the
    // shutdown.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    uint8_t buf[4096];
    tcpip_addr_t from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, &from.sa, &fromLen);
    if (n < 0) continue;
    Bytes request(buf, buf + n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request is logged and counted before the handler runs, so a client that has its reply
      // finds the request in received() already.
      received_.push_back(request);
    }
    requests_.fetch_add(1);
    // An empty list from the handler means silence; several replies go out in order, all to the
    // sender of the request.
    for (const Reply& r : handler_(request))
      ::sendto(r.fromOtherPort ? other_ : fd_, r.bytes.data(), r.bytes.size(), 0, &from.sa, fromLen);
  }
}

}  // namespace ionet_test
