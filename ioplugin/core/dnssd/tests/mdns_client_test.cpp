// The DNS-SD facade over the scripted service: where the tool lives, list entries, callbacks,
// the address resolves and the reverse lookup of a printer's service name.
#include "ioplex/dnssd/mdns_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_service.h"
#include "ioplex/address.h"
#include "ioplex/build_traits.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/os_version.h"
#include "plat/system.h"
#include "test_records.h"

using plat::Value;

namespace {

// Makes the process see the given OS version for one scope. Objects built inside it choose their
// road by that version. The folder is named by process id alone, so two of these must not be alive
// at once.
class OSVersionRoot {
 public:
  explicit OSVersionRoot(const char* version) {
    root_ = std::filesystem::temp_directory_path() / ("dnssd-facade-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    plat::setSystemRoot(root_.string());
    // EXPECT, because an ASSERT cannot be used in a constructor.
    EXPECT_TRUE(plat::writeProductVersion(version));
    ResetOSVersionCacheForTesting();
  }
  ~OSVersionRoot() {
    // The root goes back before the folder is removed, and the cached version is dropped so that
    // later tests do not inherit it.
    plat::setSystemRoot("/");
    ResetOSVersionCacheForTesting();
    std::filesystem::remove_all(root_);
  }

 private:
  std::filesystem::path root_;
};

TEST(mDNSClientTool, ToolPathByOSVersion) {
  if (kIoplex32BitBuild) GTEST_SKIP() << "the 32-bit build has no namescout tool (mDNSClientTool.InProcessIn32BitBuild)";
  {
    // The last version that uses the tool; 10.5.2 below is the first that does not.
    OSVersionRoot root("10.5.1");
    EXPECT_TRUE(mDNSClient("/Library/X/IoplexP.plugin").UsesTool());
    EXPECT_EQ(mDNSClient("/Library/X/IoplexP.plugin").ToolPath(), "/Library/X/IoplexP.plugin/Contents/MacOS/namescout");
    // A trailing slash must not end up doubled in the path.
    EXPECT_EQ(mDNSClient("/Library/X/IoplexP.plugin/").ToolPath(), "/Library/X/IoplexP.plugin/Contents/MacOS/namescout");
    // Without a bundle there is nowhere to find the tool, so its path is empty.
    EXPECT_EQ(mDNSClient(nullptr).ToolPath(), "");
    EXPECT_EQ(mDNSClient("").ToolPath(), "");
    // A path the plug-in would have to cut is not used.
    const std::string longPath = "/" + std::string(255, 'p');
    // 256 characters are one too many; the same path cut to 255 by the next check is the longest
    // that is used.
    EXPECT_EQ(mDNSClient(longPath.c_str()).ToolPath(), "");
    EXPECT_EQ(mDNSClient(longPath.substr(0, 255).c_str()).ToolPath(),
              longPath.substr(0, 255) + "/Contents/MacOS/namescout");
  }
  {
    OSVersionRoot root("10.5.2");
    EXPECT_FALSE(mDNSClient("/Library/X/IoplexP.plugin").UsesTool());
    EXPECT_EQ(mDNSClient("/Library/X/IoplexP.plugin").ToolPath(), "");
  }
}

// The 32-bit build serves DNS-SD in process on every OS version and ignores the bundle path.
TEST(mDNSClientTool, InProcessIn32BitBuild) {
  // The counterpart of the test above: each build runs one of the two and skips the other.
  if (!kIoplex32BitBuild) GTEST_SKIP() << "64-bit build: mDNSClientTool.ToolPathByOSVersion";
  // Includes 10.5.1, which would choose the tool in the 64-bit build.
  for (const char* version : {"10.4.11", "10.5.1", "10.5.2", "10.6"}) {
    SCOPED_TRACE(version);
    OSVersionRoot root(version);
    mDNSClient client("/Library/X/IoplexP.plugin");
    EXPECT_FALSE(client.UsesTool());
    EXPECT_EQ(client.ToolPath(), "");
  }
}

TEST(mDNSClientEntries, ResultsBecomeEntries) {
  // A result as the service would hand it over. Only type and addresses vary, so whatever differs
  // between the entries below comes from them.
  auto result = [](const char* type, std::vector<std::vector<uint8_t>> addresses) {
    Value r = Value::dictionary();
    r.set("Name", Value::string("P1"));
    r.set("Type", Value::string(type));
    r.set("Domain", Value::string("local."));
    r.set("Product", Value::string("PX-1"));
    Value a = Value::array();
    for (auto& bytes : addresses) a.append(Value::data(bytes));
    r.set("sockaddrArray", a);
    r.set("rp", Value::string("q"));
    return r;
  };
  const auto v4 = IPv4Address("192.0.2.10", 631);
  // A scanner needs no address.
  const Value scanner = mDNSClient::CreateListEntry(result("_scanner._tcp.", {}));
  EXPECT_EQ(scanner.get("Product").str(), "PX-1");
  EXPECT_EQ(scanner.get("Target").str(), "P1._scanner._tcp.local.");
  // Product and Target and nothing more: no address list and no printer address.
  EXPECT_EQ(scanner.entries().size(), 2u);

  const Value ipp = mDNSClient::CreateListEntry(result("_ipp._tcp.", {v4}));
  ASSERT_FALSE(ipp.isNull());
  EXPECT_EQ(ipp.get("IPList").size(), 1u);
  EXPECT_EQ(ipp.get("IPList").at(0).str(), "192.0.2.10");
  // Compared with an address built directly from the same product and full service name, so the
  // test does not depend on the value of the type.
  EXPECT_EQ(IoplexAddressGetNativeType(ipp.get("IoplexAddress")),
            IoplexAddressGetNativeType(IoplexAddressCreate(5, Value::string("PX-1"), Value::string("P1._ipp._tcp.local."))));

  const Value shared = mDNSClient::CreateListEntry(result("_riousbprint._tcp.", {v4}));
  EXPECT_EQ(IoplexAddressGetNativeType(shared.get("IoplexAddress")), kIoplexNativeUSBSharing);

  // Addresses that do not convert: no entry.
  EXPECT_TRUE(mDNSClient::CreateListEntry(result("_ipp._tcp.", {{0, 0, 1, 2}})).isNull());
  // Unlike a scanner, a printer without an address gets no entry.
  EXPECT_TRUE(mDNSClient::CreateListEntry(result("_ipp._tcp.", {})).isNull());
  // The address is good here; the type is not one the facade makes entries for.
  EXPECT_TRUE(mDNSClient::CreateListEntry(result("_http._tcp.", {v4})).isNull());
}

// A result of 1 does not promise a usable address: null and the empty text count as resolved as
// well. Among the IPv6 texts only the loopback does; the link-local and the global one give 0,
// like a host name.
TEST(mDNSClientEntries, AddressHelpers) {
  struct Case {
    const char* text;
    int resolved;
  } cases[] = {{nullptr, 1}, {"", 1}, {"192.0.2.1", 1}, {"::1", 1}, {"fe80::1", 0}, {"printer.local", 0}, {"2001:db8::a", 0}};
  for (const auto& c : cases) EXPECT_EQ(mDNSClient::IsResolvedIP(c.text), c.resolved) << (c.text ? c.text : "null");

  // Eight characters hold a port of up to five digits and the terminator.
  char host[1025], service[8];
  int family = 0;
  ASSERT_EQ(mDNSClient::Convert_DataRef_To_CStr(Value::data(IPv4Address("192.0.2.9", 9100)), host, service, &family), 0);
  EXPECT_STREQ(host, "192.0.2.9");
  EXPECT_STREQ(service, "9100");
  EXPECT_EQ(family, AF_INET);
  // 129 bytes is one more than a sockaddr_storage holds, so the data is refused before it could be
  // copied into one.
  EXPECT_EQ(mDNSClient::Convert_DataRef_To_CStr(Value::data(std::vector<uint8_t>(129, 2)), host, service, &family), -1);

  Value r = Value::dictionary();
  Value a = Value::array();
  a.append(Value::data(IPv4Address("192.0.2.1", 1)));
  a.append(Value::data(std::vector<uint8_t>(129, 2)));  // too long: skipped
  a.append(Value::data(IPv4Address("192.0.2.2", 2)));
  r.set("sockaddrArray", a);
  tcpip_addrlist_t* list = nullptr;
  // Gives the number of addresses converted: two of the three, since a bad one does not spoil the
  // rest.
  ASSERT_EQ(mDNSClient::CreateTCPIPAddrList(r, &list), 2);
  ASSERT_NE(list, nullptr);
  // The ports 1 and 2 mark which address is which. They are in network byte order, hence ntohs.
  EXPECT_EQ(ntohs(list->address.in4.sin_port), 2);  // reverse order
  EXPECT_EQ(ntohs(list->next->address.in4.sin_port), 1);
  EXPECT_EQ(list->length, sizeof(sockaddr_in));
  ReleaseTCPIPAddrList(list);
}

// A facade over four scripted services, built without a bundle path so that it works in process.
class mDNSClientScripted : public ::testing::Test {
 protected:
  mDNSClientScripted() : client_(nullptr) {
    script_.AddService(Printer("Office", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 631));
    script_.AddService(Printer("Office", "_printer._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 515));
    script_.AddService(Printer("Shared", "_riousbprint._tcp.", {{"product", "(ORVEK PX-3)"}, {"rp", "px3"}},
                               "192.0.2.12", 8612));
    script_.AddService(Printer("Scan", "_scanner._tcp.", {{"mdl", "SC-1"}}, "192.0.2.13", 80));
    // Each service the facade asks for is a new helper, but all of them read the same script. The
    // factory keeps a pointer to this fixture; script_ is declared before client_ and therefore
    // outlives it.
    client_.SetServiceFactoryForTesting([this] {
      return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script_.SharedScript()));
    });
  }
  ScriptedNetService script_;
  mDNSClient client_;
};

TEST_F(mDNSClientScripted, BrowseGivesEntriesAndForwardsCallbacks) {
  CallbackLog log;
  ASSERT_EQ(client_.Open(kDNSSDTypeIPP | kDNSSDTypeUSBSharing | kDNSSDTypeScanner, &CallbackLog::Record, &log), 0);
  // Four services are scripted, but the LPD "Office" is of a type not asked for.
  ASSERT_TRUE(WaitFor([&] { return log.Count(kDNSSDServiceAdded) == 3; }));
  const Value list = client_.CreateList();
  ASSERT_EQ(list.size(), 3u);
  int printers = 0, scanners = 0;
  // The entries come in no promised order, so they are told apart by what they hold: printers have
  // an address, the scanner only a target.
  for (const Value& e : list.items()) {
    if (e.contains("IoplexAddress")) {
      ++printers;
      EXPECT_GE(e.get("IPList").size(), 1u);
    } else {
      ++scanners;
      EXPECT_EQ(e.get("Target").str(), "Scan._scanner._tcp.local.");
    }
  }
  EXPECT_EQ(printers, 2);
  EXPECT_EQ(scanners, 1);
  {
    // The browse is still running and may add to the log from another thread.
    std::lock_guard<std::mutex> lock(log.mutex);
    // The callback gets finished entries, as CreateList gives them, and not the service's own
    // records.
    for (auto& [entry, kind] : log.events) EXPECT_TRUE(entry.contains("IoplexAddress") || entry.contains("Target"));
  }
  // Read before Close: three services have been reported, yet the first browse still counts as
  // running.
  EXPECT_EQ(client_.IsFirstBrowsing(), 0);
  client_.Close();
  EXPECT_EQ(client_.IsFirstBrowsing(), 1);
  EXPECT_TRUE(client_.CreateList().isNull());
}

TEST_F(mDNSClientScripted, AddressResolves) {
  char product[64], queue[256];
  tcpip_addrlist_t* list = nullptr;
  ASSERT_EQ(client_.ResolveAddressForUSBSharing(Value::string("Shared._riousbprint._tcp.local."), product, &list, queue, 2000), 0);
  EXPECT_STREQ(product, "PX-3");
  EXPECT_STREQ(queue, "px3");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ntohs(list->address.in4.sin_port), 8612);
  ReleaseTCPIPAddrList(list);
  // The variables still hold the results of the call before. A failure must clear them, so that a
  // caller does not take an old product or a released list for an answer.
  EXPECT_EQ(client_.ResolveAddressForUSBSharing(Value::string("Nobody._riousbprint._tcp.local."), product, &list, queue, 200), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_STREQ(product, "");

  unsigned int address = 0;
  ASSERT_EQ(client_.ResolveAddressIPv4(Value::string("Office._printer._tcp.local."), &address, 2000), 0);
  EXPECT_EQ(address, 0xC000020Au);
  // This service exists at the same address, but the IPv4 resolve does not take its type.
  EXPECT_EQ(client_.ResolveAddressIPv4(Value::string("Office._ipp._tcp.local."), &address, 200), -1);
}

TEST_F(mDNSClientScripted, CollectingResolve) {
  ASSERT_EQ(client_.StartResolveDNSHelper(Value::string("Office._ipp._tcp.local."), kDNSSDTypeIPP, 500, 0), 0);
  Value array;
  ASSERT_TRUE(WaitFor([&] { return client_.CreateResolveArray(&array) == 1; }));
  EXPECT_EQ(array.size(), 1u);
  client_.StopResolveDNSHelper();
  EXPECT_EQ(client_.CreateResolveArray(&array), -1);
  // A null name is refused at the start.
  EXPECT_EQ(client_.StartResolveDNSHelper(Value(), kDNSSDTypeIPP, 500, 0), -1);
}

TEST_F(mDNSClientScripted, ReverseLookupGivesTheFullName) {
  // The facade joins name, type and domain of the record found into the full service name.
  EXPECT_EQ(client_.ReverseBonjourName(kDNSSDTypeUSBSharing, "192.0.2.12", "8612", "px3", 2000).str(),
            "Shared._riousbprint._tcp.local.");
  // Sharing is looked up by queue: with an empty one there is no answer, although the address
  // matches.
  EXPECT_TRUE(client_.ReverseBonjourName(kDNSSDTypeUSBSharing, "192.0.2.12", "8612", "", 200).isNull());
  // The scripted "Office" has this very address and port, yet an IPP printer is not looked up this
  // way.
  EXPECT_TRUE(client_.ReverseBonjourName(kDNSSDTypeIPP, "192.0.2.10", "631", nullptr, 200).isNull());
}

// Keeps what a request's service was asked after the facade deletes it.
struct RecordingService : FakeService {
  // Both point at variables of the test, which must outlive the service, since the destructor
  // writes to them.
  std::vector<std::string>* out;
  Value* addresses;
  explicit RecordingService(std::vector<std::string>* o, Value* a) : out(o), addresses(a) {}
  ~RecordingService() override {
    *out = calls;
    *addresses = lastAddresses;
  }
};

TEST(mDNSClientReverse, IPv4OnlyWhenTheHostHasNoIPv6Address) {
  mDNSClient client(nullptr);
  std::vector<std::string> calls;
  Value addresses;
  // Called once for each request. The fake answers with the record prepared here, so the tests
  // look at what the facade asked of it.
  client.SetServiceFactoryForTesting([&] {
    auto f = std::make_unique<RecordingService>(&calls, &addresses);
    Value r = Value::dictionary();
    r.set("Name", Value::string("LPD"));
    r.set("Type", Value::string("_printer._tcp."));
    r.set("Domain", Value::string("local."));
    f->resolved = r;
    return f;
  });
  EXPECT_EQ(client.ReverseBonjourName(kDNSSDTypePrinter, "192.0.2.5", "515", "ignored", 100).str(),
            "LPD._printer._tcp.local.");
  // The restriction to IPv4 must come before the lookup it applies to, so the order of the calls
  // is compared too.
  EXPECT_EQ(calls, (std::vector<std::string>{"SetIPv4only", "ReverseBonjourName"}));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses.at(0).str(), "192.0.2.5");

  EXPECT_EQ(client.ReverseBonjourName(kDNSSDTypePrinter, "2001:db8::5", "515", nullptr, 100).str(),
            "LPD._printer._tcp.local.");
  // The destructor assigns and does not append, so these are the calls of the second request
  // alone: an IPv6 address sets no IPv4 restriction.
  EXPECT_EQ(calls, (std::vector<std::string>{"ReverseBonjourName"}));
}

}  // namespace
