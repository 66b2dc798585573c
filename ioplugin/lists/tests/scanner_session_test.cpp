// The scanner session: what the three discoveries report reaches the host's callback once,
// in batches on the host's run loop; IOCTLs reach the running discoveries only.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/info_session.h"
#include "ioplex/lists/scanner_session.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/slp/slp_endpoint.h"
#include "plat/runloop.h"
#include "kxpc_responder.h"
#include "test_records.h"

namespace {

using plat::Value;
using namespace std::chrono_literals;

// Builds one report in the form a discovery hands over. An empty argument leaves its key out
// instead of storing an empty string, so a test can present a scanner without a name or without a
// MAC address.
Value scanner(const std::string& name, const std::string& target, const std::string& type, const std::string& mac) {
  Value e = Value::dictionary();
  if (!name.empty()) e.set(kInfoScannerName, Value::string(name));
  if (!target.empty()) e.set(kInfoTargetName, Value::string(target));
  if (!type.empty()) e.set(kInfoScannerTargetType, Value::string(type));
  if (!mac.empty()) e.set(kInfoMACAddress, Value::string(mac));
  return e;
}

// Discoveries whose reports the test makes, from threads of their own as the real ones do.
class FakeKXPC : public KXPCEndpoint {
 public:
  // Keeps the callback and context that Report needs later, so Report may only be called once a
  // session has opened this fake.
  int Open(_LocalIPList*, KXPCBrowseCallback callback, void* context, unsigned char printers,
           unsigned char scanners) override {
    callback_ = callback;
    context_ = context;
    askedPrinters = printers;
    askedScanners = scanners;
    return failOpen ? -1 : 0;
  }
  int Close() override { return 0; }
  int SetBroadcastIntervalMilliSec(int ms) override {
    broadcast = ms;
    return 0;
  }
  int SetUnicastIntervalMilliSec(int ms) override {
    unicast = ms;
    // An unusual result on purpose: the IOCTL test expects 7 back, which shows that the session
    // passes on the endpoint's own return value and not a fixed 0.
    return 7;
  }
  void Report(const Value& e) {
    // The join makes the report complete before Report returns. It also keeps the by-reference
    // captures valid for as long as the thread runs.
    std::thread([&] { callback_(context_, e); }).join();
  }
  bool failOpen = false;
  int broadcast = 0, unicast = 0;
  // 9 is neither of the values the tests expect (0 and 1), so the checks pass only if Open really
  // stored what the session asked for.
  unsigned char askedPrinters = 9, askedScanners = 9;

 private:
  KXPCBrowseCallback callback_ = nullptr;
  void* context_ = nullptr;
};

class FakeSLP : public SLPEndpoint {
 public:
  int Open(_LocalIPList* v4, _LocalIPList* v6, SLPEndpointCallback callback, void* context) override {
    callback_ = callback;
    context_ = context;
    // Only the presence of each list is noted. The lists are neither read nor freed here.
    gotIPv4 = v4 != nullptr;
    gotIPv6 = v6 != nullptr;
    return 0;
  }
  int Close() override { return 0; }
  int SetMulticastIntervalMilliSec(int ms) override {
    multicast = ms;
    return 0;
  }
  void Report(const Value& e) { ReportAll({e}); }
  // Delivers all entries in order from a single thread and waits for it. The test's run loop does
  // not turn meanwhile, so the entries are all pending by the next Run and can arrive as one
  // batch.
  void ReportAll(const std::vector<Value>& entries) {
    std::thread([&] {
      for (const Value& e : entries) callback_(context_, e);
    }).join();
  }
  int multicast = 0;
  bool gotIPv4 = false, gotIPv6 = false;

 private:
  SLPEndpointCallback callback_ = nullptr;
  void* context_ = nullptr;
};

_LocalIPList* OneList(int family) {
  auto* l = new _LocalIPList{};
  l->family = family;
  l->address = 0x7F000001;
  std::strcpy(l->interfaceName, "lo");
  return l;
}

// The user data behind the session's callback. Tests declare it before the session, so it is
// destroyed after it and the pointer in the record stays valid.
struct Batches {
  std::vector<Value> received;
  IoplexXPrnInfoScanner* closeFromCallback = nullptr;
  std::unique_ptr<IoplexXPrnInfoScanner>* owner = nullptr;
  static void Record(void* user, PlatRef result) {
    auto* self = static_cast<Batches*>(user);
    // A deep copy is stored, so the checks made after the run loop returns do not depend on how
    // long the session keeps its result.
    self->received.push_back(Value::share(result).deepCopy());
    // With an owner set, this destroys the session while its callback is still on the stack.
    // Nothing here touches the session afterwards, and self lies outside it.
    if (self->owner) self->owner->reset();
  }
  // Flattens every batch in order of arrival to "name|MAC". A scanner without a MAC address ends
  // in the bare bar, as in "SC-2|".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Value& b : received)
      for (const Value& e : b.get(kInfoScannerList).items())
        out.push_back(std::string(e.get(kInfoScannerName).str()) + "|" + std::string(e.get(kInfoMACAddress).str()));
    return out;
  }
};

class ScannerSession : public testing::Test {
 protected:
  void SetUp() override {
    // DNS-SD is left out by default; the tests that need it replace this source before they call
    // Open.
    sources_.dnssd = [](const char*) { return nullptr; };
    sources_.kxpc = [this] {
      auto k = std::make_unique<FakeKXPC>();
      // The session owns the fake once it is returned. The raw pointer only lets the test drive
      // it, and is valid no longer than that session; opening another session replaces it.
      kxpc_ = k.get();
      return k;
    };
    sources_.slp = [this] {
      auto s = std::make_unique<FakeSLP>();
      slp_ = s.get();
      return s;
    };
    sources_.ipv4 = [] { return OneList(0); };
    sources_.ipv6 = [] { return OneList(1); };
  }
  std::unique_ptr<IoplexXPrnInfoScanner> Open(Batches& batches, int32_t options = 0) {
    // The record is a fixture member, so it outlives this call. A second Open in the same test
    // overwrites it.
    record_ = {&Batches::Record, &batches, nullptr, options};
    return std::make_unique<IoplexXPrnInfoScanner>(23, &record_, sources_);
  }
  // The callback runs on the test's own run loop, so batches arrive only inside this call, however
  // early the discoveries reported.
  static void Run(plat::Duration d) { plat::RunLoop::current().runFor(d); }

  IoplexXPrnInfoScanner::Sources sources_;
  IoplexXPrnInfoScannerRecord record_{};
  FakeKXPC* kxpc_ = nullptr;
  FakeSLP* slp_ = nullptr;
};

TEST_F(ScannerSession, EachScannerOnceAndMacAddressesTellScannersApart) {
  Batches batches;
  auto session = Open(batches);
  ASSERT_TRUE(session->IsValid());
  EXPECT_EQ(kxpc_->askedScanners, 1);
  EXPECT_EQ(kxpc_->askedPrinters, 0);
  // Both intervals are already 10 s after opening, before any IOCTL has been sent.
  EXPECT_EQ(kxpc_->broadcast, 10000);
  EXPECT_EQ(slp_->multicast, 10000);
  kxpc_->Report(scanner("SC-1", "192.0.2.5", "IPv4", "00:80:77:00:00:01"));
  kxpc_->Report(scanner("SC-1", "192.0.2.5", "IPv4", "00:80:77:00:00:02"));  // another scanner
  slp_->Report(scanner("SC-1", "192.0.2.5", "IPv4", "00:80:77:00:00:01"));   // the first again
  // The first report has no MAC address. The next one has the same name and target and does carry
  // one, yet counts as the same scanner, so SC-2 is listed once and stays without a MAC.
  slp_->Report(scanner("SC-2", "Scan._scanner._tcp.local.", "Bonjour", ""));
  slp_->Report(scanner("SC-2", "Scan._scanner._tcp.local.", "Bonjour", "00:11:22:33:44:55"));  // MAC unread
  slp_->Report(scanner("", "192.0.2.9", "IPv4", "x"));  // no name: dropped
  Run(300ms);
  EXPECT_EQ(batches.names(), (std::vector<std::string>{"SC-1|00:80:77:00:00:01", "SC-1|00:80:77:00:00:02", "SC-2|"}));
  ASSERT_EQ(batches.received.size(), 1u);  // all came before the first run
  // Known scanners never come again; a new one comes in a later batch.
  kxpc_->Report(scanner("SC-1", "192.0.2.5", "IPv4", "00:80:77:00:00:02"));
  // Of these two reports only SC-3 is new, so the second batch holds one entry.
  slp_->Report(scanner("SC-3", "fe80::5", "IPv6", "00:80:77:00:00:03"));
  Run(400ms);
  ASSERT_EQ(batches.received.size(), 2u);
  EXPECT_EQ(batches.received[1].get(kInfoScannerList).size(), 1u);
}

// One entry that cannot be written costs only itself: the others of its batch are delivered
// (and only then known), and DNS-SD's model text is cleaned before it becomes a name.
TEST_F(ScannerSession, AnUnwritableScannerCostsOnlyItself) {
  Batches batches;
  auto session = Open(batches);
  // The middle name is the four bytes S, C, hyphen and 0x01. The control byte makes that entry
  // unwritable, so three reports give one batch of two.
  slp_->ReportAll({scanner("SC-1", "192.0.2.5", "IPv4", "00:80:77:00:00:01"),
                   scanner(std::string("SC-\x01", 4), "192.0.2.6", "IPv4", "00:80:77:00:00:02"),
                   scanner("SC-3", "192.0.2.7", "IPv4", "00:80:77:00:00:03")});
  Run(300ms);
  ASSERT_EQ(batches.received.size(), 1u);
  EXPECT_EQ(batches.names(), (std::vector<std::string>{"SC-1|00:80:77:00:00:01", "SC-3|00:80:77:00:00:03"}));
  // Delivered ones are known; nothing else comes.
  slp_->Report(scanner("SC-1", "192.0.2.5", "IPv4", "00:80:77:00:00:01"));
  Run(300ms);
  EXPECT_EQ(batches.received.size(), 1u);
}

TEST_F(ScannerSession, DNSSDModelTextIsCleaned) {
  ScriptedNetService script;
  script.AddDomain("local.");
  // The model is six bytes, including 0x01 and a trailing NUL, and is listed as SC-9. The literal
  // is split because the 9 would otherwise be read as part of the hex escape.
  script.AddService(Printer("Scan", "_scanner._tcp.", {{"mdl", std::string("SC-\x01" "9\0", 6)}}, "192.0.2.13", 80));
  // The model is fine here, but the 0xFF in the service name is not valid UTF-8, so SC-8 must not
  // appear.
  script.AddService(Printer("Scan\xFF", "_scanner._tcp.", {{"mdl", "SC-8"}}, "192.0.2.14", 80));
  script.AddService(Printer("Scan2", "_scanner._tcp.", {{"mdl", "SC-7"}}, "192.0.2.15", 80));
  sources_.dnssd = [&](const char*) {
    auto c = std::make_unique<mDNSClient>(nullptr);
    // Each service the client asks for gets its own helper, all reading the same script. The
    // script is captured by reference and must outlive the session.
    c->SetServiceFactoryForTesting(
        [&] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script.SharedScript())); });
    return c;
  };
  Batches batches;
  auto session = Open(batches);
  ASSERT_TRUE(session->DNSSDRunning());
  for (int i = 0; i < 100 && batches.names().size() < 2; ++i) Run(50ms);
  // The loop above stops at two names. The extra time lets a wrongly listed third one arrive and
  // fail the exact comparison.
  Run(200ms);
  std::vector<std::string> names = batches.names();
  std::sort(names.begin(), names.end());
  // The service whose name is not valid text is left out; the others are listed.
  EXPECT_EQ(names, (std::vector<std::string>{"SC-7|", "SC-9|"}));
}

// KXPC scanner names from printers on loopback, through the real browse: made valid text
// before they are delivered, and the good ones beside them all delivered.
TEST_F(ScannerSession, KXPCScannerNamesAreCleaned) {
  std::vector<sim::KxpcResponder::Printer> printers;
  uint8_t last = 1;
  for (auto [address, name] : {std::pair{"127.0.0.11", std::string("SC-\x01" "1")},
                               std::pair{"127.0.0.12", std::string("SC-2\xff")},
                               std::pair{"127.0.0.13", std::string("SC-3")},
                               std::pair{"127.0.0.14", std::string("\x02\x03")}}) {
    sim::KxpcResponder::Printer p;
    p.address = address;
    // The counter gives the printers MAC addresses ending in 01 to 04 in list order, which ties
    // each cleaned name to its printer in the expected list.
    p.mac = {0x00, 0x80, 0x77, 0x00, 0x00, last++};
    p.model = "PX";
    p.scanner = name;
    printers.push_back(p);
  }
  sim::KxpcResponder responder("127.0.0.10", printers);
  ASSERT_TRUE(responder.ok());
  IoplexSetServicePort(kIoplexKXPCPort, responder.port());
  in_addr destination{};
  ::inet_pton(AF_INET, "127.0.0.10", &destination);
  IoplexSetKXPCBrowseDestination(destination);
  // The real endpoint replaces the fake, and SLP and the IPv6 list are switched off, so every name
  // received comes from the KXPC browse.
  sources_.kxpc = [] { return std::make_unique<KXPCEndpoint>(); };
  sources_.slp = [] { return nullptr; };
  sources_.ipv6 = [] { return nullptr; };
  Batches batches;
  auto session = Open(batches);
  ASSERT_TRUE(session->IsValid());
  for (int i = 0; i < 200 && batches.names().size() < 3; ++i) Run(50ms);
  Run(300ms);
  // The session is closed before the port and browse destination are put back, so no browse is
  // running while those shared settings change.
  session.reset();
  IoplexSetServicePort(kIoplexKXPCPort, 0);
  IoplexSetKXPCBrowseDestination(std::nullopt);
  std::vector<std::string> names = batches.names();
  std::sort(names.begin(), names.end());
  // The 0x01 is removed, the 0xFF becomes U+FFFD, and the name made only of control bytes leaves
  // nothing to list: four printers, three scanners.
  EXPECT_EQ(names, (std::vector<std::string>{"SC-1|00:80:77:00:00:01", "SC-2\xEF\xBF\xBD|00:80:77:00:00:02",
                                             "SC-3|00:80:77:00:00:03"}));
}

TEST_F(ScannerSession, DNSSDScannersAsBonjourEntries) {
  ScriptedNetService script;
  script.AddDomain("local.");
  script.AddService(Printer("Scan", "_scanner._tcp.", {{"mdl", "SC-9"}}, "192.0.2.13", 80));
  sources_.dnssd = [&](const char*) {
    auto c = std::make_unique<mDNSClient>(nullptr);
    c->SetServiceFactoryForTesting(
        [&] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script.SharedScript())); });
    return c;
  };
  Batches batches;
  auto session = Open(batches);
  ASSERT_TRUE(session->DNSSDRunning());
  // Waits at most 100 turns of 50 ms, about 5 s, and stops at the first batch.
  for (int i = 0; i < 100 && batches.received.empty(); ++i) Run(50ms);
  ASSERT_EQ(batches.received.size(), 1u);
  const Value e = batches.received[0].get(kInfoScannerList).at(0);
  EXPECT_EQ(e.get(kInfoTargetName).str(), "Scan._scanner._tcp.local.");
  EXPECT_EQ(e.get(kInfoScannerTargetType).str(), "Bonjour");
  EXPECT_FALSE(e.get(kInfoScannerName).str().empty());
}

TEST_F(ScannerSession, IOCTLsReachOnlyRunningDiscoveries) {
  Batches batches;
  auto session = Open(batches);
  // The interval travels in the pointer argument itself, not in memory it points to. Code 1 sets
  // the KXPC broadcast interval, 2 its unicast interval and 3 the SLP multicast interval; code 4
  // is refused with -1.
  EXPECT_EQ(session->IOCTL(1, reinterpret_cast<void*>(intptr_t{12000})), 0);
  EXPECT_EQ(kxpc_->broadcast, 12000);
  EXPECT_EQ(session->IOCTL(2, reinterpret_cast<void*>(intptr_t{3000})), 7);
  EXPECT_EQ(kxpc_->unicast, 3000);
  EXPECT_EQ(session->IOCTL(3, reinterpret_cast<void*>(intptr_t{4000})), 0);
  EXPECT_EQ(slp_->multicast, 4000);
  EXPECT_EQ(session->IOCTL(4, nullptr), -1);
  EXPECT_EQ(session->GetList(), nullptr);

  // Without IPv4 interfaces KXPC does not start; SLP runs over IPv6 alone.
  sources_.ipv4 = [] { return nullptr; };
  // Cleared so that it stays null unless the second session creates a KXPC endpoint. The first
  // session is still open and keeps its own fake.
  kxpc_ = nullptr;
  auto v6only = Open(batches);
  ASSERT_TRUE(v6only->IsValid());
  EXPECT_EQ(kxpc_, nullptr);
  EXPECT_FALSE(slp_->gotIPv4);
  EXPECT_TRUE(slp_->gotIPv6);
  EXPECT_EQ(v6only->IOCTL(1, reinterpret_cast<void*>(intptr_t{12000})), -1);
}

TEST_F(ScannerSession, InvalidWhenNoDiscoveryStarts) {
  sources_.ipv4 = [] { return nullptr; };
  sources_.ipv6 = [] { return nullptr; };
  Batches batches;
  // The temporary session is destroyed at the end of this statement. With DNS-SD absent by default
  // and both address lists null, none of the three discoveries can start.
  EXPECT_FALSE(Open(batches)->IsValid());
  EXPECT_EQ(IoplexCreateInfoSession(23, nullptr), nullptr);
}

TEST_F(ScannerSession, HostMayCloseFromItsCallbackAndPendingIsCapped) {
  Batches batches;
  auto session = Open(batches);
  std::vector<Value> many;
  // Each entry has its own number as MAC address, so none is dropped as a duplicate and only the
  // cap can bring kMaxEntries + 50 down to kMaxEntries.
  for (size_t i = 0; i < IoplexXPrnInfoScanner::kMaxEntries + 50; ++i)
    many.push_back(scanner("SC", "192.0.2.1", "IPv4", std::to_string(i)));
  slp_->ReportAll(many);
  // Set before the run loop turns, so the first batch already closes the session. Run must then
  // return normally although the session is gone, and the owner is null.
  batches.owner = &session;
  Run(300ms);
  ASSERT_EQ(batches.received.size(), 1u);
  EXPECT_EQ(batches.received[0].get(kInfoScannerList).size(), IoplexXPrnInfoScanner::kMaxEntries);
  EXPECT_EQ(session, nullptr);
}

TEST_F(ScannerSession, WithoutACallbackNothingIsKept) {
  // Open always installs Record, so the session is built directly here to leave the callback null.
  record_ = {nullptr, nullptr, nullptr, 0};
  auto session = std::make_unique<IoplexXPrnInfoScanner>(23, &record_, sources_);
  ASSERT_TRUE(session->IsValid());
  slp_->Report(scanner("SC", "192.0.2.1", "IPv4", "1"));
  Run(200ms);  // discarded, and nothing to call
}

}  // namespace
