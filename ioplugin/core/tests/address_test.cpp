/*
 * Checks how device addresses are built, serialized, classified, read and compared, using
 * dictionaries whose main entry is a device URI. Most tests walk a table of cases and name the
 * failing one with a scoped trace. Addresses come either from the create function, which fills in
 * several keys, or from a small helper that sets just the URI, so classification can be tried on
 * text alone. The last test depends on the system version and uses a temporary system root.
 */
#include "ioplex/address.h"

#include <gtest/gtest.h>

#include "ioplex/os_version.h"
#include "plat/system.h"

namespace {

using plat::Value;
Value S(const char* s) { return Value::string(s); }

// Builds the smallest address the tests need. Without a trump the key is left out altogether, not
// stored as null, so the lookup sees a missing key.
IoplexAddress withURI(const char* uri, const char* trump = nullptr) {
  Value a = Value::dictionary();
  a.set(kIoplexAddressURIKey, S(uri));
  if (trump) a.set(kIoplexAddressURITrumpKey, S(trump));
  return a;
}

// Every kind is created, crosses as XML property-list data and reads back with its type.
TEST(AddressCreate, EveryKindRoundTripsThroughData) {
  struct Case {
    int32_t kind;
    Value first, second;
    const char* uri;
    int32_t type;
  } cases[] = {
      {1, S("PX-1"), S("SN01"), "usb://ORVEK:PX-1/SN01", 1},
      {1, S("PX-1"), Value(), "usb://ORVEK:PX-1", 1},
      {2, S("PX-2"), Value::integer(0x0000001200000034ll), "firewire://ORVEK:PX-2/0000001200000034", 2},
      {3, S("PX-3"), S("Office PX:ORVEKPX3@Zone"), "pap://Office PX:ORVEKPX3@Zone", 3},
      {4, S("M"), Value(), "tcpip://ORVEK:M", 4},
      {4, S("M"), S("10.0.0.9"), "tcpip://ORVEK:M/10.0.0.9", 4},
      {5, S("M"), S("Office._printer._tcp.local."), "tcpip://ORVEK:M/Office._printer._tcp.local.", 5},
      {12, S("M"), S("h"), "tcpip://ORVEK:M/h", 0},
      {2000, S("M"), S("h"), "tcpip://ORVEK:M/h", 4},
      {1000, S("Prod"), S("TopSaveQuit"), "test://ORVEK:TopSaveQuit/Prod", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const IoplexAddress a = IoplexAddressCreate(c.kind, c.first, c.second);
    ASSERT_EQ(a.kind(), plat::ValueKind::Dictionary);
    EXPECT_EQ(a.get(kIoplexAddressURIKey).str(), c.uri);
    EXPECT_EQ(a.get(kIoplexAddressManufacturerKey).str(), "ORVEK");
    const Value data = IoplexAddressCreateToDataRef(a);
    ASSERT_EQ(data.kind(), plat::ValueKind::Data);
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(data.bytes().data()), data.size()).find("<plist"),
              std::string_view::npos);
    const IoplexAddress back = IoplexAddressCreateFromDataRef(data);
    ASSERT_FALSE(back.isNull());
    // The address read back has to stay mutable so that callers can go on setting values in it.
    EXPECT_TRUE(back.isMutable());
    EXPECT_EQ(IoplexAddressGetNativeType(back), c.type);
    // The type is asked of the original as well as the copy, which tells a fault in classification
    // from one in the round trip.
    EXPECT_EQ(IoplexAddressGetNativeType(a), c.type);
    EXPECT_TRUE(IoplexAddressCompare(a, back));
  }
  const IoplexAddress tcp = IoplexAddressCreate(4, S("M"), Value());
  EXPECT_FALSE(tcp.contains(kIoplexAddressSerialKey));
  EXPECT_EQ(tcp.get(kIoplexAddressCommandSetKey).asInteger(), 1);
  EXPECT_EQ(IoplexAddressCreate(77, S("M"), Value()).size(), 0u) << "an unknown kind is an empty dictionary";
  // A second value of the wrong sort gives null here, unlike the unknown kind above, which gives
  // an empty dictionary. Callers have to tell the two apart.
  EXPECT_TRUE(IoplexAddressCreate(2, S("M"), S("not a number")).isNull());
  EXPECT_TRUE(IoplexAddressIsTestTopSaveQuit(IoplexAddressCreate(1000, Value(), S("TopSaveQuit"))));
  EXPECT_FALSE(IoplexAddressIsTestTopSaveQuit(IoplexAddressCreate(1000, Value(), S("Other"))));
}

TEST(AddressData, HostAddressesOfEveryOtherTypeRoundTrip) {
  struct Case {
    const char* uri;
    const char* trump;
    int32_t type;
  } cases[] = {
      {"mdns://Desk._printer._tcp.local.", nullptr, 6},   {"lpd://10.0.0.1/q", nullptr, 7},
      {"ipp://10.0.0.1:631/printers/q", nullptr, 8},      {"socket://10.0.0.1:9100", nullptr, 9},
      {"x", "dnssd://Desk._riousbprint._tcp.local./rp", 10}, {"dnssd://Desk._pdl-datastream._tcp.local./?bid", nullptr, 13},
      {"dnssd://Desk._ipps._tcp.local.", nullptr, 15},    {"orvektcpip://10.0.0.1/2", nullptr, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Value a = withURI(c.uri, c.trump);
    // The two bytes after "Hall " are one accented letter in UTF-8, so the round trip also covers
    // text outside ASCII.
    a.set(kIoplexAddressLocationKey, S("Hall \xC3\xA9"));
    const IoplexAddress back = IoplexAddressCreateFromDataRef(IoplexAddressCreateToDataRef(a));
    ASSERT_FALSE(back.isNull());
    // Compares the whole dictionary, so a key lost or changed on the way fails here even if the
    // type still comes out right.
    EXPECT_EQ(back, a);
    EXPECT_EQ(IoplexAddressGetNativeType(back), c.type);
  }
}

TEST(AddressData, BadDataGivesNull) {
  EXPECT_TRUE(IoplexAddressCreateFromDataRef(Value()).isNull());
  EXPECT_TRUE(IoplexAddressCreateFromDataRef(S("not data")).isNull());
  EXPECT_TRUE(IoplexAddressCreateFromDataRef(Value::data(std::string_view("<plist><dict><key>"))).isNull());
  const Value array = Value::data(std::string_view(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"));
  EXPECT_TRUE(IoplexAddressCreateFromDataRef(array).isNull()) << "the root must be a dictionary";
}

TEST(AddressClassify, Rules) {
  struct Case {
    const char* uri;
    const char* trump;
    int32_t type;
  } cases[] = {
      {"usb://ORVEK:X/1", nullptr, 1},
      {"usb://ORVEK:X/1", "usb://other", 0},
      {"usb://ORVEK:X/1", "dnssd://Desk._riousbprint._tcp.local./rp", 10},
      {"mdns://Desk._printer._tcp.local.", nullptr, 6},
      {"dnssd://Desk._pdl-datastream._tcp.local./?bid", nullptr, 13},
      {"dnssd://Desk._ipp._tcp.local.", nullptr, 15},
      {"dnssd://Desk._ipps._tcp.local.", nullptr, 15},
      {"ipp://Desk._printer._tcp.local.", nullptr, 8},
      {"orvektcpip://host/2", nullptr, 5},
      {"orvektcpip://host/1", nullptr, 4},
      {"orvektcpip://host/0", nullptr, 4},
      {"orvektcpip://host/12", nullptr, 0},
      {"orvektcpip:/x/host/2", nullptr, 0},
      {"firewire://ORVEK:X/00", nullptr, 2},
      {"pap://a:b@c", nullptr, 3},
      {"test://ORVEK:T", nullptr, 1000},
      {"lpd://10.0.0.1/queue", nullptr, 7},
      {"socket://10.0.0.5:9100", nullptr, 9},
      {"USB://x", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(IoplexAddressGetNativeType(withURI(c.uri, c.trump)), c.type);
  }
  EXPECT_EQ(IoplexAddressGetNativeType(Value()), 0);
  Value bad = withURI("tcpip://ORVEK:M");
  bad.set(kIoplexAddressCommandSetKey, S("one"));
  // Starts at 99 so that the 0 expected below proves the call wrote the output even though it
  // answered -1.
  int32_t native = 99;
  EXPECT_EQ(IoplexAddressGetTCPIPAddressType(bad, &native), -1);
  EXPECT_EQ(native, 0);
  Value two = withURI("tcpip://ORVEK:M");
  // The return value is the command set itself, 2, while the native type goes out through the
  // pointer as 5. Storing the number as 16 bits shows that its width does not matter.
  two.set(kIoplexAddressCommandSetKey, Value::integer(2, plat::IntWidth::W16));
  EXPECT_EQ(IoplexAddressGetTCPIPAddressType(two, &native), 2);
  EXPECT_EQ(native, 5);
  EXPECT_TRUE(IoplexAddressIsUSBSharingRemoteIOMode(withURI("x", "mdns://a._riousbprint._tcp.local./rp")));
  EXPECT_TRUE(IsBonjourIPP_IPPS(withURI("dnssd://a._ipps._tcp.local.")));
  // The service name alone is not enough: the same name under the ipp scheme is refused.
  EXPECT_FALSE(IsBonjourIPP_IPPS(withURI("ipp://a._ipps._tcp.local.")));
}

TEST(AddressInfo, Table) {
  // One struct serves all the calls on purpose. For example f1 is 1 after the pap address and has
  // to be 0 after the dnssd one, so a field left over from an earlier call would be noticed.
  IoplexNativeAddressInfo i;
  EXPECT_EQ(IoplexNativeAddressGetInfo(withURI("pap://a:b@c"), &i), 3);
  EXPECT_EQ(i.ioKind, 3);
  EXPECT_EQ(i.f1, 1);
  EXPECT_EQ(IoplexNativeAddressGetInfo(withURI("ipp://h/q"), &i), 8);
  EXPECT_EQ(i.ioKind, 4);
  EXPECT_EQ(i.supported, 1);
  EXPECT_EQ(i.f2 + i.f3 + i.f4, 0);
  EXPECT_EQ(IoplexNativeAddressGetInfo(withURI("dnssd://a._ipp._tcp.local."), &i), 15);
  EXPECT_EQ(i.f2, 1);
  EXPECT_EQ(i.f6, 1);
  EXPECT_EQ(i.f1 + i.f3 + i.f4 + i.f5, 0);
  EXPECT_EQ(IoplexNativeAddressGetInfo(withURI("nothing"), &i), 0);
  EXPECT_EQ(i.supported, 0);
  EXPECT_EQ(i.ioKind, 0);
}

TEST(AddressValues, CopyValueTable) {
  // The URI carries no model, so Product has to come from the model key, and the %20 shows whether
  // names are unescaped on the way out.
  Value bonjour = withURI("dnssd://Desk%20One._pdl-datastream._tcp.local./?bid");
  bonjour.set(kIoplexAddressModelKey, S("PX-9"));
  bonjour.set(kIoplexAddressLocationKey, S("Hall"));
  bonjour.set(kIoplexAddressDeviceIDKey, S("MFG:ORVEK;"));
  // Rows that expect null mark the limits: a serial of "0" counts as no target, a port must fit 16
  // bits (65535 passes, 65536 does not), and an empty host gives no target. A bracketed IPv6 host
  // loses its "v1." prefix and its "+" turns into "%", so "[v1.fe80::1+en0]" becomes
  // "fe80::1%en0"; the same address without a zone is null.
  struct Case {
    IoplexAddress address;
    const char* key;
    const char* value;  // nullptr: NULL
  } cases[] = {
      {IoplexAddressCreate(1, S("PX"), S("S1")), "Product", "PX"},
      {IoplexAddressCreate(1, S("PX"), S("S1")), "Target", "S1"},
      {IoplexAddressCreate(1, S("PX"), S("0")), "Target", nullptr},
      {IoplexAddressCreate(1, S("PX"), S("S1")), "PortName", "USB"},
      {IoplexAddressCreate(1, S("PX"), S("S1")), "Location", nullptr},
      {IoplexAddressCreate(2, S("PX"), Value::integer(5)), "PortName", "FireWire"},
      {IoplexAddressCreate(3, S("Prod"), S("Desk:ORVEKPX@Zone")), "Product", "Prod"},
      {IoplexAddressCreate(3, S("Prod"), S("Desk:ORVEKPX@Zone")), "Target", "Desk:ORVEKPX@Zone"},
      {IoplexAddressCreate(3, S("Prod"), S("Desk:ORVEKPX@Zone")), "PortName", "AppleTalk:Desk"},
      {IoplexAddressCreate(3, S("Prod"), S("Desk:ORVEKPX@Zone")), "PAPName", "Desk"},
      {IoplexAddressCreate(4, S("PX"), S("10.0.0.2")), "PortName", "TCP/IP:10.0.0.2"},
      {IoplexAddressCreate(4, S("PX"), S("10.0.0.2")), "TCPIPShortName", "10.0.0.2"},
      {IoplexAddressCreate(5, S("PX"), S("Desk._printer._tcp.local.")), "PortName", "TCP/IP:Desk"},
      {IoplexAddressCreate(5, S("PX"), S("Desk._printer._tcp.local.")), "Target", "Desk._printer._tcp.local."},
      {bonjour, "Product", "PX-9"},
      {bonjour, "Target", "Desk One._pdl-datastream._tcp.local."},
      {bonjour, "PortName", "TCP/IP:Desk One"},
      {bonjour, "TCPIPShortName", "Desk One"},
      {bonjour, "Location", "Hall"},
      {bonjour, "DeviceID", "MFG:ORVEK;"},
      {withURI("socket://10.0.0.5:9100"), "Product", "dummy"},
      {withURI("socket://10.0.0.5:9100"), "Target", "10.0.0.5"},
      {withURI("socket://10.0.0.5:9100"), "TCPIPPortNumber", "9100"},
      {withURI("socket://10.0.0.5:9100"), "PortName", "TCP/IP:10.0.0.5"},
      {withURI("lpd://[v1.fe80::1+en0]/q"), "Target", "fe80::1%en0"},
      {withURI("ipp://[::1]:631/printers/x"), "Target", "::1"},
      {withURI("ipp://[::1]:631/printers/x"), "TCPIPPortNumber", "631"},
      {withURI("socket://h:123456"), "TCPIPPortNumber", nullptr},
      {withURI("socket://h:65536"), "TCPIPPortNumber", nullptr},
      {withURI("socket://h:65535"), "TCPIPPortNumber", "65535"},
      {withURI("socket://h"), "TCPIPPortNumber", nullptr},
      {withURI("lpd://[v1.fe80::1]/q"), "Target", nullptr},
      {withURI("lpd://:515/q"), "Target", nullptr},
      {IoplexAddressCreate(1000, S("Prod"), S("T")), "PortName", "Test:T"},
      {IoplexAddressCreate(1000, S("Prod"), S("T")), "Product", "Prod"},
      {withURI("unknown://x"), "PortName", "Unknown"},
      {withURI("unknown://x"), "Product", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address.get(kIoplexAddressURIKey).str() << " " << c.key);
    const Value v = IoplexAddressCopyValue(c.address, c.key);
    if (c.value) {
      EXPECT_EQ(v.str(), c.value);
    } else {
      EXPECT_TRUE(v.isNull()) << v.str();
    }
  }
  // A FireWire target is a number and not text, so it cannot go in the string table above. The
  // value uses all eight bytes to catch a cut to 32 bits.
  const Value guid = IoplexAddressCopyValue(IoplexAddressCreate(2, S("PX"), Value::integer(0x1122334455667788ll)), "Target");
  EXPECT_EQ(guid.asInteger(), 0x1122334455667788ll);
}

TEST(AddressValues, AttributeAndSetValue) {
  IoplexAddress a = IoplexAddressCreate(1, S("PX"), S("S"));
  // An attribute is a nonzero hex number: zero, empty text, letters outside hex and nine digits
  // are all dropped, leaving the key absent.
  for (const char* rejected : {"0", "", "xyz", "123456789"}) {
    IoplexAddressSetValue(a, "Attribute", S(rejected));
    EXPECT_FALSE(a.contains(kIoplexAddressAttributeKey)) << rejected;
  }
  IoplexAddressSetValue(a, "Attribute", S("1F"));
  EXPECT_EQ(IoplexAddressCopyValue(a, "Attribute").str(), "1F");
  IoplexAddressSetValue(a, "Location", S("Hall"));
  IoplexAddressSetValue(a, "DeviceID", S("MFG:X;"));
  IoplexAddressSetValue(a, "Other", S("v"));
  EXPECT_EQ(a.get(kIoplexAddressLocationKey).str(), "Hall");
  EXPECT_EQ(a.get(kIoplexAddressDeviceIDKey).str(), "MFG:X;");
  // The count takes in the keys set at creation as well as those added here, so a key added for
  // kind 1 changes this number.
  EXPECT_EQ(a.size(), 7u);

  const Value data = IoplexAddressCreateToDataRef(IoplexAddressCreate(1, S("PX"), S("S")));
  const Value with = IoplexAddressCreateAppendAttribute(data, S("80"));
  EXPECT_EQ(IoplexAddressCreateFromDataRef(with).get(kIoplexAddressAttributeKey).str(), "80");
  // An attribute of "0" appends nothing, and the result equals the input while still being
  // mutable.
  const Value without = IoplexAddressCreateAppendAttribute(data, S("0"));
  EXPECT_EQ(without, data);
  EXPECT_TRUE(without.isMutable());
  // Null data stays null even with a valid attribute; no new address is started.
  EXPECT_TRUE(IoplexAddressCreateAppendAttribute(Value(), S("80")).isNull());
}

TEST(AddressCompare, EscapesIgnored) {
  EXPECT_TRUE(IoplexAddressCompare(withURI("usb://ORVEK:PX%201"), withURI("usb://ORVEK:PX 1")));
  EXPECT_FALSE(IoplexAddressCompare(withURI("usb://ORVEK:PX1"), withURI("usb://ORVEK:PX2")));
  // Two addresses without a URI do not match, even though the dictionaries are equal.
  EXPECT_FALSE(IoplexAddressCompare(Value::dictionary(), Value::dictionary()));
}

TEST(BonjourNames, SeparateAndJoin) {
  Value instance, type, domain;
  // The mask selects which service types may match, one bit each, and the return value is the bit
  // that did. 31 includes bit 8 for "_ipp._tcp."; the later mask 1 | 2 leaves it out, so the
  // answer is 0.
  EXPECT_EQ(SeparateRendezvousName(S("Office._ipp._tcp.local."), 31, &instance, &type, &domain), 8u);
  EXPECT_EQ(instance.str(), "Office");
  EXPECT_EQ(type.str(), "_ipp._tcp.");
  EXPECT_EQ(domain.str(), "local.");
  EXPECT_EQ(CreateBonjourName(instance, type, domain).str(), "Office._ipp._tcp.local.");
  EXPECT_EQ(SeparateRendezvousName(S("Office._ipp._tcp.local."), 1 | 2, &instance, &type, &domain), 0u);
  // A failed split also clears the outputs, which still held "Office" from the call above.
  EXPECT_TRUE(instance.isNull());
  EXPECT_FALSE(SeparateRendezvousNameWithServiceType(S("_ipp._tcp.local."), "_ipp._tcp.", &instance, &domain))
      << "the type must not start the name";
  EXPECT_FALSE(SeparateRendezvousNameWithServiceType(S("Office._ipp._tcp."), "_ipp._tcp.", &instance, &domain))
      << "nor reach its end";
  // A missing middle part makes the whole name null instead of joining the other two.
  EXPECT_TRUE(CreateBonjourName(S("a"), Value(), S("b")).isNull());
  EXPECT_EQ(GetBonjourServiceTypeKey("_scanner._tcp."), 32u);
  // Service types are matched with case, so the capital P gives no key.
  EXPECT_EQ(GetBonjourServiceTypeKey("_Printer._tcp."), 0u);
  EXPECT_EQ(GetHeader_AppleRendezvousTargetName("dnssd://a._printer._tcp.local."), "dnssd://");
  EXPECT_EQ(GetHeader_AppleRendezvousTargetName("dnssd://a._scanner._tcp.local."), "");
  // Position and length count characters before unescaping: five from index 1 are "b%41c", which
  // becomes "bAc".
  EXPECT_EQ(CreateSubAndEscapeString(S("ab%41cd"), 1, 5).str(), "bAc");
}

// Gives each test its own system root, so the product version it writes is the one the code under
// test reads. The version is cached between calls, so the cache is reset after the root changes
// and again at the end, to keep the value from reaching later tests.
class SharingAddress : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = plat::makeTempDirectory("iocore-addr");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    plat::setSystemRoot(root_);
    ResetOSVersionCacheForTesting();
  }
  void TearDown() override {
    ResetOSVersionCacheForTesting();
    (void)plat::removeTree(root_);
  }
  std::string root_;
};

// Under 10.5.8 the URI uses the mdns scheme, under 10.9 dnssd. The space in the printer name is
// escaped, but the suffix "rp%20x" arrives escaped and must not become "rp%2520x".
TEST_F(SharingAddress, SchemeByVersionAndEscapes) {
  ASSERT_TRUE(plat::writeProductVersion("10.5.8").ok());
  const IoplexAddress old = IoplexAddressCreateAppleUSBSharingAddress(
      S("PX"), S("Desk One._riousbprint._tcp.local."), S("Hall"), S("rp%20x"), S("MFG:ORVEK;"));
  ASSERT_FALSE(old.isNull());
  EXPECT_EQ(old.get(kIoplexAddressURIKey).str(), "mdns://Desk%20One._riousbprint._tcp.local./rp%20x");
  EXPECT_EQ(old.get(kIoplexAddressInstanceKey).str(), "Desk One");
  EXPECT_EQ(IoplexAddressGetNativeType(old), 10);
  EXPECT_EQ(IoplexAddressCopyValue(old, "TCPIPShortName").str(), "Desk One");
  EXPECT_TRUE(IoplexAddressCreateAppleUSBSharingAddress(S("PX"), S("Desk._riousbprint._tcp.local."), Value(),
                                                        Value(), Value())
                  .isNull()) << "the sharing type needs its suffix";
  // A suffix does not help a service type that cannot be shared this way.
  EXPECT_TRUE(IoplexAddressCreateAppleUSBSharingAddress(S("PX"), S("Desk._ipp._tcp.local."), Value(), S("x"),
                                                        Value())
                  .isNull());
  // Without this reset the 10.5.8 read earlier would still be in the cache and the new version
  // would go unseen.
  ResetOSVersionCacheForTesting();
  ASSERT_TRUE(plat::writeProductVersion("10.9").ok());
  const IoplexAddress raw =
      IoplexAddressCreateAppleUSBSharingAddress(S("PX"), S("Desk._pdl-datastream._tcp.local."), Value(), S("ignored"),
                                                Value());
  // For this service type the given suffix is not used; the URI ends in "?bid" instead.
  EXPECT_EQ(raw.get(kIoplexAddressURIKey).str(), "dnssd://Desk._pdl-datastream._tcp.local./?bid");
  EXPECT_EQ(IoplexAddressGetNativeType(raw), 13);
  // A null location adds no key, so readers can test for its presence.
  EXPECT_FALSE(raw.contains(kIoplexAddressLocationKey));
}

}  // namespace
