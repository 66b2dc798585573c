// The test bundle: the class OVTestGreeter and the plug-in factory OVTestBundleFactory.
#include <atomic>
#include <new>

#include "plat/bundle.h"
#include "plat/object.h"
#include "test_bundle_api.h"

namespace ovtestbundle {

// Gives a host two ways in: a class registered by name, whose greeting comes from the bundle's
// localized strings, and a C factory that hands out reference-counted instances. The factory
// starts an instance at one reference and counts it both for its factory and in a counter of the
// bundle; the last release undoes both and frees it.
class OVTestGreeter : public plat::Object, public OVTestGreeting {
 public:
  std::string className() const override { return "OVTestGreeter"; }
  std::string greeting() const override {
    auto bundle = plat::ClassRegistry::bundleForClass("OVTestGreeter");
    return bundle ? bundle->localizedString("Greeting") : std::string();
  }
};

std::atomic<int> gLiveInstances{0};

struct Instance {
  // Must stay the first field: hosts read the table through the instance pointer.
  const OVTestGreeterInterface* table;
  std::atomic<uint32_t> refs;
  PlatRef factoryId;
};

bool isKnownInterface(PlatUUIDBytes iid) {
  PlatUUIDBytes greeter;
  // The greeter bytes are read only once parsing has filled them.
  return PlatUUIDBytesEqual(iid, kPlatIUnknownUUID) ||
         (PlatUUIDBytesFromString(OV_TEST_GREETER_UUID, &greeter) && PlatUUIDBytesEqual(iid, greeter));
}

uint32_t addRef(void* self) {
  if (!self) return 0;
  return ++static_cast<Instance*>(self)->refs;
}

uint32_t release(void* self) {
  if (!self) return 0;
  auto* instance = static_cast<Instance*>(self);
  // Decide on this result, not on a second read of refs: only one caller can get zero.
  const uint32_t left = --instance->refs;
  if (left == 0) {
    // Uses the identifier, so it comes before its release.
    PlatPlugInRemoveInstanceForFactory(instance->factoryId);
    PlatRelease(instance->factoryId);
    delete instance;
    --gLiveInstances;
  }
  return left;
}

int32_t queryInterface(void* self, PlatUUIDBytes iid, void** ppv) {
  if (!ppv) return kPlatQueryNoInterface;
  if (!self || !isKnownInterface(iid)) {
    *ppv = nullptr;
    return kPlatQueryNoInterface;
  }
  // The reference handed out belongs to the caller, who must release it.
  addRef(self);
  *ppv = self;
  return kPlatQueryOk;
}

const char* greeting(void*) { return "hello from the plug-in"; }
uint32_t retainCount(void* self) { return self ? static_cast<Instance*>(self)->refs.load() : 0; }

const OVTestGreeterInterface kTable = {{nullptr, queryInterface, addRef, release}, greeting, retainCount};

}  // namespace ovtestbundle

namespace ovtestbundle {
OV_REGISTER_CLASS(OVTestGreeter)
}

// Not exported: the tests check that dlsym cannot reach it.
extern "C" int ov_test_bundle_hidden_helper() { return 7; }

OV_EXPORT void* OVTestBundleFactory(void* allocator, PlatRef typeUUID) {
  using namespace ovtestbundle;
  PlatRef accepted = PlatUUIDCreateFromString(OV_TEST_TYPE_UUID);
  const bool ok = typeUUID && PlatEqual(accepted, typeUUID);
  PlatRelease(accepted);
  if (!ok) return nullptr;
  // The count starts at 1 for the creator. With nothrow, running out of memory gives null instead
  // of an exception crossing the C interface.
  auto* instance = new (std::nothrow) Instance{&kTable, {1}, PlatUUIDCreateFromString(OV_TEST_FACTORY_UUID)};
  if (!instance) return nullptr;
  PlatPlugInAddInstanceForFactory(instance->factoryId);
  ++gLiveInstances;
  return instance;
}

// Registered in Info.plist for no type: creating an instance through it must fail.
OV_EXPORT void* OVTestBundleUntypedFactory(void*, PlatRef) { return nullptr; }

OV_EXPORT int OVTestBundleLiveInstances() { return ovtestbundle::gLiveInstances.load(); }
