// The plug-in instance: one zero-filled heap block holding the IUnknown record and
// table, the count, the factory identifier, and each interface record followed by its
// table. Hosts see only the records; the layout is fixed so that a record's owner and
// the instance it belongs to can be found without any lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ioplex/plugin_interfaces.h"

namespace ioplex {

struct Instance {
  IoplexInterfaceRecord unknownRecord;  // owner = the instance itself
  PlatPlugInInterface unknownTable;
  std::atomic<uint32_t> refCount;
  PlatRef factoryID;

  IoplexInterfaceRecord connectionRecord;
  IoplexConnectionTable connectionTable;
  IoplexInterfaceRecord listRecord;
  IoplexPrinterListTable listTable;
  IoplexInterfaceRecord connectionTypeExportRecord;
  IoplexConnectionTypeExportTable connectionTypeExportTable;
  IoplexInterfaceRecord connectionTypeRecord;
  IoplexConnectionTypeTable connectionTypeTable;
  IoplexInterfaceRecord extensionRecord;
  IoplexExtensionTable extensionTable;
  IoplexInterfaceRecord extensionV2Record;
  IoplexExtensionV2Table extensionV2Table;
  IoplexInterfaceRecord channelRecord;
  IoplexChannelTable channelTable;
};

// The count is read by hosts' threads; the atomic must keep the plain 32-bit layout.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(Instance, unknownRecord) == 0, "the instance is its IUnknown record");
static_assert(offsetof(Instance, unknownTable) == sizeof(IoplexInterfaceRecord));
static_assert(offsetof(Instance, refCount) == offsetof(Instance, unknownTable) + sizeof(PlatPlugInInterface));
static_assert(offsetof(Instance, connectionRecord) % alignof(void*) == 0);
static_assert(offsetof(Instance, listRecord) ==
              offsetof(Instance, connectionRecord) + sizeof(IoplexInterfaceRecord) +
                  sizeof(IoplexConnectionTable));
static_assert(offsetof(Instance, channelTable) + sizeof(IoplexChannelTable) == sizeof(Instance));

// The instance behind a pointer, or nullptr: a pointer counts only when its owner field
// points to itself.
Instance* AsInstance(void* pointer) noexcept;
// The instance that owns an interface record, or nullptr.
Instance* OwnerOf(IoplexInterfaceRecord* record) noexcept;

// The tables as built into every instance.
extern const PlatPlugInInterface kUnknownTable;
extern const IoplexConnectionTable kConnectionTable;
extern const IoplexPrinterListTable kPrinterListTable;
extern const IoplexConnectionTypeExportTable kConnectionTypeExportTable;
extern const IoplexConnectionTypeTable kConnectionTypeTable;
extern const IoplexExtensionTable kExtensionTable;
extern const IoplexExtensionV2Table kExtensionV2Table;
extern const IoplexChannelTable kChannelTable;

}  // namespace ioplex

// The counting slots every table begins with.
extern "C" {
int32_t CommonRetain(IoplexInterfaceRecord* record) noexcept;
int32_t CommonRelease(IoplexInterfaceRecord* record) noexcept;
int32_t QueryInterface(void* instance, PlatUUIDBytes iid, void** out) noexcept;
uint32_t IUnknownAddRef(void* instance) noexcept;
uint32_t IUnknownRelease(void* instance) noexcept;
}
