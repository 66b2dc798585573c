// SNMPPacket: the SNMPv1 BER codec of the plug-in. Builds one-binding requests from dotted
// OID text (with an optional raw tail of printer command bytes) and parses responses of up
// to 10 bindings. Values: INTEGER, OCTET STRING, NULL, OBJECT IDENTIFIER.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kSNMPMaxSubIDs = 512;
inline constexpr int kSNMPMaxTail = 256;
inline constexpr int kSNMPValueArea = 2064;
inline constexpr int kSNMPMaxBindings = 10;
inline constexpr int kSNMPMaxMessage = 1024;

enum : int {
  kSNMPGetRequest = 0xA0,
  kSNMPGetNextRequest = 0xA1,
  kSNMPGetResponse = 0xA2,
  kSNMPSetRequest = 0xA3,
};

enum : int32_t {
  kSNMPTypeInteger = 2,
  kSNMPTypeOctetString = 4,
  kSNMPTypeNull = 5,
  kSNMPTypeObjectID = 6,
};

extern "C" {

typedef struct IoplexsnmpBindingObjectValue {
  int32_t count;
  int32_t subids[(kSNMPValueArea - 4) / 4];
} IoplexsnmpBindingObjectValue;
static_assert(sizeof(IoplexsnmpBindingObjectValue) == kSNMPValueArea, "object value layout");

typedef struct IoplexsnmpBinding {
  int32_t count;
  int32_t subids[kSNMPMaxSubIDs];
  char* text;  // decoded bindings: the dotted OID, owned with the binding
  int32_t valueType;
  int32_t valueLength;  // 1 for INTEGER, bytes for OCTET STRING, 0 for NULL, sub-ids for OID
  union {
    int32_t integer;
    uint8_t bytes[kSNMPValueArea];
    IoplexsnmpBindingObjectValue object;
  } value;
} IoplexsnmpBinding;

typedef struct IoplexsnmpBindingValueInfo {
  int32_t valueType;  // 2, 4 or 5
  int32_t valueLength;
  uint8_t value[kSNMPValueArea];  // the INTEGER (int32, host order) or the string bytes
} IoplexsnmpBindingValueInfo;

typedef struct IoplexsnmpPack {
  int32_t version;
  char community[256];
  int32_t tag;
  int32_t requestId;
  int32_t errorStatus;
  int32_t errorIndex;
  int32_t count;
  IoplexsnmpBinding* bindings[kSNMPMaxBindings];
} IoplexsnmpPack;
}

class SNMPPacket {
 public:
  SNMPPacket();
  virtual ~SNMPPacket();
  SNMPPacket(const SNMPPacket&) = delete;
  SNMPPacket& operator=(const SNMPPacket&) = delete;

  // Request setters: 0, or -1 for bad text or a bad value.
  int SetPacketTableWithOIDs(int requestId, int tag, const char* oid, int extra,
                             const IoplexsnmpBindingValueInfo* value);
  // GetRequest asks for text.1; GetNextRequest for what follows text.
  int SetpacketTable(int requestId, int tag, const char* oid);
  // Adds bytes to the raw tail: -1 (nothing added) past 256 bytes in all.
  int AppendBindObjIdentifier(int count, const char* bytes);

  // Writes the request into output[0, capacity): 0 with *length set, or -1 (nothing
  // stored) when it does not fit.
  int Encode(char* output, int* length, unsigned char bare, int capacity);
  // 0, or -1 with nothing decoded left and lastError() saying why.
  int Decode(const char* message, int length, unsigned char bare);
  // Why the last Decode failed ("binding 2 value: type 0x41 is not understood"); empty after one that worked.
  const std::string& lastError() const { return lastError_; }
  IoplexsnmpBinding* GetBinding(int index);
  void ReleaseDecodeBindings();
  IoplexsnmpPack* GetPack() { return &pack_; }

 private:
  void ClearPack();

  int32_t tailCount_ = 0;
  uint8_t tail_[kSNMPMaxTail] = {};
  int32_t version_ = 0;
  char community_[256] = {};
  int32_t tag_ = 0;
  int32_t requestId_ = 0;
  int32_t errorStatus_ = 0;
  int32_t errorIndex_ = 0;
  int32_t bindingCount_ = 0;
  IoplexsnmpBinding* bindingRefs_[kSNMPMaxBindings] = {};
  IoplexsnmpBinding request_;
  IoplexsnmpPack pack_;
  std::string lastError_;
};

// out: room for kSNMPMaxSubIDs. The count written; 0 for bad text or too many sub-ids.
int SNMPStrToOID(const char* text, int extra, int* out);
// True when the text's components equal the leading sub-identifiers.
bool CompareOIDStrAndOID(const char* text, const int* subids, int count);
// The request id's length byte inside an encoded message, or none.
const uint8_t* SNMPPacket_GetRequestID(const char* message, int length, unsigned char bare);
// 0 equal, 1 different, -1 missing or bad.
int SNMPPacket_CompareRequestID(const uint8_t* a, const uint8_t* b);
