// plat::ddp: AppleTalk datagram sockets over a simulated network. Linux has no AppleTalk, so
// every DDP socket is a UDP socket on 127.0.0.1 registered with a hub that forwards DDP
// datagrams (the real 13-byte long header, then the data) between sockets by AppleTalk
// address. The hub also holds the AppleTalk interface configuration: our network and node,
// the router and the zone. AppleTalk exists only on systems before 10.6.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plat/api.h"
#include "plat/result.h"

namespace plat::ddp {

struct Address {
  uint16_t net = 0;
  uint8_t node = 0;
  uint8_t socket = 0;
  bool operator==(const Address&) const = default;
};

inline constexpr size_t kHeaderSize = 13;
inline constexpr size_t kMaxData = 586;
inline constexpr size_t kMaxDatagram = kHeaderSize + kMaxData;  // 599
inline constexpr uint8_t kBroadcastNode = 255;

// DDP long header.
struct Header {
  uint16_t length = 0;  // whole datagram, header included (10 bits on the wire)
  uint8_t hops = 0;
  Address destination;
  Address source;
  uint8_t type = 0;
};
PLAT_API void writeHeader(std::vector<uint8_t>& out, const Header& header);
// Nullopt, with a reason, for fewer than 13 bytes or a length field that disagrees with them.
PLAT_API std::optional<Header> readHeader(std::span<const uint8_t> datagram, std::string* why = nullptr);

struct InterfaceConfig {
  uint16_t net = 0;
  uint8_t node = 0;
  bool routerPresent = false;
  uint16_t routerNet = 0;
  uint8_t routerNode = 0;
  std::string zone;  // empty without a router
};

// Where the hub listens: OV_DDP_HUB ("PORT" or "127.0.0.1:PORT") unless a test set a port.
PLAT_API void setHubPort(uint16_t port);  // 0: back to the environment
PLAT_API uint16_t hubPort();
// False on systems from 10.6 on (the version file says so) or without a hub.
PLAT_API bool appleTalkAvailable();
// Asks the hub; fails (errno-style code EAFNOSUPPORT) where AppleTalk is not available.
PLAT_API Result<InterfaceConfig> interfaceConfig();

// A raw DDP socket of one DDP type. Its descriptor is non-blocking and close-on-exec; it is
// readable when a datagram has arrived.
class PLAT_API Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // socketNumber 0: a dynamic one (128..254); node 0: our own node. Simulated devices claim
  // nodes of their own.
  Status open(uint8_t type, uint8_t socketNumber = 0, uint8_t node = 0);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Address local() const { return local_; }
  uint8_t type() const { return type_; }

  // One datagram of at most 586 data bytes; the header is added. -1 with errno set (EAGAIN
  // when it would block, EMSGSIZE when too long).
  ssize_t sendTo(const Address& destination, const void* data, size_t length);
  // One datagram, header included, as a raw DDP socket gives it: its length, 0 for an empty
  // one, -1 with errno (EAGAIN when none is waiting). A longer datagram is cut to capacity.
  ssize_t receive(void* buffer, size_t capacity);

 private:
  int fd_ = -1;
  Address local_{};
  uint8_t type_ = 0;
};

// The forwarding hub: an in-process object for tests, or the ov_ddp_hub program.
class PLAT_API Hub {
 public:
  // Sees every datagram before it is forwarded; false drops it (lost-packet tests).
  using Filter = std::function<bool(const Header& header, std::span<const uint8_t> data)>;

  explicit Hub(InterfaceConfig config);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Status start();  // binds 127.0.0.1 on a free port and starts forwarding
  void stop();
  uint16_t port() const { return port_; }
  void setConfig(const InterfaceConfig& config);
  void setFilter(Filter filter);
  uint64_t forwarded() const { return forwarded_.load(); }

 private:
  struct Binding {
    Address address;
    uint8_t type = 0;
    uint16_t udpPort = 0;
  };
  void Serve();
  void Handle(const uint8_t* p, size_t n, uint16_t fromPort);
  void SendToPort(uint16_t port, const void* p, size_t n);

  std::mutex mutex_;
  InterfaceConfig config_;
  Filter filter_;
  std::vector<Binding> bindings_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> forwarded_{0};
};

}  // namespace plat::ddp
