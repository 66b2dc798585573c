// Scripted SNMP agents on loopback addresses that share one port, as printers on one network
// answer on 161: each agent hears on its own 127.0.0.x (or ::1) and answers by a handler.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "snmp_responder.h"

namespace lists_test {

using ionet_test::Bytes;

class SnmpAgents {
 public:
  // For agent i and a request: the datagrams to send back, and from which agent (-1 itself).
  struct Reply {
    Bytes bytes;
    int from = -1;
  };
  using Handler = std::function<std::vector<Reply>(size_t agent, const Bytes& request)>;

  SnmpAgents(std::vector<std::string> addresses, Handler handler);
  ~SnmpAgents();
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  int requests(size_t agent) const { return counts_[agent]->load(); }

  // The answer a printer gives to a request: the request's id, one binding.
  static Bytes Answer(const Bytes& request, const std::string& oid, const Bytes& value, int errorStatus = 0);

 private:
  void Run();
  std::vector<std::string> addresses_;
  Handler handler_;
  std::vector<int> fds_;
  std::vector<std::unique_ptr<std::atomic<int>>> counts_;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace lists_test
