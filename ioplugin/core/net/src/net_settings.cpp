#include "ioplex/net/net_settings.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex gMutex;
std::vector<std::pair<uint16_t, uint16_t>> gPorts;
std::string gWriteCommunity = "qirta";
uint32_t gEnterprise = 32473;

}  // namespace

uint16_t IoplexServicePort(uint16_t wellKnown) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (const auto& p : gPorts)
    if (p.first == wellKnown) return p.second;
  return wellKnown;
}

void IoplexSetServicePort(uint16_t wellKnown, uint16_t port) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (auto it = gPorts.begin(); it != gPorts.end(); ++it) {
    if (it->first == wellKnown) {
      gPorts.erase(it);
      break;
    }
  }
  if (port != 0 && port != wellKnown) gPorts.emplace_back(wellKnown, port);
}

std::string IoplexSNMPWriteCommunity() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gWriteCommunity;
}

void IoplexSetSNMPWriteCommunity(std::string_view community) {
  std::lock_guard<std::mutex> lock(gMutex);
  gWriteCommunity.assign(community.substr(0, 255));
}

uint32_t IoplexEnterpriseNumber() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gEnterprise;
}

void IoplexSetEnterpriseNumber(uint32_t number) {
  std::lock_guard<std::mutex> lock(gMutex);
  gEnterprise = number;
}
