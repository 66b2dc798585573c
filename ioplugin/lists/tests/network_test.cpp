// Network printers: the KXPC browse and direct probes merged with DNS-SD, and a discovery
// session on the test's run loop over loopback KXPC printers, scripted DNS-SD and the
// simulated USB bus.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/discovery_session.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "dnssd_stubs.h"
#include "ioplex/ticks.h"
#include "ioplex/net/snmp_endpoint.h"
#include "kxpc_printers.h"
#include "plat/runloop.h"
#include "snmp_agents.h"
#include "test_records.h"
#include "test_root.h"
#include "usb_printer/usb_printer.h"

using lists_test::IP;
using lists_test::Kxpc;
using plat::Value;
using sim::KxpcResponder;

namespace {

// A close that waits for its step, not for the browse: well below the KXPC browse's 8 s
// of clock time (400 real ms on the scaled clock), with room for a loaded machine.
constexpr auto kPromptClose = std::chrono::milliseconds(250);

Value S(const char* s) { return Value::string(s); }

std::vector<std::string> Models(const Value& list) {
  std::vector<std::string> out;
  for (const Value& e : list.items()) {
    const Value address = e.contains(kDNSSDEntryAddressKey) ? e.get(kDNSSDEntryAddressKey) : e;
    out.emplace_back(IoplexAddressCopyValue(address, "Product").str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Network : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kxpc_.ok());
    IoplexSetServicePort(kIoplexKXPCPort, kxpc_.port());
    IoplexSetKXPCBrowseDestination(IP("127.0.0.10"));
    // DNS-SD leaves loopback addresses out, so these printers have documentation addresses;
    // nothing is sent to them.
    script_.AddService(Printer("Office", "_printer._tcp.", {{"product", "(ORVEK PX-300)"}}, "192.0.2.31", 515));
    script_.AddService(Printer("Desk", "_printer._tcp.", {{"product", "(ORVEK PX-400)"}}, "192.0.2.32", 515));
    lists_test::UseScriptedDNSSD(script_);
    plat::usb::useBus(bus_);
  }
  void TearDown() override {
    IoplexSetFacadeFactoryForTesting({});
    IoplexSetServicePort(kIoplexKXPCPort, 0);
    IoplexSetKXPCBrowseDestination(std::nullopt);
    plat::usb::useBus(nullptr);
    IoplexXPrnInfo::SetBuildersForTesting({});
  }
  static Value Catalogue() {
    Value list = Value::array();
    for (const char* name : {"PX-100", "PX-200", "PX-300", "PX-USB"}) {
      Value line = Value::dictionary();
      line.set(kInfoPrinterName, S(name));
      line.set(kInfoInterface, S("9"));
      line.set(kInfoPMInfo, S("0"));
      line.set(kInfoDisplayName, S(name));
      line.set(kInfoPMName, S("PM"));
      list.append(line);
    }
    Value c = Value::dictionary();
    c.set(kInfoPrinterList, list);
    return c;
  }
  // A TCP/IP session still in its first pass after ms of clock time: its close is prompt.
  static void CloseWhileTheFirstPassRunsAfter(uint32_t ms) {
    const Value catalogue = Catalogue();
    IoplexXPrnInfoSearchRecordB record{};
    record.catalogue = catalogue.node();
    record.interfaces = kInfoInterfaceTCPIP;
    record.notify = [](void*, PlatRef) {};
    auto session = std::make_unique<IoplexXPrnInfo>(11, &record);
    ASSERT_TRUE(session->IsValid());
    OVSleep(ms);
    EXPECT_EQ(session->PassCount(), 0);
    const auto start = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptClose);
  }

  lists_test::TestRoot root_{"10.9"};
  KxpcResponder kxpc_{"127.0.0.10", {Kxpc("127.0.0.11", 1, "PX-100"), Kxpc("127.0.0.12", 2, "PX-200")}};
  ScriptedNetService script_;
  std::shared_ptr<plat::usb::SimBus> bus_ = std::make_shared<plat::usb::SimBus>();
};

}  // namespace

TEST_F(Network, KXPCAndDNSSDMergeIntoOneListPerPrinter) {
  auto facade = IoplexCreateFacade(nullptr);
  ASSERT_EQ(facade->Open(1, nullptr, nullptr), 0);
  Value direct = Value::array();
  direct.append(S("127.0.0.12"));
  const Value whole = CreateTCPIPPrinterAddressArray(facade.get(), true, direct, nullptr);
  facade->Close();
  EXPECT_EQ(Models(whole), (std::vector<std::string>{"PX-100", "PX-200", "PX-300", "PX-400"}));
  for (const Value& e : whole.items()) EXPECT_GE(e.get(kDNSSDEntryIPListKey).size(), 1u);
  // Bare addresses, KXPC alone.
  const Value bare = CreateTCPIPPrinterAddressArray(nullptr, false, Value(), nullptr);
  EXPECT_EQ(Models(bare), (std::vector<std::string>{"PX-100", "PX-200"}));
  for (const Value& a : bare.items()) EXPECT_EQ(IoplexAddressGetNativeType(a), kIoplexNativeTCPIP);
}

TEST_F(Network, DiscoverySessionListsUSBAndNetworkPrintersOfTheCatalogue) {
  ovsim::UsbPrinterSetup usb;
  usb.productID = 0x1200;
  usb.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-USB;CLS:PRINTER;";
  usb.serial = "U1";
  bus_->add(std::make_shared<ovsim::SimUsbPrinter>(usb));
  struct Notes {
    std::vector<Value> results;
    std::vector<uint32_t> ticks;
    static void Notify(void* self, PlatRef r) {
      auto* n = static_cast<Notes*>(self);
      n->results.push_back(Value::share(r).deepCopy());
      n->ticks.push_back(XTickCount());
    }
  } notes;
  const Value catalogue = Catalogue();
  IoplexXPrnInfoSearchRecordB record{};
  record.catalogue = catalogue.node();
  record.interfaces = 15;
  record.intervalSeconds = 1;
  record.notify = Notes::Notify;
  record.notifyUserData = &notes;
  auto session = std::make_unique<IoplexXPrnInfo>(11, &record);
  ASSERT_TRUE(session->IsValid());
  plat::RunLoop::current().runUntil([&] { return notes.results.size() >= 2; }, std::chrono::seconds(120));
  EXPECT_EQ(session->SearchedInterfaces(), 9u);
  // Close while the next pass waits for its first KXPC browse.
  const auto start = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptClose);
  ASSERT_GE(notes.results.size(), 2u);
  for (size_t i = 0; i < notes.results.size(); ++i) {
    const Value r = notes.results[i];
    EXPECT_EQ(r.get(kInfoScanCount).asInteger(), static_cast<int64_t>(i + 1));
    std::vector<std::string> names;
    for (const Value& e : r.get(kInfoPrinterList).items()) names.emplace_back(e.get(kInfoPrinterName).str());
    // USB first, then TCP/IP in the order the printers first appeared.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "PX-USB");
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PX-USB", "PX-100", "PX-200", "PX-300"}));
    if (i) {
      EXPECT_GE(notes.ticks[i] - notes.ticks[i - 1], 59u);
    }
  }
  // The second pass kept the first pass's entries.
  EXPECT_EQ(notes.results[0].get(kInfoPrinterList), notes.results[1].get(kInfoPrinterList));
}

TEST_F(Network, CloseDuringTheFirstBrowse) {
  // The first KXPC browse takes at least 5 s of clock time.
  CloseWhileTheFirstPassRunsAfter(1500);
}

TEST_F(Network, V3ListOfNetworkPrintersWithAndWithoutStatus) {
  // SNMP agents on the KXPC printers' addresses: .11 answers its status, .12 stays silent.
  lists_test::SnmpAgents agents({"127.0.0.11", "127.0.0.12"}, [](size_t agent, const ionet_test::Bytes& request) {
    std::vector<lists_test::SnmpAgents::Reply> out;
    if (agent == 0)
      out.push_back({lists_test::SnmpAgents::Answer(request, IoplexSNMPStatusOID() + ".1",
                                                    {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n'})});
    return out;
  });
  ASSERT_TRUE(agents.ok());
  IoplexSetServicePort(kIoplexSNMPPort, agents.port());
  // Only the loopback printers: with status, every listed network printer is asked.
  Value catalogue = Catalogue();
  Value lines = Value::array();
  for (const Value& lineRef : catalogue.get(kInfoPrinterList).items()) {
    Value line = lineRef;
    line.set(kInfoAttribute, S("5"));
    if (line.get(kInfoPrinterName).str() != "PX-300") lines.append(line);
  }
  catalogue.set(kInfoPrinterList, lines);
  struct Case {
    int32_t options;
    bool status;
  } cases[] = {{0, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    IoplexXPrnInfoV3Record record{kInfoInterfaceTCPIP, catalogue.node(), nullptr, c.options};
    auto session = IoplexCreateInfoSession(21, &record);
    ASSERT_NE(session, nullptr);
    const Value list = Value::share(session->GetList());
    std::vector<std::string> names;
    for (const Value& e : list.get(kInfoPrinterList).items()) {
      names.push_back(std::string(e.get(kInfoPrinterName).str()) + "@" + std::string(e.get(kInfoTargetName).str()));
      EXPECT_EQ(e.get(kInfoIOXType).asInteger(), 4);
      const IoplexAddress address = IoplexAddressCreateFromDataRef(e.get(kInfoAddress));
      EXPECT_EQ(IoplexAddressCopyValue(address, "Attribute").str(), "5");
      const bool answered = c.status && e.get(kInfoPrinterName).str() == "PX-100";
      EXPECT_EQ(e.contains(kInfoStatus), answered) << e.get(kInfoPrinterName).str();
    }
    std::sort(names.begin(), names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "PX-100@127.0.0.11") != names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "PX-200@127.0.0.12") != names.end());
    EXPECT_EQ(names.size(), 2u);
  }
  IoplexSetServicePort(kIoplexSNMPPort, 0);
}

TEST_F(Network, OneTypedInAddressIsProbed) {
  Value parameter = Value::dictionary();
  parameter.set(kInfoTCPIPAddress, S("127.0.0.12"));
  auto session = IoplexCreateInfoSession(4, parameter.node());
  const Value entry = Value::share(session->GetList());
  ASSERT_FALSE(entry.isNull());
  EXPECT_EQ(entry.get(kInfoPrinterName).str(), "PX-200");
  EXPECT_EQ(entry.get(kInfoIOXType).asInteger(), 4);
  EXPECT_EQ(entry.get(kInfoPacketType).asInteger(), 3);
  EXPECT_FALSE(entry.get(kInfoTargetName).str().empty());
  EXPECT_EQ(IoplexAddressCopyValue(IoplexAddressCreateFromDataRef(entry.get(kInfoAddress)), "Product").str(), "PX-200");
  // A host nobody answers for gives nothing.
  Value silent = Value::dictionary();
  silent.set(kInfoTCPIPAddress, S("127.0.0.99"));
  EXPECT_EQ(IoplexCreateInfoSession(4, silent.node())->GetList(), nullptr);
}

namespace {

// A DNS-SD service whose first browse never ends: only a close gets a builder past it.
class EndlessBrowse : public lists_test::StubDNSSDService {
 public:
  int IsFirstBrowsing() override { return 0; }
};

}  // namespace

TEST_F(Network, CloseDuringTheFirstDNSSDBrowse) {
  lists_test::UseDNSSDServices([] { return std::make_unique<EndlessBrowse>(); });
  // Past the KXPC browse (at most 8 s of clock time), into the DNS-SD wait.
  CloseWhileTheFirstPassRunsAfter(10000);
}

// Text from the network is made valid before it enters a result: one odd DNS-SD printer
// never empties the list, a product is cleaned, a service whose name is not valid text is
// dropped, and a name that is valid text (a tab included) is kept unchanged.
TEST_F(Network, OddDNSSDTextIsCleanedOrDroppedAndNeverEmptiesTheList) {
  struct Row {
    std::string name, product;
    const char* address;
    const char* listedAs;  // the product listed, or nullptr: not listed
  };
  const std::string longModel(70, 'L');
  const Row rows[] = {
      {"Ctl", std::string("(ORVEK PX-5\x01" "00)"), "192.0.2.41", "PX-500"},
      {"Nul", std::string("(ORVEK PX-600\0)", 15), "192.0.2.42", "PX-600"},
      {"Bad\xFFName", "(ORVEK PX-700)", "192.0.2.43", nullptr},
      {"Tab\tName \"q\" \\", "(ORVEK PX-800)", "192.0.2.44", "PX-800"},
      {"Sep", "(ORVEK PX-9\xE2\x80\xA8" "00)", "192.0.2.45", "PX-900"},
      {"Stray", "(ORVEK PX-\xFF)", "192.0.2.46", "PX-\xEF\xBF\xBD"},
      {"Long", "(ORVEK " + longModel + ")", "192.0.2.47", nullptr},
      {"Empty", "(ORVEK \x01)", "192.0.2.48", nullptr},
  };
  for (const Row& r : rows)
    script_.AddService(Printer(r.name, "_printer._tcp.", {{"product", r.product}}, r.address, 515));

  // The DNS-SD list itself: every printer that can be listed is, by its unchanged name.
  auto facade = IoplexCreateFacade(nullptr);
  ASSERT_EQ(facade->Open(1, nullptr, nullptr), 0);
  for (int i = 0; i < 400 && !facade->IsFirstBrowsing(); ++i) OVSleep(50);
  const Value list = facade->CreateList();
  facade->Close();
  std::vector<std::string> products, targets;
  for (const Value& e : list.items()) {
    const IoplexAddress a = e.get(kDNSSDEntryAddressKey);
    products.emplace_back(IoplexAddressCopyValue(a, "Product").str());
    targets.emplace_back(IoplexAddressCopyValue(a, "Target").str());
  }
  std::sort(products.begin(), products.end());
  EXPECT_EQ(products, (std::vector<std::string>{"PX-300", "PX-400", "PX-500", "PX-600", "PX-800", "PX-900",
                                                "PX-\xEF\xBF\xBD"}));
  EXPECT_NE(std::find(targets.begin(), targets.end(), "Tab\tName \"q\" \\._printer._tcp.local."), targets.end());

  // The discovery session lists the good printers beside the odd ones.
  Value lines = Value::array();
  for (const char* name : {"PX-100", "PX-200", "PX-300", "PX-400", "PX-500", "PX-600", "PX-700", "PX-800", "PX-900"}) {
    Value line = Value::dictionary();
    line.set(kInfoPrinterName, S(name));
    line.set(kInfoInterface, S("8"));
    line.set(kInfoPMInfo, S("0"));
    line.set(kInfoDisplayName, S(name));
    line.set(kInfoPMName, S("PM"));
    lines.append(line);
  }
  Value catalogue = Value::dictionary();
  catalogue.set(kInfoPrinterList, lines);
  IoplexXPrnInfoSearchRecordB record{};
  record.catalogue = catalogue.node();
  record.interfaces = kInfoInterfaceTCPIP;
  auto session = std::make_unique<IoplexXPrnInfo>(11, &record);
  ASSERT_TRUE(session->IsValid());
  const Value result = Value::share(session->GetList()).deepCopy();
  session.reset();
  ASSERT_FALSE(result.isNull());
  std::vector<std::string> names;
  for (const Value& e : result.get(kInfoPrinterList).items()) names.emplace_back(e.get(kInfoPrinterName).str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PX-100", "PX-200", "PX-300", "PX-400", "PX-500", "PX-600", "PX-800",
                                             "PX-900"}));
}

namespace {

// DNS-SD that lists the KXPC printers' own loopback addresses (the real helper leaves
// loopback out): the same printers, seen by both protocols.
class SameAddressDNSSD : public lists_test::StubDNSSDService {
 public:
  Value GetList() override {
    Value list = Value::array();
    for (auto [name, product, address] : {std::tuple{"Front", "PX-100", "127.0.0.11"},
                                          std::tuple{"Back", "PX-200", "127.0.0.12"}}) {
      Value r = Value::dictionary();
      r.set(kDNSSDNameKey, S(name));
      r.set(kDNSSDTypeKey, S("_printer._tcp."));
      r.set(kDNSSDDomainKey, S("local."));
      r.set(kDNSSDProductKey, S(product));
      Value addresses = Value::array();
      const std::vector<uint8_t> bytes = IPv4Address(address, 515);
      addresses.append(Value::data(std::span<const uint8_t>(bytes.data(), bytes.size())));
      r.set(kDNSSDAddressesKey, addresses);
      list.append(r);
    }
    return list;
  }
};

}  // namespace

// A printer that KXPC browses or probes directly and DNS-SD also lists is one entry.
TEST_F(Network, APrinterSeenByKXPCAndDNSSDIsListedOnce) {
  lists_test::UseDNSSDServices([] { return std::make_unique<SameAddressDNSSD>(); });
  auto facade = IoplexCreateFacade(nullptr);
  ASSERT_EQ(facade->Open(1, nullptr, nullptr), 0);
  Value direct = Value::array();
  direct.append(S("127.0.0.12"));
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole);
    const Value list = CreateTCPIPPrinterAddressArray(facade.get(), whole, direct, nullptr);
    EXPECT_EQ(Models(list), (std::vector<std::string>{"PX-100", "PX-200"}));
    for (const Value& e : list.items()) {
      const Value address = whole ? e.get(kDNSSDEntryAddressKey) : e;
      EXPECT_NE(IoplexAddressGetNativeType(address), kIoplexNativeTCPIP) << "the KXPC entry was kept";
    }
  }
  facade->Close();
}
