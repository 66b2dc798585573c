// The namescout pipe protocol: a 12-byte header of three big-endian 32-bit words (result,
// command, payload length) and a payload of at most 65524 bytes. Requests carry big-endian
// integers and a zero-terminated UTF-8 name or an XML property list; replies echo the
// request's command word; browse notifications use the codes 1001 to 1003.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plat/value.h"

inline constexpr size_t kDNSHelperPacketHeaderSize = 12;
inline constexpr uint32_t kDNSHelperMaxPayload = 65524;

struct _DNSHelperPacketHeader {
  int32_t result;    // 0 in requests and notifications
  uint32_t command;  // NameScoutCommand, echoed in replies; notification code
  uint32_t length;   // payload bytes
};

struct _DNSHelperPacket {
  _DNSHelperPacketHeader header;
  std::vector<uint8_t> payload;
};

enum NameScoutCommand : uint32_t {
  kNameScoutPing = 1,
  kNameScoutOpen = 2,  // without callback
  kNameScoutClose = 3,
  kNameScoutGetList = 4,
  kNameScoutResolve = 5,
  kNameScoutStartResolve = 6,
  kNameScoutStopResolve = 7,
  kNameScoutResolveArray = 8,
  kNameScoutIsFirstBrowsing = 9,
  kNameScoutSetIPv4only = 10,
  kNameScoutReverse = 11,
  kNameScoutOpenWithCallBack = 12,
  kNameScoutNotifyAdded = 1001,
  kNameScoutNotifyRemoved = 1002,
  kNameScoutNotifyResolvedAgain = 1003,
};

inline bool IsNameScoutNotification(uint32_t command) { return command >= 1000 && command <= 1999; }

void EncodeDNSHelperHeader(const _DNSHelperPacketHeader& header, uint8_t (&out)[kDNSHelperPacketHeaderSize]);
// Reads the header fields; false (with the reason) when the length is above the payload bound.
bool DecodeDNSHelperHeader(std::span<const uint8_t> bytes, _DNSHelperPacketHeader* header, std::string* error);
// Header and payload as one block (length taken from the payload); empty when the payload is too big.
std::vector<uint8_t> EncodeDNSHelperPacket(int32_t result, uint32_t command, std::span<const uint8_t> payload);

// Splits a byte stream into packets. Bytes may come in any pieces.
class DNSHelperPacketReader {
 public:
  enum class Status { Packet, NeedMore, Malformed };
  void Feed(std::span<const uint8_t> bytes);
  // Packet: *out holds the next packet. Malformed sticks (the stream cannot be resynchronised).
  Status Next(_DNSHelperPacket* out);
  const std::string& Error() const { return error_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool malformed_ = false;
  std::string error_;
};

// Request payloads.
// flags, time-out ms, then a name that ends with a zero byte inside the payload.
struct NameScoutNameRequest {
  int32_t flags = 0;
  int32_t timeoutMs = 0;
  std::string name;
};
bool ParseNameScoutNameRequest(std::span<const uint8_t> payload, NameScoutNameRequest* out, std::string* error);
// The name field holds the UTF-8 bytes and a terminating zero; empty on an empty or too long name.
std::vector<uint8_t> BuildNameScoutNameRequest(int32_t flags, int32_t timeoutMs, std::string_view utf8Name);

// flags, time-out ms, property-list length n, n bytes of XML: {"ipArray": [...], "rp": queue}.
struct NameScoutReverseRequest {
  int32_t flags = 0;
  int32_t timeoutMs = 0;
  plat::Value addresses;  // array of strings
  plat::Value queueName;  // string or null
};
bool ParseNameScoutReverseRequest(std::span<const uint8_t> payload, NameScoutReverseRequest* out,
                                  std::string* error);
std::vector<uint8_t> BuildNameScoutReverseRequest(int32_t flags, int32_t timeoutMs, const plat::Value& addresses,
                                                  const plat::Value& queueName);

// Two big-endian integers (open requests: flags and callback flag).
std::vector<uint8_t> BuildNameScoutIntegers(std::initializer_list<int32_t> values);
bool ParseNameScoutIntegers(std::span<const uint8_t> payload, int32_t* values, size_t count, std::string* error);
