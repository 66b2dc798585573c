// Network printers that speak KXPC on loopback. One socket stands for the broadcast: a probe
// sent there is answered by every printer from its own address (127.0.0.x), where each then
// answers name, scanner name and status queries. Replies can be scripted, wrong or withheld.
// Times are process-clock times (scaled in threaded tests).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Replies as a printer builds them.
Bytes KxpcProbeReply(const std::array<uint8_t, 6>& mac, uint16_t dataLength = 21);
Bytes KxpcNameReply(const std::string& name, uint16_t offset = 2);
Bytes KxpcScannerNameReply(const std::string& name, uint16_t offset = 2);
Bytes KxpcStatusReply(const Bytes& status);

class KxpcResponder {
 public:
  struct Printer {
    std::string address;  // 127.0.0.x
    std::array<uint8_t, 6> mac{};
    std::string model;    // empty: name queries go unanswered
    std::string scanner;  // empty: scanner name queries go unanswered
    Bytes status;         // empty: status queries go unanswered
    bool answersProbe = true;
    double probeAfterSeconds = 0;  // probes before this (since start) go unanswered
    double probeReplyDelaySeconds = 0;  // a probe is answered this long after it came
  };
  struct Reply {
    Bytes bytes;
    int fromPrinter = -1;  // -1: the asked printer's own socket; else that printer's
  };
  // For printer i and a request: replies to send instead of the usual ones, or nullopt.
  using Script = std::function<std::optional<std::vector<Reply>>(size_t printer, const Bytes& request)>;

  // listenAddress stands for the broadcast; port 0: one that is free on every address.
  KxpcResponder(std::string listenAddress, std::vector<Printer> printers, Script script = {},
                uint16_t port = 0);
  ~KxpcResponder();
  KxpcResponder(const KxpcResponder&) = delete;
  KxpcResponder& operator=(const KxpcResponder&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Requests of this type ('P', 'Q' or 'C') that printer i received (probes count for all).
  int requests(size_t printer, char type);
  // Clock times (seconds since start) at which printer i received requests of that type.
  std::vector<double> requestTimes(size_t printer, char type);

 private:
  void Run();
  void Answer(int fd, size_t printer, const Bytes& request, const void* to, unsigned toLength);
  void SendDue();

  struct Delayed {
    double due;
    int fd;
    Bytes bytes;
    std::vector<uint8_t> to;  // the socket address
  };
  std::vector<Delayed> delayed_;  // the responder thread's own

  std::vector<Printer> printers_;
  Script script_;
  int listen_ = -1;
  std::vector<int> sockets_;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool ok_ = false;
  double start_ = 0;
  std::mutex mutex_;
  std::vector<std::vector<std::pair<char, double>>> log_;
  std::thread thread_;
};

}  // namespace sim
