// The test I/O module plug-in: a module that takes print data into memory and reports
// what it was asked, so the adapter's tests can see every call it makes. The faulty
// variants are built from the same source.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ioplex/build_traits.h"
#include "ioplex/io_module.h"
#include "ioplex/io_procs.h"
#include "ioplex/plugin_interfaces.h"
#include "plat/api.h"
#include "plat/plugin.h"

namespace {

// One module's state, made by Initialize and deleted by Terminate. The adapter may call from a
// cancelling thread as well as the connection's, so the entries that touch this state lock the
// mutex. writeSizes holds the lengths offered, while record holds only the bytes taken. hasPath
// tells a path that was never sent from one that was.
struct Module {
  std::mutex mutex;
  std::vector<uint8_t> record;
  std::vector<int32_t> writeSizes, closeKills;
  std::vector<std::string> keys;
  std::string path;
  bool hasPath = false, opened = false;
  int32_t reads = 0, opens = 0;
  uint32_t bufferSize = 4096;
  int32_t writeLimit = 0;  // 0: all, below 0: nothing
};

struct Instance;
// What a caller holds as the module interface. The table pointer must stay first, because callers
// read the interface pointer as a pointer to the table pointer; owner leads back to the object
// that counts the references.
struct ModuleInterface {
  const IoplexIOModuleTable* table;
  Instance* owner;
};
// The plug-in object. unknown must stay first so that the object's own address serves as its
// IUnknown interface. Both interfaces share the one reference count.
struct Instance {
  const PlatPlugInInterface* unknown;
  ModuleInterface module;
  std::atomic<uint32_t> references;
};

// Strips the common prefix so that keys can be compared by their short names. A key without the
// prefix is returned whole, and one without text gives an empty name.
std::string Name(PlatRef key) {
  const char* text = PlatStringGetUTF8Ptr(key);
  if (!text) return {};
  std::string s(text);
  const std::string prefix = kIoplexAttributePrefix;
  return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : s;
}

// The caller owns the returned array. Each number's own reference is dropped once it has been
// appended.
PlatRef Numbers(const std::vector<int32_t>& values) {
  PlatRef array = PlatArrayCreateMutable();
  for (int32_t v : values) {
    PlatRef n = PlatNumberCreateInt32(v);
    PlatArrayAppendValue(array, n);
    PlatRelease(n);
  }
  return array;
}

uint32_t AddRef(void* self) { return ++static_cast<Instance*>(self)->references; }
uint32_t Release(void* self) {
  auto* i = static_cast<Instance*>(self);
  // The count is kept in a local because the object may be gone by the time it is returned.
  const uint32_t left = --i->references;
  if (left == 0) delete i;
  return left;
}

// The interface pointer is the address of the member inside Instance, not of the Instance, so the
// count has to be reached through owner.
int32_t Retain(void* iface) { return static_cast<int32_t>(AddRef(static_cast<ModuleInterface*>(iface)->owner)); }
int32_t ReleaseInterface(void* iface) {
  Release(static_cast<ModuleInterface*>(iface)->owner);
  return 0;
}

// Clears the result before checking the address, so every later failure leaves null. Only the kind
// of the address is checked, not what it contains.
int32_t Initialize(PlatRef addressData, void** out) {
  if (!out) return kIoplexModuleOpenFailed;
  *out = nullptr;
  if (PlatGetKind(addressData) != kPlatKindData) return kIoplexModuleOpenFailed;
  *out = new (std::nothrow) Module;
  return *out ? kIoplexNoErr : kIoplexMemFull;
}

int32_t Open(void* m, void*, uint32_t* bufferSize) {
  auto* module = static_cast<Module*>(m);
  std::lock_guard lk(module->mutex);
  module->opened = true;
  ++module->opens;
  // The adapter learns the size only here, so a change through TestModuleBufferSize takes effect
  // at the next Open.
  if (bufferSize) *bufferSize = module->bufferSize;
  return kIoplexNoErr;
}

int32_t Read(void* m, void*, uint32_t* length, uint8_t*) {
  auto* module = static_cast<Module*>(m);
  std::lock_guard lk(module->mutex);
  ++module->reads;
  if (length) *length = 0;
  return kIoplexNoErr;
}

int32_t Write(void* m, const void* buffer, uint32_t* length, uint8_t) {
  auto* module = static_cast<Module*>(m);
  std::lock_guard lk(module->mutex);
  if (!module->opened || !buffer || !length) return kIoplexModuleWriteFailed;
  // Records the offered length before the limit cuts it. Offered 2500 with a limit of 1000, it
  // notes 2500, sets the length to 1000 and keeps the first 1000 bytes. With a limit below 0 it
  // still answers success but with length 0, which the adapter has to treat as a failure.
  module->writeSizes.push_back(static_cast<int32_t>(*length));
  if (module->writeLimit < 0) *length = 0;
  if (module->writeLimit > 0 && *length > static_cast<uint32_t>(module->writeLimit))
    *length = static_cast<uint32_t>(module->writeLimit);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  module->record.insert(module->record.end(), bytes, bytes + *length);
  return kIoplexNoErr;
}

int32_t Status(void*, void* status256) {
  if (!status256) return kIoplexModuleStatusFailed;
  // Five bytes, so the terminator is copied too.
  std::memcpy(status256, "TEST", 5);
  return kIoplexNoErr;
}

// Objects put in the slot are newly created and belong to the caller. IOMInfo is different: the
// whole struct is copied there, so the slot must be large enough for it.
int32_t GetAttribute(void* m, PlatRef key, void* slot) {
  auto* module = static_cast<Module*>(m);
  const std::string name = Name(key);
  if (!slot) return kIoplexParamErr;
  std::lock_guard lk(module->mutex);
  PlatRef* out = static_cast<PlatRef*>(slot);
  if (name == "ConnectionType") {
    *out = PlatStringCreateWithUTF8("ORVEK Test");
  } else if (name == "IOMInfo") {
    _IOMInfo info{};
    info.ioType = 1;  // a one-way USB-like port: the unidirectional handler drives it
    std::memcpy(slot, &info, sizeof info);
  } else if (name == "TestModuleRecord") {
    *out = PlatDataCreate(module->record.data(), module->record.size());
  } else if (name == "TestModuleWriteSizes") {
    *out = Numbers(module->writeSizes);
  } else if (name == "TestModuleCloseKills") {
    *out = Numbers(module->closeKills);
  } else if (name == "TestModuleKeys") {
    *out = PlatArrayCreateMutable();
    for (const auto& k : module->keys) {
      PlatRef text = PlatStringCreateWithUTF8(k.c_str());
      PlatArrayAppendValue(*out, text);
      PlatRelease(text);
    }
  } else if (name == "TestModuleReads") {
    *out = PlatNumberCreateInt32(module->reads);
  } else if (name == "TestModuleOpens") {
    *out = PlatNumberCreateInt32(module->opens);
  } else if (name == "TestModuleIoplexPath" && module->hasPath) {
    *out = PlatStringCreateWithUTF8(module->path.c_str());
  } else {
    return kIoplexAttributeNotSupported;
  }
  return kIoplexNoErr;
}

int32_t SetAttribute(void* m, PlatRef key, const void* value) {
  auto* module = static_cast<Module*>(m);
  const std::string name = Name(key);
  std::lock_guard lk(module->mutex);
  // Noted before the key is looked at, so keys that are then refused are listed as well.
  module->keys.push_back(name);
  int32_t n = 0;
  PlatRef number = static_cast<PlatRef>(const_cast<void*>(value));
  // What value points to depends on the key: here plain C text, for the two keys below a plat
  // number. A negative buffer size falls through and is refused as not supported.
  if (name == "SetIoplexPath" && value) {
    module->path = static_cast<const char*>(value);
    module->hasPath = true;
    return kIoplexNoErr;
  }
  if (name == "TestModuleBufferSize" && PlatNumberGetInt32(number, &n) && n >= 0) {
    module->bufferSize = static_cast<uint32_t>(n);
    return kIoplexNoErr;
  }
  if (name == "TestModuleWriteLimit" && PlatNumberGetInt32(number, &n)) {
    module->writeLimit = n;
    return kIoplexNoErr;
  }
  return kIoplexAttributeNotSupported;
}

int32_t Close(void* m, uint8_t kill) {
  auto* module = static_cast<Module*>(m);
  std::lock_guard lk(module->mutex);
  // Recorded even when the module is not open, so a Close that the adapter should have held back
  // shows up in the list.
  module->closeKills.push_back(kill);
  module->opened = false;
  return kIoplexNoErr;
}

int32_t Terminate(void** m) {
  if (m) {
    delete static_cast<Module*>(*m);
    *m = nullptr;
  }
  return kIoplexNoErr;
}

#ifdef TEST_MODULE_INCOMPLETE
constexpr bool kWithClose = false;
#else
constexpr bool kWithClose = true;
#endif
// The entries stand in the order of the table's fields. The incomplete variant has null in place
// of Close, which the adapter must notice while loading.
const IoplexIOModuleTable kTable = {Retain, ReleaseInterface, nullptr, nullptr, Initialize, Open, Read, Write,
                                    Status, GetAttribute, SetAttribute, kWithClose ? Close : nullptr, Terminate};

bool Same(const PlatUUIDBytes& a, const char* text) {
  PlatUUIDBytes b{};
  return PlatUUIDBytesFromString(text, &b) && PlatUUIDBytesEqual(a, b);
}

// Each successful answer adds a reference that the caller must release. The pointer differs by
// interface: the object itself for IUnknown, its module member for the module interface. Anything
// else gives null and no reference.
int32_t Query(void* self, PlatUUIDBytes iid, void** out) {
  auto* i = static_cast<Instance*>(self);
#ifdef TEST_MODULE_NO_INTERFACE
  // This variant still answers IUnknown, so the factory works and loading fails only when the
  // module interface is asked for.
  const bool module = false;
#else
  const bool module = Same(iid, kIoplexIOModuleInterfaceID);
#endif
  if (PlatUUIDBytesEqual(iid, kPlatIUnknownUUID)) {
    AddRef(self);
    *out = self;
    return kPlatQueryOk;
  }
  if (module) {
    AddRef(self);
    *out = &i->module;
    return kPlatQueryOk;
  }
  *out = nullptr;
  return kPlatQueryNoInterface;
}

const PlatPlugInInterface kUnknown = {nullptr, Query, AddRef, Release};

}  // namespace

// Answers only for the test module's factory type. The new object starts with one reference, which
// belongs to the caller.
OV_EXPORT void* OVTestIOModuleFactory(void*, PlatRef typeUUID) {
  PlatUUIDBytes type{};
  if (!PlatUUIDGetBytes(typeUUID, type.byte) || !Same(type, kIoplexTestModuleFactoryType)) return nullptr;
  auto* i = new (std::nothrow) Instance{&kUnknown, {&kTable, nullptr}, {1}};
  // The owner is the object's own address, which is known only after it has been allocated.
  if (i) i->module.owner = i;
  return i;
}
