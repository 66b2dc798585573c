/*
 * Sockets and the hub talk over loopback UDP, and the first byte of each message tells its kind.
 * Opening a socket connects it to the hub and sends a bind request; the hub records the sender's
 * UDP port with an AppleTalk address and answers with that address. From then on the UDP port
 * identifies the socket: data sent to the hub is looked up by it, given the recorded source and
 * passed on to the bindings that match the destination. The hub does this on one thread of its
 * own, and a mutex guards its configuration, filter and bindings against calls from other threads.
 */
#include "plat/ddp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plat/bytes.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/system.h"

namespace plat::ddp {

namespace {

// Messages between a socket and the hub, each a UDP datagram starting with its kind.
constexpr uint8_t kBind = 'B';       // type, node, socket
constexpr uint8_t kBound = 'b';      // result (0 ok), net, node, socket
constexpr uint8_t kUnbind = 'U';
constexpr uint8_t kConfig = 'I';
constexpr uint8_t kConfigReply = 'i';  // net, node, router, router net, router node, zone (length-prefixed)
constexpr uint8_t kData = 'D';         // a whole DDP datagram follows

// The hub's answers come back within microseconds; this only bounds a hub that is gone.
constexpr int kHubReplyMs = 2000;

// Zero means no port was set in the process, so hubPort() falls back to the environment.
std::atomic<uint16_t> gHubPort{0};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Non-blocking matters to both sides: the hub empties its queue until recvfrom fails, which on a
// blocking socket would hang the thread and keep stop() waiting.
int udpSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Waits for one reply of the given kind on a socket connected to the hub (real time: the hub
// is a process or thread on this machine, not a printer).
ssize_t awaitReply(int fd, uint8_t kind, uint8_t* buffer, size_t capacity) {
  // The deadline is fixed once, so interrupted waits and replies of the wrong kind use up the same
  // two seconds instead of starting them again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHubReplyMs);
  for (int round = 0; round < 64; ++round) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout and a failed poll both end in ETIMEDOUT below; only a failed recv hands its own
    // errno to the caller.
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return -1;
    // A datagram of another kind is consumed and dropped here. A return value is therefore at
    // least 1, which lets interfaceConfig() subtract the kind byte without underflow.
    if (n >= 1 && buffer[0] == kind) return n;
  }
  errno = ETIMEDOUT;
  return -1;
}

// Connecting a UDP socket sends nothing. It fixes the peer, so plain send and recv work and
// datagrams from other ports are not delivered, and it gives the socket the local port by which
// the hub knows it.
int connectToHub(int fd) {
  const uint16_t port = hubPort();
  if (port == 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  const sockaddr_in hub = loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
}

// "10.5.8" and the like: AppleTalk left the system with 10.6.
bool versionHasAppleTalk() {
  // The parts are compared as numbers, not text: "10.5.8" gives 10 and 5 and passes, while "10.15"
  // gives 10 and 15 and does not. Text without a leading number counts as having AppleTalk, like a
  // missing version file.
  auto text = productVersionText();
  if (!text) return true;  // no version file: nothing says otherwise
  const std::string& v = text.value();
  int major = 0, minor = 0;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && major < 1000) major = major * 10 + (v[i++] - '0');
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && minor < 1000) minor = minor * 10 + (v[i++] - '0');
  }
  if (major == 0) return true;
  return major < 10 || (major == 10 && minor < 6);
}

}  // namespace

// Appends to out rather than replacing it, because callers put the kind byte there first.
void writeHeader(std::vector<uint8_t>& out, const Header& h) {
  ByteWriter w;
  // The hop count sits in bits 10 to 13 above the 10-bit length: 2 hops and 20 bytes give 2048 +
  // 20 = 2068, or 0x0814. The largest datagram, 599 bytes, fits below the limit of 1023.
  w.u16be(static_cast<uint16_t>(((h.hops & 0x0F) << 10) | (h.length & 0x03FF)));
  w.u16be(0);  // no checksum
  w.u16be(h.destination.net);
  w.u16be(h.source.net);
  w.u8(h.destination.node);
  w.u8(h.source.node);
  w.u8(h.destination.socket);
  w.u8(h.source.socket);
  w.u8(h.type);
  const auto bytes = w.take();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<Header> readHeader(std::span<const uint8_t> datagram, std::string* why) {
  ByteReader r(datagram);
  Header h;
  uint16_t first = 0, checksum = 0;
  r.u16be(first);
  // Read only to step over the field; its value is not checked.
  r.u16be(checksum);
  r.u16be(h.destination.net);
  r.u16be(h.source.net);
  r.u8(h.destination.node);
  r.u8(h.source.node);
  r.u8(h.destination.socket);
  r.u8(h.source.socket);
  r.u8(h.type);
  // One check after the reads covers them all, so no field of h is used before it.
  if (!r.ok()) {
    if (why) *why = "datagram shorter than its 13-byte header";
    return std::nullopt;
  }
  h.hops = static_cast<uint8_t>((first >> 10) & 0x0F);
  h.length = first & 0x03FF;
  // The length must match exactly, so trailing bytes are refused as well as missing ones.
  if (h.length < kHeaderSize || h.length != datagram.size()) {
    if (why) *why = "length field does not match the datagram";
    return std::nullopt;
  }
  return h;
}

void setHubPort(uint16_t port) { gHubPort.store(port); }

uint16_t hubPort() {
  const uint16_t set = gHubPort.load();
  if (set) return set;
  const char* env = std::getenv("OV_DDP_HUB");
  if (!env || !*env) return 0;
  std::string_view text(env);
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) text = text.substr(colon + 1);
  unsigned long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return 0;
  }
  return static_cast<uint16_t>(port);
}

bool appleTalkAvailable() { return hubPort() != 0 && versionHasAppleTalk(); }

Result<InterfaceConfig> interfaceConfig() {
  if (!appleTalkAvailable()) return makeError("AppleTalk is not available", EAFNOSUPPORT);
  const int fd = udpSocket();
  if (fd < 0) return makeError("socket failed", errno);
  InterfaceConfig c;
  // The longest reply the hub builds is 41 bytes: the kind, 8 bytes of fixed fields and a zone of
  // up to 32.
  uint8_t reply[64];
  const uint8_t ask = kConfig;
  ssize_t n = -1;
  if (connectToHub(fd) == 0 && ::send(fd, &ask, 1, MSG_NOSIGNAL) == 1) n = awaitReply(fd, kConfigReply, reply, sizeof reply);
  // Saved before close(), which may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return makeError("the AppleTalk hub did not answer", err);
  ByteReader r(reply + 1, static_cast<size_t>(n) - 1);
  uint8_t router = 0, zoneLength = 0;
  r.u16be(c.net);
  r.u8(c.node);
  r.u8(router);
  r.u16be(c.routerNet);
  r.u8(c.routerNode);
  r.u8(zoneLength);
  std::span<const uint8_t> zone;
  r.bytes(zoneLength, zone);
  if (!r.ok() || zoneLength > 32) return makeError("malformed interface configuration", EPROTO);
  c.routerPresent = router != 0;
  c.zone.assign(zone.begin(), zone.end());
  return c;
}

// ---- Socket ----

Socket::~Socket() { close(); }

// An earlier binding is given up first, even if the new one then fails. The members are filled in
// only after the hub accepts, so a failed open leaves the socket closed.
Status Socket::open(uint8_t type, uint8_t socketNumber, uint8_t node) {
  close();
  if (!appleTalkAvailable()) return makeError("AppleTalk is not available", EAFNOSUPPORT);
  const int fd = udpSocket();
  if (fd < 0) return makeError("socket failed", errno);
  uint8_t reply[16];
  const uint8_t ask[4] = {kBind, type, node, socketNumber};
  ssize_t n = -1;
  if (connectToHub(fd) == 0 && ::send(fd, ask, sizeof ask, MSG_NOSIGNAL) == sizeof ask)
    n = awaitReply(fd, kBound, reply, sizeof reply);
  if (n < 6 || reply[1] != 0) {
    // A reply that arrived but refuses, or is too short, is reported as the address being in use;
    // otherwise errno still holds the reason from connect, send or the wait.
    const int err = n < 0 ? errno : EADDRINUSE;
    ::close(fd);
    return makeError("the AppleTalk hub refused the socket", err);
  }
  fd_ = fd;
  type_ = type;
  // The network number comes high byte first: 0x01 and 0x2C make 300.
  local_.net = static_cast<uint16_t>((reply[2] << 8) | reply[3]);
  local_.node = reply[4];
  local_.socket = reply[5];
  return okStatus();
}

// The unbind must go out before the descriptor is closed, since the hub finds the binding by the
// port it came from. No answer is awaited; if the message is lost, the hub keeps the binding until
// the same UDP port binds again or unbinds.
void Socket::close() {
  if (fd_ < 0) return;
  const uint8_t bye = kUnbind;
  (void)::send(fd_, &bye, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd_);
  fd_ = -1;
  local_ = {};
}

ssize_t Socket::sendTo(const Address& destination, const void* data, size_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (length > kMaxData || (length && !data)) {
    errno = EMSGSIZE;
    return -1;
  }
  std::vector<uint8_t> out;
  out.reserve(1 + kHeaderSize + length);
  out.push_back(kData);
  Header h;
  h.length = static_cast<uint16_t>(kHeaderSize + length);
  h.destination = destination;
  // The hub overwrites source and type from its own record, so these values do not decide what
  // receivers see.
  h.source = local_;
  h.type = type_;
  writeHeader(out, h);
  if (length) out.insert(out.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  const ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return -1;
  // Counts the caller's data only, without the kind byte and header that were also sent.
  return static_cast<ssize_t>(length);
}

ssize_t Socket::receive(void* buffer, size_t capacity) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  uint8_t in[1 + kMaxDatagram + 1];
  // Bounds how many stray messages one call skips; after 64 of them it reports EAGAIN even if more
  // are waiting.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd_, in, sizeof in, MSG_DONTWAIT);
    if (n < 0) {
      // A datagram the hub could not deliver earlier reports itself here; it is not ours to fail on.
      if (errno == ECONNREFUSED) continue;
      return -1;
    }
    if (n == 0) return 0;
    if (in[0] != kData) continue;  // a late control reply
    const size_t body = static_cast<size_t>(n) - 1;
    // The kind byte is stripped and the 13-byte header kept, so 5 bytes of data arrive as 18. What
    // does not fit in capacity is lost, as the datagram has already left the queue.
    const size_t take = body < capacity ? body : capacity;
    if (take) std::memcpy(buffer, in + 1, take);
    return static_cast<ssize_t>(take);
  }
  errno = EAGAIN;
  return -1;
}

// ---- Hub ----

Hub::Hub(InterfaceConfig config) : config_(std::move(config)) {}

// The thread uses the members, and destroying a std::thread that is still joinable ends the
// program, so it has to be joined first.
Hub::~Hub() { stop(); }

// Affects later requests only; existing bindings keep the network and node they were given.
void Hub::setConfig(const InterfaceConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
}

void Hub::setFilter(Filter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  filter_ = std::move(filter);
}

Status Hub::start() {
  if (fd_ >= 0) return okStatus();
  fd_ = udpSocket();
  if (fd_ < 0) return makeError("socket failed", errno);
  // Port 0 lets the kernel choose a free one, and getsockname then reads back which it was.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    // Closes whichever descriptors were opened before the failure; errno is saved first because
    // closing may change it.
    stop();
    return makeError("hub bind failed", err);
  }
  port_ = ntohs(a.sin_port);
  // Started last, because Serve() reads the descriptors without a lock and needs them in place.
  thread_ = std::thread([this] { Serve(); });
  return okStatus();
}

// The order matters: wake the thread, join it, and only then close the descriptors it polls.
// Calling this twice, or without a start, does no harm, since closed descriptors are set to -1.
void Hub::stop() {
  if (thread_.joinable()) {
    const char x = 1;
    (void)::write(wake_[1], &x, 1);
    thread_.join();
  }
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  port_ = 0;
}

void Hub::Serve() {
  uint8_t buffer[2048];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) return;
    // The wake byte is never read; its presence alone ends the thread.
    if (p[1].revents) return;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    // Drain what is waiting, a bounded batch at a time so a stop is seen.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      // Handle() reads the kind byte without a length check, so empty datagrams must stop here.
      if (n == 0 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      Handle(buffer, static_cast<size_t>(n), ntohs(from.sin_port));
    }
  }
}

// A failed send is ignored and the datagram is simply lost. Not waiting keeps one full buffer from
// holding up the hub's thread.
void Hub::SendToPort(uint16_t port, const void* p, size_t n) {
  const sockaddr_in to = loopback(port);
  (void)::sendto(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The lock is held for the whole call, including the filter and the sends, so bindings cannot
// change while a datagram is being forwarded.
void Hub::Handle(const uint8_t* p, size_t n, uint16_t fromPort) {
  std::unique_lock<std::mutex> lock(mutex_);
  switch (p[0]) {
    case kConfig: {
      ByteWriter w;
      w.u8(kConfigReply);
      w.u16be(config_.net);
      w.u8(config_.node);
      w.u8(config_.routerPresent ? 1 : 0);
      w.u16be(config_.routerNet);
      w.u8(config_.routerNode);
      // Cut to 32 because interfaceConfig() rejects a longer zone.
      const size_t zl = config_.zone.size() > 32 ? 32 : config_.zone.size();
      w.u8(static_cast<uint8_t>(zl));
      w.bytes(config_.zone.data(), zl);
      SendToPort(fromPort, w.data(), w.size());
      return;
    }
    case kBind: {
      if (n < 4) return;
      Binding b;
      b.type = p[1];
      b.address.net = config_.net;
      b.address.node = p[2] ? p[2] : config_.node;
      b.udpPort = fromPort;
      uint8_t result = 1;
      // A number is unique per node whatever the type or network, so two sockets of different
      // types on one node cannot share it.
      auto taken = [&](uint8_t s) {
        for (const Binding& o : bindings_)
          if (o.address.node == b.address.node && o.address.socket == s) return true;
        return false;
      };
      // Done before the search so that a port's own old binding does not block the number it asks
      // for again. The old binding is gone even if the new request is refused.
      std::erase_if(bindings_, [&](const Binding& o) { return o.udpPort == fromPort; });
      // A request for 255 is treated like 0 and gets the first free number from 128 to 254.
      if (p[3] != 0 && p[3] != kBroadcastNode) {
        if (!taken(p[3])) {
          b.address.socket = p[3];
          result = 0;
        }
      } else {
        for (unsigned s = 128; s <= 254; ++s) {
          if (!taken(static_cast<uint8_t>(s))) {
            b.address.socket = static_cast<uint8_t>(s);
            result = 0;
            break;
          }
        }
      }
      // On refusal nothing is recorded, and the reply carries result 1 with socket number 0.
      if (result == 0) bindings_.push_back(b);
      const uint8_t reply[6] = {kBound, result, static_cast<uint8_t>(b.address.net >> 8),
                                static_cast<uint8_t>(b.address.net), b.address.node, b.address.socket};
      SendToPort(fromPort, reply, sizeof reply);
      return;
    }
    case kUnbind:
      std::erase_if(bindings_, [&](const Binding& o) { return o.udpPort == fromPort; });
      return;
    case kData: {
      const Binding* from = nullptr;
      for (const Binding& o : bindings_)
        if (o.udpPort == fromPort) from = &o;
      // A port that has not been bound cannot send.
      if (!from) return;
      std::vector<uint8_t> datagram(p + 1, p + n);
      auto header = readHeader(datagram);
      if (!header) return;
      // The hub knows who sent it; a socket cannot speak for another.
      header->source = from->address;
      header->type = from->type;
      // The message is rebuilt with the corrected header, so receivers get the kind byte, 13
      // header bytes and then the data, which starts at offset 14.
      std::vector<uint8_t> out{kData};
      writeHeader(out, *header);
      out.insert(out.end(), datagram.begin() + kHeaderSize, datagram.end());
      const std::span<const uint8_t> data(out.data() + 1 + kHeaderSize, out.size() - 1 - kHeaderSize);
      // The filter runs on the hub's thread with the mutex held, so it must not call setConfig(),
      // setFilter() or stop(), which would deadlock.
      if (filter_ && !filter_(*header, data)) return;
      const Address to = header->destination;
      const bool broadcast = to.node == kBroadcastNode;
      for (const Binding& o : bindings_) {
        // The sender never gets its own datagram back, even from a broadcast; type and socket
        // number must both match.
        if (o.udpPort == fromPort || o.type != header->type || o.address.socket != to.socket) continue;
        // Network 0 in the destination matches any network. Network 0, node 255, socket 2 thus
        // reaches each other binding of that type on socket 2.
        if (to.net != 0 && to.net != o.address.net) continue;
        if (!broadcast && o.address.node != to.node) continue;
        SendToPort(o.udpPort, out.data(), out.size());
        // Counts copies sent, not datagrams received: a broadcast with three receivers adds 3, and
        // one with none adds nothing.
        forwarded_.fetch_add(1);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace plat::ddp
