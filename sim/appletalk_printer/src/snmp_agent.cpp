/*
 * Decodes SNMP requests, looks up the answer and encodes the reply. SnmpAgent::answer parses the
 * packet, then either passes the command bytes in the identifier to the tunnel or searches the
 * object table, and lets SnmpResponse build the packet. Parsing goes from the outer element
 * inwards, each level with its own reader, while encoding goes from the inside out, because a
 * length precedes its content. The agent does no locking of its own.
 */
#include "sim/snmp_agent.h"

#include <algorithm>
#include <span>

#include "plat/bytes.h"

namespace sim {

namespace {

// Reads a BER length. Below 0x80 the byte is the length itself; otherwise its low bits count the
// length bytes that follow, of which one or two are accepted: 82 01 2C gives 300. The indefinite
// form 0x80 has a count of 0 and is refused.
bool readLength(plat::ByteReader& r, size_t& out) {
  uint8_t b = 0;
  if (!r.u8(b)) return false;
  if (b < 0x80) {
    out = b;
    return true;
  }
  const int count = b & 0x7F;
  if (count < 1 || count > 2) return false;
  out = 0;
  for (int i = 0; i < count; ++i) {
    if (!r.u8(b)) return false;
    out = out << 8 | b;
  }
  return out <= r.remaining();
}

// Reads one element and leaves the reader after it. The content is a span, so it is usable only as
// long as the packet buffer lives.
bool readTLV(plat::ByteReader& r, uint8_t& tag, std::span<const uint8_t>& content) {
  size_t n = 0;
  return r.u8(tag) && readLength(r, n) && r.bytes(n, content);
}

// Picks the shortest form: 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C.
void writeLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}

std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  writeLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The first two arcs share one byte, so 1.3 becomes 43. Later arcs are written in groups of seven
// bits, with the high bit set on all but the last: 300 becomes 82 2C. An identifier of fewer than
// two arcs has no encoding and gives an empty result.
std::vector<uint8_t> encodeOid(const Oid& oid) {
  std::vector<uint8_t> out;
  if (oid.size() < 2) return out;
  out.push_back(static_cast<uint8_t>(oid[0] * 40 + oid[1]));
  for (size_t i = 2; i < oid.size(); ++i) {
    uint8_t groups[5];
    int k = 0;
    uint32_t v = oid[i];
    do {
      // Groups come out lowest first, so the loop below writes them in reverse. Five are enough
      // for 32 bits.
      groups[k++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k-- > 0) out.push_back(static_cast<uint8_t>(groups[k] | (k ? 0x80 : 0)));
  }
  return out;
}

bool decodeOid(std::span<const uint8_t> c, Oid& out) {
  if (c.empty()) return false;
  out = {static_cast<uint32_t>(c[0] / 40), static_cast<uint32_t>(c[0] % 40)};
  uint32_t v = 0;
  int groups = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    // An arc of more than five groups cannot be a 32-bit number.
    if (++groups > 5) return false;
    v = v << 7 | (c[i] & 0x7F);
    if (!(c[i] & 0x80)) {
      out.push_back(v);
      v = 0;
      groups = 0;
    }
  }
  // False if the last byte still announced another group, meaning the identifier was cut short.
  return groups == 0;
}

bool startsWith(const Oid& oid, const Oid& prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

}  // namespace

// Characters other than digits and dots are skipped, and empty parts add no arc: ".1.3. 6" gives
// 1, 3, 6.
Oid ParseDottedOid(const std::string& dotted) {
  Oid out;
  uint32_t v = 0;
  bool any = false;
  for (char c : dotted) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<uint32_t>(c - '0');
      any = true;
    } else if (c == '.') {
      if (any) out.push_back(v);
      v = 0;
      any = false;
    }
  }
  if (any) out.push_back(v);
  return out;
}

std::optional<SnmpRequest> ParseSnmpRequest(const uint8_t* p, size_t n) {
  plat::ByteReader top(p, n);
  uint8_t tag = 0;
  std::span<const uint8_t> c;
  if (!readTLV(top, tag, c) || tag != 0x30) return std::nullopt;
  plat::ByteReader msg(c);
  SnmpRequest out;
  // The version must be a one-byte 0, which stands for SNMPv1.
  if (!readTLV(msg, tag, c) || tag != 0x02 || c.size() != 1 || c[0] != 0) return std::nullopt;
  if (!readTLV(msg, tag, c) || tag != 0x04) return std::nullopt;
  out.community.assign(c.begin(), c.end());
  if (!readTLV(msg, out.pdu, c) || (out.pdu != 0xA0 && out.pdu != 0xA1)) return std::nullopt;
  plat::ByteReader pdu(c);
  if (!readTLV(pdu, tag, c) || tag != 0x02 || c.empty() || c.size() > 4) return std::nullopt;
  // Kept as raw bytes so the reply returns the id exactly as it was encoded.
  out.requestId.assign(c.begin(), c.end());
  // Error status and error index have no use in a request; they are checked for type and stepped
  // over.
  if (!readTLV(pdu, tag, c) || tag != 0x02) return std::nullopt;
  if (!readTLV(pdu, tag, c) || tag != 0x02) return std::nullopt;
  if (!readTLV(pdu, tag, c) || tag != 0x30) return std::nullopt;
  plat::ByteReader list(c);
  if (!readTLV(list, tag, c) || tag != 0x30) return std::nullopt;
  plat::ByteReader binding(c);
  if (!readTLV(binding, tag, c) || tag != 0x06 || !decodeOid(c, out.oid)) return std::nullopt;
  return out;
}

// The identifier is passed apart from the request because GetNext answers with the one it found. A
// value is sent as an octet string, and with no value the error index 1 points at the first
// binding.
std::vector<uint8_t> SnmpResponse(const SnmpRequest& request, const Oid& oid,
                                  const std::optional<std::vector<uint8_t>>& value) {
  std::vector<uint8_t> binding = tlv(0x06, encodeOid(oid));
  const std::vector<uint8_t> v = value ? tlv(0x04, *value) : std::vector<uint8_t>{0x05, 0x00};
  binding.insert(binding.end(), v.begin(), v.end());
  std::vector<uint8_t> pdu = tlv(0x02, request.requestId);
  const std::vector<uint8_t> status{0x02, 0x01, static_cast<uint8_t>(value ? 0 : 2)};
  const std::vector<uint8_t> index{0x02, 0x01, static_cast<uint8_t>(value ? 0 : 1)};
  pdu.insert(pdu.end(), status.begin(), status.end());
  pdu.insert(pdu.end(), index.begin(), index.end());
  const std::vector<uint8_t> list = tlv(0x30, tlv(0x30, binding));
  pdu.insert(pdu.end(), list.begin(), list.end());
  std::vector<uint8_t> msg{0x02, 0x01, 0x00};
  const std::vector<uint8_t> community = tlv(0x04, {request.community.begin(), request.community.end()});
  msg.insert(msg.end(), community.begin(), community.end());
  const std::vector<uint8_t> body = tlv(0xA2, pdu);
  msg.insert(msg.end(), body.begin(), body.end());
  return tlv(0x30, msg);
}

void SnmpAgent::set(const std::string& dottedOid, const std::string& value) {
  // Setting the same identifier again replaces its value.
  objects_[ParseDottedOid(dottedOid)] = std::vector<uint8_t>(value.begin(), value.end());
}

void SnmpAgent::setTunnel(const std::string& dottedOid, Tunnel tunnel) {
  tunnelOid_ = ParseDottedOid(dottedOid);
  tunnel_ = std::move(tunnel);
}

std::vector<uint8_t> SnmpAgent::answer(const uint8_t* p, size_t n) {
  const auto request = ParseSnmpRequest(p, n);
  if (!request) return {};
  // The tunnel is tried before the table, for Get only. The identifier must be the tunnel's, then
  // a 1, then at least one command byte: with the tunnel at 1.3.9, a Get of 1.3.9.1.27.64 delivers
  // the bytes 27 and 64.
  if (request->pdu == 0xA0 && tunnel_ && request->oid.size() > tunnelOid_.size() + 1 &&
      startsWith(request->oid, tunnelOid_) && request->oid[tunnelOid_.size()] == 1) {
    std::vector<uint8_t> command;
    for (size_t i = tunnelOid_.size() + 1; i < request->oid.size(); ++i)
      command.push_back(static_cast<uint8_t>(request->oid[i]));
    const std::string text = tunnel_(command);
    // The reply text is preceded by one zero byte in the value.
    std::vector<uint8_t> value{0x00};
    value.insert(value.end(), text.begin(), text.end());
    return SnmpResponse(*request, request->oid, value);
  }
  if (request->pdu == 0xA0) {
    const auto it = objects_.find(request->oid);
    if (it == objects_.end()) return SnmpResponse(*request, request->oid, std::nullopt);
    return SnmpResponse(*request, it->first, it->second);
  }
  // The map orders identifiers arc by arc, with a prefix before its extensions, which is the order
  // GetNext walks. upper_bound finds the first one strictly greater, so asking with the identifier
  // just returned moves on, and past the last entry the walk ends in the error reply.
  const auto it = objects_.upper_bound(request->oid);
  if (it == objects_.end()) return SnmpResponse(*request, request->oid, std::nullopt);
  return SnmpResponse(*request, it->first, it->second);
}

}  // namespace sim
