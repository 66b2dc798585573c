// The KXPC client against loopback printers: unicast queries and the browse.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "ioplex/address.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "kxpc_responder.h"
#include "plat/clock.h"
#include "plat/log.h"

namespace {

using sim::KxpcResponder;

// Gives fractional seconds, so that limits such as 17.5 can be compared directly.
double seconds(plat::Duration d) { return std::chrono::duration<double>(d).count(); }

// Text that does not parse leaves the zero address, so callers must pass valid IPv4 literals.
in_addr ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// Makes a list of one IPv4 address with port 0. The port the client talks to is the one set by
// Use.
List listFor(const char* text) {
  tcpip_addr_t a{};
  a.in4.sin_family = AF_INET;
  a.in4.sin_addr = ip(text);
  return List(CreateTCPIPAddrListFromAddr(&a));
}

// The last MAC byte tells the printers apart in scanner entries. An empty model makes a printer
// that never answers a name query, which the tests of silence and retries rely on. The status is
// 16 bytes long, its closing 0x0C included.
KxpcResponder::Printer printer(const char* address, uint8_t last, std::string model, std::string scanner = {}) {
  KxpcResponder::Printer p;
  p.address = address;
  p.mac = {0x00, 0x80, 0x77, 0x00, 0x00, last};
  p.model = std::move(model);
  p.scanner = std::move(scanner);
  p.status = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n', 'S', 'T', ':', '0', '4', ';', 0x0C};
  return p;
}

// The browse "broadcast" goes to 127.0.0.10, where the responder hears it for its printers.
class KXPC : public testing::Test {
 protected:
  // Points the client at the responder's port. The setting is process-wide, so this must run
  // before an endpoint sends anything, and TearDown has to undo it.
  void Use(const KxpcResponder& r) {
    ASSERT_TRUE(r.ok());
    IoplexSetServicePort(kIoplexKXPCPort, r.port());
  }
  void SetUp() override { IoplexSetKXPCBrowseDestination(ip("127.0.0.10")); }
  // Port 0 and nullopt take the overrides away again, so no later test sends to a responder that
  // is gone.
  void TearDown() override {
    IoplexSetServicePort(kIoplexKXPCPort, 0);
    IoplexSetKXPCBrowseDestination(std::nullopt);
  }
  // Waits (bounded) for the one-shot browse to end, as callers poll it.
  static bool WaitBrowse(KXPCEndpoint& e, double limitSeconds = 30) {
    // IsFirstBrowsing turns nonzero once the browse has ended. False means the limit passed first,
    // so callers assert on the result before they look at the lists.
    const auto start = plat::now();
    while (!e.IsFirstBrowsing()) {
      if (seconds(plat::now() - start) > limitSeconds) return false;
      plat::sleepFor(std::chrono::milliseconds(50));
    }
    return true;
  }
};

TEST_F(KXPC, QueryDeviceIDAndStatusFromOnePrinter) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "ORVEK PX-100")});
  Use(r);
  KXPCEndpoint e;
  char host[] = "127.0.0.11";
  char name[64] = {};
  // The last argument is an optional reply buffer; with null the query still works and gives just
  // the name.
  ASSERT_EQ(e.QueryDeviceID(host, name, nullptr), 0);
  EXPECT_STREQ(name, "ORVEK PX-100");
  char own[512];
  // Cleared so that the second query cannot pass on the name left by the first.
  std::memset(name, 0, sizeof name);
  ASSERT_EQ(e.QueryDeviceID(host, name, own), 0);
  EXPECT_STREQ(name, "ORVEK PX-100");
  EXPECT_EQ(own[5], 'q');  // the caller's buffer holds the reply
  List l = listFor("127.0.0.11");
  char status[256];
  ASSERT_EQ(e.GetStatus(l.get(), status), 0);
  // The length is kept in the endpoint because GetStatus itself returns only success or failure.
  EXPECT_EQ(e.LastStatusLength(), 16);
  EXPECT_EQ(std::string(status, 16), std::string("@BDC ST\r\nST:04;\x0C"));
  // A zero follows the 16 status bytes, so the buffer can also be read as a C string.
  EXPECT_EQ(status[16], 0);
  EXPECT_EQ(e.QueryDeviceID(nullptr, name, nullptr), -1);
  EXPECT_EQ(e.GetStatus(nullptr, status), -1);
}

TEST_F(KXPC, AReplyOfTheFullFiveHundredTwelveBytesIsTaken) {
  // Starts from a short valid reply, pads it to 512 bytes and sets the length to 498, which is 512
  // less the 14 header bytes: 498 >> 8 is 1 and 498 & 0xFF is 242. The padding is zeros, so the
  // name still ends after "BIG".
  sim::Bytes full = sim::KxpcNameReply("BIG");
  full.resize(512, 0);
  full[12] = 498 >> 8;
  full[13] = 498 & 0xFF;
  // The printer has no model and would stay silent by itself; the handler's reply is the only one
  // the client can get.
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "")},
                  [&](size_t, const sim::Bytes&) -> std::optional<std::vector<KxpcResponder::Reply>> {
                    return std::vector<KxpcResponder::Reply>{{full}};
                  });
  Use(r);
  KXPCEndpoint e;
  char host[] = "127.0.0.11";
  char name[64] = {};
  char own[512];
  ASSERT_EQ(e.QueryDeviceID(host, name, own), 0);
  EXPECT_STREQ(name, "BIG");
}

// Replies that are wrong end the exchange with -1 at once; replies from someone else are
// never taken, so the exchange runs out of tries.
TEST_F(KXPC, UnicastRefusesBadAndForeignReplies) {
  // fast marks replies that end the query at once; the others are ignored until the tries run out.
  struct Case {
    const char* what;
    std::vector<KxpcResponder::Reply> replies;
    bool fast;
  };
  const std::vector<Case> cases = {
      {"status for a name query", {{sim::KxpcStatusReply({'x'})}}, true},
      {"name of 64", {{sim::KxpcNameReply(std::string(64, 'n'))}}, true},
      {"truncated", {{sim::Bytes{'O', 'R', 'V', 'E', 'K', 'q', 2, 0, 0, 0}}}, true},
      {"another printer answering", {{sim::KxpcNameReply("SPOOF"), 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "REAL"), printer("127.0.0.12", 2, "OTHER")},
                    [&](size_t, const sim::Bytes& req) -> std::optional<std::vector<KxpcResponder::Reply>> {
                      // Only name queries get the prepared reply; nullopt leaves other requests to
                      // the responder's normal answer.
                      if (req.size() > 5 && req[5] == 'Q') return c.replies;
                      return std::nullopt;
                    });
    Use(r);
    KXPCEndpoint e;
    char host[] = "127.0.0.11";
    char name[64] = {};
    const auto start = plat::now();
    // Capture starts just before the query and stops right after it, so the lines counted below
    // come from this one exchange.
    plat::startLogCapture();
    EXPECT_EQ(e.QueryDeviceID(host, name, nullptr), -1);
    const auto lines = plat::stopLogCapture();
    const double took = seconds(plat::now() - start);
    // A failed query leaves the caller's name as it was, here all zeros.
    EXPECT_STREQ(name, "");
    if (c.fast) {
      // One try lasts 3 s. Ending sooner, with a single request seen, shows that a bad reply from
      // the right address is not followed by another try.
      EXPECT_LT(took, 3.0);
      EXPECT_EQ(r.requests(0, 'Q'), 1);
      // The printer's own reply was refused: the reason reaches the log once.
      size_t said = 0;
      for (const auto& l : lines) said += l.find("KXPC: reply not understood: ") != std::string::npos;
      EXPECT_EQ(said, 1u) << testing::PrintToString(lines);
    } else {
      // Six tries of 3 s make 18 s; the bound leaves half a second for timer rounding.
      EXPECT_GE(took, 17.5);  // 6 tries of 3 s
      EXPECT_EQ(r.requests(0, 'Q'), 6);
    }
  }
}

TEST_F(KXPC, ASilentPrinterIsAskedOncePerTry) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "")});
  Use(r);
  KXPCEndpoint e(10);  // 10 extra seconds: 4 more tries
  char host[] = "127.0.0.11";
  char name[64];
  const auto start = plat::now();
  EXPECT_EQ(e.QueryDeviceID(host, name, nullptr), -1);
  const double took = seconds(plat::now() - start);
  // Ten tries of 3 s make 30 s. The lower bound shows that each try waits its full time, and the
  // wide upper bound allows for a loaded machine.
  EXPECT_GE(took, 29.5);
  EXPECT_LT(took, 60.0);
  EXPECT_EQ(r.requests(0, 'Q'), 10);
}

TEST_F(KXPC, CancelFromAnotherThreadEndsAQuery) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "")});
  Use(r);
  KXPCEndpoint e;
  // Waits until the first request has arrived, so the cancel meets a query that is under way and
  // not one yet to start. The further 500 ms fall well inside the 3 s wait for a reply.
  std::thread canceller([&] {
    while (r.requests(0, 'Q') == 0) plat::sleepFor(std::chrono::milliseconds(20));
    plat::sleepFor(std::chrono::milliseconds(500));
    e.Cancel();
  });
  char host[] = "127.0.0.11";
  char name[64];
  const auto start = plat::now();
  EXPECT_EQ(e.QueryDeviceID(host, name, nullptr), -1);
  canceller.join();
  // Without the cancel the query would last about 18 s. The single request shows that no new try
  // began after it.
  EXPECT_LT(seconds(plat::now() - start), 6.0);
  EXPECT_EQ(r.requests(0, 'Q'), 1);
}

TEST_F(KXPC, BrowseFindsThePrintersThatNameThemselves) {
  std::vector<KxpcResponder::Printer> ps = {printer("127.0.0.11", 1, "PX-100"), printer("127.0.0.12", 2, "PX-200"),
                                            printer("127.0.0.13", 3, "")};  // never names itself
  KxpcResponder r("127.0.0.10", ps);
  Use(r);
  KXPCEndpoint e;
  const auto start = plat::now();
  // Open returns while the browse goes on in the background, which is why the state reads 0 right
  // after it and the results are read only after WaitBrowse.
  ASSERT_EQ(e.Open(nullptr, plat::Value(), 0), 0);
  EXPECT_EQ(e.IsFirstBrowsing(), 0);
  ASSERT_TRUE(WaitBrowse(e));
  const double took = seconds(plat::now() - start);
  EXPECT_GE(took, 4.9);  // no new printers are taken before 5 s
  EXPECT_LT(took, 8.5);  // and the browse always ends by 8 s
  const plat::Value list = e.CreateList(0);
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const plat::Value entry = list.at(i);
    const plat::Value address = entry.get("IoplexAddress");
    EXPECT_EQ(IoplexAddressGetNativeType(address), kIoplexNativeTCPIP);  // kind 2000 reads back as 4
    ASSERT_EQ(entry.get("IPList").size(), 1u);
    seen.push_back(std::string(address.get(kIoplexAddressModelKey).str()) + "@" +
                   std::string(entry.get("IPList").at(0).str()));
  }
  // Sorted because the order in which printers answer is not fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"PX-100@127.0.0.11", "PX-200@127.0.0.12"}));
  // List 1 holds printers asked by manual address. None were given, so it is null and not an empty
  // array.
  EXPECT_TRUE(e.CreateList(1).isNull());
  EXPECT_TRUE(e.CreateScanner().isNull());  // not asked for
  // One-shot: at most two probes, and the silent printer is asked three times at most.
  EXPECT_LE(r.requests(0, 'P'), 2);
  EXPECT_LE(r.requests(2, 'Q'), 3);
  EXPECT_GE(r.requests(2, 'Q'), 1);
  e.Close();
  // Close drops the results, so callers must fetch their lists before it.
  EXPECT_TRUE(e.CreateList(0).isNull());
}

TEST_F(KXPC, BrowseTakesNoPrinterAfterFiveSeconds) {
  // Well to either side of the limit: on the scaled clock a second is 50 real
  // milliseconds, which a loaded machine's scheduling can take.
  auto early = printer("127.0.0.11", 1, "EARLY");
  // 2.5 s is well before the 5 s limit. The other printer's 7.5 s is past it but still before the
  // browse ends at 8 s, so that reply comes while the browse is running and is refused for its
  // time alone.
  early.probeReplyDelaySeconds = 2.5;
  auto late = printer("127.0.0.12", 2, "LATE");
  late.probeReplyDelaySeconds = 7.5;
  KxpcResponder r("127.0.0.10", {early, late});
  Use(r);
  KXPCEndpoint e;
  const auto start = plat::now();
  ASSERT_EQ(e.Open(nullptr, plat::Value(), 0), 0);
  ASSERT_TRUE(WaitBrowse(e));
  EXPECT_LT(seconds(plat::now() - start), 8.5);
  const plat::Value list = e.CreateList(0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).get("IPList").at(0).str(), "127.0.0.11");
  // The late printer is not even asked for its name.
  EXPECT_EQ(r.requests(1, 'Q'), 0);
}

TEST_F(KXPC, BrowseAsksEachSilentPrinterOnItsOwn) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, ""), printer("127.0.0.13", 3, "")});
  Use(r);
  KXPCEndpoint e;
  ASSERT_EQ(e.Open(nullptr, plat::Value(), 0), 0);
  ASSERT_TRUE(WaitBrowse(e));
  // Both printers answered the probe, but an entry needs a name, so the list stays null.
  EXPECT_TRUE(e.CreateList(0).isNull());
  // Two silent printers on one interface: each asked three times, 2 s apart, on schedules
  // of their own (the second is not kept waiting until the first gave up). The responder
  // stamps each arrival, so a loaded machine's late wake-ups move both ends of a gap.
  std::vector<double> first;
  for (size_t k : {size_t(0), size_t(1)}) {
    const auto t = r.requestTimes(k, 'Q');
    ASSERT_EQ(t.size(), 3u);
    for (size_t i = 1; i < t.size(); ++i) {
      EXPECT_GE(t[i] - t[i - 1], 1.5);
      EXPECT_LT(t[i] - t[i - 1], 4.0);
    }
    first.push_back(t.front());
  }
  // Each printer is first asked before the other is asked for the last time, so the two schedules
  // overlap. Asked one after the other, the first would be tried at about 0, 2 and 4 s and the
  // second only from then on, and one of these checks would fail.
  EXPECT_LT(first[1], r.requestTimes(0, 'Q').back());
  EXPECT_LT(first[0], r.requestTimes(1, 'Q').back());
}

TEST_F(KXPC, BrowseAsksManualAddressesAndScannerNames) {
  auto manualOnly = printer("127.0.0.14", 4, "MANUAL", "MS");
  // This printer ignores probes, so the manual list is the only way to find it.
  manualOnly.answersProbe = false;
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "PX-100", "PX-100 Scanner  "), manualOnly});
  Use(r);
  // One usable address and two that must be skipped without stopping the browse: text that is no
  // address, and text longer than the 15 characters a dotted IPv4 address can have.
  plat::Value manual = plat::Value::array();
  manual.append(plat::Value::string("127.0.0.14"));
  manual.append(plat::Value::string("not an address"));
  manual.append(plat::Value::string("127.000.000.0140000"));  // 16 characters or more
  KXPCEndpoint e;
  // The last argument asks for scanner names too, which adds a second query for each printer that
  // has given its name.
  ASSERT_EQ(e.Open(nullptr, manual, 1), 0);
  ASSERT_TRUE(WaitBrowse(e));
  const plat::Value found = e.CreateList(0);
  // Printers found by probe stay in list 0 and those asked by address in list 1; neither shows up
  // in the other.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(0).get("IPList").at(0).str(), "127.0.0.11");
  const plat::Value asked = e.CreateList(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.at(0).get("IPList").at(0).str(), "127.0.0.14");
  EXPECT_EQ(asked.at(0).get("IoplexAddress").get(kIoplexAddressModelKey).str(), "MANUAL");
  EXPECT_EQ(r.requests(1, 'Q'), 2);  // its name, then its scanner name
  // The manual printer has no MAC from a probe reply, so it gives no scanner entry.
  const plat::Value scanners = e.CreateScanner();
  ASSERT_EQ(scanners.size(), 1u);
  // The printer sends its scanner name with two trailing blanks, which are cut.
  EXPECT_EQ(scanners.at(0).get("InfoScannerName").str(), "PX-100 Scanner");
  EXPECT_EQ(scanners.at(0).get("InfoMACAddress").str(), "00:80:77:00:00:01");
}

TEST_F(KXPC, CallbackBrowseReportsEachNameOnceUntilClosed) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "PX-100", "PX Scan"), printer("127.0.0.12", 2, "PX-200")});
  Use(r);
  // The callback runs while this thread sleeps, so the names need a lock. The record is declared
  // before the endpoint and so outlives it, because locals are destroyed in reverse order.
  struct Seen {
    std::mutex m;
    std::vector<std::string> names;
  } seen;
  KXPCEndpoint e;
  // The callback captures nothing, so it can be passed as a plain function pointer; the record
  // reaches it through the context argument.
  ASSERT_EQ(e.Open(nullptr,
                   [](void* c, const plat::Value& d) {
                     auto* s = static_cast<Seen*>(c);
                     std::lock_guard<std::mutex> lock(s->m);
                     s->names.push_back(std::string(d.get("InfoScannerName").str()) + "@" +
                                        std::string(d.get("InfoTargetName").str()) + "/" +
                                        std::string(d.get("InfoMACAddress").str()));
                   },
                   &seen, 1, 1),
            0);
  // Runs past the one-shot's 8 s, and ends only by Close.
  plat::sleepFor(std::chrono::seconds(12));
  // After 12 s a one-shot browse would have ended, but this one still counts as running.
  EXPECT_EQ(e.IsFirstBrowsing(), 0);
  const auto start = plat::now();
  e.Close();
  EXPECT_LT(seconds(plat::now() - start), 2.0);
  EXPECT_EQ(e.IsFirstBrowsing(), 1);
  // The first printer is reported twice, under its scanner name and its model, and the second
  // once, since it has no scanner name. Many rounds of probing in 12 s must not add repeats.
  std::lock_guard<std::mutex> lock(seen.m);
  std::vector<std::string> names = seen.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PX Scan@127.0.0.11/00:80:77:00:00:01", "PX-100@127.0.0.11/00:80:77:00:00:01",
                                             "PX-200@127.0.0.12/00:80:77:00:00:02"}));
  // The continuous browse keeps probing.
  EXPECT_GT(r.requests(0, 'P'), 2);
}

TEST_F(KXPC, CancelEndsTheBrowse) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "")});
  Use(r);
  KXPCEndpoint e;
  ASSERT_EQ(e.Open(nullptr, plat::Value(), 0), 0);
  // One second lets the browse get going, so the cancel has work to interrupt. Left alone it would
  // run for at least 5 s, well past the 2 s allowed below.
  plat::sleepFor(std::chrono::seconds(1));
  const auto start = plat::now();
  e.Cancel();
  ASSERT_TRUE(WaitBrowse(e, 3));
  EXPECT_LT(seconds(plat::now() - start), 2.0);
  e.Close();
}

}  // namespace

namespace {

// Two interfaces on one subnet: 127.0.0.1 and 127.0.0.2, both hearing every printer.
struct TwoInterfaces {
  // first.next points into this same object, so a copy would still link to the original's second
  // entry. Keep one instance in place for as long as the list is used.
  _LocalIPList first{}, second{};
  TwoInterfaces() {
    for (auto [entry, address] : {std::pair{&first, 0x7F000001u}, std::pair{&second, 0x7F000002u}}) {
      entry->family = 0;
      entry->address = address;
      entry->broadcast = 0x7F00000Au;
      entry->netmask = 0xFF000000u;
      std::strcpy(entry->interfaceName, "lo");
    }
    // second.next stays null from the initializer and ends the list.
    first.next = &second;
  }
};

}  // namespace

TEST_F(KXPC, APrinterHeardOnTwoInterfacesIsListedOnce) {
  KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "PX-100", "PX Scan"), printer("127.0.0.12", 2, "PX-200")});
  Use(r);
  TwoInterfaces lists;
  KXPCEndpoint e;
  // Passes the two interfaces explicitly, where the other tests pass null. Each printer can then
  // answer twice, once per interface, yet must be listed once.
  ASSERT_EQ(e.Open(&lists.first, plat::Value(), 0), 0);
  ASSERT_TRUE(WaitBrowse(e));
  std::vector<std::string> seen;
  const plat::Value list = e.CreateList(0);
  for (const plat::Value& entry : list.items()) seen.emplace_back(entry.get("IPList").at(0).str());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
  e.Close();

  // The callback browse reports each name once, not once per interface.
  struct Seen {
    std::mutex m;
    std::vector<std::string> names;
  } reported;
  KXPCEndpoint c;
  ASSERT_EQ(c.Open(&lists.first,
                   [](void* context, const plat::Value& d) {
                     auto* s = static_cast<Seen*>(context);
                     std::lock_guard<std::mutex> lock(s->m);
                     s->names.push_back(std::string(d.get("InfoScannerName").str()) + "@" +
                                        std::string(d.get("InfoTargetName").str()));
                   },
                   &reported, 1, 1),
            0);
  // Polls for at most 200 waits of 50 ms, 10 s in all, and stops early once the three expected
  // names are in.
  for (int i = 0; i < 200; ++i) {
    {
      // The lock is held only for the check and is released before the sleep, so the callback is
      // not kept from adding names.
      std::lock_guard<std::mutex> lock(reported.m);
      if (reported.names.size() >= 3) break;
    }
    plat::sleepFor(std::chrono::milliseconds(50));
  }
  plat::sleepFor(std::chrono::seconds(2));  // room for a second interface's late report
  // Closed before the names are read, so the comparison sees the final set.
  c.Close();
  std::lock_guard<std::mutex> lock(reported.m);
  std::vector<std::string> names = reported.names;
  std::sort(names.begin(), names.end());
  // Two names from the first printer and one from the second. Reported once per interface, they
  // would make six.
  EXPECT_EQ(names, (std::vector<std::string>{"PX Scan@127.0.0.11", "PX-100@127.0.0.11", "PX-200@127.0.0.12"}));
}
