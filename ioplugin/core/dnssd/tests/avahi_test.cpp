// Browse, resolve and reverse lookup against a real avahi-daemon on lo, in process and
// through the namescout tool, with services published by avahi-publish. One daemon for the
// whole program. The printers' address records name documentation addresses (192.0.2.x):
// only the records travel, on lo; nothing is ever sent to those addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "avahi_environment.h"
#include "ioplex/address.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/os_version.h"
#include "plat/system.h"
#include "test_records.h"

using plat::Value;

namespace {

AvahiFixture* avahi = nullptr;  // the program's daemon, up for every test

// The type is part of the key because "Office PX" is published twice, as _ipp._tcp. and as
// _printer._tcp.; by name alone one would overwrite the other.
std::map<std::string, Value> ByName(const Value& list) {
  std::map<std::string, Value> out;
  for (const Value& r : list.items()) out[std::string(r.get("Name").str()) + " " + std::string(r.get("Type").str())] = r;
  return out;
}

TEST(DNSSDAvahi, BrowseFindsThePublishedPrinters) {
  DNSHelper helper;
  CallbackLog log;
  ASSERT_EQ(helper.Open(kDNSSDTypeAll, &CallbackLog::Record, &log), 0);
  // Of the eight services published in main, six belong in the list; the other maker's and the
  // loopback one are refused.
  ASSERT_TRUE(WaitFor([&] { return log.Count(kDNSSDServiceAdded) >= 6; }, std::chrono::seconds(20)));
  auto found = ByName(helper.GetList());
  helper.Close();

  // Checked before the lookups below, because found[...] inserts a null value for a missing key
  // and would change the size. The absent names at the end use count() for the same reason.
  EXPECT_EQ(found.size(), 6u);
  const Value ipp = found["Office PX _ipp._tcp."];
  EXPECT_EQ(ipp.get("Product").str(), "PX-1");
  EXPECT_EQ(ipp.get("Domain").str(), "local.");
  EXPECT_EQ(ipp.get("HostDomain").str(), "printer1.local.");
  ASSERT_EQ(ipp.get("sockaddrArray").size(), 1u);
  // Compares the whole socket address, so the port from the service record is checked along with
  // the address.
  EXPECT_TRUE(ipp.get("sockaddrArray").at(0) == Value::data(IPv4Address("192.0.2.50", 631)));
  EXPECT_EQ(found["Office PX _printer._tcp."].get("Product").str(), "PX-1");
  EXPECT_EQ(found["Raw PX _pdl-datastream._tcp."].get("Product").str(), "PX-2");
  const Value shared = found["Shared PX _riousbprint._tcp."];
  EXPECT_EQ(shared.get("rp").str(), "px3");
  // Put together from the usb_MFG and usb_MDL strings of the TXT record.
  EXPECT_EQ(shared.get("DeviceID").str(), "MFG:ORVEK;MDL:PX-3;");
  EXPECT_EQ(shared.get("Host").str(), "printer1");
  EXPECT_EQ(found["Secure PX _ipps._tcp."].get("Product").str(), "PX-4");
  EXPECT_EQ(found["Scan SC _scanner._tcp."].get("Product").str(), "SC-1");
  EXPECT_EQ(found.count("Other maker _ipp._tcp."), 0u);
  EXPECT_EQ(found.count("Loopback PX _ipp._tcp."), 0u);  // loopback addresses are removed
}

TEST(DNSSDAvahi, ResolveAndReverseLookup) {
  DNSHelper helper;
  const Value raw = helper.ResolveService(Value::string("Raw PX._pdl-datastream._tcp.local."), kDNSSDTypeRaw, 5000);
  EXPECT_EQ(raw.get("Product").str(), "PX-2");
  EXPECT_TRUE(raw.get("sockaddrArray").at(0) == Value::data(IPv4Address("192.0.2.50", 9100)));
  EXPECT_TRUE(helper.ResolveService(Value::string("Nobody._ipp._tcp.local."), kDNSSDTypeIPP, 500).isNull());

  Value ips = Value::array();
  ips.append(Value::string("192.0.2.50"));
  // All the published printers share this address, so the type and the queue px3 are what single
  // out Shared PX.
  EXPECT_EQ(helper.ReverseBonjourName(ips, Value::string("px3"), kDNSSDTypeUSBSharing, 5000).get("Name").str(),
            "Shared PX");

  // No bundle path, so no tool: these calls are answered in this process.
  mDNSClient facade(nullptr);
  ASSERT_FALSE(facade.UsesTool());
  EXPECT_EQ(facade.ReverseBonjourName(kDNSSDTypeUSBSharing, "192.0.2.50", "8612", "px3", 5000).str(),
            "Shared PX._riousbprint._tcp.local.");
  // Room for the longest accepted values and their terminators: 63 bytes of product, 254 of queue.
  char product[64], queue[256];
  tcpip_addrlist_t* list = nullptr;
  ASSERT_EQ(facade.ResolveAddressForUSBSharing(Value::string("Shared PX._riousbprint._tcp.local."), product, &list,
                                                queue, 5000),
            0);
  EXPECT_STREQ(product, "PX-3");
  EXPECT_STREQ(queue, "px3");
  ReleaseTCPIPAddrList(list);
}

// Entries by their printer URIs, to compare the two roads.
std::map<std::string, Value> Entries(mDNSClient& facade) {
  // EXPECT and not ASSERT, since a failed ASSERT returns without a value and this function returns
  // a map.
  EXPECT_EQ(facade.Open(kDNSSDTypeAll, nullptr, nullptr), 0);
  std::map<std::string, Value> out;
  WaitFor([&] {
    // Started afresh at each look, so the result mirrors one list and keeps no entry that has
    // since gone.
    out.clear();
    const Value list = facade.CreateList();
    for (const Value& e : list.items()) {
      const Value a = e.get("IoplexAddress");
      // A printer is keyed by the URI in its address. A scanner entry has no address and is keyed
      // by its full service name, such as "Scan SC._scanner._tcp.local.".
      out[a ? std::string(a.get(kIoplexAddressURIKey).str()) : std::string(e.get("Target").str())] = e;
    }
    // A timeout is not reported here; the callers see it in the size they compare.
    return out.size() >= 6;
  }, std::chrono::seconds(20));
  facade.Close();
  return out;
}

TEST(DNSSDAvahi, TheToolGivesWhatTheServiceGivesInProcess) {
  mDNSClient inProcess(nullptr);
  const auto direct = Entries(inProcess);
  ASSERT_EQ(direct.size(), 6u);

  // On 10.5.1 the facade starts the tool from the plug-in bundle.
  const std::string root = avahi->folder() + "/root";
  const std::string bundle = root + "/IoplexP.plugin";
  // Leftovers of an earlier run in the same folder would make create_symlink throw.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_symlink(NAMESCOUT_TOOL, bundle + "/Contents/MacOS/namescout");
  // The root comes first, since the version is written beneath it; then the cached version is
  // dropped, so that the facade built next sees 10.5.1.
  plat::setSystemRoot(root);
  ASSERT_TRUE(plat::writeProductVersion("10.5.1"));
  ResetOSVersionCacheForTesting();
  mDNSClient viaTool(bundle.c_str());
  // The real root returns at once. The facade has made its choice in the constructor, which the
  // UsesTool check below confirms after the version has changed back.
  plat::setSystemRoot("/");
  ResetOSVersionCacheForTesting();
  ASSERT_TRUE(viaTool.UsesTool());
  const auto tool = Entries(viaTool);
  // Equal sizes, and each direct key found among the tool's, together mean that the two sets are
  // the same.
  ASSERT_EQ(tool.size(), direct.size());
  for (const auto& [key, entry] : direct) {
    ASSERT_EQ(tool.count(key), 1u) << key;
    EXPECT_TRUE(tool.at(key) == entry) << key;
  }
}

TEST(DNSSDAvahi, CloseWhileABrowseRuns) {
  DNSHelper helper;
  CallbackLog log;
  for (int i = 0; i < 10; ++i) {
    const plat::Duration start = plat::now();
    ASSERT_EQ(helper.Open(kDNSSDTypeAll, &CallbackLog::Record, &log), 0);
    // Even rounds close right after Open, while the browse is starting; odd rounds first wait
    // until a service has been reported.
    if (i % 2) WaitFor([&] { return log.Count(kDNSSDServiceAdded) > 0; }, std::chrono::seconds(10));
    helper.Close();
    // The wait above may use up 10 s, which leaves about 2 s for Open and Close: a Close that
    // hangs on a running browse fails here.
    EXPECT_LT(plat::now() - start, std::chrono::seconds(12));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each list is the command line of one avahi-publish. The first gives printer1.local its
  // address, without a reverse record (-R), and the services with -H point at that host. "Office
  // PX" stands under two types on purpose, and the lower-case maker of "Secure PX" checks that
  // case is ignored.
  return RunWithAvahi(argc, argv, &avahi, {
      {"-a", "-R", "printer1.local", "192.0.2.50"},
      {"-s", "-H", "printer1.local", "Office PX", "_ipp._tcp", "631", "product=(ORVEK PX-1)"},
      {"-s", "-H", "printer1.local", "Office PX", "_printer._tcp", "515", "product=(ORVEK PX-1)", "rp=auto"},
      {"-s", "-H", "printer1.local", "Raw PX", "_pdl-datastream._tcp", "9100", "product=(ORVEK PX-2)"},
      {"-s", "-H", "printer1.local", "Shared PX", "_riousbprint._tcp", "8612", "product=(ORVEK PX-3)", "rp=px3",
       "usb_MFG=ORVEK", "usb_MDL=PX-3"},
      {"-s", "-H", "printer1.local", "Secure PX", "_ipps._tcp", "443", "product=(orvek PX-4)"},
      {"-s", "-H", "printer1.local", "Scan SC", "_scanner._tcp", "80", "mdl=SC-1"},
      {"-s", "-H", "printer1.local", "Other maker", "_ipp._tcp", "631", "product=(OTHER X)"},
      {"-s", "Loopback PX", "_ipp._tcp", "631", "product=(ORVEK PX-5)"},  // on probehost: 127.0.0.1
  });
}
