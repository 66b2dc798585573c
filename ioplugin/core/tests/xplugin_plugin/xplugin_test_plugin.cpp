/*
 * Implements a minimal COM-style plug-in object for the loader tests. The factory makes an
 * instance for one type UUID only, and callers then reach it through the function table its first
 * member points to. Queries add references, releases drop them, and the last release deletes the
 * instance.
 */
#include <atomic>
#include <cstring>
#include <new>

#include "plat/api.h"
#include "xplugin_test_plugin.h"

namespace {

struct Instance {
  // Must stay the first member: an interface pointer is read as a pointer to the table pointer.
  const XPluginTestCounter* table;
  std::atomic<uint32_t> references;
};

bool sameUUID(const PlatUUIDBytes& a, const char* text) {
  PlatRef u = PlatUUIDCreateFromString(text);
  const bool same = PlatUUIDEqualBytes(u, a.byte);
  PlatRelease(u);
  return same;
}

uint32_t addRef(void* self) { return ++static_cast<Instance*>(self)->references; }

uint32_t release(void* self) {
  auto* i = static_cast<Instance*>(self);
  // Uses the decrement's own result; a second read of the counter could see another thread's
  // change.
  const uint32_t left = --i->references;
  if (left == 0) delete i;
  return left;
}

int32_t query(void* self, PlatUUIDBytes iid, void** out) {
  if (std::memcmp(iid.byte, kPlatIUnknownUUID.byte, 16) == 0 || sameUUID(iid, XPLUGIN_TEST_COUNTER_INTERFACE)) {
    addRef(self);
    *out = self;
    return kPlatQueryOk;
  }
  *out = nullptr;
  return kPlatQueryNoInterface;
}

uint32_t references(void* self) { return static_cast<Instance*>(self)->references.load(); }

const XPluginTestCounter kTable = {{nullptr, query, addRef, release}, references};

}  // namespace

OV_EXPORT void* XPluginTestFactory(void* allocator, PlatRef typeUUID) {
  PlatRef type = PlatUUIDCreateFromString(XPLUGIN_TEST_TYPE);
  const bool ours = PlatEqual(type, typeUUID);
  PlatRelease(type);
  if (!ours) return nullptr;
  // The count starts at 1, the reference the factory's caller owns.
  return new (std::nothrow) Instance{&kTable, {1}};
}
