/*
 * Turns helper messages into bytes and back: a 12-byte big-endian header of result, command and
 * payload length, then the payload. The packet functions frame whole messages, and the reader cuts
 * a byte stream into packets through Feed and Next, which share a buffer and a read offset. The
 * remaining functions work on payloads alone, pairing a builder with a parser for integer lists,
 * name requests and reverse requests. Builders that refuse their input return an empty vector;
 * parsers return false and fill the optional error text.
 */
#include "ioplex/dnssd/packet.h"

#include "ioplex/cf_helpers.h"
#include "plat/bytes.h"

void EncodeDNSHelperHeader(const _DNSHelperPacketHeader& header, uint8_t (&out)[kDNSHelperPacketHeaderSize]) {
  plat::ByteWriter w(out, sizeof out);
  w.u32be(static_cast<uint32_t>(header.result));
  w.u32be(header.command);
  w.u32be(header.length);
}

bool DecodeDNSHelperHeader(std::span<const uint8_t> bytes, _DNSHelperPacketHeader* header, std::string* error) {
  plat::ByteReader r(bytes);
  uint32_t result = 0, command = 0, length = 0;
  r.u32be(result);
  r.u32be(command);
  r.u32be(length);
  if (!r.ok()) {
    if (error) *error = "packet header shorter than 12 bytes";
    return false;
  }
  // The fields are stored before the length check, so a caller that gets false for an oversized
  // length can still read what the header claimed.
  if (header) *header = {static_cast<int32_t>(result), command, length};
  if (length > kDNSHelperMaxPayload) {
    if (error) *error = "payload length " + std::to_string(length) + " above 65524";
    return false;
  }
  return true;
}

std::vector<uint8_t> EncodeDNSHelperPacket(int32_t result, uint32_t command, std::span<const uint8_t> payload) {
  if (payload.size() > kDNSHelperMaxPayload) return {};
  plat::ByteWriter w;
  w.u32be(static_cast<uint32_t>(result));
  w.u32be(command);
  w.u32be(static_cast<uint32_t>(payload.size()));
  w.bytes(payload);
  return w.take();
}

void DNSHelperPacketReader::Feed(std::span<const uint8_t> bytes) {
  // Once a header was refused, the start of the next packet is unknown, so further input is
  // ignored from then on.
  if (malformed_) return;
  // Drop what was consumed before growing, so a long stream does not keep every packet.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

DNSHelperPacketReader::Status DNSHelperPacketReader::Next(_DNSHelperPacket* out) {
  if (malformed_) return Status::Malformed;
  const std::span<const uint8_t> rest(buffer_.data() + start_, buffer_.size() - start_);
  if (rest.size() < kDNSHelperPacketHeaderSize) return Status::NeedMore;
  _DNSHelperPacketHeader h{};
  if (!DecodeDNSHelperHeader(rest, &h, &error_)) {
    malformed_ = true;
    return Status::Malformed;
  }
  // The subtraction cannot wrap, as the header is known to be present. With a length of 8 and 15
  // bytes buffered, 3 < 8 asks for more and leaves start_ alone, so the next call decodes the same
  // header again.
  if (rest.size() - kDNSHelperPacketHeaderSize < h.length) return Status::NeedMore;
  if (out) {
    out->header = h;
    out->payload.assign(rest.begin() + kDNSHelperPacketHeaderSize,
                        rest.begin() + kDNSHelperPacketHeaderSize + h.length);
  }
  start_ += kDNSHelperPacketHeaderSize + h.length;
  return Status::Packet;
}

// Reads count big-endian integers from the front and ignores bytes after them, which lets the
// request parsers use it for their fixed prefix. values needs room for count entries, and those
// read before a failure stay written.
bool ParseNameScoutIntegers(std::span<const uint8_t> payload, int32_t* values, size_t count, std::string* error) {
  plat::ByteReader r(payload);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    if (!r.u32be(v)) {
      if (error) *error = "payload holds fewer than " + std::to_string(count) + " integers";
      return false;
    }
    values[i] = static_cast<int32_t>(v);
  }
  return true;
}

std::vector<uint8_t> BuildNameScoutIntegers(std::initializer_list<int32_t> values) {
  plat::ByteWriter w;
  for (int32_t v : values) w.u32be(static_cast<uint32_t>(v));
  return w.take();
}

bool ParseNameScoutNameRequest(std::span<const uint8_t> payload, NameScoutNameRequest* out, std::string* error) {
  int32_t ints[2] = {0, 0};
  if (!ParseNameScoutIntegers(payload, ints, 2, error)) return false;
  const std::span<const uint8_t> name = payload.subspan(8);
  size_t end = 0;
  while (end < name.size() && name[end] != 0) ++end;
  // An empty name passes, since the scan only has to find a zero byte, and whatever follows that
  // byte is ignored.
  if (end == name.size()) {
    if (error) *error = "name does not end with a zero byte inside the payload";
    return false;
  }
  if (out) {
    out->flags = ints[0];
    out->timeoutMs = ints[1];
    out->name.assign(reinterpret_cast<const char*>(name.data()), end);
  }
  return true;
}

std::vector<uint8_t> BuildNameScoutNameRequest(int32_t flags, int32_t timeoutMs, std::string_view utf8Name) {
  // Nine bytes go to the two integers and the terminator. An embedded zero is refused because the
  // parser would cut the name there.
  if (utf8Name.empty() || utf8Name.find('\0') != std::string_view::npos ||
      utf8Name.size() + 1 + 8 > kDNSHelperMaxPayload)
    return {};
  plat::ByteWriter w;
  w.u32be(static_cast<uint32_t>(flags));
  w.u32be(static_cast<uint32_t>(timeoutMs));
  w.text(utf8Name);
  w.u8(0);
  return w.take();
}

bool ParseNameScoutReverseRequest(std::span<const uint8_t> payload, NameScoutReverseRequest* out,
                                  std::string* error) {
  int32_t ints[3] = {0, 0, 0};
  if (!ParseNameScoutIntegers(payload, ints, 3, error)) return false;
  // The length is signed on the wire: a negative one, or one past the payload, is refused.
  if (ints[2] < 0 || static_cast<size_t>(ints[2]) > payload.size() - 12) {
    if (error) *error = "property-list length reaches beyond the payload";
    return false;
  }
  const plat::Value plist = CreatePropertyListWithData(
      plat::Value::data(payload.subspan(12, static_cast<size_t>(ints[2]))), plat::Mutability::Immutable);
  if (plist.kind() != plat::ValueKind::Dictionary) {
    if (error) *error = "reverse request is not a dictionary";
    return false;
  }
  const plat::Value addresses = plist.get("ipArray");
  if (addresses.kind() != plat::ValueKind::Array) {
    if (error) *error = "reverse request has no \"ipArray\"";
    return false;
  }
  if (out) {
    out->flags = ints[0];
    out->timeoutMs = ints[1];
    out->addresses = addresses;
    // The queue name is optional: a missing or non-string entry yields a default Value rather than
    // an error.
    const plat::Value rp = plist.get("rp");
    out->queueName = rp.kind() == plat::ValueKind::String ? rp : plat::Value();
  }
  return true;
}

std::vector<uint8_t> BuildNameScoutReverseRequest(int32_t flags, int32_t timeoutMs, const plat::Value& addresses,
                                                  const plat::Value& queueName) {
  plat::Value dict = plat::Value::dictionary();
  dict.set("ipArray", addresses);
  if (queueName.kind() == plat::ValueKind::String && queueName.size() > 0) dict.set("rp", queueName);
  const plat::Value xml = CreateDataWithPropertyList(dict);
  if (xml.kind() != plat::ValueKind::Data || xml.size() + 12 > kDNSHelperMaxPayload) return {};
  plat::ByteWriter w;
  w.u32be(static_cast<uint32_t>(flags));
  w.u32be(static_cast<uint32_t>(timeoutMs));
  w.u32be(static_cast<uint32_t>(xml.size()));
  w.bytes(xml.bytes());
  return w.take();
}
