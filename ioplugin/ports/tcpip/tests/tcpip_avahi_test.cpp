// The port's Bonjour address types against a real avahi-daemon on a private bus, with
// services published by avahi-publish. One daemon for the whole program. The address
// records name documentation addresses (192.0.2.x): only the records travel; every case
// here is decided by the records alone, so nothing is ever sent to those addresses.
#include <gtest/gtest.h>

#include "avahi_environment.h"
#include "ioplex/address.h"
#include "ioplex/net/lpr_endpoint.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "test_records.h"

using plat::Value;

namespace {

AvahiFixture* avahi = nullptr;  // the program's daemon, up for every test

Value Uri(const std::string& uri) {
  Value a = Value::dictionary(plat::Mutability::Mutable);
  a.set(kIoplexAddressURIKey, Value::string(uri));
  a.set(kIoplexAddressManufacturerKey, Value::string("ORVEK"));
  return a;
}

// A raw-printing name is a printer when it has an LPR twin, a computer sharing a USB printer
// when it has a remote USB sharing twin; the records decide, without a probe.
TEST(TCPIPAvahi, RawPrintingNamesAreClassifiedByTheirTwins) {
  struct Row {
    const char* uri;
    long type;
  } rows[] = {
      {"dnssd://Desk%20PX._pdl-datastream._tcp.local./", kIoplexNativeBonjourRaw},
      {"dnssd://Shared%20PX._pdl-datastream._tcp.local./", kIoplexNativeUSBSharing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uri);
    OVTCPIPPort port;
    long type = 0;
    ASSERT_EQ(port.ResolveNativeType(Uri(row.uri), &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, row.type);
  }
}

// Names resolve to the records' addresses and ports (the LPR connection itself goes to 515
// whatever the record says), a shared printer with its queue name.
TEST(TCPIPAvahi, BonjourNamesResolveToTheirAddresses) {
  struct Row {
    const char* uri;
    uint16_t port;
    const char* queue;
  } rows[] = {
      {"dnssd://Desk%20PX._printer._tcp.local./", 515, ""},
      {"dnssd://Office%20PX._ipp._tcp.local./", 631, ""},
      {"dnssd://Shared%20PX._riousbprint._tcp.local./?bid", 8612, "px3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uri);
    OVTCPIPPort port;
    const Value address = Uri(row.uri);
    long type = 0;
    ASSERT_EQ(port.ResolveAddress(address, &type, true, false), 0);
    const tcpip_addrlist_t* list = port.AddressList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->address.sa.sa_family, AF_INET);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &list->address.in4.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, std::string(row.queue).empty() ? "192.0.2.50" : "192.0.2.60");
    EXPECT_EQ(ntohs(list->address.in4.sin_port), row.port);
    EXPECT_STREQ(port.QueueName(), row.queue);
  }
  // The address question: one family, so no probe.
  OVTCPIPPort port;
  Value out;
  ASSERT_EQ(port.CreateResolvedIPAddress(IoplexAddressCreateToDataRef(Uri("dnssd://Desk%20PX._printer._tcp.local./")),
                                         nullptr, nullptr, &out),
            0);
  const Value list = out.get(kInfoIPAddressListKey);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).get("IPv4").str(), "192.0.2.50");
}

}  // namespace

int main(int argc, char** argv) {
  return RunWithAvahi(argc, argv, &avahi, {
      {"-a", "-R", "printer1.local", "192.0.2.50"},
      {"-a", "-R", "mac1.local", "192.0.2.60"},
      {"-s", "-H", "printer1.local", "Desk PX", "_printer._tcp", "515", "product=(ORVEK PX-1)", "rp=auto"},
      {"-s", "-H", "printer1.local", "Desk PX", "_pdl-datastream._tcp", "9100", "product=(ORVEK PX-1)"},
      {"-s", "-H", "mac1.local", "Shared PX", "_pdl-datastream._tcp", "9100", "product=(ORVEK PX-3)"},
      {"-s", "-H", "mac1.local", "Shared PX", "_riousbprint._tcp", "8612", "product=(ORVEK PX-3)", "rp=px3"},
      {"-s", "-H", "printer1.local", "Office PX", "_ipp._tcp", "631", "product=(ORVEK PX-1)"},
  });
}
