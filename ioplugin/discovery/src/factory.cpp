// The exported factory, the IUnknown table and the counting shared by every interface.
#include <new>

#include "instance.h"
#include "plat/api.h"
#include "startup.h"

namespace ioplex {
namespace {

template <typename Table>
void InstallInterface(Instance* instance, IoplexInterfaceRecord& record, Table& table,
                      const Table& model) noexcept {
  table = model;
  record.table = &table;
  record.owner = instance;
  record.context = nullptr;
}

Instance* CreateInstance() noexcept {
  auto* instance = new (std::nothrow) Instance{};
  if (!instance) return nullptr;
  instance->unknownRecord.table = &instance->unknownTable;
  instance->unknownRecord.owner = instance;
  instance->unknownTable = kUnknownTable;
  instance->refCount.store(1);
  InstallInterface(instance, instance->connectionRecord, instance->connectionTable,
                   kConnectionTable);
  InstallInterface(instance, instance->listRecord, instance->listTable, kPrinterListTable);
  InstallInterface(instance, instance->connectionTypeExportRecord,
                   instance->connectionTypeExportTable, kConnectionTypeExportTable);
  InstallInterface(instance, instance->connectionTypeRecord, instance->connectionTypeTable,
                   kConnectionTypeTable);
  InstallInterface(instance, instance->extensionRecord, instance->extensionTable,
                   kExtensionTable);
  InstallInterface(instance, instance->extensionV2Record, instance->extensionV2Table,
                   kExtensionV2Table);
  InstallInterface(instance, instance->channelRecord, instance->channelTable, kChannelTable);
  return instance;
}

// A connection object, list session or channel object left in a record at the last
// release would outlive its instance (and a list session keeps a thread running), so
// each is closed through its own interface first, as a host would.
void CloseHeldContexts(Instance* instance) noexcept {
  auto& connection = instance->connectionRecord;
  if (connection.context) {
    static_cast<const IoplexConnectionTable*>(connection.table)->IoplexXPrnTerminate(&connection);
  }
  auto& list = instance->listRecord;
  if (list.context) {
    static_cast<const IoplexPrinterListTable*>(list.table)->IoplexXPrnInfoClose(&list);
  }
  auto& channel = instance->channelRecord;
  if (channel.context) {
    static_cast<const IoplexChannelTable*>(channel.table)->IoplexCBTTerminate(&channel);
  }
}

void DestroyInstance(Instance* instance) noexcept {
  CloseHeldContexts(instance);
  PlatPlugInRemoveInstanceForFactory(instance->factoryID);
  PlatRelease(instance->factoryID);
  delete instance;
}

bool CreatedFromString(const char* text, PlatRef* out) noexcept {
  *out = PlatUUIDCreateFromString(text);
  return *out != nullptr;
}

// The new count, or 0 when the count is already 0: the instance is then being torn down
// (its contexts closing) and must not come back to life and be freed twice.
uint32_t Retain(Instance* instance) noexcept {
  uint32_t count = instance->refCount.load();
  do {
    if (count == 0) return 0;
  } while (!instance->refCount.compare_exchange_weak(count, count + 1));
  return count + 1;
}

}  // namespace

Instance* AsInstance(void* pointer) noexcept {
  auto* record = static_cast<IoplexInterfaceRecord*>(pointer);
  if (!record || record->owner != record) return nullptr;
  return reinterpret_cast<Instance*>(record);
}

Instance* OwnerOf(IoplexInterfaceRecord* record) noexcept {
  return record ? AsInstance(record->owner) : nullptr;
}

const PlatPlugInInterface kUnknownTable = {nullptr, QueryInterface, IUnknownAddRef,
                                           IUnknownRelease};

}  // namespace ioplex

using ioplex::Instance;

extern "C" uint32_t IUnknownAddRef(void* pointer) noexcept {
  Instance* instance = ioplex::AsInstance(pointer);
  return instance ? ioplex::Retain(instance) : 0;
}

extern "C" uint32_t IUnknownRelease(void* pointer) noexcept {
  Instance* instance = ioplex::AsInstance(pointer);
  if (!instance) return 0;
  uint32_t count = instance->refCount.load();
  do {
    if (count == 0) return 0;
  } while (!instance->refCount.compare_exchange_weak(count, count - 1));
  if (count == 1) ioplex::DestroyInstance(instance);
  return count - 1;
}

extern "C" int32_t CommonRetain(IoplexInterfaceRecord* record) noexcept {
  if (Instance* instance = ioplex::OwnerOf(record)) ioplex::Retain(instance);
  return 0;
}

extern "C" int32_t CommonRelease(IoplexInterfaceRecord* record) noexcept {
  if (Instance* instance = ioplex::OwnerOf(record)) IUnknownRelease(instance);
  return 0;
}

extern "C" int32_t QueryInterface(void* pointer, PlatUUIDBytes iid, void** out) noexcept {
  if (out) *out = nullptr;
  Instance* instance = ioplex::AsInstance(pointer);
  // Without an instance there is no record to hand out, and without an out pointer
  // nowhere to put it: neither is an interface the host may use.
  if (!instance || !out) return kIoplexQueryUnexpected;

  struct Known {
    const char* id;
    IoplexInterfaceRecord Instance::*record;
  };
  static constexpr Known kKnown[] = {
      {kIoplexIUnknownID, &Instance::unknownRecord},
      {kIoplexConnectionInterfaceID, &Instance::connectionRecord},
      {kIoplexPrinterListInterfaceID, &Instance::listRecord},
      {kIoplexPrinterListInterfaceID2, &Instance::listRecord},
      {kIoplexConnectionTypeExportInterfaceID, &Instance::connectionTypeExportRecord},
      {kIoplexConnectionTypeInterfaceID, &Instance::connectionTypeRecord},
      {kIoplexExtensionInterfaceID, &Instance::extensionRecord},
      {kIoplexExtensionV2InterfaceID, &Instance::extensionV2Record},
      {kIoplexChannelInterfaceID, &Instance::channelRecord},
      {kIoplexChannelInterfaceID2, &Instance::channelRecord},
  };
  constexpr size_t kCount = sizeof(kKnown) / sizeof(kKnown[0]);

  PlatRef requested = PlatUUIDCreateFromBytes(iid.byte);
  PlatRef known[kCount] = {};
  bool created = requested != nullptr;
  for (size_t i = 0; i < kCount; ++i) {
    created = ioplex::CreatedFromString(kKnown[i].id, &known[i]) && created;
  }

  int32_t result = created ? kIoplexQueryNoInterface : kIoplexQueryUnexpected;
  if (created) {
    for (size_t i = 0; i < kCount; ++i) {
      if (!PlatEqual(requested, known[i])) continue;
      if (ioplex::Retain(instance) == 0) {
        result = kIoplexQueryUnexpected;  // torn down: no interface to hand out
      } else {
        *out = &(instance->*kKnown[i].record);
        result = 0;
      }
      break;
    }
  }
  for (PlatRef ref : known) PlatRelease(ref);
  PlatRelease(requested);
  return result;
}

OV_EXPORT void* OrvekIoplexPluginFactory(void* allocator, PlatRef typeID) noexcept {
  (void)allocator;  // the instance is a plain heap block, freed by the last release
  ioplex::StartUp();
  if (!typeID) return nullptr;
  PlatRef accepted = PlatUUIDCreateFromString(kIoplexPlugInTypeID);
  const bool match = accepted && PlatEqual(typeID, accepted);
  PlatRelease(accepted);
  if (!match) return nullptr;

  Instance* instance = ioplex::CreateInstance();
  if (!instance) return nullptr;
  instance->factoryID = PlatUUIDCreateFromString(kIoplexFactoryID);
  if (!instance->factoryID) {
    delete instance;
    return nullptr;
  }
  PlatPlugInAddInstanceForFactory(instance->factoryID);
  return instance;
}
