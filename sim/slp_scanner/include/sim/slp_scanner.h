// A scripted network scanner for the SLP probe: an SLP listener joined to 224.0.2.3 (or
// ff02::140) on the given interfaces, which answers each attribute request from the
// scanner's own address, and a small SNMP agent on that address. Its BER is written here by
// hand, apart from the codec the probe uses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class SlpScanner {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Config {
    // IPv4: the interface addresses to take 224.0.2.3 on; IPv6: the interface names to take
    // ff02::140 on.
    std::vector<std::string> listenOn;
    std::string address;  // the scanner's own address (IPv4 or IPv6): replies and SNMP
    std::string attributes;             // the attribute list of each reply
    uint8_t function = 7;
    std::optional<uint16_t> xid;        // unset: the request's own
    std::optional<Bytes> model;         // hrDeviceDescr.1 value; unset: no answer
    std::optional<Bytes> mac;           // ifPhysAddress.1 value; unset: no answer
    int silentFor = 0;                  // SNMP requests left unanswered first
    uint16_t slpPort = 427;
    uint16_t snmpPort = 161;
  };
  struct Query {
    std::string object;  // "hrDeviceDescr" or "ifPhysAddress"
    int64_t atMs = 0;    // process clock
  };

  explicit SlpScanner(Config config);
  ~SlpScanner();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The attribute requests received, in order.
  std::vector<Bytes> Probes();
  std::vector<int64_t> ProbeTimes();  // process clock, ms
  std::vector<Query> Queries();

 private:
  void Run();
  void AnswerProbe(const Bytes& request, const sockaddr_storage& from, socklen_t fromLength);
  void AnswerQuery(const Bytes& request, const sockaddr_storage& from, socklen_t fromLength);
  Config config_;
  std::string error_;
  int slp_ = -1;
  int reply_ = -1;
  int snmp_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<Bytes> probes_;
  std::vector<int64_t> probeTimes_;
  std::vector<Query> queries_;
  int snmpRequests_ = 0;
  std::thread thread_;
};

}  // namespace sim
