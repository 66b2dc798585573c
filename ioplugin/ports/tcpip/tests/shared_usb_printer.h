// A computer that shares its USB printer over the network, as the tests play it: the
// sharing host hands its transactions' bytes to and from an IEEE 1284.4 printer seen as
// bytes, which answers status and plain acknowledgements on its command channel.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "d4_peer/d4_peer.h"
#include "plat/bytes.h"
#include "private_network.h"
#include "rio_server.h"

namespace tcpip_test {

inline constexpr uint8_t kSharedDataSocket = 0x40;
inline constexpr uint8_t kSharedHandle[4] = {0xC0, 0xFF, 0xEE, 0x01};

// The shared printer's queue "px3", on the private network's address.
inline sim::RioServer::Options SharedHostOptions() {
  sim::RioServer::Options options;
  options.queue = "px3";
  options.bindAddress = kPrivateIPv4;
  options.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC,D4;MDL:PX-3;CLS:PRINTER;";
  return options;
}

// Writes (4) go to the printer, reads (3) take what it has, at most 8 KiB.
inline sim::RioServer::Script SharedPrinterBridge(sim::D4Peer& printer) {
  printer.SetResponder(0x02, [](const std::vector<uint8_t>& m) {
    const std::string name = m.size() >= 2 ? std::string(m.begin(), m.begin() + 2) : std::string();
    const std::string reply = name == "st" ? "@BDC ST\r\nST:04;\f" : name.empty() ? "" : name + ":OK;\f";
    return std::vector<uint8_t>(reply.begin(), reply.end());
  });
  return [&printer](const sim::RioServer::Request& q, int) -> std::optional<std::vector<uint8_t>> {
    if (q.command == 4) {
      printer.FromHost(q.payload);
      plat::ByteWriter w;
      w.u32be(static_cast<uint32_t>(q.payload.size()));
      return sim::RioServer::Reply(4, 0, kSharedHandle, w.take());
    }
    if (q.command == 3) {
      plat::ByteReader r(q.payload.data(), q.payload.size());
      uint32_t want = 0;
      r.u32be(want);
      std::vector<uint8_t> data(std::min<uint32_t>(want, 8192));
      data.resize(printer.ToHost(data.data(), data.size()));
      return sim::RioServer::Reply(3, 0, kSharedHandle, data);
    }
    return std::nullopt;
  };
}

// A sharing host that stops reading: from the request hold() picks on, it serves nothing
// more (its socket fills) until Release() or its end.
class StallingHost {
 public:
  using Hold = std::function<bool(const sim::RioServer::Request&)>;
  StallingHost() = default;
  explicit StallingHost(Hold hold) : hold_(std::move(hold)) {}
  ~StallingHost() { Release(); }
  sim::RioServer::Script Wrap(sim::RioServer::Script inner) {
    return [this, inner](const sim::RioServer::Request& q, int index) -> std::optional<std::vector<uint8_t>> {
      if (hold_ && (stalled_.load() || hold_(q))) {
        stalled_ = true;
        // Bounded: a minute of real time at most.
        for (int i = 0; i < 6000 && !released_.load(); ++i) ::usleep(10000);
      }
      return inner(q, index);
    };
  }
  bool stalled() const { return stalled_.load(); }
  void Release() { released_ = true; }

 private:
  Hold hold_;
  std::atomic<bool> stalled_{false}, released_{false};
};

// The printer and the computer sharing it, up from construction (host.ok() says so).
struct SharedUsbPrinter {
  SharedUsbPrinter() = default;
  explicit SharedUsbPrinter(StallingHost::Hold hold) : stall(std::move(hold)) {}
  // A host that goes away: its connection ends with a reset at that request.
  explicit SharedUsbPrinter(int resetAfterRequests) : options(ResettingAfter(resetAfterRequests)) {}
  ~SharedUsbPrinter() { stall.Release(); }
  static sim::RioServer::Options ResettingAfter(int requests) {
    sim::RioServer::Options o = SharedHostOptions();
    o.resetAfterRequests = requests;
    return o;
  }
  sim::RioServer::Options options = SharedHostOptions();
  StallingHost stall;
  sim::D4Peer printer;
  sim::RioServer host{options, stall.Wrap(SharedPrinterBridge(printer))};

  // The queue names the host was asked to open, in order.
  std::vector<std::string> OpenedQueues() {
    std::vector<std::string> queues;
    for (const auto& q : host.requests())
      if (q.command == 1) queues.emplace_back(q.payload.begin(), q.payload.end());
    return queues;
  }
};

}  // namespace tcpip_test
