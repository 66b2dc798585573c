// Small builders for DNS-SD records and a thread-safe collector of browse callbacks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ioplex/dnssd/net_service.h"
#include "plat/clock.h"
#include "plat/value.h"

// Supplies the DNS-SD tests with scripted printer services and with means to observe asynchronous
// results. Addresses become raw sockaddr_in bytes and TXT values plain bytes, which Printer places
// in a service record. CallbackLog gathers results under its mutex, and a test typically polls its
// Count through WaitFor.
inline std::vector<uint8_t> IPv4Address(const char* text, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, text, &sa.sin_addr);
  const auto* p = reinterpret_cast<const uint8_t*>(&sa);
  return {p, p + sizeof sa};
}

inline std::vector<uint8_t> TXTBytes(std::string_view s) { return {s.begin(), s.end()}; }

// A null address gives a record with no addresses, and an empty txt list still sets hasTXT. The
// port travels only inside the address bytes, so it is dropped when address is null.
inline ScriptedNetService::Service Printer(const std::string& name, const std::string& type,
                                           std::vector<std::pair<std::string, std::string>> txt,
                                           const char* address = "192.0.2.10", uint16_t port = 631,
                                           const std::string& domain = "local.") {
  ScriptedNetService::Service s;
  s.record.name = name;
  s.record.type = type;
  s.record.domain = domain;
  s.record.targetHost = "printer." + domain;
  if (address) s.record.addresses.push_back(IPv4Address(address, port));
  s.record.hasTXT = true;
  for (auto& [k, v] : txt) s.record.txt.emplace_back(k, TXTBytes(v));
  return s;
}

// Record is static so that it fits a plain callback with a context pointer; that context must be a
// CallbackLog that outlives the last callback.
struct CallbackLog {
  std::mutex mutex;
  std::vector<std::pair<plat::Value, int>> events;
  static void Record(void* context, const plat::Value& result, int kind) {
    auto* self = static_cast<CallbackLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.emplace_back(result, kind);
  }
  // An empty name counts every event of the kind.
  size_t Count(int kind, const std::string& name = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto& [v, k] : events)
      if (k == kind && (name.empty() || v.get("Name").str() == name)) ++n;
    return n;
  }
};

// Polls until done() holds or the clock time-out passes.
inline bool WaitFor(const std::function<bool()>& done, plat::Duration timeout = std::chrono::seconds(60)) {
  // The deadline is taken from the plat clock, so a scaled clock shortens the real wait as well.
  const plat::Duration end = plat::deadlineAfter(timeout);
  // The condition is tested before the deadline, so it runs at least once and a success during the
  // last sleep still counts.
  while (!done()) {
    if (plat::now() > end) return false;
    plat::sleepFor(std::chrono::milliseconds(5));
  }
  return true;
}
