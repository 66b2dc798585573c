// The device listing over fake FireWire and AppleTalk ports, scripted DNS-SD and KXPC
// printers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/backend/device_lines.h"
#include "ioplex/backend/list_device.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/firewire/fw_port.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/pap/pap_port.h"
#include "fake_driver_tree.h"
#include "ioplex/os_version.h"
#include "kxpc_responder.h"
#include "test_records.h"

namespace {

using plat::Value;

Value strings(std::vector<std::string> items) {
  Value a = Value::array();
  for (auto& s : items) a.append(Value::string(s));
  return a;
}

// Reports its stored addresses synchronously: each callback has run by the time MakeFireWireList
// returns 0, so a listing over this fake needs no waiting.
class FakeFireWire : public OVFWPort {
 public:
  explicit FakeFireWire(std::vector<Value> found) : found_(std::move(found)) {}
  int32_t MakeFireWireList(MakeFireWireListCallBack callback, void* context) override {
    for (const Value& a : found_) {
      // The record lives on this stack frame for one callback only, so the callback must take the
      // address out before it returns.
      _MakeFireWireListCallBackResult r;
      r.address = a;
      callback(context, &r);
    }
    return 0;
  }

 private:
  std::vector<Value> found_;
};

// Writes the zone and entity types it was asked with through the caller's pointers, which must
// outlive the listing. A listing that never asks the port leaves both as they were, which is what
// the "untouched" checks rely on.
class FakePAP : public OVPAPPort {
 public:
  FakePAP(std::vector<Value> found, std::string* zoneSeen, Value* typesSeen)
      : found_(std::move(found)), zoneSeen_(zoneSeen), typesSeen_(typesSeen) {}
  void MakePAPList(PAPListCallback callback, void* context, const char* zone, const Value& entityTypes,
                   const Value&) override {
    *zoneSeen_ = zone;
    *typesSeen_ = entityTypes;
    for (const Value& a : found_) callback(context, a, "");
  }

 private:
  std::vector<Value> found_;
  std::string* zoneSeen_;
  Value* typesSeen_;
};

// Gives each test a listing with no ports at all: the four sources return null and the product
// list is empty. A test fills in only the source and products it needs, and reads the written
// lines back through lines().
class Listing : public testing::Test {
 protected:
  void SetUp() override {
    // The sink appends under the mutex and lines() copies under it, so a line written on another
    // thread cannot race with a read.
    SetDeviceLineSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mutex_);
      lines_.push_back(line);
    });
    // Reads products_ when it is called, not when it is set up, so a test can fill products_
    // afterwards. The recorded kinds show whether the listing got as far as asking for products.
    sources_.products = [this](long kind) {
      asked_.push_back(kind);
      return products_;
    };
    sources_.dnssd = [] { return nullptr; };
    sources_.kxpc = [] { return nullptr; };
    sources_.pap = [] { return nullptr; };
    sources_.firewire = [] { return nullptr; };
  }
  // The sink holds this fixture's address and must go before the fixture does. The KXPC port and
  // browse destination are set through global calls, so they are put back here too, or they would
  // carry over into the next test.
  void TearDown() override {
    SetDeviceLineSinkForTesting(nullptr);
    IoplexSetServicePort(kIoplexKXPCPort, 0);
    IoplexSetKXPCBrowseDestination(std::nullopt);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

  BackendListSources sources_;
  SupportedProducts products_;
  std::vector<long> asked_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Two printers are on the bus but only PX-2000 is a supported product, so PX-3000 gives no line.
// The GUID goes into the URI in decimal: 0x0080770000000042 becomes 36159638902669378.
TEST_F(Listing, FireWirePrintersWithADriverOnly) {
  products_.products = strings({"PX-2000"});
  sources_.firewire = [] {
    return std::make_unique<FakeFireWire>(std::vector<Value>{
        IoplexAddressCreate(kIoplexNativeFireWire, Value::string("PX-2000"), Value::integer(0x0080770000000042)),
        IoplexAddressCreate(kIoplexNativeFireWire, Value::string("PX-3000"), Value::integer(5))});
  };
  BackendListDevice(kBackendFireWire, nullptr, sources_);
  EXPECT_EQ(asked_, std::vector<long>{kBackendFireWire});
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "direct orvekfirewire://ORVEK/PX-2000?guid=36159638902669378 \"ORVEK PX-2000\" \"PX-2000 (FW)\"\n"});
}

TEST_F(Listing, AppleTalkUsesTheZoneAndTheEntityTypes) {
  products_.products = strings({"PX-9"});
  products_.entityTypes = strings({"ORVEKZQ2"});
  std::string zone;
  Value types;
  // Captures by reference, because the fake writes into zone and types of this test and the same
  // source serves every listing below.
  sources_.pap = [&] {
    return std::make_unique<FakePAP>(
        std::vector<Value>{IoplexAddressCreate(kIoplexNativeAppleTalk, Value::string("PX-9"),
                                               Value::string("Front Desk:ORVEKZQ2@Main Zone")),
                           IoplexAddressCreate(kIoplexNativeAppleTalk, Value::string("LW-1"),
                                               Value::string("Other:LaserWriter@Main Zone"))},
        &zone, &types);
  };
  // The zone arrives percent-encoded and reaches the port decoded, as "Main Zone"; the URI in the
  // line escapes it again.
  BackendListDevice(kBackendAppleTalk, "Main%20Zone", sources_);
  EXPECT_EQ(zone, "Main Zone");
  EXPECT_EQ(types.size(), 1u);
  // The address "Front Desk:ORVEKZQ2@Main Zone" is taken apart and written in the order zone,
  // name, type. LW-1 is not among the products and is dropped.
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "network orvekpap://Main%20Zone/Front%20Desk/ORVEKZQ2 \"ORVEK PX-9\" \"Front Desk (AT)\"\n"});
  lines_.clear();
  // Without a zone the port is asked for "*".
  BackendListDevice(kBackendAppleTalk, nullptr, sources_);
  EXPECT_EQ(zone, "*");
  // A zone longer than a zone name can be lists nothing and asks no port.
  zone = "untouched";
  // 64 letters are well past the 32 characters an AppleTalk zone name may have.
  BackendListDevice(kBackendAppleTalk, std::string(64, 'z').c_str(), sources_);
  EXPECT_EQ(zone, "untouched");
  // The zone goes to the port in Mac Roman, as the list pass gives it ("é" is 0x8E); one
  // without a Mac Roman form names no zone and asks no port.
  BackendListDevice(kBackendAppleTalk, "Caf\xc3\xa9%20Zone", sources_);
  EXPECT_EQ(zone, "Caf\x8e Zone");
  zone = "untouched";
  // These three bytes are the UTF-8 form of U+4E00, a Chinese character that Mac Roman does not
  // have.
  BackendListDevice(kBackendAppleTalk, "\xe4\xb8\x80", sources_);
  EXPECT_EQ(zone, "untouched");
}

TEST_F(Listing, NoProductsNoLinesAndOtherInterfacesListNothing) {
  bool asked = false;
  sources_.firewire = [&] {
    asked = true;
    return nullptr;
  };
  // The product list is still empty here, so the listing stops after asking for it and never
  // creates the port.
  BackendListDevice(kBackendFireWire, nullptr, sources_);
  EXPECT_FALSE(asked);
  products_.products = strings({"PX-1"});
  for (long kind : {0L, 1L, 5L, 1000L}) BackendListDevice(kind, nullptr, sources_);
  EXPECT_TRUE(lines().empty());
  // The single entry comes from the first call; the four other kinds return before the products
  // are even asked for.
  EXPECT_EQ(asked_, std::vector<long>{kBackendFireWire});
}

// Builds one simulated printer. last is the final byte of the MAC address, so printers in the same
// responder can be told apart.
sim::KxpcResponder::Printer kxpcPrinter(const char* address, uint8_t last, std::string model) {
  sim::KxpcResponder::Printer p;
  p.address = address;
  p.mac = {0x00, 0x80, 0x77, 0x00, 0x00, last};
  p.model = std::move(model);
  p.status = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n', 'S', 'T', ':', '0', '4', ';', 0x0C};
  return p;
}

// DNS-SD printers are written as the browse finds them; KXPC printers that DNS-SD did not
// find follow once both have finished; printers without a driver never show. On 10.5 the
// two discoveries are polled, with the same lines.
TEST_F(Listing, TCPIPMergesDNSSDAndKXPC) {
  for (const char* os : {"10.9.5", "10.5.8"}) {
    SCOPED_TRACE(os);
    // The tree supplies the OS version and must stand before the cache is reset; otherwise the
    // second round would go on with the version of the first.
    cattest::FakeDriverTree tree(os);
    ResetOSVersionCacheForTesting();
    lines_.clear();
    products_.products = strings({"PX-100", "PX-200"});
    // PX-300 answers as well but is not a supported product, so only PX-100 can give a KXPC line.
    sim::KxpcResponder kxpc("127.0.0.10",
                            {kxpcPrinter("127.0.0.11", 1, "PX-100"), kxpcPrinter("127.0.0.12", 2, "PX-300")});
    ASSERT_TRUE(kxpc.ok());
    // Points the real endpoint at the responder: its port replaces the usual one, and the browse
    // goes to 127.0.0.10.
    IoplexSetServicePort(kIoplexKXPCPort, kxpc.port());
    in_addr destination{};
    inet_pton(AF_INET, "127.0.0.10", &destination);
    IoplexSetKXPCBrowseDestination(destination);
    ScriptedNetService script;
    script.AddDomain("local.");
    script.AddService(Printer("Desk PX-200", "_printer._tcp.", {{"product", "(ORVEK PX-200)"}}, "192.0.2.20", 515));
    script.AddService(Printer("Hall PX-900", "_printer._tcp.", {{"product", "(ORVEK PX-900)"}}, "192.0.2.21", 515));
    // The client runs for real and only its service is scripted. Each helper the factory makes
    // shares the one script, which must therefore outlive the listing.
    sources_.dnssd = [&] {
      auto c = std::make_unique<mDNSClient>(nullptr);
      c->SetServiceFactoryForTesting(
          [&] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script.SharedScript())); });
      return c;
    };
    sources_.kxpc = [] { return std::make_unique<KXPCEndpoint>(); };
    BackendListDevice(kBackendTCPIP, nullptr, sources_);
    const auto seen = lines();
    // Stops the test here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(seen.size(), 2u) << (seen.empty() ? "" : seen[0]);
    EXPECT_NE(seen[0].find("\"ORVEK PX-200\""), std::string::npos) << seen[0];
    EXPECT_NE(seen[1].find("\"ORVEK PX-100\""), std::string::npos) << seen[1];
    // rfind from position 0 can match only at the start, so this is a prefix test: the KXPC line
    // carries the printer's own address.
    EXPECT_EQ(seen[1].rfind("network orvektcpip://127.0.0.11/", 0), 0u) << seen[1];
  }
  ResetOSVersionCacheForTesting();
}

// On 10.4.11 the listing returns before it asks for products or creates a port, although a
// supported product is set.
TEST_F(Listing, NothingBefore10_5) {
  cattest::FakeDriverTree tree("10.4.11");
  ResetOSVersionCacheForTesting();
  products_.products = strings({"PX-2000"});
  bool asked = false;
  sources_.firewire = [&] {
    asked = true;
    return nullptr;
  };
  BackendListDevice(kBackendFireWire, nullptr, sources_);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(asked_.empty());
  ResetOSVersionCacheForTesting();
}

}  // namespace

namespace {

// DNS-SD that reports one printer, at a KXPC printer's loopback address, through its
// callback, and then answers an empty final list (as one unwritable entry once made it).
class ReportedThenEmpty : public DNSHelperRoot {
 public:
  int Open(int, DNSHelperCallBack callback, void* context) override {
    Value r = Value::dictionary();
    r.set(kDNSSDNameKey, Value::string("Front"));
    r.set(kDNSSDTypeKey, Value::string("_printer._tcp."));
    r.set(kDNSSDDomainKey, Value::string("local."));
    r.set(kDNSSDProductKey, Value::string("PX-100"));
    Value addresses = Value::array();
    const std::vector<uint8_t> bytes = IPv4Address("127.0.0.11", 515);
    addresses.append(Value::data(std::span<const uint8_t>(bytes.data(), bytes.size())));
    r.set(kDNSSDAddressesKey, addresses);
    if (callback) callback(context, r, kDNSSDServiceAdded);
    return 0;
  }
  void Close() override {}
  // Empty although a printer was reported, so duplicates can be recognised only from what the
  // callback delivered.
  Value GetList() override { return {}; }
  Value ResolveService(const Value&, int, int) override { return {}; }
  int StartResolveService(const Value&, int, int) override { return -1; }
  int StopResolveService() override { return 0; }
  int CreateResolveArray(Value*) override { return -1; }
  Value ReverseBonjourName(const Value&, const Value&, int, int) override { return {}; }
  int IsFirstBrowsing() override { return 1; }
  int SetIPv4only() override { return 0; }
};

}  // namespace

// A KXPC printer that DNS-SD has already written is not written again, even when the
// DNS-SD list at the end comes back empty.
TEST_F(Listing, AnEmptyFinalDNSSDListWritesNoPrinterTwice) {
  cattest::FakeDriverTree tree("10.9.5");
  ResetOSVersionCacheForTesting();
  products_.products = strings({"PX-100"});
  sim::KxpcResponder kxpc("127.0.0.10", {kxpcPrinter("127.0.0.11", 1, "PX-100")});
  ASSERT_TRUE(kxpc.ok());
  IoplexSetServicePort(kIoplexKXPCPort, kxpc.port());
  in_addr destination{};
  inet_pton(AF_INET, "127.0.0.10", &destination);
  IoplexSetKXPCBrowseDestination(destination);
  sources_.dnssd = [] {
    auto c = std::make_unique<mDNSClient>(nullptr);
    c->SetServiceFactoryForTesting([] { return std::make_unique<ReportedThenEmpty>(); });
    return c;
  };
  sources_.kxpc = [] { return std::make_unique<KXPCEndpoint>(); };
  BackendListDevice(kBackendTCPIP, nullptr, sources_);
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 1u) << seen.back();
  // The one line left is the DNS-SD one: it names the service, where a KXPC line would have the
  // address 127.0.0.11.
  EXPECT_NE(seen[0].find("Front._printer._tcp.local."), std::string::npos) << seen[0];
  ResetOSVersionCacheForTesting();
}
