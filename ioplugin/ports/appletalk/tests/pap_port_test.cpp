/*
 * Runs the PAP port against a simulated AppleTalk network: listing printers by zone, reading
 * models out of status texts, sending a job, asking status and tunnelling commands over SNMP, and
 * failing in bounded ways. Printers are added to the fixture's network first, then a port on the
 * stack is driven, and the results are read from the port's answers and from what the simulated
 * printer, router or hub counted. Tests that connect go through Open, then Status, Write or the
 * tunnel calls, then usually Close. Listing needs no Open and reports through a callback into a
 * collector.
 */
#include "ioplex/pap/pap_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "atalk_network.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/ticks.h"

namespace {

using atalk_test::AppleTalkNetwork;
using atalk_test::Pattern;

struct Found {
  std::string model, entity, status;
};

// Gathers what MakePAPList reports. Callback takes the mutex, but ByEntity and direct reads of
// found do not, so read them only after MakePAPList has returned.
struct Collector {
  std::mutex mutex;
  std::vector<Found> found;
  // A static function cannot reach an object by itself, so the collector travels as the context
  // pointer. The strings are copied into Found, so a record does not depend on the arguments after
  // the callback returns.
  static void Callback(void* context, const IoplexAddress& address, const char* status) {
    auto* self = static_cast<Collector*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->found.push_back({std::string(IoplexAddressCopyValue(address, "Product").str()),
                           std::string(IoplexAddressCopyValue(address, "Target").str()), status});
  }
  std::map<std::string, std::string> ByEntity() {
    std::map<std::string, std::string> out;
    // An entity reported twice keeps both models, as in "ZQ-100|ZQ-100", so a duplicate fails the
    // map comparison instead of being swallowed. The right side is evaluated before operator[]
    // inserts the key, so count is still 0 on the first report and no "|" is put in front.
    for (const Found& f : found) out[f.entity] += (out.count(f.entity) ? "|" : "") + f.model;
    return out;
  }
};

plat::Value Strings(std::vector<std::string> items) {
  plat::Value a = plat::Value::array();
  for (const std::string& s : items) a.append(plat::Value::string(s));
  return a;
}

class PapPortTest : public AppleTalkNetwork {
 protected:
  // Not part of SetUp, so the other tests start with a network that has no printers on it.
  void AddZones() {
    // One node under two names: a listing that reported names instead of printers would show Alpha
    // twice.
    Add(Printer(20, {"Alpha:ORVEK-A", "Alpha:ORVEKZQ2"}, "Sales", "status: idle; model: ZQ-100;"));
    Add(Printer(21, {"Beta:ORVEK-A"}, "Sales", "model: ZQ-200"));
    Add(Printer(22, {"Gamma:ORVEK-A"}, "Lab", "status: idle; model: ZQ-300;"));
    // This status has no "model: " text, so the name has to come from the digits: 0042 gives the
    // key "42", which the table in the listing test turns into "PP-42".
    Add(Printer(23, {"Delta:ORVEK-B"}, "Sales", "@BDC ST\r\nST:0042;\f"));
    Add(Printer(24, {"Eps:ORVEK-A"}, "Sales", "status: idle"));  // no model: not listed
  }
};

// Each printer of the zone once, with its model, whichever entity types it answers to; the
// hidden type gives way to the other one of the same node.
TEST_F(PapPortTest, MakePAPListListsEachPrinterOfAZoneOnceWithItsModel) {
  AddZones();
  OVPAPPort port;
  // A flat array of pairs, each key followed by its model name.
  const plat::Value table = Strings({"41", "PP-41", "42", "PP-42"});
  const plat::Value types = Strings({"ORVEKZQ2", "ORVEK-A", "ORVEK-B"});
  Collector sales;
  port.MakePAPList(&Collector::Callback, &sales, "Sales", types, table);
  EXPECT_EQ(sales.ByEntity(), (std::map<std::string, std::string>{{"Alpha:ORVEK-A@Sales", "ZQ-100"},
                                                                   {"Beta:ORVEK-A@Sales", "ZQ-200"},
                                                                   {"Delta:ORVEK-B@Sales", "PP-42"}}));
  Collector lab;
  port.MakePAPList(&Collector::Callback, &lab, "Lab", types, table);
  EXPECT_EQ(lab.ByEntity(), (std::map<std::string, std::string>{{"Gamma:ORVEK-A@Lab", "ZQ-300"}}));
  // Stops the test before found[0] is read from an empty vector.
  ASSERT_EQ(lab.found.size(), 1u);
  EXPECT_EQ(lab.found[0].status, "status: idle; model: ZQ-300;");
  // By entity type: only what answers to it.
  Collector onlyB;
  port.MakePAPList(&Collector::Callback, &onlyB, "Sales", Strings({"ORVEK-B"}), table);
  EXPECT_EQ(onlyB.ByEntity(), (std::map<std::string, std::string>{{"Delta:ORVEK-B@Sales", "PP-42"}}));
  // Shows that the lookups really went by way of the router.
  EXPECT_GT(router_->stats().lookupsForwarded, 0);
}

// With one printer more than workers, one worker has to take a second printer. Exactly one status
// request per printer shows that none is skipped or asked twice. No table is needed, since each
// status names its model.
TEST_F(PapPortTest, FivePrintersAreDealtToFourStatusWorkers) {
  for (uint8_t n = 0; n < 5; ++n)
    Add(Printer(static_cast<uint8_t>(30 + n), {"P" + std::to_string(n) + ":ORVEK-A"}, "Sales",
                "model: M" + std::to_string(n) + ";"));
  OVPAPPort port;
  Collector c;
  port.MakePAPList(&Collector::Callback, &c, "Sales", Strings({"ORVEK-A"}), plat::Value());
  EXPECT_EQ(c.found.size(), 5u);
  for (auto& p : printers_) EXPECT_EQ(p->stats().statusRequests, 1);
}

TEST_F(PapPortTest, PrinterModelsFromStatusTexts) {
  OVPAPPort port;
  port.SetPagePrinterTable(Strings({"42", "PP-42"}));
  struct Case {
    std::string text;
    int answer;
    std::string model;
  } cases[] = {
      {"status: idle; model: ABCD;", 0, "ABCD"},
      {"model: ABCD", 0, "ABCD"},                              // the end of the text ends it
      {"model: ;", -1, ""},                                    // empty
      {"model: " + std::string(63, 'x') + ";", 0, std::string(63, 'x')},
      {"model: " + std::string(64, 'x') + ";", -1, ""},        // no ";" within 64 characters
      {"ST:0042;", 0, "PP-42"},                                // page printer: the 3rd and 4th digit
      {"ST:0043;", -1, ""},                                    // not in the table
      {"ST:00G2;", -1, ""},                                    // not four hex digits
      {"ST:0042", -1, ""},                                     // nothing after the digits
      {std::string("model: \0\0\0;", 11), -1, ""},           // NULs are no model
      {std::string("model: AB\0CD;", 13), 0, "AB"},
  };
  // Each text is laid out as a PAP status, a length byte followed by the characters, so a text may
  // have at most 255 of them. The explicit lengths of the last two rows keep their NULs inside the
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t status[256] = {};
    status[0] = static_cast<uint8_t>(c.text.size());
    std::memcpy(status + 1, c.text.data(), c.text.size());
    // Starts as "?" so that the rows expecting "" prove that a failed call clears the model.
    char model[OVPAPPort::kModelSize] = {'?'};
    EXPECT_EQ(port.GetPrinterModel(status, model), c.answer);
    EXPECT_EQ(std::string(model), c.model);
  }
  char out[80];
  EXPECT_EQ(port.MakeATPath("Sales", "ORVEK-A", out, sizeof out), 0);
  EXPECT_STREQ(out, "=:ORVEK-A@Sales");
  // The limit for a zone name lies between these two lines: 33 characters pass and 34 are refused,
  // although the 80-byte buffer would hold either path.
  EXPECT_EQ(port.MakeATPath(std::string(33, 'z').c_str(), "T", out, sizeof out), 0);
  EXPECT_EQ(port.MakeATPath(std::string(34, 'z').c_str(), "T", out, sizeof out), -50);
  EXPECT_EQ(port.MakeATPath(nullptr, "T", out, sizeof out), -50);
}

TEST_F(PapPortTest, AJobGoesOutByteExactAndStatusComesByPapOrSnmp) {
  auto settings = Printer(21, {"Beta:ORVEK-A"}, "Sales", "status: idle; model: ZQ-200;");
  settings.deviceID = "MFG:ORVEK;MDL:ZQ-200;CMD:ESCPR;";
  settings.snmpStatus = "@BDC ST2\r\n";
  auto& printer = Add(settings);
  OVPAPPort port;
  _IOMInfo info{};
  ASSERT_EQ(port.GetInfo(&info), 0);
  EXPECT_EQ(info.ioType, 3);
  EXPECT_EQ(info.reverse, 1);
  EXPECT_EQ(info.flag, 1);
  ASSERT_EQ(port.Open("Beta:ORVEK-A@Sales", 0), 0);
  char status[256] = {};
  ASSERT_EQ(port.Status(status), 0);
  // The length byte goes through uint8_t because a plain char may be signed, and a length above
  // 127 would turn negative.
  EXPECT_EQ(std::string(status + 1, static_cast<size_t>(static_cast<uint8_t>(status[0]))), "status: idle; model: ZQ-200;");
  char id[128] = {};
  // Holds the buffer size going in and the number of bytes delivered coming out. That number
  // includes two bytes ahead of the ID text, which the comparison below skips.
  long idLength = sizeof id;
  ASSERT_EQ(port.GetDeviceID(id, &idLength), 0);
  EXPECT_EQ(idLength, static_cast<long>(settings.deviceID.size() + 2));
  EXPECT_EQ(std::string(id + 2, static_cast<size_t>(idLength - 2)), settings.deviceID);
  const auto job = Pattern(20000);
  long n = static_cast<long>(job.size());
  ASSERT_EQ(port.Write(reinterpret_cast<const char*>(job.data()), &n), 0);
  EXPECT_EQ(n, static_cast<long>(job.size()));
  ASSERT_EQ(port.Close(), 0);
  EXPECT_EQ(printer.stats().data, job);
  EXPECT_TRUE(printer.stats().endOfFile);
  const int papAsked = printer.stats().statusRequests;

  // Status by SNMP (attribute bit 0x4): the status object, no PAP SendStatus.
  ASSERT_EQ(port.Open("Beta:ORVEK-A@Sales", 0x4), 0);
  // Clears the longer PAP text left by the first Status. The SNMP status is compared from its
  // first byte, without a length byte in front.
  std::memset(status, 0, sizeof status);
  ASSERT_EQ(port.Status(status), 0);
  EXPECT_STREQ(status, "@BDC ST2\r\n");
  EXPECT_EQ(printer.stats().statusRequests, papAsked);
  port.Close();
  EXPECT_EQ(port.Open("Nobody:ORVEK-A@Sales", 0), -1);
}

TEST_F(PapPortTest, ThePrinterCommandTunnelGoesOverSnmp) {
  auto settings = Printer(21, {"Beta:ORVEK-A"}, "Sales", "model: ZQ-200;");
  settings.tunnelReply = "@BDC PS\r\nok;\f";
  auto& printer = Add(settings);
  OVPAPPort port;
  ASSERT_EQ(port.Open("Beta:ORVEK-A@Sales", 0x4), 0);
  SNMPPacket packet;
  const uint8_t command[] = {'s', 't', 0x01, 0x00, 0x01};
  char message[512];
  int length = 0;
  ASSERT_EQ(SNMPTunnelBuildRequest(&packet, 18, command, sizeof command, message, &length, sizeof message), 0);
  uint8_t reply[512] = {};
  // Tries of 5 s: a shorter try (500 ms is 25 real milliseconds here) can run out on a
  // loaded machine, and the retry reaches the printer as a second command.
  IoplexXPrnIOCTLKey_MIBExpandParam request{{reinterpret_cast<const uint8_t*>(message), length, reply, sizeof reply}, 2, 5000};
  for (int immediate = 0; immediate < 2; ++immediate) {
    SCOPED_TRACE(immediate);
    // The field is both the room offered and the length received, so it has to be set back before
    // the second call; otherwise that call would be offered only the size of the first reply.
    request.element.replyLength = sizeof reply;
    ASSERT_EQ(immediate ? port.MIBImmediate(&request) : port.MIBExpand(&request), 0);
    uint8_t text[256];
    int64_t textLength = sizeof text;
    ASSERT_EQ(SNMPTunnelParseReply(&packet, reinterpret_cast<const char*>(reply), static_cast<long>(request.element.replyLength),
                                   text, &textLength), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<size_t>(textLength)), "@BDC PS\r\nok;\f");
  }
  // One command for each of the two calls, so neither was sent again by a retry.
  ASSERT_EQ(printer.stats().tunnelCommands.size(), 2u);
  EXPECT_EQ(printer.stats().tunnelCommands[0], std::vector<uint8_t>(command, command + sizeof command));
  // After this the port answers -1 to tunnel and status calls, even though Close was never called.
  port.ForceUniD();
  EXPECT_EQ(port.MIBExpand(&request), -1);
  char status[256];
  EXPECT_EQ(port.Status(status), -1);
}

TEST_F(PapPortTest, TheZoneListWithOurOwnIndex) {
  OVPAPPort port;
  unsigned char* zones = nullptr;
  long count = 0, own = -1;
  ASSERT_EQ(port.GetZoneList(&zones, &count, &own), 0);
  ASSERT_EQ(count, 2);
  // Zone names are packed one after another, each behind its length byte. "Lab" comes first
  // although the router was given "Sales" first, so our own zone has index 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zones + 1), zones[0]), "Lab");
  EXPECT_EQ(own, 1);  // "Sales"
  // The list is handed over to the caller, who releases it with free, once for each successful
  // call.
  std::free(zones);
  // The hub now names no router and no zone. The list then still succeeds, with the single zone
  // "*" at index 0.
  hub_.setConfig({100, atalk_test::kOurNode, false, 0, 0, {}});
  ASSERT_EQ(port.GetZoneList(&zones, &count, &own), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(zones[0], 1);
  EXPECT_EQ(zones[1], '*');
  EXPECT_EQ(own, 0);
  std::free(zones);
}

// From 10.6 on there is no AppleTalk: nothing is asked of the network at all.
TEST_F(PapPortTest, FromTenSixOnNothingIsSent) {
  AddZones();
  SetVersion("10.6");
  // Taken after the printers have started, so that only traffic caused by the calls below could
  // raise it.
  const uint64_t before = hub_.forwarded();
  OVPAPPort port;
  EXPECT_FALSE(port.IsAppleTalkEnabled());
  EXPECT_EQ(port.Open("Beta:ORVEK-A@Sales", 0), -1);
  _IOMInfo info;
  EXPECT_EQ(port.GetInfo(&info), -1);
  unsigned char* zones = nullptr;
  long count = 0;
  EXPECT_EQ(port.GetZoneList(&zones, &count), -1);
  Collector c;
  port.MakePAPList(&Collector::Callback, &c, "Sales", Strings({"ORVEK-A"}), plat::Value());
  EXPECT_TRUE(c.found.empty());
  EXPECT_EQ(hub_.forwarded(), before);
}

// The arbitration time-out is the connection's open time-out: a printer busy for good
// fails the first Write once it passed; Close forgets it.
TEST_F(PapPortTest, TheArbitrationTimeOutBoundsABusyPrinter) {
  auto settings = Printer(21, {"Beta:ORVEK-A"}, "Sales", "model: ZQ-200;");
  settings.busyOpens = 1000;
  auto& printer = Add(settings);
  OVPAPPort port;
  ASSERT_EQ(port.SetArbitrationTimeout(5), 0);
  // Open succeeds although the printer is busy, because the connection is only made by the first
  // Write, which is where the time-out shows.
  ASSERT_EQ(port.Open("Beta:ORVEK-A@Sales", 0), 0);
  const auto job = Pattern(100);
  long n = static_cast<long>(job.size());
  EXPECT_NE(port.Write(reinterpret_cast<const char*>(job.data()), &n), 0);
  EXPECT_EQ(n, 0);
  // Opens at 0 s and 3 s give two; the third leaves room for one more around the end of the 5 s.
  EXPECT_GE(printer.stats().opens, 2);
  EXPECT_LE(printer.stats().opens, 3);  // asked again every 3 s within the 5 s
  port.Close();
}

// Abort from another thread while a Write waits for the printer, then Close: the Write
// returns, and Close deletes nothing still in use.
TEST_F(PapPortTest, AbortAgainstAWriteAndClose) {
  auto settings = Printer(21, {"Beta:ORVEK-A"}, "Sales", "model: ZQ-200;");
  auto& printer = Add(settings);
  OVPAPPort port;
  ASSERT_EQ(port.Open("Beta:ORVEK-A@Sales", 0), 0);
  const auto job = Pattern(4096 * 40);
  std::atomic<int> result{1};
  std::thread writer([&] {
    long n = static_cast<long>(job.size());
    result = port.Write(reinterpret_cast<const char*>(job.data()), &n);
  });
  // Waits for the first bytes to arrive, so that the Write is under way when the printer
  // disappears.
  for (int i = 0; i < 2000 && printer.stats().data.empty(); ++i) OVSleep(5);
  printer.vanish();
  std::thread aborter([&] { port.Abort(); });
  // Abort has returned before Close begins, so it is the Write alone that can still be inside the
  // port while Close runs.
  aborter.join();
  port.Close();
  writer.join();
  EXPECT_NE(result.load(), 0);
}

}  // namespace
