// The packet format on the wire and the stream reader.
#include "ioplex/d4/link_format.h"

#include <algorithm>
#include <cstring>

#include "plat/bytes.h"

namespace d4 {

const std::array<uint8_t, 27> kEnterPacketModeCommand = {
    0x00, 0x00, 0x00, 0x1B, 0x01, '@', 'O', 'J', 'L', ' ', '1', '2', '8', '4',
    '.',  '4',  0x0A, '@',  'O',  'J', 'L', 0x0A, '@', 'O', 'J', 'L', 0x0A};

void WriteHeader(uint8_t* out, const PacketHeader& h) {
  plat::ByteWriter w(out, kHeaderSize);
  w.u8(h.psid);
  w.u8(h.ssid);
  w.u16be(h.length);
  w.u8(h.credit);
  w.u8(h.control);
}

PacketHeader ReadHeader(const uint8_t* in) {
  plat::ByteReader r(in, kHeaderSize);
  PacketHeader h;
  r.u8(h.psid);
  r.u8(h.ssid);
  r.u16be(h.length);
  r.u8(h.credit);
  r.u8(h.control);
  return h;
}

namespace {

// Whole-packet length of a transaction by command byte; 0 for a variable or unknown one.
size_t FixedLength(uint8_t command) {
  switch (command) {
    case kInit: return 8;
    case kInit | kReplyBit: return 9;
    case kOpenChannel: return 17;
    case kOpenChannel | kReplyBit: return 16;
    case kCloseChannel: return 10;
    case kCloseChannel | kReplyBit: return 10;
    case kCredit: return 11;
    case kCredit | kReplyBit: return 10;
    case kCreditRequest: return 13;
    case kCreditRequest | kReplyBit: return 12;
    case kExit: return 7;
    case kExit | kReplyBit: return 8;
    case kError: return 10;
    case kEnterPacketModeReply: return 8;
    default: return 0;
  }
}

// The GetSocketID pair ends in a name, so FixedLength gives 0 for it and it has to be listed here,
// or it would pass for unknown.
bool IsKnown(uint8_t command) {
  return FixedLength(command) != 0 || command == kGetSocketID || command == (kGetSocketID | kReplyBit);
}

}  // namespace

// Returns an empty vector for an unknown command or too long a name. A good packet has at least 7
// bytes, so the two cannot be confused.
std::vector<uint8_t> EncodeTransaction(const Transaction& t, uint8_t credit) {
  if (!IsKnown(t.command)) return {};
  if (t.name.size() > kMaxServiceName) return {};
  plat::ByteWriter w;
  w.u8(kTransactionSocket);
  w.u8(kTransactionSocket);
  w.u16be(0);  // patched below
  w.u8(credit);
  w.u8(0);
  w.u8(t.command);
  switch (t.command) {
    case kInit: w.u8(t.revision); break;
    case kInit | kReplyBit: w.u8(t.result); w.u8(t.revision); break;
    case kOpenChannel:
      w.u8(t.psid); w.u8(t.ssid); w.u16be(t.hostToPrinter); w.u16be(t.printerToHost); w.u32be(0);
      break;
    case kOpenChannel | kReplyBit:
      w.u8(t.result); w.u8(t.psid); w.u8(t.ssid);
      w.u16be(t.hostToPrinter); w.u16be(t.printerToHost); w.u16be(t.credit);
      break;
    case kCloseChannel: w.u8(t.psid); w.u8(t.ssid); w.u8(0); break;
    case kCloseChannel | kReplyBit:
    case kCredit | kReplyBit:
      w.u8(t.result); w.u8(t.psid); w.u8(t.ssid);
      break;
    case kCredit: w.u8(t.psid); w.u8(t.ssid); w.u16be(t.credit); break;
    case kCreditRequest: w.u8(t.psid); w.u8(t.ssid); w.u32be(0xFFFFFFFFu); break;
    case kCreditRequest | kReplyBit:
      w.u8(t.result); w.u8(t.psid); w.u8(t.ssid); w.u16be(t.credit);
      break;
    case kExit: break;
    case kExit | kReplyBit: w.u8(t.result); break;
    case kGetSocketID: w.text(t.name); break;
    case kGetSocketID | kReplyBit: w.u8(t.result); w.u8(t.socketId); w.text(t.name); break;
    case kError: w.u8(t.socketId); w.u16be(t.errorCode); break;
    case kEnterPacketModeReply: w.u8(t.result); break;
    default: return {};
  }
  // The length sits at offset 2 and is filled in last, because a name makes the size vary: a
  // 10-byte name in a GetSocketID gives 7 + 10 = 17.
  w.patchU16be(2, static_cast<uint16_t>(w.size()));
  return w.take();
}

// Checks the framing first, then fills a local Transaction, so *out stays untouched on failure.
// The header's credit is not handed on; a caller that needs it reads the header itself. The error
// pointer may be null.
bool DecodeTransaction(std::span<const uint8_t> packet, Transaction* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  plat::ByteReader r(packet);
  PacketHeader h;
  uint8_t command = 0;
  if (!r.u8(h.psid) || !r.u8(h.ssid) || !r.u16be(h.length) || !r.u8(h.credit) || !r.u8(h.control))
    return fail("Transaction packet shorter than its header");
  if (h.length != packet.size()) return fail("Transaction length field differs from the bytes received");
  if (h.psid != kTransactionSocket || h.ssid != kTransactionSocket) return fail("Transaction packet not on socket 0");
  if (!r.u8(command)) return fail("Transaction packet without a command byte");
  if (!IsKnown(command)) return fail("Unknown transaction command");
  const size_t fixed = FixedLength(command);
  if (fixed != 0 && packet.size() != fixed) return fail("Transaction length differs from its command's");
  // The command byte has been read by now, so the packet has at least 7 bytes and the subtraction
  // cannot wrap.
  if (command == kGetSocketID && packet.size() - 7 > kMaxServiceName) return fail("Service name over 40 characters");
  // The reply carries a result and a socket id before the name. The size test must come first,
  // since size() - 9 would wrap for a packet of 7 or 8 bytes.
  if (command == (kGetSocketID | kReplyBit) &&
      (packet.size() < 9 || packet.size() - 9 > kMaxServiceName))
    return fail("GetSocketID reply length out of range");

  Transaction t;
  t.command = command;
  uint32_t ignored = 0;
  uint8_t zero = 0;
  std::span<const uint8_t> name;
  switch (command) {
    case kInit: r.u8(t.revision); break;
    case kInit | kReplyBit: r.u8(t.result); r.u8(t.revision); break;
    case kOpenChannel:
      r.u8(t.psid); r.u8(t.ssid); r.u16be(t.hostToPrinter); r.u16be(t.printerToHost); r.u32be(ignored);
      break;
    case kOpenChannel | kReplyBit:
      r.u8(t.result); r.u8(t.psid); r.u8(t.ssid);
      r.u16be(t.hostToPrinter); r.u16be(t.printerToHost); r.u16be(t.credit);
      break;
    case kCloseChannel: r.u8(t.psid); r.u8(t.ssid); r.u8(zero); break;
    case kCloseChannel | kReplyBit:
    case kCredit | kReplyBit:
      r.u8(t.result); r.u8(t.psid); r.u8(t.ssid);
      break;
    case kCredit: r.u8(t.psid); r.u8(t.ssid); r.u16be(t.credit); break;
    case kCreditRequest: r.u8(t.psid); r.u8(t.ssid); r.u32be(ignored); break;
    case kCreditRequest | kReplyBit:
      r.u8(t.result); r.u8(t.psid); r.u8(t.ssid); r.u16be(t.credit);
      break;
    case kExit: break;
    case kExit | kReplyBit: r.u8(t.result); break;
    case kGetSocketID:
      r.bytes(r.remaining(), name);
      t.name.assign(name.begin(), name.end());
      break;
    case kGetSocketID | kReplyBit:
      r.u8(t.result); r.u8(t.socketId);
      r.bytes(r.remaining(), name);
      t.name.assign(name.begin(), name.end());
      break;
    case kError: r.u8(t.socketId); r.u16be(t.errorCode); break;
    case kEnterPacketModeReply: r.u8(t.result); break;
    default: break;
  }
  // The reads above are not checked one by one; this test catches a short packet or leftover bytes
  // for all of them.
  if (!r.ok() || !r.atEnd()) return fail("Transaction fields do not fill the packet");
  *out = std::move(t);
  return true;
}

// The command must match before the result means anything. Refused-for-now asks for a retry on
// kOpenChannel alone, and a close answered with no such socket counts as done, because the channel
// is gone either way. A non-null error is written on each path, with an empty text on acceptance.
ReplyVerdict CheckReply(uint8_t awaited, const Transaction& reply, std::string* error) {
  auto verdict = [&](ReplyVerdict v, const char* why) {
    if (error) *error = why;
    return v;
  };
  if (awaited == kNoCommand) return verdict(ReplyVerdict::Unexpected, "Reply without a request");
  if (reply.command != static_cast<uint8_t>(awaited | kReplyBit))
    return verdict(ReplyVerdict::Unexpected, "Reply does not answer the waiting command");
  if (reply.result == kResultOk) return verdict(ReplyVerdict::Accepted, "");
  if (awaited == kOpenChannel && reply.result == kResultRefusedForNow)
    return verdict(ReplyVerdict::RetryLater, "Channel refused for now");
  if (awaited == kCloseChannel && reply.result == kResultNoSuchSocket)
    return verdict(ReplyVerdict::Accepted, "");
  return verdict(ReplyVerdict::Failed, "Reply carries a failure result");
}

std::vector<uint8_t> EncodeDataPacket(uint8_t socket, std::span<const uint8_t> payload, bool end, uint8_t credit) {
  // The 16-bit length covers the header too, so 65535 - 6 = 65529 data bytes is the most one
  // packet carries; more gives an empty vector.
  if (payload.size() > 0xFFFF - kHeaderSize) return {};
  std::vector<uint8_t> out(kHeaderSize + payload.size());
  WriteHeader(out.data(), {socket, socket, static_cast<uint16_t>(out.size()), credit,
                           static_cast<uint8_t>(end ? kEndOfMessage : 0)});
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

void PacketReader::Reset() {
  buffer_.clear();
  error_.clear();
  firstSeen_ = false;
}

// Takes the bytes whole or not at all. The limit is tested as free room, so a huge size cannot
// overflow a sum.
bool PacketReader::Append(std::span<const uint8_t> bytes) {
  if (Failed()) return false;
  if (bytes.size() > kCapacity - buffer_.size()) return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (!firstSeen_) SearchFirstReply();
  return true;
}

// Until the first reply is found, the input may hold older output. The reply is recognised only as
// the last bytes of the buffer; on a match what precedes it is erased, so that Take starts exactly
// on its header.
void PacketReader::SearchFirstReply() {
  const size_t n = buffer_.size();
  const uint8_t* b = buffer_.data();
  auto endsWith = [&](size_t len, uint8_t command) {
    if (n < len) return false;
    const uint8_t* p = b + n - len;
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == len && p[5] == 0 && p[6] == command;
  };
  size_t keep = 0;
  if (endsWith(8, kEnterPacketModeReply)) {
    keep = 8;
    firstSeen_ = true;
  } else if (endsWith(10, kError)) {
    keep = 10;
    firstSeen_ = true;
  } else {
    // Only a tail short enough to still begin the reply is worth keeping.
    keep = std::min<size_t>(n, 9);
  }
  // With 20 bytes of old text and then 5 of the 8-byte reply, the last 9 stay; the next 3 make 12,
  // and the final 8 match.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n - keep));
}

// NeedMore leaves a started packet in the buffer for a later Append. An error text stays until
// Reset, because after a bad length the start of the next packet is unknown.
PacketReader::Next PacketReader::Take(Packet* out) {
  if (Failed()) return Next::Error;
  if (!firstSeen_) return Next::NeedMore;
  if (buffer_.size() < kHeaderSize) {
    // With dropLoneByte_ set, a single byte left over is discarded, or it would shift the header
    // of the next packet.
    if (dropLoneByte_ && buffer_.size() == 1) buffer_.clear();
    return Next::NeedMore;
  }
  const PacketHeader h = ReadHeader(buffer_.data());
  // A length of 0 would otherwise erase nothing and return the same empty packet without end.
  if (h.length < kHeaderSize) {
    error_ = "Packet length field shorter than its header";
    return Next::Error;
  }
  if (h.psid == kTransactionSocket && h.length > kMaxTransactionPacket) {
    error_ = "Transaction packet over 256 bytes";
    return Next::Error;
  }
  if (h.length > buffer_.size()) return Next::NeedMore;
  out->header = h;
  out->bytes.assign(buffer_.begin(), buffer_.begin() + h.length);
  buffer_.erase(buffer_.begin(), buffer_.begin() + h.length);
  return Next::Packet;
}

}  // namespace d4
