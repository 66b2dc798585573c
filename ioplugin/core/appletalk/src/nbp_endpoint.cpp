/*
 * Looks up AppleTalk names with NBP and fetches the zone list with ZIP. A lookup builds one
 * request packet, opens the endpoint, patches the local address into the packet and sends it more
 * than once. Replies arrive on the receive thread, where ReadComplete parses them and appends to
 * list_ under listLock_, while the calling thread sleeps or polls count_. The endpoint is closed
 * before the list is taken. Packet, identifier and list belong to the object, so it can run one
 * lookup at a time. Zone names come instead from ATP requests to the router.
 */
#include "ioplex/appletalk/nbp_endpoint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ioplex/appletalk/atp_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/bytes.h"

namespace {

// Holds the lock for the enclosing scope, so the early returns below release it too.
struct Locked {
  explicit Locked(CThread& t) : t(t) { t.Lock(); }
  ~Locked() { t.Unlock(); }
  CThread& t;
};

// Stores a length byte and then the text, with no terminating zero. Empty parts and parts above 32
// characters are refused.
bool setPart(uint8_t out[33], const char* begin, const char* end) {
  const long n = end - begin;
  if (n < 1 || n > 32) return false;
  out[0] = static_cast<uint8_t>(n);
  std::memcpy(out + 1, begin, static_cast<size_t>(n));
  return true;
}

bool readPascal(plat::ByteReader& r, std::string& out) {
  uint8_t n = 0;
  std::span<const uint8_t> text;
  if (!r.u8(n) || n > 32 || !r.bytes(n, text)) return false;
  out.assign(text.begin(), text.end());
  return true;
}

// Returns the bytes used, length byte included, so the caller can place the next string right
// behind.
size_t putPascal(uint8_t* at, const std::string& s) {
  const size_t n = s.size() > 32 ? 32 : s.size();
  at[0] = static_cast<uint8_t>(n);
  std::memcpy(at + 1, s.data(), n);
  return n + 1;
}

}  // namespace

void NBPFreeAddressList(_OVNBPAddressList* list) {
  while (list) {
    _OVNBPAddressList* next = list->next;
    std::free(list);
    list = next;
  }
}

// Splits at the first colon and at the first @ after it. "Front desk:Printer@*" gives lengths 10,
// 7 and 1. Since the zone runs to the end of the string, it may itself contain an @.
int ConvertATPathToPackcdStrings(const char* entity, uint8_t object[33], uint8_t type[33], uint8_t zone[33]) {
  if (!entity || !object || !type || !zone) return -50;
  const char* colon = std::strchr(entity, ':');
  if (!colon) return -50;
  const char* at = std::strchr(colon + 1, '@');
  if (!at) return -50;
  const char* end = at + 1 + std::strlen(at + 1);
  if (!setPart(object, entity, colon) || !setPart(type, colon + 1, at) || !setPart(zone, at + 1, end)) return -50;
  return 0;
}

bool ReadNBPReply(const uint8_t* packet, long length, uint8_t identifier, void (*each)(void*, const NBPTuple&),
                  void* context) {
  if (!packet || length < 2) return false;
  // The high half of the first byte must be 3, a lookup reply, and the low half is the tuple
  // count, so 0x31 announces one. The identifier ties the reply to our request.
  if ((packet[0] >> 4) != 3 || (packet[0] & 0x0F) == 0 || packet[1] != identifier) return false;
  plat::ByteReader r(packet + 2, static_cast<size_t>(length) - 2);
  const int tuples = packet[0] & 0x0F;
  for (int i = 0; i < tuples; ++i) {
    NBPTuple t{};
    uint16_t net = 0;
    r.u16be(net);
    r.u8(t.address.node);
    r.u8(t.address.socket);
    r.u8(t.enumerator);
    // A truncated or oversized tuple ends the loop, but the ones before it have already been
    // delivered and the result is still true.
    if (!r.ok() || !readPascal(r, t.object) || !readPascal(r, t.type) || !readPascal(r, t.zone)) break;
    t.address = XDDPAddressMake(net, t.address.node, t.address.socket);
    if (each) each(context, t);
  }
  return true;
}

NBPEndpoint::NBPEndpoint() : DDPEndpoint(kDDPTypeNBP) {}

NBPEndpoint::~NBPEndpoint() {
  // The receive thread appends to list_, so it has to be stopped before the list is freed.
  DDPEndpoint::Close();
  NBPFreeAddressList(list_);
}

int NBPEndpoint::MakeNBPRequestPacket(const char* entity) {
  uint8_t present = 0, routerNode = 0;
  uint16_t routerNet = 0;
  uint8_t zone[34] = {};
  if (GetRouterInfo(&present, &routerNet, &routerNode, zone) != 0) return -1;
  uint8_t object[33], type[33], zoneAsked[33];
  if (ConvertATPathToPackcdStrings(entity, object, type, zoneAsked) != 0) return -50;
  // With a router present, "*" is replaced by the name of our own zone, and the results will carry
  // that name as well.
  if (present && zoneAsked[0] == 1 && zoneAsked[1] == '*' && zone[0] > 0 && zone[0] <= 32)
    std::memcpy(zoneAsked, zone, 33);
  std::memcpy(zoneAsked_, zoneAsked, 33);
  identifier_ = GetNBPID();
  // With a router the request goes to its socket 2. Without one it is broadcast to node 255 on the
  // local network.
  destination_ = present ? XDDPAddressMake(routerNet, routerNode, 2) : XDDPAddressMake(0, 255, 2);
  plat::ByteWriter w(packet_, sizeof packet_);
  // The low half says one tuple. The high half is 1 for a broadcast request, which the router
  // spreads, and 2 for a direct lookup.
  w.u8(present ? 0x11 : 0x21);
  w.u8(identifier_);
  w.u16be(0);  // our address goes in once the socket is open
  w.u8(0);
  w.u8(0);
  w.u8(0);  // enumerator
  w.bytes(object, object[0] + 1u);
  w.bytes(type, type[0] + 1u);
  w.bytes(zoneAsked, zoneAsked[0] + 1u);
  if (w.failed()) return -50;
  packetLength_ = static_cast<long>(w.size());
  return 0;
}

int NBPEndpoint::StartLookup(const char* entity) {
  const int r = MakeNBPRequestPacket(entity);
  if (r != 0) return r;
  {
    // The old results go before Open, because the receive thread may append as soon as it runs.
    Locked l(listLock_);
    NBPFreeAddressList(list_);
    list_ = nullptr;
    count_ = 0;
    finished_ = false;
  }
  _XDDPAddress local{};
  if (Open(&destination_, &local) != 0) {
    finished_ = true;
    return -1;
  }
  // Bytes 2 to 5 were left zero for this address, which is where printers send their replies. net
  // is already in network order, so it is copied unchanged.
  std::memcpy(packet_ + 2, &local.net, 2);
  packet_[4] = local.node;
  packet_[5] = local.socket;
  return 0;
}

void NBPEndpoint::FinishLookup() {
  // Set before closing, so that replies arriving during the shutdown are ignored.
  finished_ = true;
  DDPEndpoint::Close();
}

int NBPEndpoint::ReadComplete(int, const _XDDPAddress*, const uint8_t* data, long length) {
  if (finished_.load()) return 0;
  ReadNBPReply(data, length, identifier_, &NBPEndpoint::OnTuple, this);
  // Returning 0 even for packets that are not our reply keeps the receive loop going.
  return 0;
}

void NBPEndpoint::OnTuple(void* self, const NBPTuple& tuple) {
  auto* e = static_cast<NBPEndpoint*>(self);
  _OVNBPAddress record{};
  record.address = tuple.address;
  size_t at = putPascal(record.name, tuple.object);
  at += putPascal(record.name + at, tuple.type);
  // The name is object, type and zone, one behind the other. The zone is the one asked for, not
  // the one in the reply.
  std::memcpy(record.name + at, e->zoneAsked_, e->zoneAsked_[0] + 1u);
  e->AppendList(&record);
}

// Adds at the tail, so the head is the first to answer. The second round of replies to a repeated
// request is filtered out by the network and node check.
int NBPEndpoint::AppendList(const _OVNBPAddress* record) {
  if (!record) return -50;
  Locked l(listLock_);
  _OVNBPAddressList** tail = &list_;
  for (; *tail; tail = &(*tail)->next) {
    const _OVNBPAddress& r = (*tail)->record;
    if (r.address.net == record->address.net && r.address.node == record->address.node) return 0;  // one per node
  }
  // A flood of replies cannot grow the list past what any caller takes.
  if (count_.load() >= kMaxResults) return 0;
  auto* node = static_cast<_OVNBPAddressList*>(std::malloc(sizeof(_OVNBPAddressList)));
  if (!node) return -108;
  node->next = nullptr;
  node->record = *record;
  *tail = node;
  ++count_;
  return 0;
}

int NBPEndpoint::NBPLookup(const char* entity, _OVNBPAddressList** out, long* count) {
  if (!entity || !out || !count) return -50;
  *out = nullptr;
  // count goes in as the most results the caller accepts and comes back as the number found.
  const long most = *count;
  if (most < 1 || most > kMaxResults) return -50;
  *count = 0;
  const int r = StartLookup(entity);
  if (r != 0) return r;
  // Datagrams can get lost, so the request goes out twice. The call blocks for about two seconds
  // in all.
  Write(packet_, packetLength_, 2000);
  OVSleep(800);
  Write(packet_, packetLength_, 2000);
  OVSleep(1200);
  FinishLookup();
  Locked l(listLock_);
  // More answered than the caller takes gives no result at all: a caller asking for one
  // printer by name must not be handed one of several that share it.
  long n = 0;
  for (_OVNBPAddressList* e = list_; e; e = e->next) ++n;
  if (n > most) {
    NBPFreeAddressList(list_);
    list_ = nullptr;
    n = 0;
  }
  *out = list_;
  // The list now belongs to the caller, who frees it with NBPFreeAddressList. Clearing the member
  // keeps the destructor from freeing it again.
  list_ = nullptr;
  *count = n;
  count_ = 0;
  return 0;
}

// The caller must hold listLock_. Null means either an empty list or a failed allocation, and the
// array returned is released with free.
_OVNBPAddress* NBPEndpoint::AnalyzeBuffer() {
  long n = 0;
  for (_OVNBPAddressList* e = list_; e; e = e->next) ++n;
  if (n == 0) return nullptr;
  auto* array = static_cast<_OVNBPAddress*>(std::malloc(sizeof(_OVNBPAddress) * static_cast<size_t>(n)));
  if (!array) return nullptr;
  long i = 0;
  for (_OVNBPAddressList* e = list_; e; e = e->next) array[i++] = e->record;
  return array;
}

int NBPEndpoint::NBPLookup(const char* entity, _OVNBPAddress** out, long* count) {
  if (!entity || !out || !count) return -50;
  *out = nullptr;
  _OVNBPAddressList* list = nullptr;
  const int r = NBPLookup(entity, &list, count);
  if (r != 0) return r;
  {
    Locked l(listLock_);
    // The list is lent to the member just long enough for AnalyzeBuffer to walk it, then taken
    // back before it is freed.
    list_ = list;
    *out = AnalyzeBuffer();
    list_ = nullptr;
  }
  NBPFreeAddressList(list);
  // A null array with a count above 0 can only be a failed allocation; with a count of 0 it is an
  // empty result.
  if (*count > 0 && !*out) {
    *count = 0;
    return -108;
  }
  return 0;
}

int NBPEndpoint::ResolveAddress(const char* entity, _XDDPAddress* out) {
  if (!entity || !out) return -50;
  const int r = StartLookup(entity);
  if (r != 0) return r;
  // At 60 ticks a second the limits below are 0.75, 3.25 and 4 seconds. The cap of 1000 rounds
  // ends the loops even if the tick count stands still.
  const uint32_t start = XTickCount();
  uint32_t lastSend = start;
  Write(packet_, packetLength_, 2000);
  // Ask every 45 ticks until an answer or 195 ticks; then give late answers until 240 ticks.
  for (int i = 0; i < 1000 && count_.load() == 0 && XTickCount() - start < 195; ++i) {
    OVSleep(50);
    if (count_.load() == 0 && XTickCount() - lastSend >= 45) {
      Write(packet_, packetLength_, 2000);
      lastSend = XTickCount();
    }
  }
  for (int i = 0; i < 1000 && count_.load() == 0 && XTickCount() - start < 240; ++i) OVSleep(50);
  OVSleep(50);
  FinishLookup();
  Locked l(listLock_);
  int result = -1;
  if (list_) {
    *out = list_->record.address;
    result = 0;
  }
  NBPFreeAddressList(list_);
  list_ = nullptr;
  count_ = 0;
  return result;
}

// ---- zone list ----

bool ReadZIPZoneNames(const uint8_t* reply, long length, uint16_t announced, size_t limit,
                      std::vector<std::vector<uint8_t>>& names, size_t& used) {
  if (!reply || length < 0) return false;
  plat::ByteReader rd(reply, static_cast<size_t>(length));
  for (uint16_t i = 0; i < announced; ++i) {
    uint8_t n = 0;
    std::span<const uint8_t> text;
    // Each name costs its length plus one byte, so "abc" uses 4 of the limit. On false, the names
    // read so far stay in the list.
    if (!rd.u8(n) || n > 32 || !rd.bytes(n, text) || used + 1u + n > limit) return false;
    std::vector<uint8_t> name{n};
    name.insert(name.end(), text.begin(), text.end());
    names.push_back(std::move(name));
    used += 1u + n;
  }
  return true;
}

// Returns one block of 33-byte records, each a length byte and a name padded with zeros, to be
// released with free.
int ZIPEndpoint::GetZoneList(unsigned char** zones, long* count) {
  if (!zones || !count) return -50;
  *zones = nullptr;
  *count = 0;
  constexpr size_t kCollect = 33000;
  std::vector<std::vector<uint8_t>> names;
  size_t used = 0;
  uint8_t present = 0, routerNode = 0;
  uint16_t routerNet = 0;
  if (GetRouterInfo(&present, &routerNet, &routerNode, nullptr) != 0) return -1;
  if (!present) {
    names.push_back({1, '*'});
  } else {
    ATPEndpoint atp(kDDPTypeZIP);
    const _XDDPAddress router = XDDPAddressMake(routerNet, routerNode, 6);
    if (atp.Open(&router, nullptr) != 0) return -1;
    uint16_t index = 1;
    bool collecting = true;
    // Each reply either ends the list or moves the start on; an empty reply without the last
    // flag would ask the same thing for ever, so it ends the list too.
    for (int request = 0; request < 2000; ++request) {
      // Byte 0 asks for the zone list, and the last two carry the 1-based start index, high byte
      // first.
      const uint8_t user[4] = {8, 0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
      uint8_t userOut[4] = {};
      uint8_t reply[578];
      // length is the buffer size going in and the reply size coming out, so it is reset for each
      // request.
      long length = sizeof reply;
      const int r = atp.SendRequest(&router, user, nullptr, 0, userOut, reply, &length, false, 0, 2, 5);
      if (r != 0) {
        atp.Close();
        return r;
      }
      const uint16_t announced = static_cast<uint16_t>((userOut[2] << 8) | userOut[3]);
      // Once a reply is malformed or the limit is reached, later names are ignored, but the
      // requests go on to the end of the list.
      if (collecting) collecting = ReadZIPZoneNames(reply, length, announced, kCollect, names, used);
      if (userOut[0] != 0 || announced == 0) break;
      // Starting at 1 with 20 names announced, the next request starts at 21.
      index = static_cast<uint16_t>(index + announced);
    }
    atp.Close();
  }
  // The length byte is left out of the comparison, so names sort by their text and not by their
  // length.
  std::sort(names.begin(), names.end(), [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return std::lexicographical_compare(a.begin() + 1, a.end(), b.begin() + 1, b.end());
  });
  // At least one record is allocated, so an empty list still gives a non-null pointer. The zero
  // fill supplies the padding.
  auto* out = static_cast<unsigned char*>(std::calloc(names.empty() ? 1 : names.size(), 33));
  if (!out) return -108;
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(out + 33 * i, names[i].data(), names[i].size());
  *zones = out;
  *count = static_cast<long>(names.size());
  return 0;
}
