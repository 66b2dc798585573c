/*
 * Relays name lookups and serves the zone list from one background thread. Run polls both sockets
 * and, holding mutex_, hands lookups to OnNames and zone requests to OnZones, which therefore
 * update stats_ without locking. Neither handler keeps state between packets: a client walks a
 * long zone list by sending the next start index itself.
 */
#include "sim/appletalk_router.h"

#include <poll.h>

#include <chrono>

#include "plat/bytes.h"
#include "plat/clock.h"

namespace sim {

AppleTalkRouter::AppleTalkRouter(Settings settings) : settings_(std::move(settings)) {}

AppleTalkRouter::~AppleTalkRouter() { stop(); }

// The thread starts only once both sockets are open. After a failure, stop() closes whichever one
// did open.
bool AppleTalkRouter::start() {
  if (!names_.open(2, 2, settings_.node) || !zones_.open(3, 6, settings_.node)) return false;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void AppleTalkRouter::stop() {
  stop_ = true;
  // Run uses the sockets until it ends, so the join comes before the closes.
  if (thread_.joinable()) thread_.join();
  names_.close();
  zones_.close();
}

AppleTalkRouter::Stats AppleTalkRouter::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void AppleTalkRouter::Run() {
  uint8_t buffer[plat::ddp::kMaxDatagram + 1];
  while (!stop_.load()) {
    pollfd p[2] = {{names_.fd(), POLLIN, 0}, {zones_.fd(), POLLIN, 0}};
    plat::pollFor(p, 2, std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      plat::ddp::Socket& s = i == 0 ? names_ : zones_;
      // A limit of 64 per pass keeps a busy socket from holding up the other one or the stop
      // check.
      for (int k = 0; k < 64; ++k) {
        const ssize_t n = s.receive(buffer, sizeof buffer);
        if (n < 0) break;
        auto h = plat::ddp::readHeader(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        if (!h) continue;
        const uint8_t* body = buffer + plat::ddp::kHeaderSize;
        const size_t len = static_cast<size_t>(n) - plat::ddp::kHeaderSize;
        if (i == 0) OnNames(body, len);
        else if (len >= 8) OnZones(h->source, body, len);
      }
    }
  }
}

// A BrRq goes on unchanged but for its function: the tuple still names the asker, so every
// printer of the zone answers it directly.
void AppleTalkRouter::OnNames(const uint8_t* p, size_t n) {
  // Only function 1 is relayed. The router's own broadcast has function 2, so it is not relayed
  // again if it comes back to this socket.
  if (n < 2 || (p[0] >> 4) != 1) return;
  std::vector<uint8_t> lookup(p, p + n);
  // The low four bits, the tuple count, are kept: 0x11 becomes 0x21.
  lookup[0] = static_cast<uint8_t>(0x20 | (p[0] & 0x0F));
  ++stats_.lookupsForwarded;
  names_.sendTo({0, plat::ddp::kBroadcastNode, 2}, lookup.data(), lookup.size());
}

void AppleTalkRouter::OnZones(const plat::ddp::Address& from, const uint8_t* p, size_t) {
  if ((p[0] & 0xC0) != 0x40 || p[4] != 8) return;
  const uint16_t start = static_cast<uint16_t>((p[6] << 8) | p[7]);
  stats_.zoneStartIndexes.push_back(start);
  plat::ByteWriter w;
  w.u8(0x90);  // TResp, EOM
  w.u8(0);
  w.u8(p[2]);
  w.u8(p[3]);
  std::vector<uint8_t> names;
  uint16_t count = 0;
  // Start indexes count from 1 and 0 means the same as 1. One past the end gives an empty reply
  // with the last flag set.
  size_t i = start == 0 ? 0 : start - 1u;
  for (; i < settings_.zones.size() && count < settings_.zonesPerReply; ++i, ++count) {
    const std::string& z = settings_.zones[i];
    // Ends the reply early to keep the names within 578 bytes; the flag below then stays 0, as i
    // has not reached the end.
    if (names.size() + 1 + z.size() > 578) break;
    names.push_back(static_cast<uint8_t>(z.size()));
    names.insert(names.end(), z.begin(), z.end());
  }
  w.u8(i >= settings_.zones.size() ? 1 : 0);
  w.u8(0);
  w.u16be(count);
  w.bytes(names);
  zones_.sendTo(from, w.data(), w.size());
}

}  // namespace sim
