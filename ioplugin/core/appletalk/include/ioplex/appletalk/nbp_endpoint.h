// AppleTalk name services: NBPEndpoint finds the addresses of named entities
// ("object:type@zone", MacRoman, each part 1 to 32 characters; object "=" matches all, zone "*"
// is this zone); ZIPEndpoint reads the zone names of the internet from the router.
// Lists and arrays handed out are allocated with malloc: the caller frees them
// (NBPFreeAddressList for a list).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ioplex/appletalk/ddp_endpoint.h"

struct _OVNBPAddress {
  _XDDPAddress address;
  uint8_t name[100];  // object, type and zone as consecutive length-prefixed strings
};
static_assert(sizeof(_OVNBPAddress) == 104, "an NBP result record is 104 bytes");

struct _OVNBPAddressList {
  _OVNBPAddressList* next;
  _OVNBPAddress record;
};
void NBPFreeAddressList(_OVNBPAddressList* list);

// Splits an entity name into three length-prefixed strings (33 bytes each). -50 when a part is
// missing, empty or longer than 32 characters.
int ConvertATPathToPackcdStrings(const char* entity, uint8_t object[33], uint8_t type[33], uint8_t zone[33]);

// NBP packets: {function << 4 | tuple count, identifier, tuples}. Reads the tuples of a
// LkUp-Reply; each is handed over until the first one that is cut or has a bad string.
struct NBPTuple {
  _XDDPAddress address;
  uint8_t enumerator;
  std::string object, type, zone;
};
bool ReadNBPReply(const uint8_t* packet, long length, uint8_t identifier, void (*each)(void*, const NBPTuple&),
                  void* context);

class NBPEndpoint : public DDPEndpoint {
 public:
  static constexpr long kMaxResults = 1000;
  NBPEndpoint();
  ~NBPEndpoint() override;

  int ReadComplete(int error, const _XDDPAddress* source, const uint8_t* data, long length) override;

  // count: in, the most results taken (1..1000); out, how many came. When more came than
  // that, nothing is given: count 0, and the answer stays 0.
  virtual int NBPLookup(const char* entity, _OVNBPAddress** out, long* count);
  virtual int NBPLookup(const char* entity, _OVNBPAddressList** out, long* count);
  // 0 with the first entity that answered; -1 none; -50 bad arguments or name.
  virtual int ResolveAddress(const char* entity, _XDDPAddress* out);
  virtual int MakeNBPRequestPacket(const char* entity);
  virtual int AppendList(const _OVNBPAddress* record);
  virtual _OVNBPAddress* AnalyzeBuffer();

 private:
  int StartLookup(const char* entity);
  void FinishLookup();
  static void OnTuple(void* self, const NBPTuple& tuple);

  uint8_t packet_[2 + 5 + 3 * 33] = {};
  long packetLength_ = 0;
  _XDDPAddress destination_{};
  uint8_t identifier_ = 0;
  uint8_t zoneAsked_[33] = {};
  CThread listLock_{0};
  _OVNBPAddressList* list_ = nullptr;
  std::atomic<long> count_{0};
  std::atomic<bool> finished_{true};
};

// One GetZoneList reply: the announced names (a length byte of at most 32, then the name) are
// appended to names while the packed total (used, each name with its length byte) stays within
// limit. False when the reply is cut, a name is too long or the limit is reached: the list ends.
bool ReadZIPZoneNames(const uint8_t* reply, long length, uint16_t announced, size_t limit,
                      std::vector<std::vector<uint8_t>>& names, size_t& used);

class ZIPEndpoint {
 public:
  ZIPEndpoint() = default;
  virtual ~ZIPEndpoint() = default;
  // zones: count slots of 33 bytes (length-prefixed names), sorted; free() it. The names are
  // collected packed, each behind its length byte, in at most 33000 bytes.
  virtual int GetZoneList(unsigned char** zones, long* count);
};
