// Loopback peers of the TCP/IP tests: a raw sink, the printer's SNMP agent, moved ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "ioplex/address.h"
#include "ioplex/net/lpr_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "snmp_responder.h"

namespace tcpip_test {
using namespace ionet_test;
using plat::Value;

// A loopback stream sink: records every byte of each connection until the peer's FIN;
// counts connections and whether the peer reset. As a line printer daemon it first
// acknowledges the four messages of a job announcement. A read limit makes it a printer
// that stops reading: the kernel still acknowledges what fits its receive buffer.
class RawSink {
 public:
  // port 0: a free one (a fixed one only in a network namespace the test made).
  explicit RawSink(uint16_t port = 0, bool lpd = false) : lpd_(lpd) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawSink() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  std::string data() {
    std::lock_guard l(m_);
    return data_;
  }
  int closedConnections() const { return closed_.load(); }
  int connections() const { return accepted_.load(); }
  // Print bytes read before the sink stops reading.
  void SetReadLimit(size_t bytes) { readLimit_ = bytes; }
  // The printer goes away: the connection under way ends with a reset.
  void ResetConnection() { resetNow_ = true; }
  bool WaitResetSent() {
    for (int i = 0; i < 5000 && !resetSent_.load(); ++i) ::usleep(1000);
    return resetSent_.load();
  }
  bool reset() const { return reset_.load(); }
  // Real-time wait for a connection to end (peers on loopback end in milliseconds).
  bool WaitClosed(int n) {
    for (int i = 0; i < 5000 && closed_.load() < n; ++i) ::usleep(1000);
    return closed_.load() >= n;
  }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      if (lpd_ && !Announced(fd)) {
        ::close(fd);
        ++closed_;
        continue;
      }
      char buf[65536];
      // Bounded by the peer's FIN, a reset either way, or the sink's end.
      while (!stop_.load()) {
        if (resetNow_.exchange(false)) {
          // A reset takes back no acknowledgement the kernel still delays: send it first, so
          // the sender's count of unacknowledged bytes is what the printer really lacks.
          const int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
          ::usleep(20000);
          const linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          resetSent_ = true;
          break;
        }
        size_t room = sizeof buf;
        {
          std::lock_guard l(m_);
          room = std::min(room, readLimit_.load() - std::min(readLimit_.load(), data_.size()));
        }
        if (room == 0) {
          ::usleep(2000);
          continue;
        }
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        const ssize_t r = ::recv(fd, buf, room, 0);
        if (r > 0) {
          std::lock_guard l(m_);
          data_.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && errno == ECONNRESET) reset_ = true;
        break;
      }
      ::close(fd);
      ++closed_;
    }
  }
  // The announcement's messages, each acknowledged with a zero byte: receive job, control
  // file command, the control file up to its zero byte, data file command.
  bool Announced(int fd) {
    for (const char end : {'\n', '\n', '\0', '\n'}) {
      char c = 1;
      // Bounded by the end byte, the peer's close or the sink's end.
      while (c != end) {
        if (stop_.load()) return false;
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        if (::recv(fd, &c, 1, 0) != 1) return false;
      }
      const char ack = 0;
      if (::send(fd, &ack, 1, MSG_NOSIGNAL) != 1) return false;
    }
    return true;
  }
  const bool lpd_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, reset_{false}, resetNow_{false}, resetSent_{false};
  std::atomic<int> closed_{0}, accepted_{0};
  std::atomic<size_t> readLimit_{SIZE_MAX};
  std::mutex m_;
  std::string data_;
  std::thread thread_;
};

inline bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The printer's agent: the device ID (or a foreign object) for the probe, a status text.
// tunnelBusy: printer commands answered ":BUSY;" before the next one is taken.
inline Responder::Handler Agent(bool maker, std::atomic<int>* statusAsked = nullptr,
                                std::atomic<int>* tunnelCommands = nullptr, std::atomic<int>* tunnelBusy = nullptr) {
  return [maker, statusAsked, tunnelCommands, tunnelBusy](const Bytes& req) {
    const Bytes statusOID = BerOID(ParseOID(IoplexSNMPStatusOID()));
    const Bytes tunnelOID = BerOID(ParseOID(IoplexSNMPTunnelOID()));
    Var v;
    if (Contains(req, Bytes(tunnelOID.begin() + 2, tunnelOID.end()))) {
      // A printer command: the tunnel answers OK.
      if (tunnelCommands) ++*tunnelCommands;
      const bool busy = tunnelBusy && tunnelBusy->fetch_sub(1) > 0;
      v = StringVar(IoplexSNMPTunnelOID(), busy ? std::string("\0:BUSY;\f", 8) : std::string("\0:OK;\f", 6));
      return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {v}), false}};
    }
    for (const std::string& power : {IoplexSNMPPowerOID1(), IoplexSNMPPowerOID2()}) {
      const Bytes oid = BerOID(ParseOID(power));
      if (Contains(req, oid)) {
        // The power-management objects hold 2.
        v.oid = ParseOID(power);
        v.type = 0x02;
        v.value = {0x02};
        return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {v}), false}};
      }
    }
    if (Contains(req, Bytes(statusOID.begin() + 2, statusOID.end()))) {
      if (statusAsked) ++*statusAsked;
      v = StringVar(IoplexSNMPStatusOID() + ".1", "@BDC ST\r\nST:04;CODE=10001;\f");
    } else {
      v = maker ? StringVar(IoplexSNMPDeviceIDOID() + ".1", "MFG:ORVEK;MDL:PX-200;")
                : StringVar("1.3.6.1.2.1.1.1.0", "Some computer");
    }
    return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {v}), false}};
  };
}

struct Ports {
  explicit Ports(uint16_t snmp, uint16_t raw = 0, uint16_t lpr = 0) {
    IoplexSetServicePort(kIoplexSNMPPort, snmp);
    if (raw) IoplexSetServicePort(kIoplexRawPort, raw);
    if (lpr) IoplexSetServicePort(kIoplexLPRPort, lpr);
  }
  ~Ports() {
    IoplexSetServicePort(kIoplexSNMPPort, 0);
    IoplexSetServicePort(kIoplexRawPort, 0);
    IoplexSetServicePort(kIoplexLPRPort, 0);
  }
};

inline Value Uri(const std::string& uri) {
  Value a = Value::dictionary(plat::Mutability::Mutable);
  a.set(kIoplexAddressURIKey, Value::string(uri));
  a.set(kIoplexAddressManufacturerKey, Value::string("ORVEK"));
  return a;
}


}  // namespace tcpip_test
