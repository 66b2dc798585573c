// The discovery session over stand-in builders, on the test's own run loop: the catalogue's
// interfaces, one result per pass, notifications and their spacing, the filter, Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "dnssd_stubs.h"
#include "ioplex/address.h"
#include "ioplex/build_traits.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/lists/builders.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/catalogue_hooks.h"
#include "ioplex/lists/discovery_session.h"
#include "ioplex/lists/info_session.h"
#include "ioplex/lists/result_entry.h"
#include "ioplex/ticks.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "test_root.h"

using plat::Value;

namespace {

Value S(const char* s) { return Value::string(s); }

// The lines differ only in the interface text, which is read as hexadecimal bits and joined over
// all lines: {"3", "C"} gives 3 | 12 = 15, while {"1", "1"} stays at 1, USB alone.
Value Catalogue(std::vector<const char*> interfaces) {
  Value list = Value::array();
  for (const char* i : interfaces) {
    Value line = Value::dictionary();
    line.set(kInfoPrinterName, S("PX"));
    line.set(kInfoInterface, S(i));
    line.set(kInfoPMInfo, S("0"));
    line.set(kInfoDisplayName, S("PX Series"));
    line.set(kInfoPMName, S("PX.plugin"));
    list.append(line);
  }
  Value c = Value::dictionary();
  c.set(kInfoPrinterList, list);
  return c;
}

// Counts the builder calls and lists one USB printer, and later a second.
struct Calls {
  // Atomic because the builders run on the session's thread while the test body reads the counts.
  std::atomic<int> usb{0}, firewire{0}, appletalk{0}, tcpip{0}, test{0};
  // While this is set, the TCP/IP fake stays in its loop until a close is requested. inTCPIP tells
  // the test that the fake has really been entered.
  std::atomic<bool> blockTCPIP{false};
  std::atomic<bool> inTCPIP{false};
};
// The fakes capture nothing and reach the counters through this pointer, so it must be set for as
// long as a session can still run a pass. Sessions are locals of the test bodies and are gone
// before TearDown clears it.
Calls* gCalls = nullptr;

// The serial goes into both the address and the target name; the tests tell the printers apart by
// the latter.
void AddUSB(Value& result, const char* serial) {
  const _IOMInfo info{.ioType = 1, .reverse = 1, .packetType = 0, .flag = 0, .specific = {}};
  result.append(CreateAppendIoplexXPrnInfoResultDictionary(
      1, IoplexAddressCreateToDataRef(IoplexAddressCreate(1, S("PX"), S(serial))), S("PX"), S(serial), {}, {},
      &info, {}, {}));
}

// The builder set that stands in for real device searches. Each fake counts its call first, so a
// test can also prove that an interface was never searched.
IoplexXPrnInfo::Builders Fakes() {
  IoplexXPrnInfo::Builders b;
  b.usb = [](const Value&, Value& r) {
    const int n = ++gCalls->usb;
    // The list is carried over from pass to pass, so S1 is added only while it is empty. S2 joins
    // on the third call, which makes the sizes of successive passes 1, 1, 2, 2.
    if (r.size() == 0) AddUSB(r, "S1");
    if (n == 3) AddUSB(r, "S2");
  };
  b.firewire = [](const Value&, Value&) { ++gCalls->firewire; };
  b.appletalk = [](const Value&, Value&) { ++gCalls->appletalk; };
  b.test = [](const Value&, Value& r) {
    ++gCalls->test;
    // Emptied first, so that a repeated call would replace the entry and not double it.
    r.clear();
    const _IOMInfo info{.ioType = 1000, .reverse = 1, .packetType = 0, .flag = 0, .specific = {}};
    r.append(CreateAppendIoplexXPrnInfoResultDictionary(
        1000, IoplexAddressCreateToDataRef(IoplexAddressCreate(1000, S("PX"), S("DummyIO"))), S("PX"),
        S("DummyIO"), {}, {}, &info, {}, {}));
  };
  b.tcpip = [](const Value&, Value&, mDNSClient*, XThread* stop) {
    ++gCalls->tcpip;
    // Raised before the loop and lowered after it, so a test that sees it true while blockTCPIP is
    // set knows the builder is waiting for a close.
    gCalls->inTCPIP = true;
    // A browse that only a close ends, as a first KXPC browse can take seconds.
    while (gCalls->blockTCPIP && !stop->IsCloseRequested()) OVSleep(50);
    gCalls->inTCPIP = false;
  };
  return b;
}

// Receives the notifications. The three vectors grow together: index i in each belongs to the same
// notification. They need no lock, because notifications arrive on the test's own run loop, where
// the tests read them too.
struct Notes {
  std::vector<uint32_t> ticks;
  std::vector<int64_t> scanCounts;
  std::vector<size_t> printers;
  // Points at the test's own session pointer, not at the session, so the callback can delete the
  // session and leave a null that the test can wait for.
  IoplexXPrnInfo** closeFromCallback = nullptr;
  static void Notify(void* self, PlatRef result) {
    auto* n = static_cast<Notes*>(self);
    n->ticks.push_back(XTickCount());
    const Value r = result ? Value::share(result) : Value();
    // A list without a scan count is recorded as -1, which can't be mistaken for a pass number, as
    // those start at 1.
    n->scanCounts.push_back(r.get(kInfoScanCount).asInteger().value_or(-1));
    n->printers.push_back(r.get(kInfoPrinterList).size());
    // Must stay last: the result has to be recorded before the session that delivered it is
    // deleted. The Notes object belongs to the test, so it can still be used after the delete.
    if (n->closeFromCallback && *n->closeFromCallback) {
      delete *n->closeFromCallback;
      *n->closeFromCallback = nullptr;
    }
  }
};

// The record takes only the catalogue's node, so the caller keeps the catalogue in a local that
// outlives the session. Null notes leave the callback out, and the test then asks for results with
// GetList.
IoplexXPrnInfoSearchRecordB RecordB(const Value& catalogue, int32_t interfaces, int32_t interval, Notes* notes,
                                    int32_t options = 0) {
  IoplexXPrnInfoSearchRecordB r{};
  r.catalogue = catalogue.node();
  r.interfaces = interfaces;
  r.intervalSeconds = interval;
  r.notify = notes ? Notes::Notify : nullptr;
  r.notifyUserData = notes;
  r.options = options;
  return r;
}

// Puts the fakes in place around each test. The builders and the catalogue builder are global, so
// whatever a test sets must be undone here.
class Session : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the fakes are installed, since each of them dereferences it.
    gCalls = &calls;
    IoplexXPrnInfo::SetBuildersForTesting(Fakes());
  }
  void TearDown() override {
    IoplexXPrnInfo::SetBuildersForTesting({});
    // Some tests install a catalogue builder that captures their locals by reference; it must not
    // remain installed once the test is over.
    IoplexSetCatalogueBuilder({});
    gCalls = nullptr;
  }
  Calls calls;
  // The system version that the interface rules see. A test that needs another one makes its own
  // TestRoot inside the case.
  lists_test::TestRoot root{"10.9"};
};

}  // namespace

TEST_F(Session, OpenWithoutCallbackAnswersTheFirstPassAtOnce) {
  const Value catalogue = Catalogue({"1", "1"});
  // The host asks for all four interfaces (15), but the catalogue allows only bit 1, so 15 & 1 = 1
  // is searched.
  IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 5, nullptr);
  IoplexXPrnInfo session(11, &record);
  ASSERT_TRUE(session.IsValid());
  const Value list = Value::share(session.GetList());
  EXPECT_EQ(list.get(kInfoScanCount).asInteger(), 1);
  EXPECT_FALSE(list.contains(kInfoPMCount));  // the host gave the catalogue
  ASSERT_EQ(list.get(kInfoPrinterList).size(), 1u);
  EXPECT_EQ(list.get(kInfoPrinterList).at(0).get(kInfoTargetName).str(), "S1");
  // Every line says USB: only USB is searched, whatever the host asked for.
  EXPECT_EQ(session.SearchedInterfaces(), 1u);
  // At least one, not exactly one: the session goes on searching and may have begun another pass
  // by now.
  EXPECT_GE(calls.usb.load(), 1);
  EXPECT_EQ(calls.firewire + calls.appletalk + calls.tcpip + calls.test, 0);
  EXPECT_EQ(session.GetKey(0), 11);
  EXPECT_EQ(session.IOCTL(1, nullptr), -1);
}

// The bits are 1 USB, 2 AppleTalk, 4 and 8 for the others, so 15 is everything and 13 is
// everything but AppleTalk. Types 5 and 10 lose AppleTalk from 10.5 on; type 2 keeps it even on
// 10.9.
TEST_F(Session, InterfacesByTypeAndSystem) {
  struct Case {
    long type;
    const char* version;
    uint32_t searched;
  } cases[] = {
      {2, "10.9", 15}, {2, "10.4.11", 15}, {5, "10.9", 13}, {5, "10.4.11", 15}, {10, "10.5", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " on " + c.version);
    // Hides the fixture's root for this case and must exist before the session, which picks its
    // interfaces by the system version.
    lists_test::TestRoot root(c.version);
    const Value catalogue = Catalogue({"3", "C"});
    IoplexSetCatalogueBuilder([&](uint32_t minimum, uint32_t maximum, bool, long* count) {
      // Version texts arrive as hexadecimal digits: "3.00" becomes 0x300 and "4.50" becomes 0x450.
      // Without a range both limits are 0.
      EXPECT_EQ(minimum, c.type == 5 ? 0x300u : 0u);
      EXPECT_EQ(maximum, c.type == 5 ? 0x450u : 0u);
      *count = 2;
      return catalogue;
    });
    // The version record holds only the nodes, so these two values must stay alive while the
    // session is made.
    const Value minimum = S("3.00"), maximum = S("4.50");
    IoplexXPrnInfoVersionRecord versions{minimum.node(), maximum.node()};
    IoplexXPrnInfoSearchRecordA a{};
    void* parameter = c.type == 2 ? static_cast<void*>(catalogue.node())
                                  : c.type == 5 ? static_cast<void*>(&versions) : static_cast<void*>(&a);
    IoplexXPrnInfo session(c.type, parameter);
    ASSERT_TRUE(session.IsValid());
    EXPECT_EQ(session.SearchedInterfaces(), c.searched);
    const Value list = Value::share(session.GetList());
    // The count appears only when the session had the catalogue built, here with 2. Type 2 brings
    // its own catalogue, so the key is absent.
    EXPECT_EQ(list.get(kInfoPMCount).asInteger(), c.type == 2 ? std::optional<int64_t>() : 2);
  }
}

// A refused parameter must give a null pointer from the factory, not a session that reports itself
// invalid.
TEST_F(Session, BadParametersMakeNoSession) {
  const Value one = S("3.00"), zero = S("x.yy"), high = S("5.00");
  // Three ways to spoil a range: the minimum 5.00 above the maximum 3.00, a text that is no
  // version, and a missing end.
  IoplexXPrnInfoVersionRecord reversed{high.node(), one.node()}, unreadable{zero.node(), high.node()},
      missing{one.node(), nullptr};
  IoplexXPrnInfoSearchRecordA badA{};
  badA.minimumVersion = zero.node();
  IoplexXPrnInfoSearchRecordB noCatalogue{};
  // Type 1 takes its parameter as a number and refuses 2 and 0 here, although 1 is accepted
  // elsewhere. The rows from 10001 on pass no record or use types that can't be made from a null
  // parameter.
  struct Case {
    long type;
    void* parameter;
  } cases[] = {{1, reinterpret_cast<void*>(2)}, {1, nullptr},     {5, &reversed},     {5, &unreadable},
               {5, &missing},                   {5, nullptr},     {10, &badA},        {11, &noCatalogue},
               {10001, nullptr},                {7, nullptr},     {8, nullptr},       {13, nullptr},
               {24, nullptr},                   {-1, nullptr},    {0, nullptr}};
  for (const Case& c : cases) EXPECT_EQ(IoplexCreateInfoSession(c.type, c.parameter), nullptr) << c.type;
}

TEST_F(Session, NotificationsComeOncePerPassAndASecondApart) {
  const Value catalogue = Catalogue({"1"});
  Notes notes;
  IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 0, &notes);
  auto session = std::make_unique<IoplexXPrnInfo>(11, &record);
  ASSERT_TRUE(session->IsValid());
  plat::RunLoop& loop = plat::RunLoop::current();
  // Four notifications with a second between them take about three seconds; the 60 are only the
  // limit for a run that hangs.
  loop.runUntil([&] { return notes.ticks.size() >= 4; }, std::chrono::seconds(60));
  // Closed before the vectors are checked, so nothing is added to them during the comparison.
  session.reset();
  ASSERT_GE(notes.ticks.size(), 4u);
  for (size_t i = 0; i < notes.ticks.size(); ++i) {
    EXPECT_EQ(notes.scanCounts[i], static_cast<int64_t>(i + 1));
    if (i) {
      // A second is 60 ticks; one is given away for rounding. The first notification has no
      // predecessor to measure from.
      EXPECT_GE(notes.ticks[i] - notes.ticks[i - 1], 59u);
    }
  }
  // The second printer came in the third pass.
  EXPECT_EQ(notes.printers[0], 1u);
  // The list is kept between passes, so the fourth result still has both S1 and S2.
  EXPECT_EQ(notes.printers[3], 2u);
  // An interval of 0 still pauses one step between passes; the wait for the callback holds them.
  EXPECT_LE(calls.usb.load(), static_cast<int>(notes.ticks.size()) + 1);
}

TEST_F(Session, CloseDuringABrowseEndsAtOnce) {
  calls.blockTCPIP = true;
  // Bit 8 alone: TCP/IP is the only search, so the pass can't get past the blocked fake.
  const Value catalogue = Catalogue({"8"});
  Notes notes;
  IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 5, &notes);
  auto session = std::make_unique<IoplexXPrnInfo>(11, &record);
  ASSERT_TRUE(session->IsValid());
  // Waits up to 10 seconds (2000 times 5 ms) for the search to be inside the builder. Closing
  // earlier would test only a session that hasn't begun to browse.
  for (int i = 0; i < 2000 && !calls.inTCPIP; ++i) OVSleep(5);
  ASSERT_TRUE(calls.inTCPIP);
  const auto start = std::chrono::steady_clock::now();
  session.reset();
  // The fake looks for the close request every 50 ms, so 100 ms leaves room for one such sleep and
  // the rest of the close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // The only pass was cut off, and a pass that didn't finish must not be reported.
  EXPECT_TRUE(notes.ticks.empty());
}

TEST_F(Session, TheCallbackMayCloseTheSession) {
  const Value catalogue = Catalogue({"1"});
  Notes notes;
  IoplexXPrnInfo* session = nullptr;
  // Set before the session is made, because the first notification already reads it.
  notes.closeFromCallback = &session;
  IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 0, &notes, kIoplexInfoOptionCommonModes);
  session = new IoplexXPrnInfo(11, &record);
  ASSERT_TRUE(session->IsValid());
  plat::RunLoop::current().runUntil([&] { return session == nullptr; }, std::chrono::seconds(60));
  EXPECT_EQ(session, nullptr);
  // Gives a notification that was still queued at the delete time to arrive; it would be recorded
  // as a second entry.
  plat::RunLoop::current().runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(notes.ticks.size(), 1u);
}

TEST_F(Session, OnlyTheTestInterfaceLeftPublishesOneResult) {
  // The presence of this path is what makes the test interface available. With AppleTalk dropped
  // on 10.9, it is the only one left to search.
  root.Touch("/Library/Printers/ORVEK/Test.plugin/Contents/Test64.plugin");
  // AppleTalk alone, which types 1, 5 and 10 never search from 10.5 on.
  const Value catalogue = Catalogue({"2"});
  IoplexSetCatalogueBuilder([&](uint32_t, uint32_t, bool, long* count) {
    *count = 1;
    return catalogue;
  });
  Notes notes;
  IoplexXPrnInfoSearchRecordA a{};
  a.notify = Notes::Notify;
  a.notifyUserData = &notes;
  auto session = std::make_unique<IoplexXPrnInfo>(10, &a);
  ASSERT_TRUE(session->IsValid());
  plat::RunLoop::current().runUntil([&] { return !notes.ticks.empty(); }, std::chrono::seconds(60));
  // After the first result the loop runs on for half a second, so that a repeated search or a
  // second notification would show in the counts below.
  plat::RunLoop::current().runFor(std::chrono::milliseconds(500));
  EXPECT_EQ(session->SearchedInterfaces(), static_cast<uint32_t>(kInfoInterfaceTest));
  ASSERT_EQ(notes.ticks.size(), 1u);
  EXPECT_EQ(notes.scanCounts[0], 1);
  EXPECT_EQ(notes.printers[0], 1u);  // the test port's printer
  EXPECT_EQ(calls.test.load(), 1);
  // The catalogue's only interface was AppleTalk, and even that builder must not have been called.
  EXPECT_EQ(calls.usb + calls.tcpip + calls.appletalk, 0);
}

// Without printers to look for, the session still answers, so that a host waiting for the first
// scan count isn't left waiting.
TEST_F(Session, EmptyCatalogueSaysOnePassAndNothingListed) {
  IoplexSetCatalogueBuilder([](uint32_t, uint32_t, bool, long* count) {
    *count = 0;
    return Value();
  });
  IoplexXPrnInfo session(1, reinterpret_cast<void*>(1));
  ASSERT_TRUE(session.IsValid());
  const Value list = Value::share(session.GetList());
  EXPECT_EQ(list.get(kInfoScanCount).asInteger(), 1);
  // A count of 0 is reported because the catalogue was built and came out empty, while the printer
  // list is left out altogether and not given as an empty array.
  EXPECT_EQ(list.get(kInfoPMCount).asInteger(), 0);
  EXPECT_FALSE(list.contains(kInfoPrinterList));
  // Type 2 with something other than a dictionary runs without catalogue: the same answer.
  const Value notADictionary = S("catalogue");
  IoplexXPrnInfo other(2, notADictionary.node());
  ASSERT_TRUE(other.IsValid());
  EXPECT_EQ(Value::share(other.GetList()).get(kInfoScanCount).asInteger(), 1);
}

TEST_F(Session, FilterReplacesTheResult) {
  const Value catalogue = Catalogue({"1"});
  IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 5, nullptr);
  // The result is shared, so the filter changes a deep mutable copy. release() gives up the copy's
  // reference, which passes to the session with the return value.
  record.filter = [](void*, PlatRef result) -> PlatRef {
    Value copy = Value::share(result).deepCopy(plat::Mutability::Mutable);
    copy.set("Filtered", Value::boolean(true));
    return copy.release();
  };
  IoplexXPrnInfo session(11, &record);
  const Value list = Value::share(session.GetList());
  EXPECT_EQ(list.get("Filtered").asBool(), true);
  // The session publishes what the filter returned, so the scan count is here only because the
  // copy kept it.
  EXPECT_EQ(list.get(kInfoScanCount).asInteger(), 1);
  // GetList answers a fresh list each time; the previous one is the session's to release.
  EXPECT_FALSE(Value::share(session.GetList()).sameNode(list));
}

TEST_F(Session, NotificationsInModalRunsOnlyWhenAskedForCommonModes) {
  const Value catalogue = Catalogue({"1"});
  struct Case {
    int32_t options;
    bool expected;
  } cases[] = {{0, false}, {kIoplexInfoOptionCommonModes, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Notes notes;
    IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 0, &notes, c.options);
    auto session = std::make_unique<IoplexXPrnInfo>(11, &record);
    // The loop runs in the modal mode only. A notification scheduled for the default mode alone is
    // not delivered, so the first case waits out its whole 5 seconds, and the second ends with the
    // first notification.
    plat::RunLoop::current().runUntil([&] { return !notes.ticks.empty(); }, std::chrono::seconds(5),
                                      plat::RunMode::ModalPanel);
    EXPECT_EQ(!notes.ticks.empty(), c.expected);
    session.reset();
  }
}

namespace {

// Records the service types a facade was opened for; its first browse is over at once.
struct FlagsSeen {
  // -1 means that no service was opened, a value that no case expects.
  std::atomic<int> flags{-1};
};
FlagsSeen* gFlags = nullptr;

class RecordingService : public lists_test::StubDNSSDService {
 public:
  // Only the flags are kept. The callback is left unused, so no printers are reported from here.
  int Open(int flags, DNSHelperCallBack, void*) override {
    gFlags->flags = flags;
    return 0;
  }
};

}  // namespace

// Type 11 ignores its options and opens with 1. Type 10001 uses the low five bits: 0x1000 | 0x0C
// gives 0x0C, 0x3F gives 0x1F, and with none set it falls back to 1.
TEST_F(Session, DNSSDServiceTypesByListType) {
  FlagsSeen seen;
  gFlags = &seen;
  lists_test::UseDNSSDServices([] { return std::make_unique<RecordingService>(); });
  const Value catalogue = Catalogue({"8"});
  struct Case {
    long type;
    int32_t options;
    int flags;
  } cases[] = {{11, 0x1F, 1}, {10001, 0, 1}, {10001, 0x1000 | 0x0C, 0x0C}, {10001, 0x3F, 0x1F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Reset for each case, so that one which opens nothing can't pass on the value of the case
    // before.
    seen.flags = -1;
    IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 5, nullptr, c.options);
    IoplexXPrnInfo session(c.type, &record);
    ASSERT_TRUE(session.IsValid());
    EXPECT_EQ(seen.flags.load(), c.flags);
  }
  // The sessions ended with the loop body, so the factory can go first and the pointer its
  // services write through after it.
  IoplexSetFacadeFactoryForTesting({});
  gFlags = nullptr;
}

namespace {

// The session looks for the test plug-in where this build's I/O module adapter loads it
// from: inside the bundle in the 64-bit build, the bundle itself in the 32-bit build.
TEST(SessionPlugIns, TheTestPlugInIsLookedForAtTheBuildsOwnPath) {
  lists_test::TestRoot root("10.9.5");
  // Nothing exists under the new root yet, so both bits that were asked for are taken away.
  EXPECT_EQ(IoplexXPrnInfo::CheckIoplexXPrnInfoExistIOMPlugin(kInfoInterfaceTest | kInfoInterfaceUSB), 0u);
  root.Touch("/Library/Printers/ORVEK/USB.plugin");
  root.Touch(kIoplex32BitBuild ? "/Library/Printers/ORVEK/Test.plugin"
                               : "/Library/Printers/ORVEK/Test.plugin/Contents/Test64.plugin");
  EXPECT_EQ(IoplexXPrnInfo::CheckIoplexXPrnInfoExistIOMPlugin(kInfoInterfaceTest | kInfoInterfaceUSB),
            static_cast<uint32_t>(kInfoInterfaceTest | kInfoInterfaceUSB));
  // The test plug-in exists by now, but the answer holds only bits that were asked for.
  EXPECT_EQ(IoplexXPrnInfo::CheckIoplexXPrnInfoExistIOMPlugin(kInfoInterfaceUSB), static_cast<uint32_t>(kInfoInterfaceUSB));
}

TEST(SessionPlugIns, TheOtherBuildsTestPathDoesNotCount) {
  lists_test::TestRoot root("10.9.5");
  // The 64-bit case leaves the bundle without its inner plug-in. The 32-bit case can't use the
  // inner path as its wrong one, since creating that would also create the bundle it looks for, so
  // it takes a different name.
  root.Touch(kIoplex32BitBuild ? "/Library/Printers/ORVEK/Test.plugin.other"
                               : "/Library/Printers/ORVEK/Test.plugin");
  EXPECT_EQ(IoplexXPrnInfo::CheckIoplexXPrnInfoExistIOMPlugin(kInfoInterfaceTest), 0u);
}

}  // namespace

// A builder that lets an unwritable text through must cost only its own entry: the rest of
// the result is still published (and logged once, not every pass).
TEST_F(Session, AnEntryThatCannotBeWrittenIsLeftOutAndTheRestPublished) {
  IoplexXPrnInfo::Builders b = Fakes();
  b.usb = [](const Value&, Value& r) {
    ++gCalls->usb;
    // Built anew in every pass, so the bad entry comes back each time and a message per pass would
    // show in the log.
    r.clear();
    AddUSB(r, "S1");
    Value bad = Value::dictionary(plat::Mutability::Mutable);
    // Three characters, the last being the control character 0x01, which is what makes the text
    // unwritable.
    bad.set(kInfoPrinterName, Value::string(std::string("PX\x01", 3)));
    // Placed between two good entries, to show that neither the one before nor the one after is
    // lost with it.
    r.append(bad);
    AddUSB(r, "S2");
  };
  IoplexXPrnInfo::SetBuildersForTesting(b);
  const Value catalogue = Catalogue({"1"});
  IoplexXPrnInfoSearchRecordB record = RecordB(catalogue, 15, 0, nullptr);
  // Started before the session exists, because the first pass already logs the bad entry.
  plat::startLogCapture();
  IoplexXPrnInfo session(11, &record);
  ASSERT_TRUE(session.IsValid());
  const Value first = Value::share(session.GetList());
  // Waits up to 20 seconds (400 times 50 ms) for the third pass; a single pass couldn't tell
  // "logged once" from "logged every time".
  for (int i = 0; i < 400 && session.PassCount() < 3; ++i) OVSleep(50);
  const Value later = Value::share(session.GetList());
  const std::vector<std::string> lines = plat::stopLogCapture();
  for (const Value& r : {first, later}) {
    ASSERT_FALSE(r.isNull());
    std::vector<std::string> targets;
    for (const Value& e : r.get(kInfoPrinterList).items()) targets.emplace_back(e.get(kInfoTargetName).str());
    EXPECT_EQ(targets, (std::vector<std::string>{"S1", "S2"}));
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("cannot be written") != std::string::npos; }),
            1);
}
