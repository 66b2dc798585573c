/*
 * Translates between raw packet bytes and the structures the AppleTalk endpoints work with.
 * Network numbers stay big-endian in memory inside an address, so other code can copy them
 * straight into a packet. The readers return false, with an optional reason, when a fixed part is
 * short, and text lengths are clamped to the bytes that really arrived.
 */
#include "ioplex/appletalk/atp_packet.h"

#include "plat/bytes.h"

_XDDPAddress XDDPAddressMake(uint16_t network, uint8_t node, uint8_t socket) {
  _XDDPAddress a{};
  // Storing byte by byte gives the same layout on any host: network 0x1234 lies in memory as 12
  // 34.
  auto* p = reinterpret_cast<uint8_t*>(&a.net);
  p[0] = static_cast<uint8_t>(network >> 8);
  p[1] = static_cast<uint8_t>(network);
  a.node = node;
  a.socket = socket;
  return a;
}

uint16_t XDDPAddressNetwork(const _XDDPAddress& address) {
  const auto* p = reinterpret_cast<const uint8_t*>(&address.net);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool XDDPAddressEqual(const _XDDPAddress& a, const _XDDPAddress& b) {
  return a.net == b.net && a.node == b.node && a.socket == b.socket;
}

int DDPProtocolType(int kind) {
  switch (kind) {
    case kDDPTypeNBP: return 2;
    case kDDPTypeZIP:
    case kDDPTypePAP:
    case kDDPTypeATP: return 3;
    case kDDPTypeSNMP: return 8;
    default: return 0;
  }
}

long ATPPacketDataSize(int kind) { return kind == kDDPTypePAP ? 512 : 578; }

bool ReadATPPacket(std::span<const uint8_t> packet, ATPHeader& header, std::span<const uint8_t>& data,
                   std::string* why) {
  plat::ByteReader r(packet);
  r.u8(header.control);
  r.u8(header.bitmap);
  r.u16be(header.tid);
  r.copy(4, header.user);
  if (!r.ok()) {
    if (why) *why = "ATP packet shorter than its 8-byte header";
    return false;
  }
  if (r.remaining() > kATPMaxData) {
    if (why) *why = "ATP packet carries more than 578 data bytes";
    return false;
  }
  // data is a view into packet, not a copy, so the packet must outlive it. A bare header gives an
  // empty view.
  data = r.rest();
  return true;
}

std::vector<uint8_t> WriteATPPacket(const ATPHeader& header, std::span<const uint8_t> data) {
  plat::ByteWriter w;
  w.u8(header.control);
  w.u8(header.bitmap);
  w.u16be(header.tid);
  w.bytes(header.user, 4);
  w.bytes(data);
  return w.take();
}

bool ReadPAPOpenReply(std::span<const uint8_t> data, PAPOpenReply& out, std::string* why) {
  plat::ByteReader r(data);
  r.u8(out.socket);
  r.u8(out.flowQuantum);
  r.u16be(out.result);
  if (!r.ok()) {
    if (why) *why = "OpenConnReply shorter than 4 bytes";
    return false;
  }
  out.status.clear();
  uint8_t length = 0;
  // Status text is optional: a reply of exactly 4 bytes succeeds with an empty status.
  if (r.u8(length)) {
    const size_t take = length < r.remaining() ? length : r.remaining();
    std::span<const uint8_t> text;
    r.bytes(take, text);
    out.status.assign(text.begin(), text.end());
  }
  return true;
}

bool ReadPAPStatusReply(std::span<const uint8_t> data, std::vector<uint8_t>& pascalText, std::string* why) {
  plat::ByteReader r(data);
  uint8_t length = 0;
  if (!r.skip(4) || !r.u8(length)) {
    if (why) *why = "Status reply without its text";
    return false;
  }
  const size_t take = length < r.remaining() ? length : r.remaining();
  std::span<const uint8_t> text;
  r.bytes(take, text);
  // The length byte is rebuilt from what arrived: a claimed 40 with 10 bytes left is stored as 10.
  pascalText.assign(1, static_cast<uint8_t>(take));
  pascalText.insert(pascalText.end(), text.begin(), text.end());
  return true;
}
