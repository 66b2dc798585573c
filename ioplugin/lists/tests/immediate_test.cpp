// The test ports' list, the zone-list buffer, the immediate list types that need no device,
// and the run-loop event's marks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/catalogue_hooks.h"
#include "ioplex/lists/info_session.h"
#include "ioplex/lists/run_loop_event.h"
#include "plat/runloop.h"
#include "test_root.h"

using plat::Value;

namespace {

// Exercises list code that needs no printer: the test ports' entries, zone-name decoding, sessions
// from IoplexCreateInfoSession, entity types and XRunLoopEvent. S and Line build the small values
// that the list tests feed in. Tests that hang on the system version set it with a TestRoot local,
// and the event tests drive the current run loop by hand, so they decide when a signal can be
// served.
Value S(const char* s) { return Value::string(s); }

Value Line(const char* name, const char* pmName, const char* pmInfo, const char* display) {
  Value line = Value::dictionary();
  line.set(kInfoPrinterName, S(name));
  if (pmName) line.set(kInfoPMName, S(pmName));
  line.set(kInfoPMInfo, S(pmInfo));
  line.set(kInfoDisplayName, S(display));
  return line;
}

}  // namespace

TEST(TestList, EveryPortForEveryPrinterWithInkSetNames) {
  Value printers = Value::array();
  printers.append(Line("PX-A", "PXA_Core.plugin", "10", "PX-A Series"));
  printers.append(Line("PX-B", "PXB.plugin", "2", "unused"));
  // Cut to 31 bytes this is Long_Module_Name_Beyond_Thirty_, and taking seven more off leaves
  // Long_Module_Name_Beyond_, to which :3 is added.
  printers.append(Line("PX-C", "Long_Module_Name_Beyond_Thirty_One_Bytes.plugin", "3", "unused"));
  // Eight Mac Roman bytes with no suffix still lose seven, which leaves Ü and the name Ü:1.
  printers.append(Line("PX-D", "Ünicode€", "1", "unused"));  // Mac Roman has both
  printers.append(Line("PX-E", "Ünicode☃", "1", "unused"));  // no Mac Roman form: skipped
  Value noName = Value::dictionary();
  printers.append(noName);
  Value catalogue = Value::dictionary();
  catalogue.set(kInfoPrinterList, printers);
  Value result = Value::array();
  result.append(S("stale"));
  IoplexITest(catalogue, result);
  ASSERT_EQ(result.size(), 20u);  // 5 ports x 4 printers
  const char* ports[] = {"TopSaveQuit", "TimeAndSize", "TopEndSave", "FileSave", "DummyIO"};
  const char* displays[] = {"PX-A Series", "PXB:2", "Long_Module_Name_Beyond_:3", "Ü:1"};
  for (size_t p = 0; p < 5; ++p)
    for (size_t i = 0; i < 4; ++i) {
      // Ports are the outer loop, so entry 5 is port 1 with printer 1: TimeAndSize with PXB:2.
      const Value e = result.at(p * 4 + i);
      EXPECT_EQ(e.get(kInfoTargetName).str(), ports[p]);
      EXPECT_EQ(e.get(kInfoDisplayName).str(), displays[i]);
      EXPECT_EQ(e.get(kInfoIOXType).asInteger(), 1000);
      EXPECT_EQ(e.get(kInfoIJUTDisplayName).str(), ports[p]);
      EXPECT_EQ(e.get(kInfoPortName).str(), std::string("Test:") + ports[p]);
      const IoplexAddress a = IoplexAddressCreateFromDataRef(e.get(kInfoAddress));
      EXPECT_EQ(IoplexAddressGetNativeType(a), 1000);
    }
}

TEST(ZoneList, SlotsDecodeAsMacRoman) {
  // A slot is 33 bytes, a length byte and up to 32 bytes of text, so slot 2 starts at byte 66.
  std::vector<unsigned char> zones(33 * 3, 0);
  auto put = [&](int slot, const std::string& text) {
    zones[static_cast<size_t>(slot) * 33] = static_cast<unsigned char>(text.size());
    std::memcpy(&zones[static_cast<size_t>(slot) * 33 + 1], text.data(), text.size());
  };
  put(0, "Office");
  put(1, "Caf\x8E");  // Mac Roman e acute
  put(2, std::string(32, 'Z'));
  const Value names = DecodeAppleTalkZoneNames(zones.data(), 3);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.at(0).str(), "Office");
  EXPECT_EQ(names.at(1).str(), "Café");
  EXPECT_EQ(names.at(2).str(), std::string(32, 'Z'));
  // A length byte past the slot reads only the slot.
  zones[0] = 200;
  EXPECT_EQ(DecodeAppleTalkZoneNames(zones.data(), 1).at(0).size(), 32u);
  // No slots and no buffer both give null rather than an empty array.
  EXPECT_TRUE(DecodeAppleTalkZoneNames(zones.data(), 0).isNull());
  EXPECT_TRUE(DecodeAppleTalkZoneNames(nullptr, 3).isNull());
}

TEST(Immediate, ListTypesWithoutADevice) {
  lists_test::TestRoot root("10.9");
  // No AppleTalk from 10.6 on: the zone list is empty.
  EXPECT_EQ(IoplexCreateInfoSession(3, nullptr)->GetList(), nullptr);
  // Type 4 needs a dictionary with an address.
  EXPECT_EQ(IoplexCreateInfoSession(4, nullptr)->GetList(), nullptr);
  const Value text = S("10.0.0.1");
  EXPECT_EQ(IoplexCreateInfoSession(4, text.node())->GetList(), nullptr);
  Value empty = Value::dictionary();
  EXPECT_EQ(IoplexCreateInfoSession(4, empty.node())->GetList(), nullptr);
  auto session = IoplexCreateInfoSession(3, nullptr);
  EXPECT_EQ(session->IOCTL(1, nullptr), -1);
  // Key 0 reads back the list type the session was made with.
  EXPECT_EQ(session->GetKey(0), 3);
}

TEST(Immediate, CatalogueTypeBuildsAtOpenAndChecksVersions) {
  int builds = 0;
  uint32_t seenMin = 1, seenMax = 1;
  bool seenSkip = false;
  // The builder holds references to this test's locals, so it must not stay installed once they
  // are gone.
  IoplexSetCatalogueBuilder([&](uint32_t minimum, uint32_t maximum, bool skip, long* count) {
    ++builds;
    seenMin = minimum;
    seenMax = maximum;
    seenSkip = skip;
    *count = 1;
    Value c = Value::dictionary();
    Value list = Value::array();
    list.append(Line("PX", "PM", "0", "PX"));
    c.set(kInfoPrinterList, list);
    return c;
  });
  const Value low = S("3.00"), high = S("5.99"), bad = S("three");
  // The last field is 3 here and 1 in the record further down, which differ only in the bit worth
  // 2; the skip flag is true with the first and false with the second.
  IoplexXPrnInfoCatalogueRecord good{low.node(), high.node(), 3};
  auto session = IoplexCreateInfoSession(9, &good);
  EXPECT_EQ(builds, 1);
  // The version's digits become hex digits: 3.00 is 0x300 and 5.99 is 0x599, so a plain integer
  // comparison puts them in order.
  EXPECT_EQ(seenMin, 0x300u);
  EXPECT_EQ(seenMax, 0x599u);
  EXPECT_TRUE(seenSkip);
  const PlatRef first = session->GetList();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Value::share(first).get(kInfoPrinterList).size(), 1u);
  EXPECT_EQ(builds, 1);  // GetList copies what Open built
  IoplexXPrnInfoCatalogueRecord open{nullptr, nullptr, 1};
  IoplexCreateInfoSession(9, &open);
  // A null minimum reaches the builder as 0, in place of the 0x300 left by the call before.
  EXPECT_EQ(seenMin, 0u);
  EXPECT_FALSE(seenSkip);
  struct Case {
    IoplexXPrnInfoCatalogueRecord record;
  } refused[] = {{{bad.node(), nullptr, 0}}, {{nullptr, bad.node(), 0}}, {{high.node(), low.node(), 0}}};
  for (auto& c : refused) {
    auto s = IoplexCreateInfoSession(9, &c.record);
    ASSERT_NE(s, nullptr);  // immediate sessions always open
    EXPECT_EQ(s->GetList(), nullptr);
  }
  EXPECT_EQ(IoplexCreateInfoSession(9, nullptr)->GetList(), nullptr);
  // One build for good and one for open; the refused records and the null one never reached the
  // builder.
  EXPECT_EQ(builds, 2);
  IoplexSetCatalogueBuilder({});
}

TEST(RunLoopEvent, SignalsRunTheHandlerOnTheLoopAndMarkIt) {
  struct Seen {
    int calls = 0;
  } seen;
  int error = -1;
  XRunLoopEvent event([](void* s) { ++static_cast<Seen*>(s)->calls; }, &seen, &error, false);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(event.IsFired(0));
  const long mark = event.Signal();
  EXPECT_EQ(mark, 2);
  EXPECT_FALSE(event.IsFired(mark));
  plat::RunLoop& loop = plat::RunLoop::current();
  // Not in a modal run: the event was made for the default mode.
  loop.runFor(std::chrono::milliseconds(20), plat::RunMode::ModalPanel);
  EXPECT_EQ(seen.calls, 0);
  // The signal is still pending after the modal run and is served now; the five seconds are only a
  // limit.
  loop.runUntil([&] { return event.IsFired(mark); }, std::chrono::seconds(5));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(event.IsFired(mark));
}

// Signals given before the loop runs are served by one handler run; every mark is fired.
TEST(RunLoopEvent, SignalsThatCameTogetherAreAllTaken) {
  int calls = 0;
  int error = -1;
  XRunLoopEvent event([](void* c) { ++*static_cast<int*>(c); }, &calls, &error, false);
  ASSERT_EQ(error, 0);
  const long first = event.Signal();
  const long second = event.Signal();
  plat::RunLoop& loop = plat::RunLoop::current();
  loop.runUntil([&] { return calls > 0; }, std::chrono::seconds(5));
  // Runs on a little after the first call, to catch a second handler run if the two signals were
  // served apart.
  loop.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(event.IsFired(second));
  EXPECT_TRUE(event.IsFired(first));
  // And the count goes on from there.
  const long third = event.Signal();
  // The mark is 2 though two signals came before, so a mark is no running total of signals.
  EXPECT_EQ(third, 2);
  loop.runUntil([&] { return event.IsFired(third); }, std::chrono::seconds(5));
  EXPECT_EQ(calls, 2);
}

TEST(RunLoopEvent, DeletedFromItsOwnCallback) {
  struct Box {
    XRunLoopEvent* event = nullptr;
    int calls = 0;
  } box;
  int error = -1;
  box.event = new XRunLoopEvent(
      [](void* b) {
        auto* box = static_cast<Box*>(b);
        ++box->calls;
        // The event dies while its own handler is on the stack, so nothing after this may use it;
        // the pointer in box, set to null next, is what ends the wait below.
        delete box->event;
        box->event = nullptr;
      },
      &box, &error, true);
  ASSERT_EQ(error, 0);
  box.event->Signal();
  plat::RunLoop::current().runUntil([&] { return box.event == nullptr; }, std::chrono::seconds(5));
  EXPECT_EQ(box.calls, 1);
  // One more run shows that no call is left behind for the deleted event.
  plat::RunLoop::current().runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(box.calls, 1);
}

// As the cases show, listed types come first in their order, then new types from the entries, each
// once. ORVEKZQ2 closes the result when an entry has added a type: LaserWriter with an entry of PX
// gives three types, while an entry that repeats LaserWriter adds nothing.
TEST(AppleTalkPass, EntityTypes) {
  struct Case {
    std::vector<const char*> list;     // "InfoEntityList"
    std::vector<const char*> entries;  // each catalogue entry's "InfoEntityType"
    std::vector<std::string> types;
  } cases[] = {
      {{"LaserWriter"}, {}, {"LaserWriter"}},
      {{"LaserWriter"}, {"LaserWriter"}, {"LaserWriter"}},
      {{"LaserWriter"}, {"PX"}, {"LaserWriter", "PX", "ORVEKZQ2"}},
      {{}, {"PX", "PX", "PY"}, {"PX", "PY", "ORVEKZQ2"}},
      {{"ORVEKZQ2", "PX"}, {}, {"ORVEKZQ2", "PX"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    Value catalogue = Value::dictionary();
    Value list = Value::array();
    for (const char* t : c.list) list.append(S(t));
    catalogue.set(kInfoEntityList, list);
    Value printers = Value::array();
    for (const char* t : c.entries) {
      Value e = Value::dictionary();
      e.set(kInfoEntityType, S(t));
      printers.append(e);
    }
    catalogue.set(kInfoPrinterList, printers);
    const Value types = IoplexIPAPEntityTypes(catalogue);
    std::vector<std::string> got;
    for (const Value& t : types.items()) got.emplace_back(t.str());
    EXPECT_EQ(got, c.types);
  }
}

TEST(AppleTalkPass, NoneFromTenSixOn) {
  // 10.6 is the first version without the pass, so this sits right on the limit.
  lists_test::TestRoot root("10.6");
  Value catalogue = Value::dictionary();
  Value list = Value::array();
  list.append(S("LaserWriter"));
  catalogue.set(kInfoEntityList, list);
  Value result = Value::array();
  result.append(S("kept"));
  IoplexIAppleTalk(catalogue, result);
  EXPECT_EQ(result.size(), 1u);  // untouched: no pass ran
}
