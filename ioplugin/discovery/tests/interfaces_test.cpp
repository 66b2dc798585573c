// The plug-in as a host sees it: loaded through the plug-in model from the build tree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin_host/ioplex_host.h"

using ovsim::IoplexHost;

namespace {

// Gives each test a freshly loaded host with its own instance, so counts start from 1 and nothing
// carries over between tests.
class IoplexPlugIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host = IoplexHost::Load(&error);
    // A fatal failure in SetUp keeps the test body from running, so tests may use host unchecked.
    ASSERT_TRUE(host) << error;
  }
  std::unique_ptr<IoplexHost> host;
};

struct InterfaceCase {
  const char* id;
  int recordIndex;  // position among the seven interface records
};

// Each identifier and the record it must give, in the instance's record order.
const InterfaceCase kInterfaces[] = {
    {kIoplexConnectionInterfaceID, 0},          {kIoplexPrinterListInterfaceID, 1},
    {kIoplexPrinterListInterfaceID2, 1},        {kIoplexConnectionTypeExportInterfaceID, 2},
    {kIoplexConnectionTypeInterfaceID, 3},      {kIoplexExtensionInterfaceID, 4},
    {kIoplexExtensionV2InterfaceID, 5},         {kIoplexChannelInterfaceID, 6},
    {kIoplexChannelInterfaceID2, 6},
};
// Function pointers in each record's table, in record order, with CommonRetain and CommonRelease
// counted: the connection's 13 calls make 15, the printer list's 4 make 6, and a single-call
// interface has 3. A slot added to a table must be added here too, or the layout check fails.
const size_t kSlots[] = {15, 6, 3, 3, 3, 3, 15};

TEST_F(IoplexPlugIn, StartsWithOneReferenceAndOneRegistration) {
  EXPECT_EQ(host->RefCount(), 1u);
  EXPECT_EQ(host->InstanceCount(), 1);
  auto* self = static_cast<IoplexInterfaceRecord*>(host->instance());
  // An instance is its own owner. The code tells a real instance from another pointer by this
  // self-reference, which ForeignPointersAreIgnored relies on.
  EXPECT_EQ(self->owner, self);
  const PlatPlugInInterface* unknown = host->unknown();
  EXPECT_EQ(self->table, unknown);
  EXPECT_EQ(unknown->reserved, nullptr);
}

// Works from the bundle alone, without creating an instance, so it tests what the bundle declares
// and not what the factory does.
TEST(IoplexBundle, InfoPlistNamesTheFactoryForThePlugInTypeOnly) {
  PlatPlugInRef plugIn = PlatPlugInCreate(ovsim::DefaultIoplexBundlePath().c_str());
  ASSERT_NE(plugIn, nullptr);
  struct Case {
    const char* type;
    size_t factories;
  };
  const Case cases[] = {{kIoplexPlugInTypeID, 1}, {kIoplexFactoryID, 0}, {kIoplexConnectionInterfaceID, 0}};
  PlatRef factoryID = PlatUUIDCreateFromString(kIoplexFactoryID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PlatRef type = PlatUUIDCreateFromString(c.type);
    PlatRef factories = PlatPlugInFindFactoriesForType(plugIn, type);
    EXPECT_EQ(PlatArrayGetCount(factories), c.factories);
    if (c.factories) {
      // Compared by value, since the array may hold a different object for the same identifier.
      EXPECT_TRUE(PlatEqual(PlatArrayGetValueAtIndex(factories, 0), factoryID));
    }
    // The array is released but not the element read from it, which is only borrowed.
    PlatRelease(factories);
    PlatRelease(type);
  }
  PlatRelease(factoryID);
  PlatPlugInRelease(plugIn);
}

TEST_F(IoplexPlugIn, EveryIdentifierGivesItsRecordAndOneCount) {
  void* unknown = nullptr;
  ASSERT_EQ(host->QueryInterface(kIoplexIUnknownID, &unknown), 0);
  // IUnknown is the instance itself, not one of the seven interface records.
  EXPECT_EQ(unknown, host->instance());
  EXPECT_EQ(host->RefCount(), 2u);
  // Gives the reference back so that the loop below starts counting from 1.
  host->Release();

  std::vector<IoplexInterfaceRecord*> records(7, nullptr);
  // Rises by one with each successful query, also when two identifiers lead to the same record:
  // nine queries take the count from 1 to 10.
  uint32_t expected = 1;
  for (const auto& c : kInterfaces) {
    SCOPED_TRACE(c.id);
    // An invalid pointer, so an answer that leaves it unwritten can't pass for a record.
    void* out = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(host->QueryInterface(c.id, &out), 0);
    auto* record = static_cast<IoplexInterfaceRecord*>(out);
    EXPECT_EQ(host->RefCount(), ++expected);
    EXPECT_EQ(record->owner, host->instance());
    EXPECT_EQ(record->context, nullptr);
    // Holds for the second identifier of the printer list and of the channel, which must give the
    // record already seen.
    if (records[c.recordIndex]) {
      EXPECT_EQ(records[c.recordIndex], record) << "one record for both";
    }
    records[c.recordIndex] = record;
  }
  // Records lie in the instance in interface order, each followed by its own table.
  const char* previousEnd = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    auto* record = reinterpret_cast<const char*>(records[i]);
    // The table starts right behind its record, inside the instance, and is not a static table
    // shared between instances.
    EXPECT_EQ(static_cast<const void*>(record + sizeof(IoplexInterfaceRecord)), records[i]->table);
    if (previousEnd) {
      EXPECT_EQ(record, previousEnd) << "record " << i;
    }
    // The end of one table must be the start of the next record, with no gap. With 8-byte pointers
    // a 15-slot table takes 120 bytes beyond its record.
    previousEnd = record + sizeof(IoplexInterfaceRecord) + kSlots[i] * sizeof(void*);
  }
  // Goes through the identifiers and not the records, so a record that was queried twice is also
  // released twice. Nine releases bring the count back to 1.
  for (const auto& c : kInterfaces) {
    auto* record = records[c.recordIndex];
    EXPECT_EQ(static_cast<const IoplexCommonSlots*>(record->table)->CommonRelease(record), 0);
  }
  EXPECT_EQ(host->RefCount(), 1u);
}

// A refused query must clear the out pointer and take no reference, whether the identifier is
// unknown or the instance is null. The two causes have different codes.
TEST_F(IoplexPlugIn, UnknownIdentifiersAndBadArgumentsAnswerWithoutAnInterface) {
  struct Case {
    const char* what;
    std::function<int32_t(void**)> query;
    int32_t expected;
  };
  const Case cases[] = {
      {"unknown identifier", [&](void** out) { return host->QueryInterface("0AEBC5D8-53B8-11D6-8667-003065F95C1F", out); },
       kIoplexQueryNoInterface},
      {"the plug-in type is no interface", [&](void** out) { return host->QueryInterface(kIoplexPlugInTypeID, out); },
       kIoplexQueryNoInterface},
      {"the factory identifier is no interface", [&](void** out) { return host->QueryInterface(kIoplexFactoryID, out); },
       kIoplexQueryNoInterface},
      {"all zero", [&](void** out) { return host->QueryInterface(PlatUUIDBytes{}, out); },
       kIoplexQueryNoInterface},
      {"no instance", [&](void** out) {
         // Uses a valid identifier, so that the null instance is the only reason for the refusal.
         PlatUUIDBytes iid{};
         PlatUUIDBytesFromString(kIoplexConnectionInterfaceID, &iid);
         return host->unknown()->QueryInterface(nullptr, iid, out);
       }, kIoplexQueryUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must end as null in each case: a caller that tests only the pointer would otherwise use
    // garbage.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.query(&out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host->RefCount(), 1u);
  }
  PlatUUIDBytes iid{};
  ASSERT_TRUE(PlatUUIDBytesFromString(kIoplexConnectionInterfaceID, &iid));
  // With no place for the answer the query has to fail before it counts, or that reference could
  // never be given back.
  EXPECT_EQ(host->unknown()->QueryInterface(host->instance(), iid, nullptr), kIoplexQueryUnexpected);
  EXPECT_EQ(host->RefCount(), 1u);
}

// AddRef and Release answer with the new count, while the common slots answer 0. A caller can't
// read the count from the slots, so it is checked through the host.
TEST_F(IoplexPlugIn, CountingFollowsAddRefReleaseAndTheCommonSlots) {
  EXPECT_EQ(host->AddRef(), 2u);
  EXPECT_EQ(host->AddRef(), 3u);
  EXPECT_EQ(host->Release(), 2u);
  EXPECT_EQ(host->Release(), 1u);

  auto list = host->PrinterList();
  ASSERT_TRUE(list);
  EXPECT_EQ(host->RefCount(), 2u);
  // Called on an interface record, this raises the count of the instance that owns it; records
  // have no count of their own.
  EXPECT_EQ(list.table->CommonRetain(list.record), 0);
  EXPECT_EQ(host->RefCount(), 3u);
  EXPECT_EQ(list.table->CommonRelease(list.record), 0);
  EXPECT_EQ(host->RefCount(), 2u);
}

TEST_F(IoplexPlugIn, ForeignPointersAreIgnored) {
  // Shaped like a record, but its owner is not itself: not an instance.
  IoplexInterfaceRecord foreign{host->unknown(), nullptr, nullptr};
  // Its owner leads to foreign, which in turn is not its own owner, so following one link is not
  // enough to make a record valid.
  IoplexInterfaceRecord other{nullptr, &foreign, nullptr};
  IoplexInterfaceRecord orphan{nullptr, nullptr, nullptr};
  const PlatPlugInInterface* unknown = host->unknown();
  auto conn = host->Connection();
  ASSERT_TRUE(conn);
  const uint32_t before = host->RefCount();

  // Passed as instances: the answer 0 means no count was touched.
  for (void* p : {static_cast<void*>(&foreign), static_cast<void*>(&other), static_cast<void*>(nullptr)}) {
    EXPECT_EQ(unknown->AddRef(p), 0u);
    EXPECT_EQ(unknown->Release(p), 0u);
  }
  // Passed as interface records, including one without an owner and a null one. The slots still
  // answer 0, so a caller gets no sign that nothing was counted.
  for (IoplexInterfaceRecord* r : {&foreign, &other, &orphan, static_cast<IoplexInterfaceRecord*>(nullptr)}) {
    EXPECT_EQ(conn.table->CommonRetain(r), 0);
    EXPECT_EQ(conn.table->CommonRelease(r), 0);
  }
  void* out = reinterpret_cast<void*>(0x1);
  PlatUUIDBytes iid{};
  ASSERT_TRUE(PlatUUIDBytesFromString(kIoplexConnectionInterfaceID, &iid));
  EXPECT_EQ(unknown->QueryInterface(&foreign, iid, &out), kIoplexQueryUnexpected);
  EXPECT_EQ(out, nullptr);
  // The real instance must not pick up counts meant for the foreign pointers.
  EXPECT_EQ(host->RefCount(), before);
  // The stack records must come out as they went in; a write through their owner would show here.
  EXPECT_EQ(foreign.owner, nullptr);
  EXPECT_EQ(other.owner, &foreign);
}

// The argument must be the plug-in type as a UUID object. The same identifier as text is refused,
// as are other UUIDs and null.
TEST_F(IoplexPlugIn, TheFactoryCreatesOnlyForThePlugInType) {
  IoplexPlugInFactoryProc factory = host->Factory();
  ASSERT_NE(factory, nullptr);
  struct Case {
    const char* what;
    PlatRef type;
    bool creates;
  };
  Case cases[] = {
      {"plug-in type", PlatUUIDCreateFromString(kIoplexPlugInTypeID), true},
      {"factory identifier", PlatUUIDCreateFromString(kIoplexFactoryID), false},
      {"an interface identifier", PlatUUIDCreateFromString(kIoplexConnectionInterfaceID), false},
      {"the type as text", PlatStringCreateWithUTF8(kIoplexPlugInTypeID), false},
      {"NULL", nullptr, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    void* instance = factory(nullptr, c.type);
    EXPECT_EQ(instance != nullptr, c.creates);
    // A created instance registers beside the host's own, hence 2; a refusal leaves the 1 of the
    // host.
    EXPECT_EQ(host->InstanceCount(), c.creates ? 2 : 1);
    if (instance) {
      // An instance begins with a pointer to its function table, so it can be released through
      // that table without the host's help.
      auto* unknown = *static_cast<PlatPlugInInterface**>(instance);
      EXPECT_NE(instance, host->instance());
      EXPECT_EQ(unknown->Release(instance), 0u) << "the release from 1 to 0 answers 0";
      EXPECT_EQ(host->InstanceCount(), 1);
    }
    PlatRelease(c.type);
  }
}

// The host's reference and the two interfaces make 3. Giving up the instance has to bring that to
// 0, after which conn and chan point into freed memory and must not be called.
TEST_F(IoplexPlugIn, TheLastReleaseFreesAndUnregisters) {
  auto conn = host->Connection();
  auto chan = host->Channel();
  ASSERT_TRUE(conn && chan);
  EXPECT_EQ(host->RefCount(), 3u);
  EXPECT_EQ(host->GiveUpInstance(), 0u);
  EXPECT_EQ(host->InstanceCount(), 0);
}

// Every slot of every table, called with an empty context: its answer, and nothing
// changed (record, count, the host's buffers).
TEST_F(IoplexPlugIn, EverySlotAnswersForAnEmptyContext) {
  // All seven interfaces are held through the whole test, so the count stays steady while the
  // slots are called.
  auto conn = host->Connection();
  auto list = host->PrinterList();
  auto exportType = host->ConnectionTypeExport();
  auto connType = host->ConnectionType();
  auto ext = host->Extension();
  auto ext2 = host->ExtensionV2();
  auto chan = host->Channel();
  ASSERT_TRUE(conn && list && exportType && connType && ext && ext2 && chan);

  char buffer[256];
  long length = 16;
  int intLength = 16;
  // An arbitrary mark for the end-of-message out, so that a refused read that writes it is
  // noticed.
  uint8_t eom = 0x5A;
  IoplexChannelHandle handle = nullptr;
  // Filled with a pattern instead of a real record: a selector that is refused must neither read
  // pointers from it nor write to it.
  unsigned char selectorRecord[64];
  IoplexBackendListRecord listNothing{0, nullptr};
  IoplexBackendURIRecord noSource{nullptr, buffer, 0};
  IoplexXPrnParameters parameters{};
  PlatRef name = PlatStringCreateWithUTF8("USB");
  PlatRef address = PlatDataCreate("x", 1);
  // Resets everything the calls could write to, so that one slot's damage isn't blamed on the
  // next.
  auto fill = [&] {
    std::memset(buffer, 0xAA, sizeof buffer);
    std::memset(selectorRecord, 0xAA, sizeof selectorRecord);
    length = 16;
    intLength = 16;
    eom = 0x5A;
    handle = nullptr;
  };
  auto unchanged = [&] {
    // The bytes are read as unsigned: a signed char holding 0xAA would be -86 and never equal 170.
    for (unsigned char b : buffer) if (b != 0xAA) return false;
    for (unsigned char b : selectorRecord) if (b != 0xAA) return false;
    return length == 16 && intLength == 16 && eom == 0x5A && handle == nullptr;
  };

  struct Slot {
    const char* name;
    IoplexInterfaceRecord* record;
    // Wrapped so that the call runs in the loop, after the buffers have been refilled, and not
    // while the table is built.
    std::function<intptr_t()> call;
    // Wide enough for a pointer, since IoplexXPrnInfoGetList returns one and the other slots
    // return codes.
    intptr_t expected;
  };
  auto* c = conn.table;
  auto* l = list.table;
  auto* ch = chan.table;
  IoplexInterfaceRecord* cr = conn.record;
  IoplexInterfaceRecord* lr = list.record;
  IoplexInterfaceRecord* hr = chan.record;
  const std::vector<Slot> slots = {
      {"IoplexXPrnInitialize", cr, [&] { return c->IoplexXPrnInitialize(cr, 0, &parameters); }, -1},
      {"IoplexXPrnInitialize without record", cr, [&] { return c->IoplexXPrnInitialize(cr, 0, nullptr); }, -1},
      {"IoplexXPrnTerminate", cr, [&] { return c->IoplexXPrnTerminate(cr); }, 0},
      {"IoplexXPrnOpen", cr, [&] { return c->IoplexXPrnOpen(cr); }, -1},
      {"IoplexXPrnClose", cr, [&] { return c->IoplexXPrnClose(cr); }, -1},
      {"IoplexXPrnIOCTL", cr, [&] { return c->IoplexXPrnIOCTL(cr, 1, 0); }, -1},
      {"IoplexXPrnCancel", cr, [&] { return c->IoplexXPrnCancel(cr); }, -1},
      {"IoplexXPrnWrite", cr, [&] { return c->IoplexXPrnWrite(cr, buffer, &length); }, -1},
      {"IoplexXPrnFlush", cr, [&] { return c->IoplexXPrnFlush(cr, 1); }, -1},
      {"IoplexXPrnTab", cr, [&] { return c->IoplexXPrnTab(cr); }, -1},
      {"IoplexXPrnStatus", cr, [&] { return c->IoplexXPrnStatus(cr, buffer); }, -1},
      {"IoplexXPrnRead", cr, [&] { return c->IoplexXPrnRead(cr, buffer, &length); }, -1},
      {"IoplexXPrnControl", cr, [&] { return c->IoplexXPrnControl(cr, nullptr); }, -1},
      {"IoplexXPrnGetInfo", cr, [&] { return c->IoplexXPrnGetInfo(cr, reinterpret_cast<IoplexXInfo*>(buffer)); }, -1},
      {"IoplexXPrnInfoOpen of a type no session serves", lr, [&] { return l->IoplexXPrnInfoOpen(lr, 13, nullptr); }, -1},
      {"IoplexXPrnInfoOpen of an unknown type", lr, [&] { return l->IoplexXPrnInfoOpen(lr, 7, nullptr); }, -1},
      {"IoplexXPrnInfoClose", lr, [&] { return l->IoplexXPrnInfoClose(lr); }, 0},
      {"IoplexXPrnInfoGetList", lr, [&] { return reinterpret_cast<intptr_t>(l->IoplexXPrnInfoGetList(lr)); }, 0},
      {"IoplexXPrnInfoIOCTL", lr, [&] { return l->IoplexXPrnInfoIOCTL(lr, 1, buffer); }, -1},
      {"IoplexXxPrnConnectionTypeExport", exportType.record,
       [&] { return exportType.table->IoplexXxPrnConnectionTypeExport(exportType.record, name, buffer, nullptr, nullptr); },
       -9786},
      {"IoplexXpPrnConnectionType", connType.record,
       [&] { return connType.table->IoplexXpPrnConnectionType(connType.record, name, buffer, nullptr, nullptr); },
       -9786},
      // The selectors read their records (extension_calls_test); here only the refusals.
      {"IoplexXPrnExtension without a selector record", ext.record, [&] { return ext.table->IoplexXPrnExtension(ext.record, 1, nullptr); }, -1},
      {"IoplexXPrnExtension unknown selector", ext.record, [&] { return ext.table->IoplexXPrnExtension(ext.record, 8, selectorRecord); }, -1},
      {"IoplexXPrnExtension MIB close of nothing", ext.record, [&] { return ext.table->IoplexXPrnExtension(ext.record, 101, nullptr); }, 0},
      {"IoplexXPrnExtension without record", ext.record, [&] { return ext.table->IoplexXPrnExtension(nullptr, 1, selectorRecord); }, -1},
      // The backend's selectors read pointers from their records: these records are valid.
      {"IoplexXPrnExtensionV2 device list of no interface", ext2.record, [&] { return ext2.table->IoplexXPrnExtensionV2(ext2.record, 1, &listNothing); }, 0},
      {"IoplexXPrnExtensionV2 URI without source", ext2.record, [&] { return ext2.table->IoplexXPrnExtensionV2(ext2.record, 2, &noSource); }, -1},
      {"IoplexXPrnExtensionV2 unknown selector", ext2.record, [&] { return ext2.table->IoplexXPrnExtensionV2(ext2.record, 4, selectorRecord); }, -1},
      {"IoplexXPrnExtensionV2 without record", ext2.record, [&] { return ext2.table->IoplexXPrnExtensionV2(ext2.record, 1, nullptr); }, -1},
      {"IoplexCBTTerminate", hr, [&] { return ch->IoplexCBTTerminate(hr); }, 0},
      {"IoplexCBTIOCTL", hr, [&] { return ch->IoplexCBTIOCTL(hr, 3, buffer); }, -1},
      {"IoplexCBTOpen", hr, [&] { return ch->IoplexCBTOpen(hr, address, 1); }, -1},
      {"IoplexCBTClose", hr, [&] { return ch->IoplexCBTClose(hr); }, -1},
      {"IoplexCBTOpenChannel", hr, [&] { return ch->IoplexCBTOpenChannel(hr, &handle, "ORVEK-CTRL", 1); }, -1},
      {"IoplexCBTCloseChannel", hr, [&] { return ch->IoplexCBTCloseChannel(hr, buffer); }, -1},
      {"IoplexCBTWrite", hr, [&] { return ch->IoplexCBTWrite(hr, buffer, buffer, &intLength, 1, 10); }, -1},
      {"IoplexCBTRead", hr, [&] { return ch->IoplexCBTRead(hr, buffer, buffer, &intLength, &eom, 10); }, -1},
      {"IoplexLMOpen", hr, [&] { return ch->IoplexLMOpen(hr, address, 1); }, -1},
      {"IoplexLMClose", hr, [&] { return ch->IoplexLMClose(hr); }, -1},
      {"IoplexLMWrite", hr, [&] { return ch->IoplexLMWrite(hr, buffer, 16, 10); }, -1},
      {"IoplexLMRead", hr, [&] { return ch->IoplexLMRead(hr, buffer, &intLength, 10); }, -1},
  };
  // Taken after all interfaces were obtained: one reference of the host and seven more.
  const uint32_t count = host->RefCount();
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.name);
    fill();
    EXPECT_EQ(slot.call(), slot.expected);
    // No slot may leave an object behind in the context, not even an open that fails on the way.
    EXPECT_EQ(slot.record->context, nullptr);
    EXPECT_EQ(slot.record->owner, host->instance());
    EXPECT_EQ(host->RefCount(), count);
    // A failed read with length 16 must leave it at 16, so the caller can't take it for the number
    // of bytes received.
    EXPECT_TRUE(unchanged());
  }
  // And once more for a NULL record, where every call but the terminating ones fails.
  EXPECT_EQ(c->IoplexXPrnOpen(nullptr), -1);
  // Terminating counts as done when there is nothing to end, so cleanup code may call it without a
  // check.
  EXPECT_EQ(c->IoplexXPrnTerminate(nullptr), 0);
  EXPECT_EQ(l->IoplexXPrnInfoGetList(nullptr), nullptr);
  EXPECT_EQ(ch->IoplexCBTTerminate(nullptr), 0);
  EXPECT_EQ(ch->IoplexLMRead(nullptr, buffer, &intLength, 10), -1);
  // Initialize makes the channel object; Terminate deletes it.
  EXPECT_EQ(ch->IoplexCBTInitialize(nullptr), -1);
  // This needs a real record, because the new object is kept in its context, where the other
  // channel calls find it.
  ASSERT_EQ(ch->IoplexCBTInitialize(hr), 0);
  EXPECT_NE(hr->context, nullptr);
  // With the object there but no connection open, closing succeeds. The same call gave -1 above,
  // when the context was empty.
  EXPECT_EQ(ch->IoplexCBTClose(hr), 0);
  EXPECT_EQ(ch->IoplexCBTTerminate(hr), 0);
  // The pointer must be cleared along with the delete, or a later call on this record would use
  // the dead object.
  EXPECT_EQ(hr->context, nullptr);
  PlatRelease(name);
  PlatRelease(address);
}

}  // namespace
