// An AppleTalk router on the simulated network: it takes broadcast lookups (BrRq) on its
// socket 2 and sends them on as lookups to every node, where each printer answers only for
// its own zone; and it serves the zone list on socket 6. Set the hub's configuration to name
// its node as the router.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/ddp.h"

namespace sim {

class AppleTalkRouter {
 public:
  struct Settings {
    uint8_t node = 10;
    std::vector<std::string> zones;
    int zonesPerReply = 20;
  };
  struct Stats {
    int lookupsForwarded = 0;
    std::vector<uint16_t> zoneStartIndexes;
  };

  explicit AppleTalkRouter(Settings settings);
  ~AppleTalkRouter();
  AppleTalkRouter(const AppleTalkRouter&) = delete;
  AppleTalkRouter& operator=(const AppleTalkRouter&) = delete;

  bool start();
  void stop();
  Stats stats();

 private:
  void Run();
  void OnNames(const uint8_t* p, size_t n);
  void OnZones(const plat::ddp::Address& from, const uint8_t* p, size_t n);

  Settings settings_;
  plat::ddp::Socket names_;
  plat::ddp::Socket zones_;
  std::mutex mutex_;
  Stats stats_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
