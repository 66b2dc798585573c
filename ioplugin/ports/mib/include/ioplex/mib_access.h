// IoplexXExtensionMIB: single SNMP requests from a host to a network printer, and the
// decoded replies, through records in the host's memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ioplex/net/snmp_endpoint.h"

// Declared ahead because the records hold pointers to it.
class IoplexXExtensionMIB;

extern "C" {

// One record serves both open and close. The object must be null beforehand: open refuses a record
// that already has one, and leaves it null when it fails.
typedef struct IoplexXExtensionMIBOpenRecord {
  IoplexXExtensionMIB* object;  // NULL for open; set by open, cleared by close
  const char* host;             // name or numeric address
} IoplexXExtensionMIBOpenRecord;
// Natural layouts of each build.
static_assert(sizeof(IoplexXExtensionMIBOpenRecord) == (sizeof(void*) == 8 ? 16 : 8), "MIB open record layout");
// Two pointers and no padding: host at 8 of 16 bytes with 8-byte pointers, at 4 of 8 with 4-byte
// ones.
static_assert(offsetof(IoplexXExtensionMIBOpenRecord, host) == (sizeof(void*) == 8 ? 8 : 4), "MIB open record layout");

// The object is copied here from the open record. Close clears the pointer in the open record
// alone, so the caller must drop this copy too.
typedef struct IoplexXExtensionMIBTransportRecord {
  IoplexXExtensionMIB* object;
  int32_t tag;
  const char* oid;
  int32_t extra;
  int32_t tries;
  int32_t timeoutMs;
  IoplexsnmpBindingValueInfo* value;
  uint8_t checkReply;
  uint8_t matchRequest;
  IoplexsnmpPack* reply;  // out; valid until the next transport or the close
} IoplexXExtensionMIBTransportRecord;
// With 8-byte pointers, four bytes of padding follow tag and four follow timeoutMs, which puts
// value at 40. The two flag bytes at 48 and 49 are padded up to reply at 56, for 64 in all. With
// 4-byte pointers the only padding is two bytes before reply.
static_assert(sizeof(IoplexXExtensionMIBTransportRecord) == (sizeof(void*) == 8 ? 64 : 36), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, tag) == (sizeof(void*) == 8 ? 8 : 4), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, oid) == (sizeof(void*) == 8 ? 16 : 8), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, extra) == (sizeof(void*) == 8 ? 24 : 12), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, tries) == (sizeof(void*) == 8 ? 28 : 16), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, timeoutMs) == (sizeof(void*) == 8 ? 32 : 20), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, value) == (sizeof(void*) == 8 ? 40 : 24), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, checkReply) == (sizeof(void*) == 8 ? 48 : 28), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, matchRequest) == (sizeof(void*) == 8 ? 49 : 29), "MIB transport record layout");
static_assert(offsetof(IoplexXExtensionMIBTransportRecord, reply) == (sizeof(void*) == 8 ? 56 : 32), "MIB transport record layout");
}

// Host texts longer than this are refused.
inline constexpr size_t kIoplexMIBMaxHostLength = 1024;
// Counted without the ending zero; a longer OID is refused before anything is sent.
inline constexpr size_t kIoplexMIBMaxOIDLength = 8192;

// Owns its endpoint and deletes it in the destructor, which is why copying is deleted.
class IoplexXExtensionMIB {
 public:
  IoplexXExtensionMIB();
  virtual ~IoplexXExtensionMIB();
  IoplexXExtensionMIB(const IoplexXExtensionMIB&) = delete;
  IoplexXExtensionMIB& operator=(const IoplexXExtensionMIB&) = delete;

  virtual int Open(const char* host);
  virtual int Close();
  virtual int Transport(int tag, const char* oid, int extra, int tries, int timeoutMs,
                        IoplexsnmpBindingValueInfo* value, unsigned char checkReply,
                        unsigned char matchRequest, IoplexsnmpPack** reply);

  // Lent, not given: the object still deletes it. Null when the constructor could not allocate it.
  SNMPEndpoint* Endpoint() { return endpoint_; }

 private:
  SNMPEndpoint* endpoint_ = nullptr;
};

// These take null records: open and transport answer -1, close answers 0.
int IoplexXExtensionMIBOpen(IoplexXExtensionMIBOpenRecord* record);
int IoplexXExtensionMIBClose(IoplexXExtensionMIBOpenRecord* record);
int IoplexXExtensionMIBTransport(IoplexXExtensionMIBTransportRecord* record);
