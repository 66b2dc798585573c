/*
 * Turns SNMP requests into BER bytes and replies back into bindings. BER puts each length before
 * its content, so Encode works out the sizes from the inside outwards, then writes once and checks
 * that both agree. Decode goes the other way, giving each nested field a reader that sees only its
 * parent's content, and fills pack_ with heap bindings that the packet owns until the next Decode.
 * The free functions at the end handle dotted names and compare request IDs straight from the raw
 * bytes.
 */
#include "ioplex/net/snmp_packet.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "ioplex/net/net_settings.h"
#include "plat/bytes.h"

namespace {

// BER tags: the universal SEQUENCE, and the value types by their named constants.
constexpr uint8_t kTagSequence = 0x30;
// constexpr so that Decode can use the results as case labels.
constexpr uint8_t tagOf(int32_t type) { return static_cast<uint8_t>(type); }

// ---- encoding ----

size_t lengthFieldSize(size_t n) {
  if (n < 128) return 1;
  if (n < 256) return 2;
  if (n <= 0xFFFF) return 3;
  return 4;
}

void putLength(plat::ByteWriter& w, size_t n) {
  if (n < 128) {
    w.u8(static_cast<uint8_t>(n));
  } else if (n < 256) {
    w.u8(0x81);
    w.u8(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    w.u8(0x82);
    w.u16be(static_cast<uint16_t>(n));
  } else {
    w.u8(0x83);
    w.u8(static_cast<uint8_t>(n >> 16));
    w.u16be(static_cast<uint16_t>(n));
  }
}

// The fewest bytes that keep the sign: 127 fits in one, but 128 needs 0x00 0x80, because 0x80
// alone reads as -128.
size_t integerSize(int32_t v) {
  if (v >= -128 && v <= 127) return 1;
  if (v >= -32768 && v <= 32767) return 2;
  if (v >= -8388608 && v <= 8388607) return 3;
  return 4;
}

void putInteger(plat::ByteWriter& w, int32_t v) {
  const size_t n = integerSize(v);
  w.u8(tagOf(kSNMPTypeInteger));
  w.u8(static_cast<uint8_t>(n));
  const uint32_t u = static_cast<uint32_t>(v);
  // High byte first, from the unsigned copy so the shifts are plain: 512 has n = 2 and goes out as
  // 0x02 0x00.
  for (size_t i = n; i > 0; --i) w.u8(static_cast<uint8_t>(u >> ((i - 1) * 8)));
}

size_t base128Size(uint32_t v) {
  if (v >= (1u << 28)) return 5;
  if (v >= (1u << 21)) return 4;
  if (v >= (1u << 14)) return 3;
  if (v >= (1u << 7)) return 2;
  return 1;
}

// Seven bits to a byte, high group first, with the top bit set on all but the last. 32473 splits
// into 1, 125 and 89 and is written as 0x81 0xFD 0x59.
void putBase128(plat::ByteWriter& w, uint32_t v) {
  const size_t n = base128Size(v);
  for (size_t i = n; i > 0; --i) {
    uint8_t b = static_cast<uint8_t>((v >> ((i - 1) * 7)) & 0x7F);
    if (i > 1) b |= 0x80;
    w.u8(b);
  }
}

uint32_t firstOIDValue(const IoplexsnmpBinding& b) {
  const uint32_t first = b.count > 0 ? static_cast<uint32_t>(b.subids[0]) : 0;
  const uint32_t second = b.count > 1 ? static_cast<uint32_t>(b.subids[1]) : 0;
  // BER folds the first two parts of a name into one number: 1.3 becomes 43, or 0x2B. The loops
  // over the rest therefore start at index 2.
  return 40 * first + second;
}

size_t oidContentSize(const IoplexsnmpBinding& b, const uint8_t* tail, int tailCount) {
  if (b.count <= 0) return 0;
  size_t n = base128Size(firstOIDValue(b));
  for (int i = 2; i < b.count; ++i) n += base128Size(static_cast<uint32_t>(b.subids[i]));
  // Each tail byte is a sub-identifier of its own, so from 128 up it takes two bytes: 200 is
  // written as 0x81 0x48. putOIDContent has to follow the same rule.
  for (int i = 0; i < tailCount; ++i) n += tail[i] < 128 ? 1 : 2;
  return n;
}

void putOIDContent(plat::ByteWriter& w, const IoplexsnmpBinding& b, const uint8_t* tail, int tailCount) {
  if (b.count <= 0) return;
  putBase128(w, firstOIDValue(b));
  for (int i = 2; i < b.count; ++i) putBase128(w, static_cast<uint32_t>(b.subids[i]));
  for (int i = 0; i < tailCount; ++i) {
    if (tail[i] < 128) {
      w.u8(tail[i]);
    } else {
      w.u8(0x81);
      w.u8(tail[i] & 0x7F);
    }
  }
}

size_t valueSize(const IoplexsnmpBinding& b) {
  switch (b.valueType) {
    case kSNMPTypeInteger: return 2 + integerSize(b.value.integer);
    case kSNMPTypeOctetString:
      return 1 + lengthFieldSize(static_cast<size_t>(b.valueLength)) + static_cast<size_t>(b.valueLength);
    // Types other than integer and string are sent as NULL, a tag and a zero length, just as
    // putValue writes them.
    default: return 2;
  }
}

void putValue(plat::ByteWriter& w, const IoplexsnmpBinding& b) {
  switch (b.valueType) {
    case kSNMPTypeInteger: putInteger(w, b.value.integer); break;
    case kSNMPTypeOctetString:
      w.u8(tagOf(kSNMPTypeOctetString));
      putLength(w, static_cast<size_t>(b.valueLength));
      w.bytes(b.value.bytes, static_cast<size_t>(b.valueLength));
      break;
    default:
      w.u8(tagOf(kSNMPTypeNull));
      w.u8(0x00);
  }
}

// One tag byte, the length field and the content: 200 bytes of content make 1 + 2 + 200 = 203.
size_t tlvSize(size_t content) { return 1 + lengthFieldSize(content) + content; }

// ---- decoding ----

// What a failed reader says: its own reason, or that the bytes ran out.
std::string reasonOf(const plat::ByteReader& r) {
  return r.error().empty() ? std::string("the message ends inside a field") : r.error();
}

// BER INTEGER content, sign-extended, as the agent's int32 (longer content keeps its low bytes).
int32_t integerValue(std::span<const uint8_t> c) {
  uint32_t v = 0;
  // Starting from all ones keeps a negative number negative after the shifts: 0xFF 0x38 gives
  // -200, while 0x00 0x80 gives 128. Empty content gives 0.
  if (!c.empty() && (c[0] & 0x80)) v = 0xFFFFFFFFu;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int32_t>(v);
}

// Short form, or 0x80 + n and n bytes; the value stays within the message bound.
bool readLength(plat::ByteReader& r, size_t& out) {
  uint8_t b = 0;
  if (!r.u8(b)) return false;
  if (b < 0x80) {
    out = b;
    return true;
  }
  const int n = b & 0x7F;
  size_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (!r.u8(b)) return false;
    v = (v << 8) | b;
    // Tested after each byte, so v cannot overflow however many length bytes are announced.
    if (v > static_cast<size_t>(kSNMPMaxMessage)) return r.fail("length above the message bound");
  }
  out = v;
  return true;
}

// A tag and a length whose content lies inside the reader; inner reads only that content.
bool readTLV(plat::ByteReader& r, uint8_t expectTag, bool anyTag, uint8_t& tag,
             std::span<const uint8_t>& content) {
  if (!r.u8(tag)) return false;
  if (!anyTag && tag != expectTag) return r.fail("unexpected tag");
  size_t len = 0;
  if (!readLength(r, len)) return false;
  // Checked before the content is taken, so a nested field cannot reach past the one that holds
  // it.
  if (len > r.remaining()) return r.fail("length beyond the data");
  return r.bytes(len, content);
}

bool readInteger(plat::ByteReader& r, int32_t& out) {
  uint8_t tag = 0;
  std::span<const uint8_t> c;
  if (!readTLV(r, tagOf(kSNMPTypeInteger), false, tag, c)) return false;
  out = integerValue(c);
  return true;
}

bool decodeOID(std::span<const uint8_t> c, int32_t* subids, int32_t& count) {
  count = 0;
  if (c.empty()) return true;
  // Undoes the folding of the first two parts: 43 gives 1 and 3. An empty name was accepted above
  // with a count of 0.
  subids[0] = c[0] / 40;
  subids[1] = c[0] % 40;
  count = 2;
  size_t i = 1;
  while (i < c.size()) {
    const uint8_t firstByte = c[i];
    uint32_t v = 0;
    int used = 0;
    for (;;) {
      const uint8_t b = c[i++];
      if (++used > 6) return false;
      v = (v << 7) | (b & 0x7F);
      // The end of the content also ends the number, even if its last byte still has the
      // continuation bit, so the loop never reads past the span.
      if (!(b & 0x80) || i == c.size()) break;
    }
    if (used == 6 && (firstByte & 0x78) != 0) return false;
    // subids has room for kSNMPMaxSubIDs entries, so one more makes the name malformed.
    if (count == kSNMPMaxSubIDs) return false;
    subids[count++] = static_cast<int32_t>(v);
  }
  return true;
}

char* dottedText(const int32_t* subids, int32_t count) {
  // The longest number, -2147483648, takes 11 characters, plus one for the full stop, and the last
  // byte is for the NUL. The caller owns the array and frees it with delete[].
  const size_t room = static_cast<size_t>(count) * 12 + 1;
  char* text = new (std::nothrow) char[room];
  if (!text) return nullptr;
  // Signed decimal joined by full stops ("%d." then "%d"), without printf's cost.
  char* at = text;
  char* const end = text + room - 1;
  for (int32_t i = 0; i < count; ++i) {
    at = std::to_chars(at, end, subids[i]).ptr;
    if (i + 1 < count && at < end) *at++ = '.';
  }
  *at = 0;
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

SNMPPacket::SNMPPacket() {
  std::memset(&request_, 0, sizeof request_);
  // The binding pointers must start null, because ReleaseDecodeBindings goes through all slots and
  // deletes what it finds.
  std::memset(&pack_, 0, sizeof pack_);
}

SNMPPacket::~SNMPPacket() { ReleaseDecodeBindings(); }

int SNMPPacket::SetPacketTableWithOIDs(int requestId, int tag, const char* oid, int extra,
                                       const IoplexsnmpBindingValueInfo* value) {
  tailCount_ = 0;
  if (!oid) return -1;
  std::memset(community_, 0, sizeof community_);
  if (tag == kSNMPSetRequest) {
    const std::string write = IoplexSNMPWriteCommunity();
    // The array was just cleared and its last byte is left alone, so the text stays terminated for
    // the strlen in Encode. Only a set request carries the write community.
    std::memcpy(community_, write.data(), std::min<size_t>(write.size(), sizeof community_ - 1));
  } else {
    std::memcpy(community_, kIoplexSNMPReadCommunity.data(), kIoplexSNMPReadCommunity.size());
  }
  version_ = 0;
  tag_ = tag;
  requestId_ = requestId;
  errorStatus_ = 0;
  errorIndex_ = 0;
  bindingCount_ = 1;
  bindingRefs_[0] = &request_;
  // Zeroed before the parse, so a name that is refused leaves an empty request and not the
  // previous one's length.
  request_.count = 0;
  const int n = SNMPStrToOID(oid, extra, request_.subids);
  if (n == 0) return -1;
  request_.count = n;
  request_.text = nullptr;
  if (!value || value->valueType == kSNMPTypeNull) {
    request_.valueType = kSNMPTypeNull;
    request_.valueLength = 0;
    return 0;
  }
  if (value->valueType == kSNMPTypeOctetString) {
    if (value->valueLength < 0 || value->valueLength > kSNMPValueArea) return -1;
    request_.valueType = kSNMPTypeOctetString;
    request_.valueLength = value->valueLength;
    std::memcpy(request_.value.bytes, value->value, static_cast<size_t>(value->valueLength));
    return 0;
  }
  if (value->valueType == kSNMPTypeInteger) {
    request_.valueType = kSNMPTypeInteger;
    // For an integer this counts one value, not its bytes.
    request_.valueLength = 1;
    std::memcpy(&request_.value.integer, value->value, sizeof(int32_t));
    return 0;
  }
  return -1;
}

int SNMPPacket::SetpacketTable(int requestId, int tag, const char* oid) {
  tailCount_ = 0;
  if (!oid) return -1;
  // A get-next names the object itself and the printer answers with what follows it, so nothing is
  // added. Other requests must name the instance, hence the added 1.
  return SetPacketTableWithOIDs(requestId, tag, oid, tag == kSNMPGetNextRequest ? 0 : 1, nullptr);
}

int SNMPPacket::AppendBindObjIdentifier(int count, const char* bytes) {
  if (!bytes || count <= 0) return 0;
  // Written as a subtraction so that a huge count cannot overflow a sum. Repeated calls add to the
  // tail until the next request is set up; an empty one succeeds and changes nothing.
  if (count > kSNMPMaxTail - tailCount_) return -1;
  std::memcpy(tail_ + tailCount_, bytes, static_cast<size_t>(count));
  tailCount_ += count;
  return 0;
}

int SNMPPacket::Encode(char* output, int* length, unsigned char bare, int capacity) {
  if (!output || !length || capacity < 0) return -1;
  if (bindingCount_ < 1 || bindingCount_ > kSNMPMaxBindings) return -1;
  size_t bindingsSize = 0;
  for (int i = 0; i < bindingCount_; ++i) {
    const IoplexsnmpBinding& b = *bindingRefs_[i];
    // Only the first binding carries the tail; the writing loop below repeats this choice.
    const int tail = i == 0 ? tailCount_ : 0;
    const size_t content = tlvSize(oidContentSize(b, tail_, tail)) + valueSize(b);
    bindingsSize += tlvSize(content);
  }
  // Each 2 is the tag and the single length byte of an integer, whose content is never longer than
  // 4 bytes.
  const size_t pduContent = 2 + integerSize(requestId_) + 2 + integerSize(errorStatus_) + 2 +
                            integerSize(errorIndex_) + tlvSize(bindingsSize);
  const size_t communityLength = std::strlen(community_);
  // The 3 is the version: tag, length and one byte of content. That holds because the version is
  // set to 0.
  const size_t messageContent = 3 + tlvSize(communityLength) + tlvSize(pduContent);
  const size_t total = bare ? tlvSize(pduContent) : tlvSize(messageContent);
  // Refused before anything is written, so the output is untouched when the message does not fit.
  if (total > static_cast<size_t>(capacity)) return -1;

  plat::ByteWriter w(reinterpret_cast<uint8_t*>(output), static_cast<size_t>(capacity));
  if (!bare) {
    w.u8(kTagSequence);
    putLength(w, messageContent);
    putInteger(w, version_);
    w.u8(tagOf(kSNMPTypeOctetString));
    putLength(w, communityLength);
    w.bytes(community_, communityLength);
  }
  w.u8(static_cast<uint8_t>(tag_));
  putLength(w, pduContent);
  putInteger(w, requestId_);
  putInteger(w, errorStatus_);
  putInteger(w, errorIndex_);
  w.u8(kTagSequence);
  putLength(w, bindingsSize);
  for (int i = 0; i < bindingCount_; ++i) {
    const IoplexsnmpBinding& b = *bindingRefs_[i];
    const int tail = i == 0 ? tailCount_ : 0;
    const size_t oidSize = oidContentSize(b, tail_, tail);
    w.u8(kTagSequence);
    putLength(w, tlvSize(oidSize) + valueSize(b));
    w.u8(tagOf(kSNMPTypeObjectID));
    putLength(w, oidSize);
    putOIDContent(w, b, tail_, tail);
    putValue(w, b);
  }
  // The lengths in the headers came from the size pass. If the bytes written differ from it, those
  // headers would be wrong and the message is refused.
  if (w.failed() || w.size() != total) return -1;
  *length = static_cast<int>(total);
  return 0;
}

void SNMPPacket::ClearPack() {
  pack_.version = 0;
  pack_.community[0] = 0;
  pack_.tag = pack_.requestId = pack_.errorStatus = pack_.errorIndex = 0;
}

void SNMPPacket::ReleaseDecodeBindings() {
  // Goes through all slots and not just count. A binding's text must be null or an array from
  // new[], so Decode sets it to null right after creating one.
  for (int i = 0; i < kSNMPMaxBindings; ++i) {
    if (IoplexsnmpBinding* b = pack_.bindings[i]) {
      delete[] b->text;
      delete b;
      pack_.bindings[i] = nullptr;
    }
  }
  pack_.count = 0;
}

// The pointer belongs to the packet and is dead after the next Decode.
IoplexsnmpBinding* SNMPPacket::GetBinding(int index) {
  if (index < 0 || index >= pack_.count || index >= kSNMPMaxBindings) return nullptr;
  return pack_.bindings[index];
}

int SNMPPacket::Decode(const char* message, int length, unsigned char bare) {
  ReleaseDecodeBindings();
  ClearPack();
  lastError_.clear();
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  // Each failure leaves an empty pack, never a half-read one. The header fields are zero again
  // too, so only the return value and lastError_ show that decoding failed.
  auto bad = [this](std::string why) {
    ReleaseDecodeBindings();
    ClearPack();
    lastError_ = std::move(why);
    return -1;
  };
  if (length < 0 || (!message && length > 0)) return bad("no message");
  if (length > kSNMPMaxMessage) return bad("message of " + std::to_string(length) + " bytes, above the bound");
  plat::ByteReader top(message, static_cast<size_t>(length));

  if (!bare) {
    if (!readTLV(top, kTagSequence, false, tag, content)) return bad("message: " + reasonOf(top));
    plat::ByteReader msg(content);
    int32_t version = 0;
    if (!readInteger(msg, version)) return bad("version: " + reasonOf(msg));
    std::span<const uint8_t> community;
    if (!readTLV(msg, tagOf(kSNMPTypeOctetString), false, tag, community)) return bad("community: " + reasonOf(msg));
    // At most 255 bytes, which leaves a place for the NUL in a 256-byte text.
    if (community.size() >= 256) return bad("community of 256 bytes or more");
    pack_.version = version;
    std::memcpy(pack_.community, community.data(), community.size());
    pack_.community[community.size()] = 0;
    if (!readTLV(msg, 0, true, tag, content)) return bad("PDU: " + reasonOf(msg));
  } else {
    if (!readTLV(top, 0, true, tag, content)) return bad("PDU: " + reasonOf(top));
  }
  pack_.tag = tag;
  plat::ByteReader pdu(content);
  if (!readInteger(pdu, pack_.requestId) || !readInteger(pdu, pack_.errorStatus) ||
      !readInteger(pdu, pack_.errorIndex))
    return bad("PDU header: " + reasonOf(pdu));
  std::span<const uint8_t> listContent;
  if (!readTLV(pdu, kTagSequence, false, tag, listContent)) return bad("binding list: " + reasonOf(pdu));
  plat::ByteReader list(listContent);
  // An empty list is accepted and leaves count at 0, so callers have to test GetBinding(0) for
  // null.
  while (!list.atEnd()) {
    const std::string which = "binding " + std::to_string(pack_.count + 1);
    if (pack_.count == kSNMPMaxBindings) return bad("more than " + std::to_string(kSNMPMaxBindings) + " bindings");
    std::span<const uint8_t> bindingContent, oid, value;
    if (!readTLV(list, kTagSequence, false, tag, bindingContent)) return bad(which + ": " + reasonOf(list));
    plat::ByteReader binding(bindingContent);
    if (!readTLV(binding, tagOf(kSNMPTypeObjectID), false, tag, oid)) return bad(which + " name: " + reasonOf(binding));
    uint8_t valueTag = 0;
    if (!readTLV(binding, 0, true, valueTag, value)) return bad(which + " value: " + reasonOf(binding));
    auto* b = new (std::nothrow) IoplexsnmpBinding;
    if (!b) return bad("out of memory");
    b->text = nullptr;
    b->valueLength = 0;
    b->value.integer = 0;
    // Handed to pack_ before its name is decoded, so that bad() also frees this binding when a
    // later step fails.
    pack_.bindings[pack_.count++] = b;
    if (!decodeOID(oid, b->subids, b->count)) return bad(which + " name: malformed object identifier");
    b->valueType = valueTag;
    switch (valueTag) {
      case tagOf(kSNMPTypeInteger):
        b->value.integer = integerValue(value);
        b->valueLength = 1;
        break;
      case tagOf(kSNMPTypeOctetString):
        // Up to 511 bytes pass, and a NUL is put after them that valueLength does not count.
        if (value.size() >= 512) return bad(which + " value: string of 512 bytes or more");
        std::memcpy(b->value.bytes, value.data(), value.size());
        b->value.bytes[value.size()] = 0;
        b->valueLength = static_cast<int32_t>(value.size());
        break;
      case tagOf(kSNMPTypeNull): break;
      case tagOf(kSNMPTypeObjectID):
        if (!decodeOID(value, b->value.object.subids, b->value.object.count))
          return bad(which + " value: malformed object identifier");
        // Counts sub-identifiers here, not bytes.
        b->valueLength = b->value.object.count;
        break;
      // A value of any other type fails the whole message, including the bindings already read.
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", valueTag);
        return bad(which + " value: type " + hex + " is not understood");
      }
    }
  }
  for (int i = 0; i < pack_.count; ++i) {
    IoplexsnmpBinding* b = pack_.bindings[i];
    b->text = dottedText(b->subids, b->count);
    if (!b->text) return bad("out of memory");
  }
  return 0;
}

// Reads a dotted name, with commas and blanks allowed, and returns the number of parts, or 0 on
// failure. "1.3. 6" with extra 1 gives 1, 3, 6, 1 and returns 4. A lone number without a separator
// is refused.
int SNMPStrToOID(const char* text, int extra, int* out) {
  if (!text || !out) return 0;
  const char* p = text;
  int count = 0;
  int separators = 0;
  for (;;) {
    while (isBlank(*p)) ++p;
    if (*p == 0) break;
    if (*p < '0' || *p > '9') return 0;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Tested after each digit, so the 64-bit value cannot overflow on a long run of digits.
      if (v > 0xFFFFFFFFull) return 0;
      ++p;
    }
    if (count == kSNMPMaxSubIDs) return 0;
    // Values above 2147483647 are stored as negative ints; the encoder casts them back to
    // unsigned, so the bits survive.
    out[count++] = static_cast<int>(static_cast<uint32_t>(v));
    while (isBlank(*p)) ++p;
    if (*p == 0) break;
    if (*p != '.' && *p != ',') return 0;
    ++separators;
    ++p;
  }
  if (separators == 0 || count == 0) return 0;
  if (extra != 0) {
    if (count == kSNMPMaxSubIDs) return 0;
    out[count++] = extra;
  }
  return count;
}

// True when the text is a leading part of the name: "1.3.6" matches 1, 3, 6, 1, 1. A text with
// more parts than the name does not match.
bool CompareOIDStrAndOID(const char* text, const int* subids, int count) {
  if (!text || !*text || !subids || count <= 0) return false;
  const char* p = text;
  int index = 0;
  int compared = 0;
  for (;;) {
    while (isBlank(*p) || *p == '.' || *p == ',') ++p;
    if (*p == 0) return compared > 0;
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", subids[index]);
    // Matching digits are not enough by themselves. For the text "36" and the part 3 this passes,
    // and the separator test below then refuses the 6 left over.
    if (n <= 0 || std::strncmp(p, digits, static_cast<size_t>(n)) != 0) return false;
    p += n;
    ++compared;
    while (isBlank(*p)) ++p;
    if (*p == 0) return true;
    if (*p != '.' && *p != ',') return false;
    if (++index >= count) return false;
  }
}

const uint8_t* SNMPPacket_GetRequestID(const char* message, int length, unsigned char bare) {
  if (!message || length <= 0) return nullptr;
  const size_t size = static_cast<size_t>(std::min(length, 65536));
  plat::ByteReader r(message, size);
  uint8_t b = 0;
  size_t len = 0;
  // A full message has a sequence header, version and community to step over before the PDU; a
  // bare one starts at the PDU.
  if (!bare) {
    if (!r.u8(b) || b != kTagSequence || !readLength(r, len)) return nullptr;
    if (!r.u8(b) || b != tagOf(kSNMPTypeInteger) || !readLength(r, len) || !r.skip(len)) return nullptr;
    if (!r.u8(b) || b != tagOf(kSNMPTypeOctetString) || !readLength(r, len) || !r.skip(len)) return nullptr;
  }
  if (!r.u8(b) || !readLength(r, len)) return nullptr;
  if (!r.u8(b) || b != tagOf(kSNMPTypeInteger)) return nullptr;
  // The result points at the ID's length byte, with the content right after it, which is the form
  // SNMPPacket_CompareRequestID expects. It points into message and lives no longer than that.
  const size_t at = r.position();
  if (!r.u8(b) || b >= 128 || !r.skip(b)) return nullptr;
  return reinterpret_cast<const uint8_t*>(message) + at;
}

// Gives 0 for equal, 1 for different and -1 when either ID is null, empty or has a length byte of
// 128 or more. Encoded bytes are compared, not numbers, so the same value in two widths counts as
// different.
int SNMPPacket_CompareRequestID(const uint8_t* a, const uint8_t* b) {
  if (!a || !b || a[0] == 0 || a[0] >= 128 || b[0] == 0 || b[0] >= 128) return -1;
  if (a[0] != b[0]) return 1;
  return std::memcmp(a + 1, b + 1, a[0]) == 0 ? 0 : 1;
}
