// Inside the plug-in: each table slot holds the call named for it, and the last release
// closes what the records still hold before the instance goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/instance.h"

extern "C" {
// Declared by hand so that the test can take the addresses of the entry points. C names carry no
// parameter types, so the linker accepts a declaration that differs from its definition: change
// both together.
void* OrvekIoplexPluginFactory(void* allocator, PlatRef typeID) noexcept;
IoplexResultCode IoplexXPrnInitialize(IoplexInterfaceRecord*, long, const IoplexXPrnParameters*) noexcept;
IoplexResultCode IoplexXPrnTerminate(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexXPrnOpen(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexXPrnClose(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexXPrnIOCTL(IoplexInterfaceRecord*, long, intptr_t) noexcept;
IoplexResultCode IoplexXPrnCancel(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexXPrnWrite(IoplexInterfaceRecord*, const char*, long*) noexcept;
IoplexResultCode IoplexXPrnFlush(IoplexInterfaceRecord*, unsigned char) noexcept;
IoplexResultCode IoplexXPrnTab(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexXPrnStatus(IoplexInterfaceRecord*, char*) noexcept;
IoplexResultCode IoplexXPrnRead(IoplexInterfaceRecord*, char*, long*) noexcept;
IoplexResultCode IoplexXPrnControl(IoplexInterfaceRecord*, ControlElement*) noexcept;
IoplexResultCode IoplexXPrnGetInfo(IoplexInterfaceRecord*, IoplexXInfo*) noexcept;
IoplexResultCode IoplexXPrnInfoOpen(IoplexInterfaceRecord*, long, void*) noexcept;
IoplexResultCode IoplexXPrnInfoClose(IoplexInterfaceRecord*) noexcept;
PlatRef IoplexXPrnInfoGetList(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexXPrnInfoIOCTL(IoplexInterfaceRecord*, long, void*) noexcept;
IoplexResultCode IoplexXxPrnConnectionTypeExport(IoplexInterfaceRecord*, PlatRef, void*, void*, PlatRef) noexcept;
IoplexResultCode IoplexXpPrnConnectionType(IoplexInterfaceRecord*, PlatRef, void*, void*, PlatRef) noexcept;
IoplexResultCode IoplexXPrnExtension(IoplexInterfaceRecord*, long, void*) noexcept;
IoplexResultCode IoplexXPrnExtensionV2(IoplexInterfaceRecord*, long, void*) noexcept;
IoplexResultCode IoplexCBTInitialize(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexCBTTerminate(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexCBTIOCTL(IoplexInterfaceRecord*, int, void*) noexcept;
IoplexResultCode IoplexCBTOpen(IoplexInterfaceRecord*, PlatRef, int) noexcept;
IoplexResultCode IoplexCBTClose(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexCBTOpenChannel(IoplexInterfaceRecord*, IoplexChannelHandle*, const char*, int) noexcept;
IoplexResultCode IoplexCBTCloseChannel(IoplexInterfaceRecord*, IoplexChannelHandle) noexcept;
IoplexResultCode IoplexCBTWrite(IoplexInterfaceRecord*, IoplexChannelHandle, const void*, int*, uint8_t, int) noexcept;
IoplexResultCode IoplexCBTRead(IoplexInterfaceRecord*, IoplexChannelHandle, void*, int*, uint8_t*, int) noexcept;
IoplexResultCode IoplexLMOpen(IoplexInterfaceRecord*, PlatRef, int) noexcept;
IoplexResultCode IoplexLMClose(IoplexInterfaceRecord*) noexcept;
IoplexResultCode IoplexLMWrite(IoplexInterfaceRecord*, const void*, int, int) noexcept;
IoplexResultCode IoplexLMRead(IoplexInterfaceRecord*, void*, int*, int) noexcept;
}

namespace {

using ioplex::Instance;

// Reads a table as a plain row of pointers, which holds only while every member is a pointer-sized
// slot. The count comes from the table's size: 15 calls in 64-bit code are 120 bytes, and 120 / 8
// gives 15 slots, so an added slot lengthens the row and fails the comparison until the expected
// list has it too.
template <typename Table>
std::vector<void*> SlotsOf(const Table& table) {
  const auto* slots = reinterpret_cast<void* const*>(&table);
  return std::vector<void*>(slots, slots + sizeof(Table) / sizeof(void*));
}

// Gives the functions as untyped addresses in argument order, so calls with different signatures
// can be compared with the slots one by one.
template <typename... F>
std::vector<void*> Named(F... functions) {
  return {reinterpret_cast<void*>(functions)...};
}

// Many calls share a signature, such as Open, Close, Cancel and Tab of the connection table.
// Swapping two of them in a table still compiles, and only this comparison of addresses notices.
TEST(IoplexTables, EachSlotHoldsTheCallNamedForIt) {
  struct Case {
    const char* table;
    std::vector<void*> slots;
    std::vector<void*> expected;
  };
  // The IUnknown row is written out because its first slot is null, and a null literal cannot go
  // through the cast in Named.
  const Case cases[] = {
      {"IUnknown", SlotsOf(ioplex::kUnknownTable),
       {nullptr, reinterpret_cast<void*>(QueryInterface), reinterpret_cast<void*>(IUnknownAddRef),
        reinterpret_cast<void*>(IUnknownRelease)}},
      {"connection", SlotsOf(ioplex::kConnectionTable),
       Named(CommonRetain, CommonRelease, IoplexXPrnInitialize, IoplexXPrnTerminate, IoplexXPrnOpen,
             IoplexXPrnClose, IoplexXPrnIOCTL, IoplexXPrnCancel, IoplexXPrnWrite, IoplexXPrnFlush,
             IoplexXPrnTab, IoplexXPrnStatus, IoplexXPrnRead, IoplexXPrnControl, IoplexXPrnGetInfo)},
      {"printer list", SlotsOf(ioplex::kPrinterListTable),
       Named(CommonRetain, CommonRelease, IoplexXPrnInfoOpen, IoplexXPrnInfoClose,
             IoplexXPrnInfoGetList, IoplexXPrnInfoIOCTL)},
      {"connection-type export", SlotsOf(ioplex::kConnectionTypeExportTable),
       Named(CommonRetain, CommonRelease, IoplexXxPrnConnectionTypeExport)},
      {"connection-type", SlotsOf(ioplex::kConnectionTypeTable),
       Named(CommonRetain, CommonRelease, IoplexXpPrnConnectionType)},
      {"extension", SlotsOf(ioplex::kExtensionTable),
       Named(CommonRetain, CommonRelease, IoplexXPrnExtension)},
      {"extension V2", SlotsOf(ioplex::kExtensionV2Table),
       Named(CommonRetain, CommonRelease, IoplexXPrnExtensionV2)},
      {"channel", SlotsOf(ioplex::kChannelTable),
       Named(CommonRetain, CommonRelease, IoplexCBTInitialize, IoplexCBTTerminate, IoplexCBTIOCTL,
             IoplexCBTOpen, IoplexCBTClose, IoplexCBTOpenChannel, IoplexCBTCloseChannel,
             IoplexCBTWrite, IoplexCBTRead, IoplexLMOpen, IoplexLMClose, IoplexLMWrite,
             IoplexLMRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Vectors compare by length first, then slot by slot, so a missing, extra or misplaced call
    // fails here.
    EXPECT_EQ(c.slots, c.expected);
  }
}

// What the recording close calls saw.
struct Seen {
  std::vector<std::string> calls;
  // Two entries per close: the count on entry, and again after the retain, release and query
  // attempts.
  std::vector<uint32_t> countsDuringClose;
  std::vector<uint32_t> releaseAtZero;
  std::vector<uint32_t> retainAtZero;
  std::vector<int32_t> queryAtZero;
};
// The table calls receive only a record, so the recorders reach the test's Seen through this
// pointer. It must be set before the last release and points to a local of the running test.
Seen* gSeen = nullptr;

void Record(const char* what, IoplexInterfaceRecord* record) {
  // The suffix tells whether the context was still set when the close call came, so clearing it
  // too early would change the recorded text.
  gSeen->calls.push_back(std::string(what) + (record->context ? " with context" : ""));
  auto* instance = static_cast<Instance*>(record->owner);
  // The instance is still whole while its contexts close (ASan would see a freed block).
  gSeen->countsDuringClose.push_back(instance->refCount.load());
  // A release at count 0 answers 0 and frees nothing.
  gSeen->releaseAtZero.push_back(IUnknownRelease(instance));
  // Nor does anything bring it back to be freed a second time.
  gSeen->retainAtZero.push_back(IUnknownAddRef(instance));
  // Neither result is kept; the second reading of the count below shows whether this pair moved
  // it.
  CommonRetain(record);
  CommonRelease(record);
  PlatUUIDBytes iid{};
  // An interface ID the plug-in knows, so a refusal comes from the count of 0 and not from an
  // unknown ID.
  PlatUUIDBytesFromString(kIoplexConnectionInterfaceID, &iid);
  void* out = nullptr;
  gSeen->queryAtZero.push_back(QueryInterface(instance, iid, &out));
  gSeen->countsDuringClose.push_back(instance->refCount.load());
  // Leaves the record empty, as a finished close does, so a later look at it finds nothing more to
  // close.
  record->context = nullptr;
}

extern "C" IoplexResultCode RecordingTerminate(IoplexInterfaceRecord* record) noexcept {
  Record("connection terminate", record);
  return 0;
}
extern "C" IoplexResultCode RecordingListClose(IoplexInterfaceRecord* record) noexcept {
  Record("list close", record);
  return 0;
}
extern "C" IoplexResultCode RecordingChannelTerminate(IoplexInterfaceRecord* record) noexcept {
  Record("channel terminate", record);
  return 0;
}

// The caller owns the one reference the new instance starts with, and gets null when the factory
// fails. The type ID is needed only during the factory call and is released here.
Instance* NewInstance() {
  PlatRef type = PlatUUIDCreateFromString(kIoplexPlugInTypeID);
  void* created = OrvekIoplexPluginFactory(nullptr, type);
  PlatRelease(type);
  return static_cast<Instance*>(created);
}

TEST(IoplexLastRelease, ClosesHeldContextsBeforeTheInstanceIsFreed) {
  Seen seen;
  gSeen = &seen;
  Instance* instance = NewInstance();
  ASSERT_NE(instance, nullptr);
  // Only the addresses matter: they serve as non-null contexts, and the recorders never read
  // through them.
  int connection = 0, session = 0, channel = 0;
  // The recorders replace the close calls before any release, so the instance's own teardown runs
  // through them and real close code never sees these made-up contexts.
  instance->connectionTable.IoplexXPrnTerminate = RecordingTerminate;
  instance->connectionRecord.context = &connection;
  instance->listTable.IoplexXPrnInfoClose = RecordingListClose;
  instance->listRecord.context = &session;
  instance->channelTable.IoplexCBTTerminate = RecordingChannelTerminate;
  instance->channelRecord.context = &channel;

  // The count goes from 1 to 2 and back to 1, which must close nothing; the next release takes it
  // to 0 and starts the closing.
  EXPECT_EQ(IUnknownAddRef(instance), 2u);
  EXPECT_EQ(IUnknownRelease(instance), 1u);
  EXPECT_TRUE(seen.calls.empty()) << "nothing closes while a reference remains";
  // The instance is gone after this call. The checks below use only what Seen has kept.
  EXPECT_EQ(IUnknownRelease(instance), 0u);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"connection terminate with context",
                                                  "list close with context",
                                                  "channel terminate with context"}));
  // Three closes with two readings each give six zeros. A retain that took effect would show as 1,
  // and a release below zero would wrap to a huge unsigned value.
  EXPECT_EQ(seen.countsDuringClose, (std::vector<uint32_t>(6, 0)));
  EXPECT_EQ(seen.releaseAtZero, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(seen.retainAtZero, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(seen.queryAtZero, (std::vector<int32_t>(3, kIoplexQueryUnexpected)));
  gSeen = nullptr;
}

// The recorders are installed but the contexts stay null, so any recorded call would mean that the
// last release closes without looking at the context first.
TEST(IoplexLastRelease, EmptyContextsAreLeftAlone) {
  Seen seen;
  gSeen = &seen;
  Instance* instance = NewInstance();
  ASSERT_NE(instance, nullptr);
  instance->connectionTable.IoplexXPrnTerminate = RecordingTerminate;
  instance->listTable.IoplexXPrnInfoClose = RecordingListClose;
  instance->channelTable.IoplexCBTTerminate = RecordingChannelTerminate;
  EXPECT_EQ(IUnknownRelease(instance), 0u);
  EXPECT_TRUE(seen.calls.empty());
  gSeen = nullptr;
}

}  // namespace
