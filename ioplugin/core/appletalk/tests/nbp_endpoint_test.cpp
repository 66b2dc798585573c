/*
 * Runs NBP lookups, name resolving and ZIP zone lists against simulated printers on a simulated
 * AppleTalk network. The fixture starts the hub and points the platform layer at its port; a test
 * then adds printers, makes the call and checks both the result and what the printer recorded as
 * received. With a router configured, the printer on the router's node answers the router's
 * requests as well. One test needs no network and feeds reply packets straight to the parser.
 */
#include "ioplex/appletalk/nbp_endpoint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "plat/ddp.h"
#include "sim/appletalk_printer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte is the length and the text follows without a terminating zero; a length of 0
// gives an empty string.
std::string Pascal(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Object, type and zone of a result record.
std::vector<std::string> Parts(const _OVNBPAddress& r) {
  std::vector<std::string> out;
  const uint8_t* p = r.name;
  for (int i = 0; i < 3; ++i) {
    out.push_back(Pascal(p));
    // Steps over the text and its length byte to the next string: "Sales" takes 6 bytes.
    p += p[0] + 1;
  }
  return out;
}

// Per-test network. The hub is declared before the printers, so it is destroyed after them.
class NbpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    // The hub's port is asked for after the start has succeeded; a failed start leaves SetUp at
    // the assertion above.
    plat::ddp::setHubPort(hub_.port());
    AppleTalkInitialize();
  }
  void TearDown() override {
    // Printers stop while the hub and the AppleTalk layer are still up.
    for (auto& p : printers_) p->stop();
    AppleTalkTerminate();
    plat::ddp::setHubPort(0);
  }
  sim::AppleTalkPrinter& AddPrinter(sim::AppleTalkPrinter::Settings s) {
    // The vector holds pointers, so a reference returned earlier stays valid when a later printer
    // makes the vector grow.
    printers_.push_back(std::make_unique<sim::AppleTalkPrinter>(s));
    EXPECT_TRUE(printers_.back()->start());
    return *printers_.back();
  }
  // Replaces the hub's settings with ones that name a router on the given node and the zone
  // "Sales". Tests give the router the same node as their printer, so that printer sees the
  // requests meant for the router.
  void UseRouter(uint8_t node) { hub_.setConfig({100, 10, true, 100, node, "Sales"}); }

  plat::ddp::Hub hub_{{100, 10, false, 0, 0, {}}};
  std::vector<std::unique_ptr<sim::AppleTalkPrinter>> printers_;
};

sim::AppleTalkPrinter::Settings Named(uint8_t node, std::vector<std::string> names) {
  sim::AppleTalkPrinter::Settings s;
  s.node = node;
  s.names = std::move(names);
  return s;
}

TEST_F(NbpTest, WithARouterTheLookupGoesToItWithItsZone) {
  UseRouter(20);
  auto& printer = AddPrinter(Named(20, {"Front Desk:ORVEKZQ2"}));
  NBPEndpoint nbp;
  _OVNBPAddressList* list = nullptr;
  // The count goes in as the largest number of results wanted and comes back as the number found.
  long count = 10;
  ASSERT_EQ(nbp.NBPLookup("=:ORVEKZQ2@*", &list, &count), 0);
  ASSERT_EQ(count, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Parts(list->record), (std::vector<std::string>{"Front Desk", "ORVEKZQ2", "Sales"}));
  EXPECT_EQ(list->record.address.node, 20);
  EXPECT_EQ(list->record.address.socket, printer.listener().socket);
  // The list form is released with its own function, while the array form in the next test goes to
  // std::free.
  NBPFreeAddressList(list);
  const Bytes sent = printer.stats().lastLookup;
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(sent[0], 0x11);  // BrRq, one tuple
  EXPECT_EQ(sent[4], 10);    // our node, to answer to
  // The name asked for ended in "*"; the request that reached the router carries the real zone in
  // its place.
  EXPECT_EQ(std::string(sent.end() - 5, sent.end()), "Sales");
}

TEST_F(NbpTest, WithoutARouterALookupIsBroadcastAndOneResultIsKeptPerNode) {
  auto& first = AddPrinter(Named(20, {"Upstairs:ORVEKZQ2", "Upstairs Fax:ORVEKZQ2"}));
  AddPrinter(Named(21, {"Downstairs:ORVEKZQ2"}));
  AddPrinter(Named(22, {"Scanner:OTHER"}));
  NBPEndpoint nbp;
  _OVNBPAddress* array = nullptr;
  long count = 10;
  ASSERT_EQ(nbp.NBPLookup("=:ORVEKZQ2@*", &array, &count), 0);
  // Four names on three nodes give two results: node 20 has two matching names but counts once,
  // and node 22 has another type.
  ASSERT_EQ(count, 2);
  std::vector<std::string> objects;
  for (long i = 0; i < count; ++i) objects.push_back(Parts(array[i])[0]);
  // The printers may answer in either order, so the names are sorted before they are compared.
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<std::string>{"Downstairs", "Upstairs"}));
  std::free(array);
  const Bytes sent = first.stats().lastLookup;
  EXPECT_EQ(sent[0], 0x21);  // LkUp
  EXPECT_EQ(sent.back(), '*');

  // A maximum of 1 with two answering gives no result at all.
  count = 1;
  // The array variable still holds the pointer freed above, so the null checked below must have
  // been stored by this call.
  ASSERT_EQ(nbp.NBPLookup("=:ORVEKZQ2@*", &array, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(array, nullptr);
}

TEST_F(NbpTest, ResolveFindsThePrinterByItsName) {
  auto& printer = AddPrinter(Named(20, {"Front Desk:ORVEKZQ2"}));
  NBPEndpoint nbp;
  _XDDPAddress a{};
  ASSERT_EQ(nbp.ResolveAddress("Front Desk:ORVEKZQ2@*", &a), 0);
  EXPECT_EQ(a.node, 20);
  EXPECT_EQ(a.socket, printer.listener().socket);
  EXPECT_EQ(XDDPAddressNetwork(a), 100);
  // A well-formed name that nobody answers to gives -1, unlike the -50 for a malformed one.
  EXPECT_EQ(nbp.ResolveAddress("Back Office:ORVEKZQ2@*", &a), -1);
}

TEST_F(NbpTest, MalformedNamesAndArguments) {
  NBPEndpoint nbp;
  _OVNBPAddressList* list = nullptr;
  long count = 5;
  // A type of 33 characters is one more than NBP's 32. The string is a named variable because the
  // table below keeps a pointer into it.
  const std::string longType = "=:" + std::string(33, 'T') + "@*";
  const char* bad[] = {"", "nocolon@*", "a:nozone", ":T@*", "a:@*", "a:T@", longType.c_str()};
  for (const char* name : bad) {
    // Set again for each name, so that a count changed by one call cannot be what makes the next
    // one fail.
    count = 5;
    EXPECT_EQ(nbp.NBPLookup(name, &list, &count), -50) << name;
  }
  count = 0;
  EXPECT_EQ(nbp.NBPLookup("=:T@*", &list, &count), -50);
  count = 1001;
  EXPECT_EQ(nbp.NBPLookup("=:T@*", &list, &count), -50);
  EXPECT_EQ(nbp.NBPLookup(nullptr, &list, &count), -50);
  _XDDPAddress a;
  EXPECT_EQ(nbp.ResolveAddress("broken", &a), -50);
}

TEST(NbpReplyTest, TuplesAreReadUntilTheFirstBadOne) {
  struct Case {
    const char* what;
    Bytes packet;
    bool accepted;
    std::vector<std::string> objects;
  } cases[] = {
      {"two tuples", {0x32, 7, 0, 100, 20, 130, 1, 1, 'A', 1, 'T', 1, '*', 0, 100, 21, 130, 1, 1, 'B', 1, 'T', 1, '*'},
       true, {"A", "B"}},
      {"second tuple cut", {0x32, 7, 0, 100, 20, 130, 1, 1, 'A', 1, 'T', 1, '*', 0, 100, 21}, true, {"A"}},
      {"string of 33", [] {
         // Built in code to get 33 text bytes that are really there: the tuple is refused for its
         // length, not for being cut short.
         Bytes b{0x31, 7, 0, 100, 20, 130, 1, 33};
         b.insert(b.end(), 33, 'x');
         b.insert(b.end(), {1, 'T', 1, '*'});
         return b;
       }(), true, {}},
      {"length beyond the packet", {0x31, 7, 0, 100, 20, 130, 1, 9, 'A'}, true, {}},
      {"a lookup, not a reply", {0x21, 7, 0, 100, 20, 130, 1, 1, 'A', 1, 'T', 1, '*'}, false, {}},
      {"another lookup's identifier", {0x31, 8, 0, 100, 20, 130, 1, 1, 'A', 1, 'T', 1, '*'}, false, {}},
      {"no tuples", {0x30, 7}, false, {}},
      {"one byte", {0x31}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> objects;
    // The packets are read as replies to lookup 7. The first byte holds the packet kind in its
    // upper half and the number of tuples in its lower half, so 0x32 announces two tuples. A reply
    // whose first tuple is bad is still accepted and merely yields no names, whereas a wrong kind
    // or identifier refuses the whole packet.
    const bool ok = ReadNBPReply(c.packet.data(), static_cast<long>(c.packet.size()), 7,
                                 [](void* ctx, const NBPTuple& t) { static_cast<std::vector<std::string>*>(ctx)->push_back(t.object); },
                                 &objects);
    EXPECT_EQ(ok, c.accepted) << c.what;
    EXPECT_EQ(objects, c.objects) << c.what;
  }
}

TEST_F(NbpTest, TheZoneListIsAskedForInStepsAndSorted) {
  UseRouter(20);
  sim::AppleTalkPrinter::Settings s = Named(20, {});
  // 42 floors, three more names and "Alpha" make 46; erasing the first floor leaves 45.
  for (int i = 0; i < 42; ++i) s.routerZones.push_back("Floor " + std::to_string(100 + i));
  s.routerZones.insert(s.routerZones.end(), {"Zone2", "alpha", "Zone"});
  s.routerZones.push_back("Alpha");
  s.routerZones.erase(s.routerZones.begin());  // 45 in all
  s.zonesPerReply = 20;
  auto& router = AddPrinter(s);
  ZIPEndpoint zip;
  unsigned char* zones = nullptr;
  long count = 0;
  ASSERT_EQ(zip.GetZoneList(&zones, &count), 0);
  ASSERT_EQ(count, 45);
  // Indexes count from 1 and advance by what the last reply held: 20 names, 20 more, then the last
  // 5.
  EXPECT_EQ(router.stats().zoneStartIndexes, (std::vector<uint16_t>{1, 21, 41}));
  std::vector<std::string> names;
  // Results lie in fixed slots of 33 bytes, a length byte and up to 32 characters, however short
  // the name is.
  for (long i = 0; i < count; ++i) names.push_back(Pascal(zones + 33 * i));
  std::free(zones);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names[0], "Alpha");
  EXPECT_EQ(names[count - 3], "Zone");
  EXPECT_EQ(names[count - 2], "Zone2");
  EXPECT_EQ(names[count - 1], "alpha");  // lower case after upper case
  EXPECT_EQ(zip.GetZoneList(nullptr, &count), -50);
}

// Names are packed behind their length bytes: short names are not capped at 1000 slots.
TEST_F(NbpTest, AZoneListOfShortNamesIsNotCappedAtAThousand) {
  UseRouter(20);
  sim::AppleTalkPrinter::Settings s = Named(20, {});
  char name[8];
  // Each name is 5 characters and takes 6 bytes with its length byte, so 1500 of them pack into
  // 9000 bytes.
  for (int i = 0; i < 1500; ++i) {
    std::snprintf(name, sizeof name, "Z%04d", i);
    s.routerZones.push_back(name);
  }
  // 90 names of 6 bytes make 540 bytes, which still fits the 578 data bytes of one ATP packet.
  s.zonesPerReply = 90;
  AddPrinter(s);
  ZIPEndpoint zip;
  unsigned char* zones = nullptr;
  long count = 0;
  ASSERT_EQ(zip.GetZoneList(&zones, &count), 0);
  EXPECT_EQ(count, 1500);
  // Without this guard a failed count of 0 would index before the start of the result.
  if (count > 0) {
    EXPECT_EQ(Pascal(zones), "Z0000");
    EXPECT_EQ(Pascal(zones + 33 * (count - 1)), "Z1499");
  }
  std::free(zones);
}

TEST_F(NbpTest, WithoutARouterTheZoneListIsThisZone) {
  ZIPEndpoint zip;
  unsigned char* zones = nullptr;
  long count = 0;
  ASSERT_EQ(zip.GetZoneList(&zones, &count), 0);
  ASSERT_EQ(count, 1);
  // With no router to ask, the call still succeeds and names the local zone by its wildcard.
  EXPECT_EQ(Pascal(zones), "*");
  std::free(zones);
}

}  // namespace
