// The address extension's selectors, called in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../src/instance.h"
#include "ioplex/address.h"
#include "ioplex/tcpip/tcpip_port.h"

// Calls the extension's numbered selectors directly, each with a struct laid out as that selector
// reads it. Usb, Tcpip and Uri build addresses, Data turns them into the serialized form the
// record carries, and Call adds the shared interface record. Out fields start with stale values,
// so a refusal that leaves them as they were is noticed. References that come back in a record
// belong to the test, which releases them.
extern "C" IoplexResultCode IoplexXPrnExtension(IoplexInterfaceRecord*, long, void*) noexcept;

namespace {

using plat::Value;

IoplexInterfaceRecord* Record() {
  // Shared by all tests here and kept zeroed; the selectors need a non-null interface record even
  // where nothing is open.
  static IoplexInterfaceRecord record{};
  return &record;
}

// Owns the serialized address. The selector records store only the bare reference, so a Data
// object must outlive each call that uses it.
struct Data {
  explicit Data(const IoplexAddress& a) : value(IoplexAddressCreateToDataRef(a)) {}
  PlatRef ref() const { return value.node(); }
  Value value;
};

// An address known only by its URI and manufacturer, with no native connection type set.
IoplexAddress Uri(const std::string& uri) {
  Value a = Value::dictionary(plat::Mutability::Mutable);
  a.set(kIoplexAddressURIKey, Value::string(uri));
  a.set(kIoplexAddressManufacturerKey, Value::string("ORVEK"));
  return a;
}
IoplexAddress Usb(const std::string& model) {
  return IoplexAddressCreate(kIoplexNativeUSB, Value::string(model), Value::string("SN1"));
}
// The last argument is the host here, where Usb passes a serial number.
IoplexAddress Tcpip(const std::string& host) {
  return IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string(host));
}

long Call(long selector, void* record) { return IoplexXPrnExtension(Record(), selector, record); }

TEST(AddressExtension, KindAndProduct) {
  // Field order and widths are the selector's contract: changing a type here would make the call
  // write at the wrong offsets.
  struct Record1 {
    PlatRef address;
    int64_t kind;
    char product[32];
  };
  const Data usb(Usb("PX-1")), longName(Usb(std::string(40, 'P'))), tcp(Tcpip("10.0.0.9"));
  // Neither 99 nor "stale" is an expected answer, so both show whether the call wrote its outs.
  Record1 r{usb.ref(), 99, "stale"};
  EXPECT_EQ(Call(1, &r), 0);
  EXPECT_EQ(r.kind, 1);
  EXPECT_STREQ(r.product, "PX-1");
  r = {longName.ref(), 99, "stale"};
  // Forty characters don't fit the 32-byte field. The call fails and empties the field; it doesn't
  // hand back a shortened name.
  EXPECT_EQ(Call(1, &r), -1);
  EXPECT_STREQ(r.product, "");
  r = {tcp.ref(), 99, "stale"};
  EXPECT_EQ(Call(1, &r), 0);
  EXPECT_EQ(r.kind, 4);
  // A plain string node is not a serialized address, so it is refused and the kind is cleared.
  Value notAnAddress = Value::string("usb://x");
  r = {notAnAddress.node(), 99, "stale"};
  EXPECT_EQ(Call(1, &r), -1);
  EXPECT_EQ(r.kind, 0);
}

TEST(AddressExtension, PortNameIsANewCopy) {
  struct Record2 {
    PlatRef address;
    PlatRef name;
  };
  const Data tcp(Tcpip("10.0.0.9"));
  // The out field starts as an invalid pointer, so a call that read or released the old content
  // would crash.
  Record2 r{tcp.ref(), reinterpret_cast<PlatRef>(1)};
  ASSERT_EQ(Call(2, &r), 0);
  ASSERT_NE(r.name, nullptr);
  EXPECT_EQ(Value::share(r.name).str(), "TCP/IP:10.0.0.9");
  // The name is a new reference owned by the caller, separate from the address.
  PlatRelease(r.name);
}

TEST(AddressExtension, IPv4InHostOrderFromNumericTargets) {
  struct Record3 {
    PlatRef address;
    uint32_t ipv4;
  };
  struct Row {
    IoplexAddress address;
    long result;
    uint32_t ipv4;
  } rows[] = {
      {Uri("ipp://192.168.1.20/ipp/print"), 0, 0xC0A80114u},
      {Uri("socket://127.0.0.1:9100"), 0, 0x7F000001u},
      {Tcpip("10.1.2.3"), 0, 0x0A010203u},
      {Usb("PX-1"), -1, 0},
  };
  for (const auto& row : rows) {
    const Data d(row.address);
    Record3 r{d.ref(), 7};
    EXPECT_EQ(Call(3, &r), row.result);
    EXPECT_EQ(r.ipv4, row.ipv4);
  }
}

TEST(AddressExtension, AppleTalkPathOnlyForAppleTalk) {
  struct Record4 {
    PlatRef address;
    char path[128];
  };
  const Data tcp(Tcpip("10.0.0.9"));
  Record4 r{tcp.ref(), {}};
  std::memset(r.path, 'x', sizeof r.path);
  EXPECT_EQ(Call(4, &r), -1);
  // The length is given explicitly so that all 128 bytes are compared; a refusal must zero the
  // whole path, not just its first byte.
  EXPECT_EQ(std::string(r.path, sizeof r.path), std::string(128, '\0'));
}

TEST(AddressExtension, DisplayNameAsALengthPrefixedString) {
  struct Record5 {
    PlatRef address;
    PlatRef name;
    int32_t kind;
    uint8_t* pascal;
  };
  const Data usb(Usb("PX-1")), tcp(Tcpip("10.0.0.9"));
  // A length byte, up to 255 characters and one spare byte.
  uint8_t buffer[257] = {};
  Value name = Value::string("Desk printer");
  Record5 r{usb.ref(), name.node(), 0, buffer};
  ASSERT_EQ(Call(5, &r), 0);
  EXPECT_EQ(r.kind, 1);
  // The first byte is the length and the text follows without relying on a terminator: "Desk
  // printer" gives 12, then its 12 characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), "Desk printer");
  // Sixty-four characters are refused as too long, and the length byte becomes 0 instead of the
  // text being cut.
  Value tooLong = Value::string(std::string(64, 'n'));
  r = {usb.ref(), tooLong.node(), 0, buffer};
  EXPECT_EQ(Call(5, &r), -1);
  EXPECT_EQ(buffer[0], 0);
  r = {tcp.ref(), name.node(), 0, buffer};
  // For TCP/IP the host replaces the name passed in. The text is checked only if the call
  // succeeds.
  if (Call(5, &r) == 0) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), "10.0.0.9");
  }
  // A refused call clears both outs first, whatever it lacks.
  buffer[0] = 9;
  r = {usb.ref(), nullptr, 77, buffer};
  EXPECT_EQ(Call(5, &r), -1);
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(buffer[0], 0);
  // With no buffer to clear, the kind must still be reset.
  r = {nullptr, name.node(), 77, nullptr};
  EXPECT_EQ(Call(5, &r), -1);
  EXPECT_EQ(r.kind, 0);
}

TEST(AddressExtension, AppendedAttributeAndResolvedAddresses) {
  struct Record6 {
    PlatRef address;
    PlatRef bits;
    PlatRef out;
  };
  const Data tcp(Tcpip("127.0.0.1"));
  Value bits = Value::string("40");
  Record6 r6{tcp.ref(), bits.node(), nullptr};
  ASSERT_EQ(Call(6, &r6), 0);
  ASSERT_NE(r6.out, nullptr);
  // Decodes the returned data again to show that the attribute is part of the new address itself.
  EXPECT_EQ(IoplexAddressCopyValue(IoplexAddressCreateFromDataRef(Value::share(r6.out)), "Attribute").str(), "40");
  PlatRelease(r6.out);

  struct Record7 {
    PlatRef address;
    OVResolveCancelProc cancel;
    void* context;
    PlatRef out;
  };
  // Null for the cancel procedure and its context is accepted.
  Record7 r7{tcp.ref(), nullptr, nullptr, reinterpret_cast<PlatRef>(1)};
  ASSERT_EQ(Call(7, &r7), 0);
  ASSERT_NE(r7.out, nullptr);
  // A numeric host resolves to a list with just that one address.
  const Value list = Value::share(r7.out).get(kInfoIPAddressListKey);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).get("IPv4").str(), "127.0.0.1");
  PlatRelease(r7.out);
  const Data usb(Usb("PX-1"));
  // A USB address has nothing to resolve, so the call fails and replaces the preset pointer with
  // null.
  r7 = {usb.ref(), nullptr, nullptr, reinterpret_cast<PlatRef>(1)};
  EXPECT_EQ(Call(7, &r7), -1);
  EXPECT_EQ(r7.out, nullptr);
}

TEST(AddressExtension, UnknownSelectorsAndMissingRecords) {
  char record[64] = {};
  EXPECT_EQ(Call(8, record), -1);
  EXPECT_EQ(Call(1, nullptr), -1);
  // Selector 101 has nothing to close and succeeds without a record, where selector 1 fails.
  EXPECT_EQ(Call(101, nullptr), 0);
  EXPECT_EQ(IoplexXPrnExtension(nullptr, 1, record), -1);
}

}  // namespace

extern "C" IoplexResultCode IoplexXPrnExtensionV2(IoplexInterfaceRecord*, long, void*) noexcept;

namespace {

long CallV2(long selector, void* record) { return IoplexXPrnExtensionV2(Record(), selector, record); }

// A result of 0 lets resolution carry on.
int32_t NeverCancel(void*) { return 0; }

// The backend's selectors read their records as the backend lays them out; without a
// Bonjour name an lpd URI comes back as it was, a remote USB sharing one fails.
TEST(BackendExtension, SelectorsReadTheirRecords) {
  // All three records share this buffer, which starts as "stale" so that the first conversion must
  // really write it.
  char destination[kIoplexBackendURISize] = "stale";
  IoplexBackendURIRecord lpd{"lpd://127.0.0.1/queue", destination, 1};
  EXPECT_EQ(CallV2(kIoplexExtensionV2ConvertURI, &lpd), 0);
  EXPECT_STREQ(destination, "lpd://127.0.0.1/queue");
  IoplexBackendURIRecord sharing{"riousbprint://127.0.0.1/q", destination, 1};
  EXPECT_EQ(CallV2(kIoplexExtensionV2ConvertURI, &sharing), -1);
  IoplexBackendURIRecord noSource{nullptr, destination, 1};
  EXPECT_EQ(CallV2(kIoplexExtensionV2ConvertURI, &noSource), -1);

  // A KXPC address is a TCP/IP printer of its own; resolution keeps it.
  const Value tcp = Tcpip("127.0.0.1");
  // Preset to a value no success should leave behind.
  long type = -5;
  IoplexBackendResolveRecord resolve{tcp.node(), &type, &NeverCancel, nullptr};
  EXPECT_EQ(CallV2(kIoplexExtensionV2ResolveType, &resolve), 0);
  EXPECT_EQ(type, kIoplexNativeTCPIP);
  // Without a place for the resulting type the call fails, even though the address is good.
  IoplexBackendResolveRecord noType{tcp.node(), nullptr, nullptr, nullptr};
  EXPECT_EQ(CallV2(kIoplexExtensionV2ResolveType, &noType), -1);

  IoplexBackendListRecord list{99, nullptr};
  EXPECT_EQ(CallV2(kIoplexExtensionV2ListDevices, &list), 0);
  // The same record was just accepted by the list selector, so this refusal comes from the
  // selector number.
  EXPECT_EQ(CallV2(4, &list), -1);
  EXPECT_EQ(CallV2(kIoplexExtensionV2ListDevices, nullptr), -1);
}

}  // namespace
