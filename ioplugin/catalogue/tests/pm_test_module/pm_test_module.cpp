// Answers the ink set from the status: "INK=<n>" gives n, "FAIL" a module error.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ioplex/catalogue/pm_message_abi.h"
#include "plat/api.h"
#include "plat/plugin.h"
#include "pm_test_module.h"

namespace {

// One set per loaded copy. Nothing resets it, so the counts add up over all questions put to that
// copy.
PMTestModuleStats stats;

struct Instance;
// The table pointer comes first because callers reach the functions through the pointer they are
// given; owner leads back to the instance, whose single reference count serves both interfaces.
struct MessageInterface {
  const PMMessageTable* table;
  Instance* owner;
};
struct Instance {
  const PlatPlugInInterface* table;
  uint32_t references;
  MessageInterface message;
};

// A text that cannot be parsed as a UUID matches nothing.
bool Same(const PlatUUIDBytes& a, const char* text) {
  PlatUUIDBytes b{};
  return PlatUUIDBytesFromString(text, &b) && PlatUUIDBytesEqual(a, b);
}

uint32_t AddRef(void* self) { return ++static_cast<Instance*>(self)->references; }

uint32_t Release(void* self) {
  auto* i = static_cast<Instance*>(self);
  // Kept in a local, since the instance may be gone by the return.
  const uint32_t left = --i->references;
  if (left == 0) {
    --stats.liveInstances;
    delete i;
  }
  return left;
}

uint32_t ReleaseMessage(void* pointer);
int32_t Message(uint32_t code, void* record);
const PMMessageTable kMessageTable = {nullptr, ReleaseMessage, Message};

// Each successful answer adds a reference that the caller must give back. An unknown interface
// sets the output to null and adds none.
int32_t Query(void* self, PlatUUIDBytes iid, void** out) {
  auto* i = static_cast<Instance*>(self);
  if (std::memcmp(iid.byte, kPlatIUnknownUUID.byte, 16) == 0) {
    AddRef(self);
    *out = self;
    return kPlatQueryOk;
  }
  if (Same(iid, kPMMessageInterfaceID)) {
    AddRef(self);
    ++stats.liveInterfaces;
    *out = &i->message;
    return kPlatQueryOk;
  }
  *out = nullptr;
  return kPlatQueryNoInterface;
}

const PlatPlugInInterface kTable = {nullptr, Query, AddRef, Release};

// Expects the message interface, not the instance. A pointer with another table is counted as a
// bad release and changes no reference.
uint32_t ReleaseMessage(void* pointer) {
  auto* m = static_cast<MessageInterface*>(pointer);
  if (!m || m->table != &kMessageTable) {
    ++stats.badReleases;
    return 0;
  }
  --stats.liveInterfaces;
  return Release(m->owner);
}

int32_t Message(uint32_t code, void* record) {
  stats.lastCode = code;
  if (code == kPMMessagePaperSource) {
    // The dictionary is not released here, as the caller takes it over through the record; only
    // the local tray reference is given up.
    PlatRef d = PlatDictionaryCreateMutable();
    PlatRef tray = PlatStringCreateWithUTF8("Rear Tray");
    PlatDictionarySetValue(d, "Source1", tray);
    PlatRelease(tray);
    *static_cast<PlatRef*>(record) = d;
    return 0;
  }
  if (code != kPMMessageInkSet && code != kPMMessageInkSetV2) return -1;
  auto* r = static_cast<PMInkSetRecord*>(record);
  std::memcpy(stats.lastStatus, r->status, sizeof stats.lastStatus);
  // Copies one byte less than the field holds. The last byte is never written and stays zero from
  // static storage, so the text is always closed.
  std::strncpy(stats.lastProduct, r->product ? r->product : "", sizeof stats.lastProduct - 1);
  if (std::strncmp(r->status, "FAIL", 4) == 0) return -1;
  if (std::strncmp(r->status, "INK=", 4) != 0) return -1;
  char digits[16] = {};
  // The sixteenth byte stays zero, so strtoull stops within the buffer. "INK=7xx" gives 7, and
  // "INK=12" gives 12: limiting the range is left to the caller.
  std::memcpy(digits, r->status + 4, sizeof digits - 1);
  r->inkSet = std::strtoull(digits, nullptr, 10);
  return 0;
}

}  // namespace

// Gives the live counters, not a snapshot, so a pointer fetched once also shows later calls.
OV_EXPORT const PMTestModuleStats* PMTestModuleStatsGet() { return &stats; }

// The new instance starts with one reference, which belongs to the caller. An unknown type gives
// null and leaves the counters alone.
OV_EXPORT void* PMTestModuleFactory(void*, PlatRef typeUUID) {
  PlatUUIDBytes type{};
  if (!PlatUUIDGetBytes(typeUUID, type.byte)) return nullptr;
  int kind = Same(type, kPMPlugInTypeClassic) ? 1 : Same(type, kPMPlugInTypeOther) ? 2 : 0;
  if (kind == 0) return nullptr;
  auto* i = new (std::nothrow) Instance{&kTable, 1, {&kMessageTable, nullptr}};
  if (!i) return nullptr;
  i->message.owner = i;
  ++stats.loads;
  ++stats.liveInstances;
  stats.lastType = kind;
  return i;
}
