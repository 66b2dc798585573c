// What changes while a browse runs, against a real avahi-daemon on lo (IPv4 and IPv6): a
// host with several addresses, a withdrawn service, a TXT record changed in place, and a
// daemon restart. On a scaled clock, so the 30 s re-resolve comes in about a second; avahi's
// own timing stays real. Printers' address records name documentation addresses only.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

#include "avahi_fixture.h"
#include "avahi_publisher.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "test_records.h"

using plat::Value;
using namespace std::chrono_literals;

namespace {

constexpr double kClockScale = 30;
// Clock time: 10 s of real time at the scale above.
constexpr plat::Duration kWait = 300s;

AvahiFixture* avahi = nullptr;
AvahiPublisher* publisher = nullptr;

// Positions in the fixture's publisher list, which follow the order of the Publish calls in SetUp:
// Steady PX is 0 and Lost PX is 1. Reordering those calls makes the restart test stop the wrong
// publisher.
enum PublisherIndex : size_t { kSteady, kLost };

// Starts the daemon and the first set of records once, ahead of the tests, which share them. The
// order of the tests therefore matters: one withdraws a service and changes a record, another
// restarts the daemon.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    avahi = new AvahiFixture(AvahiFixture::Families::IPv4AndIPv6);
    ASSERT_TRUE(avahi->ok()) << avahi->error();
    ASSERT_TRUE(avahi->Publish({"-s", "-H", "printer1.local", "Steady PX", "_ipp._tcp", "631", "product=(ORVEK PX-1)"}));
    ASSERT_TRUE(avahi->Publish({"-s", "-H", "printer1.local", "Lost PX", "_ipp._tcp", "631", "product=(ORVEK PX-2)"}));
    ASSERT_TRUE(avahi->Publish({"-a", "-R", "printer1.local", "192.0.2.50"}));
    ASSERT_TRUE(avahi->WaitForPublished());
    // Created after the fixture, whose constructor points DBUS_SYSTEM_BUS_ADDRESS at the private
    // bus.
    publisher = new AvahiPublisher();
    ASSERT_TRUE(publisher->ok());
    ASSERT_TRUE(publisher->PublishHost("multi.local", {"192.0.2.60", "192.0.2.61", "2001:db8::60"}));
    ASSERT_TRUE(publisher->PublishService("Multi PX", "_ipp._tcp", "multi.local", 631, {"product=(ORVEK PX-6)"}));
    ASSERT_TRUE(publisher->PublishService("Changing PX", "_pdl-datastream._tcp", "multi.local", 9100,
                                          {"product=(ORVEK PX-7)"}));
    ASSERT_TRUE(publisher->PublishService("Gone PX", "_ipp._tcp", "printer1.local", 631, {"product=(ORVEK PX-8)"}));
  }
  void TearDown() override {
    // Goes before the fixture, so the publisher is destroyed while the daemon and the bus still
    // run.
    delete publisher;
    publisher = nullptr;
    delete avahi;
    avahi = nullptr;
  }
};

// Builds the raw sockaddr_in6 bytes for comparison with a result's address entries. The zeroed
// struct matters, because flow information and scope are compared too; an address carrying a scope
// would not match.
std::vector<uint8_t> IPv6Address(const char* text, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &sa.sin6_addr);
  const auto* p = reinterpret_cast<const uint8_t*>(&sa);
  return {p, p + sizeof sa};
}

// Matches name and type exactly, so type needs the trailing dot the list uses, as in "_ipp._tcp.";
// without a match the result is a null Value.
Value Find(const Value& list, std::string_view name, std::string_view type) {
  for (const Value& r : list.items())
    if (r.get("Name").str() == name && r.get("Type").str() == type) return r;
  return {};
}

std::set<std::vector<uint8_t>> Addresses(const Value& result) {
  std::set<std::vector<uint8_t>> out;
  for (const Value& a : result.get("sockaddrArray").items()) out.emplace(a.bytes().begin(), a.bytes().end());
  return out;
}

const std::set<std::vector<uint8_t>> kMultiAddresses = {
    IPv4Address("192.0.2.60", 631), IPv4Address("192.0.2.61", 631), IPv6Address("2001:db8::60", 631)};

TEST(DNSSDAvahiChanges, EveryAddressOfAHostAtOnceAndNoFlips) {
  DNSHelper helper;
  CallbackLog log;
  ASSERT_EQ(helper.Open(kDNSSDTypeAll, &CallbackLog::Record, &log), 0);
  ASSERT_TRUE(WaitFor([&] { return log.Count(kDNSSDServiceAdded, "Multi PX") == 1; }, kWait));
  EXPECT_EQ(Addresses(Find(helper.GetList(), "Multi PX", "_ipp._tcp.")), kMultiAddresses)
      << "the first report already holds every address";
  // Each round of the re-resolve timer finds the same addresses: they never flip.
  ASSERT_TRUE(WaitFor([&] { return log.Count(kDNSSDServiceResolvedAgain, "Multi PX") >= 2; }, kWait));
  helper.Close();
  // Reads the events without log.mutex, so it has to follow Close; it covers the first report and
  // the later ones for this printer.
  for (const auto& [v, kind] : log.events) {
    if (v.get("Name").str() != "Multi PX") continue;
    EXPECT_EQ(Addresses(v), kMultiAddresses) << "kind " << kind;
  }

  const Value one = helper.ResolveService(Value::string("Multi PX._ipp._tcp.local."), kDNSSDTypeIPP, 60000);
  EXPECT_EQ(Addresses(one), kMultiAddresses);

  // Any one of its addresses finds it.
  for (const char* address : {"192.0.2.61", "2001:db8::60"}) {
    SCOPED_TRACE(address);
    // Each lookup gets a single address, so a match cannot come from another one in the list.
    Value ips = Value::array();
    ips.append(Value::string(address));
    EXPECT_EQ(helper.ReverseBonjourName(ips, Value(), kDNSSDTypeIPP, 60000).get("Name").str(), "Multi PX");
  }

  // The client facade has to pass on the same three entries, two IPv4 and one IPv6.
  mDNSClient facade(nullptr);
  EXPECT_EQ(facade.ResolveDNSHelperDictionary(Value::string("Multi PX._ipp._tcp.local."), kDNSSDTypeIPP, 60000, 0)
                .get("sockaddrArray")
                .size(),
            3u);
}

TEST(DNSSDAvahiChanges, WithdrawnAndChangedServices) {
  DNSHelper helper;
  CallbackLog log;
  ASSERT_EQ(helper.Open(kDNSSDTypeAll, &CallbackLog::Record, &log), 0);
  // Both printers must be known before anything changes; a service withdrawn before its add was
  // reported might never show up as removed.
  ASSERT_TRUE(WaitFor([&] {
    return log.Count(kDNSSDServiceAdded, "Gone PX") == 1 && log.Count(kDNSSDServiceAdded, "Changing PX") == 1;
  }, kWait));
  EXPECT_EQ(Find(helper.GetList(), "Changing PX", "_pdl-datastream._tcp.").get("Product").str(), "PX-7");

  publisher->Withdraw("Gone PX");
  ASSERT_TRUE(WaitFor([&] { return log.Count(kDNSSDServiceRemoved, "Gone PX") == 1; }, kWait));
  EXPECT_TRUE(Find(helper.GetList(), "Gone PX", "_ipp._tcp.").isNull());

  ASSERT_TRUE(publisher->UpdateTXT("Changing PX", "_pdl-datastream._tcp", {"product=(ORVEK PX-9)"}));
  // Runs while the browse is live, so it takes the log's lock. The first re-resolve event that
  // carries PX-9 decides the outcome, and it must hold all three addresses of multi.local, not
  // just the new text.
  auto updated = [&] {
    std::lock_guard<std::mutex> lock(log.mutex);
    for (const auto& [v, kind] : log.events)
      if (kind == kDNSSDServiceResolvedAgain && v.get("Name").str() == "Changing PX" && v.get("Product").str() == "PX-9")
        return Addresses(v).size() == 3;
    return false;
  };
  ASSERT_TRUE(WaitFor(updated, kWait)) << "a changed TXT record comes as an update";
  EXPECT_EQ(Find(helper.GetList(), "Changing PX", "_pdl-datastream._tcp.").get("Product").str(), "PX-9");
  EXPECT_EQ(log.Count(kDNSSDServiceAdded, "Changing PX"), 1u) << "an update, not a new printer";
  helper.Close();
}

// Last: the daemon restart ends the in-test publisher's records.
TEST(DNSSDAvahiChanges, BrowseOutlivesADaemonRestart) {
  DNSHelper helper;
  CallbackLog log;
  ASSERT_EQ(helper.Open(kDNSSDTypeIPP, &CallbackLog::Record, &log), 0);
  ASSERT_TRUE(WaitFor([&] {
    return log.Count(kDNSSDServiceAdded, "Steady PX") == 1 && log.Count(kDNSSDServiceAdded, "Lost PX") == 1;
  }, kWait));

  // The printers announce themselves again to the new daemon, except the one that went away
  // meanwhile; avahi-publish itself ends with its daemon.
  avahi->StopDaemon();
  // Stopping reaps the ended process and leaves -1 in its slot, so the numbering of later
  // publishers is unchanged.
  avahi->StopPublisher(kSteady);
  avahi->StopPublisher(kLost);
  ASSERT_TRUE(avahi->StartDaemon()) << avahi->error();
  // SetUp made three Publish calls, numbers 0 to 2, so the new ones are 3, 4 and 5, and each is
  // waited for by its own log.
  size_t next = 3;
  for (const std::vector<std::string>& args : {
           // The address comes first, so printer1.local exists before the services that point to
           // it.
           std::vector<std::string>{"-a", "-R", "printer1.local", "192.0.2.50"},
           std::vector<std::string>{"-s", "-H", "printer1.local", "Steady PX", "_ipp._tcp", "631", "product=(ORVEK PX-1)"},
           std::vector<std::string>{"-s", "-H", "printer1.local", "New PX", "_ipp._tcp", "631", "product=(ORVEK PX-3)"}}) {
    ASSERT_TRUE(avahi->Publish(args));
    ASSERT_TRUE(avahi->WaitForPublished(next, 1)) << avahi->PublisherLog(next);
    ++next;
  }

  // Waits for both effects of the restart before the negative checks, since Steady PX not being
  // removed proves little until the browse has caught up with the new daemon.
  ASSERT_TRUE(WaitFor([&] {
    return log.Count(kDNSSDServiceRemoved, "Lost PX") == 1 && log.Count(kDNSSDServiceAdded, "New PX") == 1;
  }, kWait));
  EXPECT_EQ(log.Count(kDNSSDServiceRemoved, "Steady PX"), 0u);
  EXPECT_EQ(log.Count(kDNSSDServiceAdded, "Steady PX"), 1u) << "still known: not added twice";
  const Value list = helper.GetList();
  EXPECT_FALSE(Find(list, "Steady PX", "_ipp._tcp.").isNull());
  EXPECT_FALSE(Find(list, "New PX", "_ipp._tcp.").isNull());
  EXPECT_TRUE(Find(list, "Lost PX", "_ipp._tcp.").isNull());
  helper.Close();
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the environment and the tests run, so that their waits on the clock use the same
  // scale throughout.
  plat::useScaledClock(kClockScale);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new Environment);
  return RUN_ALL_TESTS();
}
