// The SNMP follow-up of the SLP probe: one GetRequest for what a scanner's reply lacked.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ioplex/net/snmp_packet.h"
#include "ioplex/slp/slp_endpoint.h"
#include "plat/plist.h"

namespace {

// One below the largest int32_t, so id + 1 in SNMPGetRequestId cannot overflow.
constexpr int32_t kLastRequestId = 2147483646;
constexpr int kModelPrefixBytes = 6;  // the scanner's own header before the model text
constexpr int kMacBytes = 6;

// One counter for every endpoint and thread of the process.
std::atomic<int32_t> gNextRequestId{1};

// Returns the encoded length, or 0 on failure. *requestId is written only on success, though a
// failed attempt still uses up an id.
int makeRequest(int32_t* requestId, uint8_t* buffer, const char* oid) {
  if (!requestId || !buffer) return 0;
  const int32_t id = SNMPGetRequestId();
  SNMPPacket packet;
  if (packet.SetPacketTableWithOIDs(id, kSNMPGetRequest, oid, 0, nullptr) != 0) return 0;
  int length = 0;
  if (packet.Encode(reinterpret_cast<char*>(buffer), &length, 0, static_cast<int>(kSLPMessageSize)) != 0) return 0;
  *requestId = id;
  return length;
}

// The first binding's value when the reply answers request id for oid.
const IoplexsnmpBinding* answer(SNMPPacket& packet, int32_t requestId, const uint8_t* message, long length,
                                const char* oid) {
  // The size limit also means the cast to int below loses nothing.
  if (!message || length <= 0 || length > kSLPMessageSize) return nullptr;
  if (packet.Decode(reinterpret_cast<const char*>(message), static_cast<int>(length), 0) != 0) return nullptr;
  const IoplexsnmpPack* pack = packet.GetPack();
  if (pack->tag != kSNMPGetResponse || pack->requestId != requestId || pack->errorStatus != 0 ||
      pack->errorIndex != 0 || pack->count < 1)
    return nullptr;
  const IoplexsnmpBinding* b = packet.GetBinding(0);
  if (!b) return nullptr;
  int expected[kSNMPMaxSubIDs];
  const int n = SNMPStrToOID(oid, 0, expected);
  // The whole OID must match, its length first, so an answer about the MAC is not taken for a
  // model name.
  if (n == 0 || b->count != n || std::memcmp(b->subids, expected, sizeof(int) * static_cast<size_t>(n)) != 0)
    return nullptr;
  // Only text carries a model name or a MAC.
  if (b->valueType != kSNMPTypeOctetString) return nullptr;
  return b;
}

bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }

}  // namespace

// Gives out ids up to 2147483646 and then starts again at 1. A failed exchange reloads id, so of
// two threads racing for one value the loser retries with the next.
int32_t SNMPGetRequestId() {
  int32_t id = gNextRequestId.load(std::memory_order_relaxed);
  while (!gNextRequestId.compare_exchange_weak(id, id >= kLastRequestId || id < 1 ? 1 : id + 1,
                                               std::memory_order_relaxed)) {
  }
  return id >= 1 && id <= kLastRequestId ? id : 1;
}

void SNMPSetNextRequestIdForTesting(int32_t next) { gNextRequestId.store(next); }

int SNMPPacketMaker_GetModelName(int32_t* requestId, uint8_t* buffer) {
  return makeRequest(requestId, buffer, kSNMPOIDHrDeviceDescr);
}

int SNMPPacketMaker_GetMACAddress(int32_t* requestId, uint8_t* buffer) {
  return makeRequest(requestId, buffer, kSNMPOIDIfPhysAddress);
}

// -1 means no usable answer to this request; 0 with an empty output means the scanner answered but
// gave no model text. output needs kSLPMaxName + 1 bytes.
int SMNPParser_GetModelName(int32_t requestId, const uint8_t* message, long length, char* output) {
  if (!output) return -1;
  std::memset(output, 0, kSLPMaxName + 1);
  SNMPPacket packet;
  const IoplexsnmpBinding* b = answer(packet, requestId, message, length, kSNMPOIDHrDeviceDescr);
  if (!b) return -1;
  if (b->valueLength <= kModelPrefixBytes) return 0;
  const uint8_t* p = b->value.bytes + kModelPrefixBytes;
  const uint8_t* end = b->value.bytes + b->valueLength;
  while (p < end && isBlank(*p)) ++p;
  while (end > p && isBlank(end[-1])) --end;
  // Blanks go before the cut, so they take no room in the field. The cleaning gets the limit again
  // because it can lengthen the text: 62 letters and a stray FF would come to 65 bytes.
  const size_t n = std::min<size_t>(static_cast<size_t>(end - p), kSLPMaxName);
  const std::string model =
      plat::cleanDisplayText(std::string_view(reinterpret_cast<const char*>(p), n), static_cast<size_t>(kSLPMaxName));
  // No terminator is copied: the zeros from memset supply it, as long as model stays within
  // kSLPMaxName.
  std::memcpy(output, model.data(), model.size());
  return 0;
}

int SMNPParser_GetMACAddress(int32_t requestId, const uint8_t* message, long length, char* output) {
  if (!output) return -1;
  std::memset(output, 0, kSLPMacDigits + 1);
  SNMPPacket packet;
  const IoplexsnmpBinding* b = answer(packet, requestId, message, length, kSNMPOIDIfPhysAddress);
  if (!b) return -1;
  // Too few bytes count as an answer without a MAC, not as a failure; a longer value gives its
  // first six bytes.
  if (b->valueLength < kMacBytes) return 0;
  const uint8_t* v = b->value.bytes;
  // Upper case, the same form TakeAttribute gives a MAC from the SLP reply.
  std::snprintf(output, kSLPMacDigits + 1, "%02X%02X%02X%02X%02X%02X", v[0], v[1], v[2], v[3], v[4], v[5]);
  return 0;
}
