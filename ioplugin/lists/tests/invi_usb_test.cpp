// The setup assistant's session over the simulated USB bus: the 1284.4 "cd" reply, the page
// printer's serial-number exchange, plain printers asked again every pass, printers without
// a reverse channel, and Close while a query waits for its printer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/info_session.h"
#include "ioplex/lists/invi_session.h"
#include "ioplex/ticks.h"
#include "plat/runloop.h"
#include "result_entries.h"
#include "test_root.h"
#include "usb_printer/kxd4_printer.h"
#include "usb_printer/usb_printer.h"

using ovsim::SimUsbPrinter;
using ovsim::UsbPrinterSetup;
using lists_test::Entry;
using lists_test::Text;
using plat::Value;

namespace {

Value S(const char* s) { return Value::string(s); }

// Derives the device ID and the serial from the model, so PX-D4 has the serial "S-PX-D4", which is
// later expected as its target name. The command list in the ID tells the session how the printer
// can be asked. Printers sharing a bus get different locations.
UsbPrinterSetup PrinterSetup(const char* model, const char* commands, uint32_t location) {
  UsbPrinterSetup s;
  s.productID = 0x1200;
  s.locationID = location;
  s.deviceID = std::string("MFG:ORVEK;CMD:") + commands + ";MDL:" + model + ";CLS:PRINTER;";
  s.serial = std::string("S-") + model;
  return s;
}

// A page printer that answers the serial-number inquiry with the reads it is given.
class OjlPrinter : public SimUsbPrinter {
 public:
  // Each string is emitted on its own, so the test decides where the answer is cut. An empty
  // vector makes a printer that takes the inquiry and never answers.
  OjlPrinter(UsbPrinterSetup s, std::vector<std::string> answer)
      : SimUsbPrinter(std::move(s)), answer_(std::move(answer)) {}
  int inquiries() const {
    std::lock_guard lk(mutex_);
    return inquiries_;
  }

 protected:
  // Collects the written bytes in in_ first, because an inquiry may arrive in several writes. An
  // incomplete one stays there until the rest comes.
  void Consume(const uint8_t* data, size_t n) override {
    in_.append(reinterpret_cast<const char*>(data), n);
    for (size_t at; (at = in_.find("@OJL INQUIRE SERIALNUMBER\r\n")) != std::string::npos;) {
      // The inquiry is 27 bytes long, \r\n included. Erasing from the start also drops whatever
      // preceded it, and the loop then looks for another inquiry in what is left.
      in_.erase(0, at + 27);
      ++inquiries_;
      for (const std::string& r : answer_) Emit(r);
    }
  }

 private:
  std::vector<std::string> answer_;
  std::string in_;
  int inquiries_ = 0;
};

// A null type or kind leaves its key out altogether instead of storing an empty string. A line
// without a kind is how the tests reach the default invitation kind.
Value Line(const char* name, const char* type, const char* kind = nullptr) {
  Value line = Value::dictionary();
  line.set(kInfoPrinterName, S(name));
  if (type) line.set(kInfoPrinterType, S(type));
  if (kind) line.set(kInfoInvitationKind, S(kind));
  line.set(kInfoPMCoreVersion, S("1.00"));
  return line;
}

// Each test gets a fresh simulated bus. Those that loop over rows replace it themselves, so a
// printer of one row is not found in the next.
class InviUsb : public testing::Test {
 protected:
  void SetUp() override { plat::usb::useBus(bus); }
  void TearDown() override { plat::usb::useBus(nullptr); }

  // Opens a type 12 session on USB alone and returns null if it is not valid, so callers check the
  // pointer before using it.
  std::unique_ptr<IoplexXPrnInfoInvi> Open(const Value& catalogue, int32_t options,
                                           IoplexXPrnInfoNotifyProc notify = nullptr) {
    IoplexXPrnInfoAssistantRecordC r{};
    r.catalogue = catalogue.node();
    r.interfaces = kInfoInterfaceUSB;
    r.intervalSeconds = 0;
    r.notify = notify;
    r.options = options;
    auto session = std::make_unique<IoplexXPrnInfoInvi>(12, &r);
    return session->IsValid() ? std::move(session) : nullptr;
  }
  // The result once the session has made `passes` passes (bounded).
  static Value After(IoplexXPrnInfoInvi& session, long passes) {
    // The bound is 2000 sleeps. A session that stops making passes then fails the expectation
    // below instead of hanging the test.
    for (int i = 0; i < 2000 && session.PassCount() < passes; ++i) OVSleep(50);
    EXPECT_GE(session.PassCount(), passes);
    return Value::share(session.GetList()).deepCopy(plat::Mutability::Immutable);
  }

  lists_test::TestRoot root{"10.9"};
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
};

}  // namespace

// Five printers are on the bus and four are in the catalogue, but three are listed: PX-ONEWAY has
// no reverse channel and NOT-LISTED has no catalogue line.
TEST_F(InviUsb, EachKindOfPrinterGetsItsAnswer) {
  auto d4 = std::make_shared<SimUsbPrinter>(PrinterSetup("PX-D4", "ESCPL2,BDC,D4", 0x14100000));
  d4->setD4Mode(true);
  auto plain = std::make_shared<SimUsbPrinter>(PrinterSetup("PX-PLAIN", "ESCPL2,BDC", 0x14200000));
  const std::string marker = "@OJL ANSWER SERIALNUMBER=";
  auto page = std::make_shared<OjlPrinter>(PrinterSetup("LP-1", "PJL,OJL", 0x14300000),
                                           std::vector<std::string>{"@OJL USTATUS\r\nnoise", marker.substr(0, 9),
                                                                    marker.substr(9) + "LP0042", "77\r\n"});
  UsbPrinterSetup oneWay = PrinterSetup("PX-ONEWAY", "ESCPL2,BDC", 0x14400000);
  oneWay.bidirectional = false;
  auto oneway = std::make_shared<SimUsbPrinter>(oneWay);
  auto other = std::make_shared<SimUsbPrinter>(PrinterSetup("NOT-LISTED", "ESCPL2,BDC", 0x14500000));
  for (auto p : std::vector<std::shared_ptr<SimUsbPrinter>>{d4, plain, page, oneway, other}) bus->add(p);

  Value list = Value::array();
  list.append(Line("PX-D4", "Inkjet"));
  // This is the one line with an invitation kind of its own; the others leave it out.
  list.append(Line("PX-PLAIN", "Inkjet", "01"));
  list.append(Line("LP-1", "Page"));
  list.append(Line("PX-ONEWAY", "Inkjet"));
  Value catalogue = Value::dictionary();
  catalogue.set(kInfoPrinterList, list);
  auto session = Open(catalogue, kIoplexInfoOptionInkjet | kIoplexInfoOptionPage);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->SearchedInterfaces(), kInfoInterfaceUSB);

  const Value first = After(*session, 1);
  // Counts the catalogue's lines, not the printers found: 4 here against 3 listed entries, as
  // PX-ONEWAY has a line but no entry.
  EXPECT_EQ(first.get(kInfoPMCount).asInteger(), 4);
  ASSERT_EQ(first.get(kInfoPrinterList).size(), 3u);
  EXPECT_TRUE(Entry(first, "PX-ONEWAY").isNull());
  EXPECT_TRUE(Entry(first, "NOT-LISTED").isNull());

  const Value cd = Entry(first, "PX-D4");
  ASSERT_FALSE(cd.isNull());
  EXPECT_EQ(Text(cd.get(kInfoD4CDReply)), "cd:OK;\f");
  // The "cd" reply and the status are alternatives; an entry with the first does not have the
  // second.
  EXPECT_FALSE(cd.contains(kInfoStatus));
  EXPECT_EQ(cd.get(kInfoInvitationKind).str(), "1");  // the host catalogue's default
  EXPECT_EQ(cd.get(kInfoPMCoreVersion).str(), "1.00");
  EXPECT_EQ(cd.get(kInfoTargetName).str(), "S-PX-D4");
  EXPECT_EQ(cd.get(kInfoIOXType).asInteger(), 1);
  EXPECT_EQ(cd.get(kInfoBiDType).asInteger(), 1);
  EXPECT_EQ(cd.get(kInfoPacketType).asInteger(), 1);
  EXPECT_NE(cd.get(kInfoDeviceID).str().find("MDL:PX-D4"), std::string_view::npos);

  const Value serial = Entry(first, "LP-1");
  ASSERT_FALSE(serial.isNull());
  // The printer sent noise, a marker cut after 9 bytes, and the serial in two parts, "LP0042" and
  // "77". The session joined them.
  EXPECT_EQ(Text(serial.get(kInfoPagePrinterSerialNo)), "LP004277");
  EXPECT_EQ(page->inquiries(), 1);

  const Value none = Entry(first, "PX-PLAIN");
  ASSERT_FALSE(none.isNull());
  // A printer that can give none of the three answers is still listed, with none of their keys.
  EXPECT_FALSE(none.contains(kInfoD4CDReply) || none.contains(kInfoStatus) || none.contains(kInfoPagePrinterSerialNo));

  // Answered printers are only kept; the plain one is asked again in every pass.
  // The next pass may have claimed the plain printer already, so wait for two more after it.
  const long passes = session->PassCount();
  const int plainClaims = plain->claims(), d4Claims = d4->claims();
  // With passes at 1 this waits for pass 4. Pass 2 may have made its claim before the count was
  // taken, which leaves passes 3 and 4 for the two claims expected.
  const Value third = After(*session, passes + 3);
  EXPECT_GE(plain->claims(), plainClaims + 2);
  // Exact, unlike the plain printer's count: an answered printer is not claimed again, while its
  // entry and its reply stay in the list.
  EXPECT_EQ(d4->claims(), d4Claims);
  EXPECT_EQ(page->inquiries(), 1);
  EXPECT_EQ(third.get(kInfoPrinterList).size(), 3u);
  EXPECT_EQ(Text(Entry(third, "PX-D4").get(kInfoD4CDReply)), "cd:OK;\f");

  // A printer that leaves the bus leaves the list.
  bus->remove(d4);
  // Read after the removal. Pass now + 1 may have looked at the bus while the printer was still on
  // it; pass now + 2 starts without it.
  const long now = session->PassCount();
  const Value later = After(*session, now + 2);  // a pass may have begun before
  EXPECT_TRUE(Entry(later, "PX-D4").isNull());
  // Losing one printer does not disturb the kept entry of another.
  EXPECT_FALSE(Entry(later, "LP-1").isNull());
}

// A page printer that fails to give its serial is listed without the key, and because it has no
// answer it is not left alone like an answered one but asked again.
TEST_F(InviUsb, PageAnswersWithoutSerialGiveNone) {
  const std::string marker = "@OJL ANSWER SERIALNUMBER=";
  struct Row {
    const char* name;
    std::vector<std::string> answer;
  };
  const Row rows[] = {{"empty serial", {marker + "\r\n"}},
                      {"2048 bytes of noise", {std::string(1024, 'n'), std::string(1024, 'n')}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new bus and printer for each row start the inquiry count at 0. The previous row's session
    // went out of scope at the end of its turn, before the bus is exchanged.
    bus = std::make_shared<plat::usb::SimBus>();
    plat::usb::useBus(bus);
    auto page = std::make_shared<OjlPrinter>(PrinterSetup("LP-2", "PJL,OJL", 0x14300000), row.answer);
    bus->add(page);
    Value list = Value::array();
    list.append(Line("LP-2", "Page", "1"));
    Value catalogue = Value::dictionary();
    catalogue.set(kInfoPrinterList, list);
    auto session = Open(catalogue, kIoplexInfoOptionPage);
    ASSERT_NE(session, nullptr);
    const Value first = After(*session, 1);
    // One inquiry a pass; the next pass may have asked already.
    const long donePasses = session->PassCount();
    // The passes were read before the inquiries, so a pass ending in between can only add to the
    // right side of this bound. The upper bound allows one more, for a pass that has asked but is
    // not yet counted.
    EXPECT_GE(page->inquiries(), donePasses);
    EXPECT_LE(page->inquiries(), session->PassCount() + 1);
    const Value entry = Entry(first, "LP-2");
    ASSERT_FALSE(entry.isNull());
    EXPECT_FALSE(entry.contains(kInfoPagePrinterSerialNo));
    // Still unanswered: asked again in the next pass.
    After(*session, 3);
    EXPECT_GE(page->inquiries(), 2);
  }
}

// A printer is on the bus but the catalogue is null, so there is nothing to match it with. The
// session is valid all the same and has a result at once, without a wait for passes.
TEST_F(InviUsb, NothingToOfferSearchesNothing) {
  bus->add(std::make_shared<SimUsbPrinter>(PrinterSetup("LP-3", "PJL", 0x14100000)));
  auto session = Open(Value(), kIoplexInfoOptionPage);
  ASSERT_NE(session, nullptr);
  const Value result = Value::share(session->GetList());
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(result.get(kInfoScanCount).asInteger(), 1);
  EXPECT_EQ(result.get(kInfoPMCount).asInteger(), 0);
  EXPECT_FALSE(result.contains(kInfoPrinterList));  // only the two counts
  EXPECT_EQ(result.size(), 2u);
  // The record asked for USB, yet with nothing to offer no interface is searched.
  EXPECT_EQ(session->SearchedInterfaces(), 0u);
  // Without its record neither type opens.
  EXPECT_EQ(IoplexCreateInfoSession(12, nullptr), nullptr);
  EXPECT_EQ(IoplexCreateInfoSession(22, nullptr), nullptr);
}

// The printer holds the inquiry's write and has no answer to give, so without a cancel the query
// could end only by its own limit.
TEST_F(InviUsb, CloseCancelsTheQueryInProgress) {
  auto page = std::make_shared<OjlPrinter>(PrinterSetup("LP-4", "PJL,OJL", 0x14100000), std::vector<std::string>{});
  page->setHangWrites(true);
  bus->add(page);
  Value list = Value::array();
  list.append(Line("LP-4", "Page"));
  Value catalogue = Value::dictionary();
  catalogue.set(kInfoPrinterList, list);
  // With a notify callback Open returns at once; this test never runs the loop.
  auto session = Open(catalogue, kIoplexInfoOptionPage, [](void*, PlatRef) {});
  ASSERT_NE(session, nullptr);
  // Waits until the inquiry is really stuck in the printer. Closing earlier would find no query in
  // progress and prove nothing.
  for (int i = 0; i < 400 && page->heldWrites() == 0; ++i) OVSleep(10);
  ASSERT_GT(page->heldWrites(), 0u);
  EXPECT_EQ(session->GetList(), nullptr);  // the result lock is free while the query waits
  const uint32_t before = XTickCount();
  // Destroying the session is the close under test. It is timed from just before, so the measured
  // ticks cover the cancel and the end of the query.
  session.reset();
  // Well inside the query's own 600-tick limit: the cancel ended it.
  EXPECT_LT(XTickCount() - before, 300u);
  // The cancelled query must also let go of the printer, or nobody else could claim it.
  EXPECT_FALSE(page->isClaimed());
}

// Printers with KXD4 among their commands are asked for their status instead of the "cd" reply,
// whether or not D4 is named as well.
TEST_F(InviUsb, Kxd4InkjetGetsItsStatus) {
  struct Row {
    const char* commands;
    int packetType;
  } rows[] = {{"ESCPL2,BDC,KXD4,D4", 5}, {"ESCPL2,BDC,KXD4", 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.commands);
    bus = std::make_shared<plat::usb::SimBus>();
    plat::usb::useBus(bus);
    auto kxd4 = std::make_shared<ovsim::SimKxd4Printer>(PrinterSetup("PX-K", row.commands, 0x14100000));
    bus->add(kxd4);
    Value list = Value::array();
    list.append(Line("PX-K", "Inkjet"));
    Value catalogue = Value::dictionary();
    catalogue.set(kInfoPrinterList, list);
    auto session = Open(catalogue, kIoplexInfoOptionInkjet);
    ASSERT_NE(session, nullptr);
    const Value entry = Entry(After(*session, 1), "PX-K");
    ASSERT_FALSE(entry.isNull());
    // Both command lists end in class 3, where the D4 printer of the earlier test has class 1.
    EXPECT_EQ(entry.get(kInfoPacketType).asInteger(), 3);
    const std::string status = Text(entry.get(kInfoStatus));
    // Only the first 7 characters are compared; what follows them depends on the printer's state.
    EXPECT_EQ(status.substr(0, 7), "@BDC ST");
    EXPECT_FALSE(entry.contains(kInfoD4CDReply));
  }
}

// The host hears of each pass on its own run loop, and its filter's answer is what it gets.
TEST_F(InviUsb, NotificationsCarryTheFilteredResult) {
  auto d4 = std::make_shared<SimUsbPrinter>(PrinterSetup("PX-D4", "ESCPL2,BDC,D4", 0x14100000));
  d4->setD4Mode(true);
  bus->add(d4);
  Value list = Value::array();
  list.append(Line("PX-D4", "Inkjet"));
  Value catalogue = Value::dictionary();
  catalogue.set(kInfoPrinterList, list);
  struct Host {
    std::vector<Value> results;
    std::atomic<int> filtered{0};
    // Called on the run loop that the test itself turns, so the vector needs no lock. The copy
    // lets the results be examined after the session is gone.
    static void Notify(void* self, PlatRef r) { static_cast<Host*>(self)->results.push_back(Value::share(r).deepCopy()); }
    // Leaves the session's result untouched: it adds its mark to a mutable copy and hands that
    // over with release, giving up its own reference to the caller.
    static PlatRef Filter(void* self, PlatRef r) {
      ++static_cast<Host*>(self)->filtered;
      Value out = Value::share(r).deepCopy(plat::Mutability::Mutable);
      out.set("Filtered", Value::string("yes"));
      return out.release();
    }
  } host;
  IoplexXPrnInfoAssistantRecordC r{};
  r.catalogue = catalogue.node();
  r.interfaces = kInfoInterfaceUSB | 2;  // bits other than USB and TCP/IP are dropped
  r.intervalSeconds = 0;
  r.notify = Host::Notify;
  // The session gets bare pointers to the host, so the host has to outlive it. It is declared
  // first and the session is reset before the results are read.
  r.notifyUserData = &host;
  r.filter = Host::Filter;
  r.filterUserData = &host;
  auto session = std::make_unique<IoplexXPrnInfoInvi>(12, &r);
  ASSERT_TRUE(session->IsValid());
  // Notifications are delivered only while this loop runs. It stops at the second one or after 60
  // seconds, and the ASSERT_GE below tells the two apart.
  plat::RunLoop::current().runUntil([&] { return host.results.size() >= 2; }, std::chrono::seconds(60));
  EXPECT_EQ(session->SearchedInterfaces(), kInfoInterfaceUSB);
  session.reset();
  ASSERT_GE(host.results.size(), 2u);
  // Compared with 2 and not with the number of results, since the filter may have run for a pass
  // whose notification was no longer delivered.
  EXPECT_GE(host.filtered.load(), 2);
  for (size_t i = 0; i < host.results.size(); ++i) {
    EXPECT_EQ(host.results[i].get("Filtered").str(), "yes");
    // Each pass is reported once and in order, so the first result has scan count 1, the second 2
    // and so on.
    EXPECT_EQ(host.results[i].get(kInfoScanCount).asInteger(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(Text(Entry(host.results[i], "PX-D4").get(kInfoD4CDReply)), "cd:OK;\f");
  }
}
