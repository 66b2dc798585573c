// A shared USB printer on loopback for the remote USB sharing client: it serves the 24-byte
// transaction protocol (open by queue name, write, read, control, close) on 127.0.0.1, keeps
// what it was sent, and can answer any request with scripted bytes or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class RioServer {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Request {
    uint16_t word0 = 0, word1 = 0;
    uint32_t command = 0, reserved = 0, length = 0, status = 0;
    uint8_t handle[4] = {};
    Bytes payload;
  };
  struct Options {
    std::string queue = "PX-100";        // other names: status 3
    uint8_t handle[4] = {0xC0, 0xFF, 0xEE, 0x01};
    uint32_t takeLimit = 0;              // most bytes a write takes; 0: all
    Bytes backChannel;                   // served to reads
    std::string deviceID = "MFG:ORVEK;MDL:PX-100;";
    bool holdAfterClose = false;         // keeps the connection open after the close transaction
    int resetAfterRequests = 0;          // a host that goes away: the connection ends with a reset
                                         // once this many requests came (0: never)
    std::string bindAddress = "127.0.0.1";  // IPv4; tests in a namespace of their own use another
  };
  // nullopt: the usual answer. Otherwise these bytes are sent as the reply (empty: none).
  using Script = std::function<std::optional<Bytes>(const Request& request, int index)>;

  RioServer();
  explicit RioServer(Options options, Script script = {});
  ~RioServer();
  RioServer(const RioServer&) = delete;
  RioServer& operator=(const RioServer&) = delete;

  bool ok() const { return listen_ >= 0; }
  uint16_t port() const { return port_; }
  std::vector<Request> requests();
  Bytes printed();
  int softResets() const { return softResets_.load(); }
  int connections() const { return connections_.load(); }
  // Waits (real time) until a client's connection has ended.
  bool WaitForDisconnect(int ms);

  // A reply header and payload as a sharing host builds them.
  static Bytes Reply(uint32_t command, uint32_t status, const uint8_t* handle, const Bytes& payload,
                     std::optional<uint32_t> declaredLength = std::nullopt);

 private:
  void Run();
  void Serve(int fd);
  bool ReadExact(int fd, uint8_t* out, size_t n);

  Options options_;
  Script script_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Request> requests_;
  Bytes printed_;
  size_t backOffset_ = 0;
  std::atomic<int> softResets_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

}  // namespace sim
