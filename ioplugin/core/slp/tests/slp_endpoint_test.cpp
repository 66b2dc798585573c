// The SLP probe against scripted scanners. The probe multicasts on every interface it is
// given, so each test moves itself into a network namespace of its own with veth pairs.
#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ioplex/net/addrlist.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/slp/slp_endpoint.h"
#include "plat/clock.h"
#include "sim/slp_scanner.h"
#include "sim/veth_namespace.h"

using namespace std::chrono_literals;
using Bytes = sim::SlpScanner::Bytes;

namespace {

// Taken from plat::now, the same clock waitFor uses, so differences can be compared with the
// probe's intervals even when that clock runs faster than real time.
int64_t nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(plat::now()).count(); }

// atMs is the time at which the callback ran, not the time the scanner sent its reply.
struct Found {
  std::string name, target, mac, type;
  int64_t atMs;
};

// Gathers the endpoint's reports for the test to look at. The mutex lets a callback add an entry
// while the test is polling, and found() returns a copy, so a test can check several fields of one
// unchanging list without holding the lock.
class Collector {
 public:
  // Open takes a plain function and a context pointer, so self brings the Collector back; it must
  // outlive the open endpoint.
  static void Callback(void* self, const plat::Value& scanner) {
    auto* c = static_cast<Collector*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->found_.push_back({std::string(scanner.get("InfoScannerName").str()), std::string(scanner.get("InfoTargetName").str()),
                         std::string(scanner.get("InfoMACAddress").str()), std::string(scanner.get("InfoScannerTargetType").str()),
                         nowMs()});
  }
  std::vector<Found> found() {
    std::lock_guard<std::mutex> lock(mutex_);
    return found_;
  }

 private:
  std::mutex mutex_;
  std::vector<Found> found_;
};

// Waits in clock time (the scaled clock makes a minute pass in a few real seconds).
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds clockTime = 60000ms) {
  const auto deadline = plat::now() + clockTime;
  while (plat::now() < deadline) {
    if (pred()) return true;
    plat::sleepFor(50ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// Puts a new entry in front of next and returns the new head. The address is kept in host byte
// order, and family 0 stands for IPv4. The entry comes from new and ends up in list_, which
// TearDown releases.
_LocalIPList* ipv4Entry(const char* address, _LocalIPList* next = nullptr) {
  auto* e = new _LocalIPList{};
  e->family = 0;
  in_addr a{};
  ::inet_pton(AF_INET, address, &a);
  e->address = ntohl(a.s_addr);
  e->next = next;
  return e;
}

const std::string kE = std::to_string(32473);
// The MAC is in lower case and without colons on purpose: the reports are expected as
// 00:11:AA:BB:CC:DD.
const std::string kNameAndMac = "(x-32473-p-dev:1:pn=Office\\20One),(x-32473-p-nd:mac=0011aabbccdd)";
// Without a MAC the reply is incomplete, which makes the endpoint ask over SNMP.
const std::string kNameOnly = "(x-32473-p-dev:1:pn=Office\\20One)";

class SLPEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IoplexSetEnterpriseNumber(32473);
    if (!ns_.refused().empty()) GTEST_SKIP() << "SLP probe tests need a network namespace: " << ns_.refused();
    ASSERT_TRUE(ns_.AddPair("a0", "10.77.0.1", "a1", "10.77.0.2")) << ns_.error();
  }
  // Runs after a skipped or failed SetUp too, when list_ is still null and the endpoint was never
  // opened. The list is released only after Close, so it is not freed under a running endpoint.
  void TearDown() override {
    scanner_.reset();
    endpoint_.Close();
    ReleaseLocalIPAddressList(list_);
  }
  // The machine's list, as the scanner session hands it in: every interface but loopback.
  void OpenOnEveryInterface() {
    list_ = CreateLocalIPv4AddressList(1);
    ASSERT_NE(list_, nullptr);
    ASSERT_EQ(endpoint_.Open(list_, nullptr, &Collector::Callback, &collector_), 0);
  }
  // One scanner the test keeps, then the probe on every interface.
  void StartScanner(const sim::SlpScanner::Config& c) {
    scanner_.emplace(c);
    ASSERT_TRUE(scanner_->ok()) << scanner_->error();
    // Opened last: a scanner not yet listening would miss the first probe, and the report would
    // have to wait for a later one.
    OpenOnEveryInterface();
  }
  // Waits for the first report: exactly one scanner, by this name and MAC address.
  void ExpectOneFound(const std::string& name, const std::string& mac, Found* out = nullptr) {
    // An ASSERT in a helper leaves only the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(waitFor([&] { return !collector_.found().empty(); }));
    const std::vector<Found> found = collector_.found();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, name);
    EXPECT_EQ(found[0].mac, mac);
    if (out) *out = found[0];
  }
  // The first veth pair with the given attributes. model and mac are left unset; tests that want
  // the SNMP questions answered fill them in.
  sim::SlpScanner::Config Scanner(const std::string& attributes) {
    sim::SlpScanner::Config c;
    c.listenOn = {"10.77.0.1"};
    c.address = "10.77.0.2";
    c.attributes = attributes;
    return c;
  }

  // Declared first, so the namespace is entered before the other members are built and is the last
  // of them to go.
  sim::VethNamespace ns_;
  std::optional<sim::SlpScanner> scanner_;
  SLPEndpoint endpoint_;
  // Declared after endpoint_ and so destroyed before it: the Close in TearDown must already have
  // ended the callbacks into it.
  Collector collector_;
  _LocalIPList* list_ = nullptr;
};

TEST_F(SLPEndpointTest, NameAndMacInOneReplyAreReportedAtOnceWithoutSnmp) {
  sim::SlpScanner scanner(Scanner(kNameAndMac));
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  // Taken between starting the scanner and opening the probe, which is why this test does not use
  // StartScanner. The time to the report then leaves out the scanner's own start.
  const int64_t opened = nowMs();
  OpenOnEveryInterface();
  Found found{};
  ASSERT_NO_FATAL_FAILURE(ExpectOneFound("Office One", "00:11:AA:BB:CC:DD", &found));
  EXPECT_EQ(found.target, "10.77.0.2");
  EXPECT_EQ(found.type, "IPv4");
  EXPECT_LT(found.atMs - opened, 2000) << "reported after the first probe's reply, not a later probe";
  // With name and MAC both in the reply there is nothing left to ask over SNMP.
  EXPECT_TRUE(scanner.Queries().empty());
  ASSERT_FALSE(scanner.Probes().empty());
  Bytes expected(kSLPMessageSize);
  expected.resize(static_cast<size_t>(SetupSLPProbeCommand(expected.data(), kSLPXidIPv4)));
  EXPECT_EQ(scanner.Probes()[0], expected);
}

TEST_F(SLPEndpointTest, MissingMacIsAskedEveryThreeSecondsUntilAnswered) {
  sim::SlpScanner::Config c = Scanner(kNameOnly);
  c.mac = Bytes{0x00, 0x1b, 0x63, 0x0a, 0x0b, 0x0c};
  // The first two questions go unanswered and the third is answered, hence the three queries
  // counted below.
  c.silentFor = 2;
  ASSERT_NO_FATAL_FAILURE(StartScanner(c));
  ASSERT_NO_FATAL_FAILURE(ExpectOneFound("Office One", "00:1B:63:0A:0B:0C"));
  const auto queries = scanner_->Queries();
  ASSERT_EQ(queries.size(), 3u);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i].object, "ifPhysAddress");
    if (i) {
      // The bounds sit around 3000 ms: a question repeated too early falls below the first, one
      // that skipped a turn would come after about 6000 ms and break the second.
      EXPECT_GE(queries[i].atMs - queries[i - 1].atMs, 2500);  // receipt times: a little jitter, never a poll step
      EXPECT_LT(queries[i].atMs - queries[i - 1].atMs, 4500);
    }
  }
}

TEST_F(SLPEndpointTest, AReplyWithoutNameOrMacIsCompletedOverSnmp) {
  // "Scanner" is one of the generic names the parser refuses, so this reply yields neither name
  // nor MAC.
  sim::SlpScanner::Config c = Scanner("(x-32473-p-dev:1:pn=Scanner)");
  // Six bytes stand in front of the model text and are skipped; the blanks around "Model 7" are
  // trimmed after that.
  Bytes model = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  for (char ch : std::string("  Model 7 ")) model.push_back(static_cast<uint8_t>(ch));
  c.model = model;
  c.mac = Bytes{1, 2, 3, 4, 5, 6};
  ASSERT_NO_FATAL_FAILURE(StartScanner(c));
  ASSERT_NO_FATAL_FAILURE(ExpectOneFound("Model 7", "01:02:03:04:05:06"));
  const auto queries = scanner_->Queries();
  // One question for each missing value, the model first and then the MAC.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].object, "hrDeviceDescr");
  EXPECT_EQ(queries[1].object, "ifPhysAddress");
}

// Any host can answer: a name from the reply's escapes and a model from SNMP arrive as
// valid text, control bytes dropped and a stray byte as U+FFFD.
TEST_F(SLPEndpointTest, OddNamesArriveAsValidText) {
  // \01 and \0a are control bytes and vanish, while \ff is no valid UTF-8 by itself and becomes
  // the three bytes EF BF BD.
  ASSERT_NO_FATAL_FAILURE(
      StartScanner(Scanner("(x-32473-p-dev:1:pn=Desk\\01\\ffOne\\0a),(x-32473-p-nd:mac=0011aabbccdd)")));
  ASSERT_NO_FATAL_FAILURE(ExpectOneFound("Desk\xEF\xBF\xBDOne", "00:11:AA:BB:CC:DD"));
}

TEST_F(SLPEndpointTest, OddModelNamesArriveAsValidText) {
  // The generic name forces the model question, so this text takes the SNMP path through
  // SMNPParser_GetModelName and not the one through the attribute list.
  sim::SlpScanner::Config c = Scanner("(x-32473-p-dev:1:pn=Scanner)");
  Bytes model = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  for (char ch : std::string("Model\x01 7\xff\x1b")) model.push_back(static_cast<uint8_t>(ch));
  c.model = model;
  c.mac = Bytes{1, 2, 3, 4, 5, 6};
  ASSERT_NO_FATAL_FAILURE(StartScanner(c));
  ASSERT_NO_FATAL_FAILURE(ExpectOneFound("Model 7\xEF\xBF\xBD", "01:02:03:04:05:06"));
}

TEST_F(SLPEndpointTest, OnceOnEachInterfaceHowEverOftenItAnswers) {
  ASSERT_TRUE(ns_.AddPair("b0", "10.78.0.1", "b1", "10.78.0.2")) << ns_.error();
  sim::SlpScanner::Config c = Scanner(kNameAndMac);
  c.listenOn = {"10.77.0.1", "10.78.0.1"};
  sim::SlpScanner scanner(c);
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  endpoint_.SetMulticastIntervalMilliSec(500);  // raised to 2000
  OpenOnEveryInterface();
  // Six probes are three rounds on two interfaces. The scanner has then been heard more than once
  // on each, and there must still be just two reports.
  ASSERT_TRUE(waitFor([&] { return scanner.Probes().size() >= 6; }));
  ASSERT_TRUE(waitFor([&] { return collector_.found().size() >= 2; }));
  const std::vector<Found> found = collector_.found();
  ASSERT_EQ(found.size(), 2u);
  for (const Found& f : found) EXPECT_EQ(f.target, "10.77.0.2");
  // Two interfaces probe together; each probes no faster than the raised interval. Two
  // intervals are 4000 ms (1000 ms unraised); receipt times on the scaled clock jitter by
  // tens of milliseconds under load.
  const auto times = scanner.ProbeTimes();
  // Probes 0 and 1 are the first round, 2 and 3 the second, so index 4 opens the third, two
  // intervals after index 0.
  ASSERT_GE(times.size(), 6u);
  EXPECT_GE(times[4] - times[0], 3000);
}

// Three scanners that must be ignored run beside one that must be reported. The control shows that
// the probe was working, so the missing reports are due to the replies being refused.
TEST_F(SLPEndpointTest, LoopbackAndForeignRepliesAreNeverTaken) {
  ASSERT_TRUE(ns_.AddPair("b0", "10.78.0.1", "b1", "10.78.0.2")) << ns_.error();
  ASSERT_TRUE(ns_.AddPair("c0", "10.79.0.1", "c1", "10.79.0.2")) << ns_.error();
  sim::SlpScanner::Config loop = Scanner(kNameAndMac);
  loop.listenOn = {"127.0.0.1", "10.77.0.1"};
  loop.address = "127.0.0.1";
  sim::SlpScanner::Config otherXid = Scanner(kNameAndMac);
  otherXid.listenOn = {"10.78.0.1"};
  otherXid.address = "10.78.0.2";
  // Everything else in this reply is good, and SNMP would be answered too, so the XID alone keeps
  // it from being reported.
  otherXid.xid = 7;
  otherXid.mac = Bytes{1, 2, 3, 4, 5, 6};
  otherXid.model = Bytes(12, 'x');
  sim::SlpScanner::Config request = otherXid;
  request.listenOn = {"10.79.0.1"};
  request.address = "10.79.0.2";
  // Clears the 7 copied from otherXid, which leaves the function number as the reason for refusing
  // this one.
  request.xid.reset();
  request.function = 6;  // another request, not a reply
  sim::SlpScanner::Config control = Scanner("(x-32473-p-dev:1:pn=Control),(x-32473-p-nd:mac=0A0B0C0D0E0F)");
  control.address = "10.77.0.2";
  for (const auto* c : {&loop, &otherXid, &request}) ASSERT_FALSE(c->listenOn.empty());
  sim::SlpScanner a(loop), b(otherXid), d(request), e(control);
  for (const auto* s : {&a, &b, &d, &e}) ASSERT_TRUE(s->ok()) << s->error();
  endpoint_.SetMulticastIntervalMilliSec(2000);
  list_ = CreateLocalIPv4AddressList(1);
  // The machine's list leaves loopback out, so it is put in front by hand to offer the endpoint an
  // interface it must not take a scanner from.
  list_ = ipv4Entry("127.0.0.1", list_);
  ASSERT_EQ(endpoint_.Open(list_, nullptr, &Collector::Callback, &collector_), 0);
  // Waits until each wrong scanner has heard at least two probes; checking for missing reports any
  // sooner would prove little.
  ASSERT_TRUE(waitFor([&] { return a.Probes().size() >= 4 && b.Probes().size() >= 2 && d.Probes().size() >= 2; }));
  ASSERT_TRUE(waitFor([&] { return !collector_.found().empty(); }));
  // Gives late replies another second to show up before the reports are counted.
  plat::sleepFor(1000ms);
  const std::vector<Found> found = collector_.found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Control");
  EXPECT_TRUE(b.Queries().empty()) << "a reply to another request made a responder";
  EXPECT_TRUE(d.Queries().empty()) << "a request made a responder";
}

TEST_F(SLPEndpointTest, IPv6ProbeOnTheInterfaceAndSnmpOverIPv6) {
  ASSERT_TRUE(ns_.AddPair("c0", "10.79.0.1", "c1", "10.79.0.2", "fd79::1", "fd79::2")) << ns_.error();
  sim::SlpScanner::Config c = Scanner(kNameOnly);
  c.listenOn = {"c0"};
  c.address = "fd79::2";
  c.mac = Bytes{0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
  sim::SlpScanner scanner(c);
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  auto* v6 = new _LocalIPList{};
  v6->family = 1;
  // The IPv6 entry names its interface by index and carries no address; the scanner listens on the
  // same interface by name.
  v6->interfaceIndex = ::if_nametoindex("c0");
  ASSERT_NE(v6->interfaceIndex, 0u);
  list_ = v6;
  // One list may be null as long as the other is given; with both null, Open fails, as
  // ClosesAndOpensAgain checks.
  ASSERT_EQ(endpoint_.Open(nullptr, list_, &Collector::Callback, &collector_), 0);
  Found found{};
  ASSERT_NO_FATAL_FAILURE(ExpectOneFound("Office One", "A0:B0:C0:D0:E0:F0", &found));
  EXPECT_EQ(found.target, "fd79::2");
  EXPECT_EQ(found.type, "IPv6");
  ASSERT_FALSE(scanner.Probes().empty());
  Bytes expected(kSLPMessageSize);
  expected.resize(static_cast<size_t>(SetupSLPProbeCommand(expected.data(), kSLPXidIPv6)));
  // The request is the IPv4 one but for the XID, by which replies to the two probes are told
  // apart.
  EXPECT_EQ(scanner.Probes()[0], expected);
  ASSERT_EQ(scanner.Queries().size(), 1u);
  EXPECT_EQ(scanner.Queries()[0].object, "ifPhysAddress");
}

// Questions come about every three seconds, so the tenth follows some 27 seconds after the first,
// well inside the 120 allowed.
TEST_F(SLPEndpointTest, ASilentAgentIsAskedTenTimesAtMost) {
  ASSERT_NO_FATAL_FAILURE(StartScanner(Scanner(kNameOnly)));  // no SNMP answers at all
  ASSERT_TRUE(waitFor([&] { return scanner_->Queries().size() >= 10; }, 120000ms));
  // Three more intervals, in which an eleventh question would have shown up.
  plat::sleepFor(9000ms);
  EXPECT_EQ(scanner_->Queries().size(), 10u);
  // A name without a MAC is not reported, even after the questions have stopped.
  EXPECT_TRUE(collector_.found().empty());
}

TEST_F(SLPEndpointTest, ClosesAndOpensAgain) {
  sim::SlpScanner scanner(Scanner(kNameAndMac));
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  // With no list at all there is nothing to probe on, and the refused call must not keep the next
  // Open from working.
  EXPECT_EQ(endpoint_.Open(nullptr, nullptr, &Collector::Callback, &collector_), -1);
  OpenOnEveryInterface();
  EXPECT_EQ(endpoint_.Open(list_, nullptr, &Collector::Callback, &collector_), -1) << "already open";
  ASSERT_TRUE(waitFor([&] { return collector_.found().size() == 1; }));
  EXPECT_EQ(endpoint_.Close(), 0);
  // A new run starts with no responders: the scanner is reported again.
  ASSERT_EQ(endpoint_.Open(list_, nullptr, &Collector::Callback, &collector_), 0);
  // The collector is not emptied between runs, so the second report brings the count to 2.
  ASSERT_TRUE(waitFor([&] { return collector_.found().size() == 2; }));
  // Close must still return 0 after Cancel. TearDown then calls it once more on the closed
  // endpoint.
  endpoint_.Cancel();
  EXPECT_EQ(endpoint_.Close(), 0);
}

// Needs no fixture: the endpoint is never opened, so no network namespace is involved.
TEST(SLPEndpointInterval, RaisedToTwoSecondsAndZeroMeansTen) {
  SLPEndpoint e;
  EXPECT_EQ(e.MulticastIntervalMilliSec(), 10000u);
  // 0 selects the default of 10000 and is not raised to 2000 like other small values, while -5 is.
  // 1999 and 2000 mark the edge, and 2500 shows that larger values are kept as given.
  const std::vector<std::pair<int, uint32_t>> cases = {{500, 2000}, {0, 10000}, {-5, 2000}, {1999, 2000},
                                                       {2000, 2000}, {2500, 2500}, {10000, 10000}};
  for (const auto& [set, expected] : cases) {
    e.SetMulticastIntervalMilliSec(set);
    EXPECT_EQ(e.MulticastIntervalMilliSec(), expected) << set;
  }
}

}  // namespace
