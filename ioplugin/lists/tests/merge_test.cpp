// The merge of a lookup pass into a result array, and the printer entries it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/append_list.h"
#include "ioplex/lists/result_entry.h"

using plat::Value;

namespace {

Value S(const char* s) { return Value::string(s); }

// Every descriptor has a reverse channel; tests vary just the I/O type and the packet type.
_IOMInfo Descriptor(int16_t type, uint16_t packet = 0) {
  return _IOMInfo{.ioType = type, .reverse = 1, .packetType = packet, .flag = 0, .specific = {}};
}

// What second holds depends on the type: the serial for USB, the GUID as an integer for FireWire,
// the target name for AppleTalk and the IP address for TCP/IP. It may be null, as in the TCP/IP
// row that expects no entry.
struct Printer {
  int16_t type;
  Value first, second;
  const char* deviceID = nullptr;
};

IoplexAddress AddressOf(const Printer& p) { return IoplexAddressCreate(p.type, p.first, p.second); }

// Found records in discovery order (the builders push at the head, so the list runs reversed).
_IoplexXPrnInfoAddressList* Found(const std::vector<Printer>& printers) {
  _IoplexXPrnInfoAddressList* head = nullptr;
  for (const Printer& p : printers) {
    // TCP/IP records carry packet type 3. The entry made from one shows class 2, so the two
    // numbers are not the same scale.
    const uint16_t packet = p.type == 4 ? 3 : 0;
    // A printer without a device ID is pushed with a null value, and its entry then has no device
    // ID key.
    EXPECT_TRUE(PushIoplexIPrinterList(&head, Descriptor(p.type, packet), AddressOf(p),
                                       p.deviceID ? S(p.deviceID) : Value()));
  }
  return head;
}

// The interface is a hex mask held as text: "D" is 1 + 4 + 8. The low bits of pmInfo name an ink
// set, and the default "0" takes any printer, so tests that are not about ink sets never need the
// hooks. A null core leaves the core path out.
Value Line(const char* name, const char* interface, const char* pmInfo = "0", const char* display = "Disp",
           const char* core = nullptr) {
  Value line = Value::dictionary();
  line.set(kInfoPrinterName, S(name));
  line.set(kInfoInterface, S(interface));
  line.set(kInfoPMInfo, S(pmInfo));
  line.set(kInfoDisplayName, S(display));
  line.set(kInfoPMName, S("PM"));
  line.set(kInfoAttribute, S("1F"));
  line.set(kInfoSpecialConnection, S("special"));
  if (core) line.set(kInfoCorePath, S(core));
  return line;
}

// Reads one key from every entry in array order, so a single comparison checks both which printers
// are listed and where they stand.
std::vector<std::string> Names(const Value& result, const char* key = kInfoTargetName) {
  std::vector<std::string> out;
  for (const Value& e : result.items()) out.emplace_back(e.get(key).str());
  return out;
}

// Counts how often the merge asks for a status and for an ink set, and answers with the preset
// values. The hooks capture this, so the object must live until the merge has returned.
struct FakeHooks {
  int statusReads = 0, inkQueries = 0;
  int64_t statusLength = 16;
  uint32_t inkSet = 3;
  IoplexAppendListHooks hooks() {
    return {[this](const Value&, uint8_t* status) {
              ++statusReads;
              // Fills all 16 bytes whatever length is returned; statusLength alone tells the merge
              // how many of them count.
              for (int i = 0; i < 16; ++i) status[i] = static_cast<uint8_t>('a' + i);
              return statusLength;
            },
            [this](const Value& core, const Value& statusData, const Value& product, const Value&) {
              ++inkQueries;
              // The ink-set question gets exactly the reported number of bytes, not the whole
              // status buffer.
              EXPECT_EQ(statusData.size(), static_cast<size_t>(statusLength));
              EXPECT_FALSE(core.isNull());
              EXPECT_FALSE(product.isNull());
              return inkSet;
            }};
  }
};

}  // namespace

// Merging three times into the same array shows how a pass updates it: entries not found again go,
// the others keep their order, and new ones are added at the end.
TEST(Merge, VanishedPrintersLeaveAndSurvivorsKeepTheirPlaceAndFirstEntry) {
  Value result = Value::array();
  const Printer a{1, S("PX-A"), S("SA")}, b{1, S("PX-B"), S("SB")}, c{1, S("PX-C"), S("SC")};
  // The list runs in reverse order of discovery, and new printers are appended in list order.
  IoplexXPrnInfoAppendList(Value(), Found({a, b, c}), result);
  ASSERT_EQ(Names(result), (std::vector<std::string>{"SC", "SB", "SA"}));
  // b vanishes, d appears; a and c stay where they were, with their first entries.
  const Value firstA = result.at(2);
  const Printer d{1, S("PX-D"), S("SD")};
  // The list runs a, c, d, but the array keeps C before A from the first pass and only D is
  // appended.
  IoplexXPrnInfoAppendList(Value(), Found({d, c, a}), result);
  EXPECT_EQ(Names(result), (std::vector<std::string>{"SC", "SA", "SD"}));
  // The surviving entry is the same node as before, not an equal one built anew from this pass.
  EXPECT_TRUE(result.at(1).sameNode(firstA));
  // An empty pass empties the array.
  IoplexXPrnInfoAppendList(Value(), nullptr, result);
  EXPECT_EQ(result.size(), 0u);
}

// An old entry is matched to the found printers by its address. One that cannot be read matches
// none of them, so it goes, and the merge carries on with the rest.
TEST(Merge, AnEntryWhoseAddressDoesNotReadBackIsDropped) {
  Value result = Value::array();
  Value broken = Value::dictionary();
  broken.set(kInfoAddress, Value::data(std::string_view("<plist>not an address")));
  result.append(broken);
  const Printer a{1, S("PX-A"), S("SA")};
  IoplexXPrnInfoAppendList(Value(), Found({a}), result);
  EXPECT_EQ(Names(result), (std::vector<std::string>{"SA"}));
}

TEST(Merge, EntriesByIOTypeWithoutCatalogue) {
  struct Case {
    const char* name;
    Printer printer;
    const char* target;  // nullptr: not listed
    int16_t packetClass;
    bool deviceID;
  } cases[] = {
      {"USB with serial", {1, S("PX"), S("S1"), "MDL:PX;"}, "S1", 0, true},
      {"USB without serial", {1, S("PX"), S("0"), "MDL:PX;"}, "", 0, true},
      {"FireWire GUID", {2, S("FW"), Value::integer(0x0080770000ABCDEFll), "MDL:FW;"}, "0080770000ABCDEF", 0, true},
      {"AppleTalk", {3, S("Prod"), S("Desk:ORVEKPX@Zone")}, "Desk:ORVEKPX@Zone", 0, false},
      {"TCP/IP", {4, S("NET"), S("10.0.0.2")}, "10.0.0.2", 2, false},
      {"TCP/IP without short name", {4, S("NET"), Value()}, nullptr, 0, false},
      {"test type is not listed", {1000, S("T"), S("DummyIO")}, nullptr, 0, false},
  };
  // The rows run with a null catalogue, which lists printers of the known types unfiltered. A USB
  // serial of "0" counts as none: the printer is listed with an empty target. A GUID becomes 16
  // upper-case hex digits with leading zeros. TCP/IP without its second part has no target and is
  // left out, as is type 1000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value result = Value::array();
    IoplexXPrnInfoAppendList(Value(), Found({c.printer}), result);
    if (!c.target) {
      EXPECT_EQ(result.size(), 0u);
      continue;
    }
    ASSERT_EQ(result.size(), 1u);
    const Value e = result.at(0);
    EXPECT_EQ(e.get(kInfoTargetName).str(), c.target);
    EXPECT_EQ(e.get(kInfoPrinterName).str(), c.printer.first.str());
    EXPECT_EQ(e.get(kInfoIOXType).asInteger(), c.printer.type);
    // The number is stored 16 bits wide; comparing the value alone would not notice another width.
    EXPECT_EQ(e.get(kInfoIOXType).intWidth(), plat::IntWidth::W16);
    EXPECT_EQ(e.get(kInfoPacketType).asInteger(), c.packetClass);
    EXPECT_EQ(e.contains(kInfoDeviceID), c.deviceID);
    // The module name and the utility names come from a catalogue line, so without a catalogue
    // they are missing.
    EXPECT_FALSE(e.contains(kInfoPMName));
    EXPECT_FALSE(e.contains(kInfoIJUTPrinterName));
    // The stored address data must read back as the address the printer was found with, since
    // later merges match entries by it.
    EXPECT_TRUE(IoplexAddressCompare(IoplexAddressCreateFromDataRef(e.get(kInfoAddress)), AddressOf(c.printer)));
  }
}

// The first line that fits both the product name and the interface wins, and a printer without
// such a line is not listed.
TEST(Merge, CatalogueMatchesProductAndInterface) {
  Value catalogue = Value::array();
  catalogue.append(Line("PX", "8", "0", "Network only"));  // TCP/IP only
  // The USB printer needs bit 1. The "8" above lacks it, "D" is 13 and has it, and the "1" below
  // would fit too but comes too late.
  catalogue.append(Line("PX", "D", "0", "USB and more"));  // 1 | 4 | 8
  catalogue.append(Line("PX", "1", "0", "Later USB line"));
  Value result = Value::array();
  IoplexXPrnInfoAppendList(catalogue, Found({{1, S("PX"), S("S1")}, {1, S("OTHER"), S("S2")}}), result);
  // OTHER has no line with its name, so PX alone is left.
  ASSERT_EQ(result.size(), 1u);
  const Value e = result.at(0);
  EXPECT_EQ(e.get(kInfoDisplayName).str(), "USB and more");
  EXPECT_EQ(e.get(kInfoPMName).str(), "PM");
  EXPECT_EQ(e.get(kInfoSpecialConnection).str(), "special");
  EXPECT_EQ(e.get(kInfoIJUTPrinterName).str(), "USB and more");
  // For USB both utility names are the display name; the other types use their target for this
  // one.
  EXPECT_EQ(e.get(kInfoIJUTDisplayName).str(), "USB and more");
  EXPECT_EQ(e.get(kInfoPortName).str(), "USB");
  // The catalogue's attribute went into the address.
  const IoplexAddress address = IoplexAddressCreateFromDataRef(e.get(kInfoAddress));
  EXPECT_EQ(IoplexAddressCopyValue(address, "Attribute").str(), "1F");
}

// The mask bit is not the type number: type 3 is matched here by the line with "2" and type 4 by
// the line with "8".
TEST(Merge, SpecialConnectionOnlyForUSBAndUtilityNamesByType) {
  Value catalogue = Value::array();
  catalogue.append(Line("NET", "8"));
  catalogue.append(Line("Prod", "2"));
  Value result = Value::array();
  IoplexXPrnInfoAppendList(catalogue, Found({{4, S("NET"), S("10.0.0.2")}}), result);
  ASSERT_EQ(result.size(), 1u);
  // The catalogue line does have a special connection, but it is not copied for a TCP/IP printer.
  EXPECT_FALSE(result.at(0).contains(kInfoSpecialConnection));
  EXPECT_EQ(result.at(0).get(kInfoIJUTDisplayName).str(), "10.0.0.2");
  EXPECT_EQ(result.at(0).get(kInfoPortName).str(), "TCP/IP:10.0.0.2");

  struct Case {
    const char* target;
    const char* display;
  } atalk[] = {{"Desk:ORVEKPX@Zone", "Desk"}, {"NoColonName", "NoColonName"}};
  // AppleTalk shows the part of the target before the colon, so "Desk:ORVEKPX@Zone" gives "Desk".
  // Without a colon the whole target is used.
  for (const Case& c : atalk) {
    Value r = Value::array();
    IoplexXPrnInfoAppendList(catalogue, Found({{3, S("Prod"), S(c.target)}}), r);
    ASSERT_EQ(r.size(), 1u) << c.target;
    EXPECT_EQ(r.at(0).get(kInfoIJUTDisplayName).str(), c.display);
    EXPECT_EQ(r.at(0).get(kInfoIJUTPrinterName).str(), "Disp");
  }
}

// A line whose low bits are 0 is taken unasked. Otherwise the printer's status is read and the ink
// set found from it has to equal the line's number. No status, or ink set 0, drops the printer
// without trying the second line.
TEST(Merge, InkSetRule) {
  struct Case {
    const char* name;
    const char* pmInfo;
    const char* core;
    int64_t statusLength;
    uint32_t inkSet;
    const char* display;  // nullptr: not listed
    int statusReads, inkQueries;
  } cases[] = {
      {"low bits 0 take any printer", "10", "/core", 16, 0, "first", 0, 0},
      {"ink set 3 asked and matched", "3", "/core", 16, 3, "first", 1, 1},
      {"ink set 2 goes on to the next line", "3", "/core", 16, 2, "second", 1, 1},
      {"no status: not listed", "3", "/core", 0, 3, nullptr, 1, 0},
      {"ink set 0: not listed", "3", "/core", 16, 0, nullptr, 1, 1},
      {"a line without core path is skipped", "3", nullptr, 16, 2, "second", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value catalogue = Value::array();
    catalogue.append(Line("PX", "1", c.pmInfo, "first", c.core));
    // The fallback line, for ink set 2. When the first line wants 3 and the printer has 2, this
    // one is taken with still one status read and one query, so the first answer serves here too.
    catalogue.append(Line("PX", "1", "2", "second", "/core2"));
    FakeHooks fake;
    fake.statusLength = c.statusLength;
    fake.inkSet = c.inkSet;
    Value result = Value::array();
    IoplexXPrnInfoAppendList(catalogue, Found({{1, S("PX"), S("S1")}}), result, fake.hooks());
    if (c.display) {
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result.at(0).get(kInfoDisplayName).str(), c.display);
    } else {
      EXPECT_EQ(result.size(), 0u);
    }
    EXPECT_EQ(fake.statusReads, c.statusReads);
    // A printer is asked at most once, however many lines are tried; a line without a core path
    // adds no question of its own.
    EXPECT_EQ(fake.inkQueries, c.inkQueries);
  }
}

// The first call has everything it needs, with the optional parts left empty. Each later one lacks
// or spoils a single part: the descriptor, the product name, the address data, and last the I/O
// type, as 77 is not a known one.
TEST(ResultEntry, MissingPartsGiveNoEntry) {
  const _IOMInfo usb = Descriptor(1);
  const Value data = IoplexAddressCreateToDataRef(IoplexAddressCreate(1, S("PX"), S("S1")));
  EXPECT_FALSE(CreateAppendIoplexXPrnInfoResultDictionary(1, data, S("PX"), {}, {}, {}, &usb, {}, {}).isNull());
  EXPECT_TRUE(CreateAppendIoplexXPrnInfoResultDictionary(1, data, S("PX"), {}, {}, {}, nullptr, {}, {}).isNull());
  EXPECT_TRUE(CreateAppendIoplexXPrnInfoResultDictionary(1, data, {}, {}, {}, {}, &usb, {}, {}).isNull());
  EXPECT_TRUE(CreateAppendIoplexXPrnInfoResultDictionary(1, {}, S("PX"), {}, {}, {}, &usb, {}, {}).isNull());
  const _IOMInfo bad = Descriptor(77);
  EXPECT_TRUE(CreateAppendIoplexXPrnInfoResultDictionary(1, data, S("PX"), {}, {}, {}, &bad, {}, {}).isNull());
}

TEST(ResultEntry, FireWireTargetMustBeANumber) {
  // 0x1234 is padded to 16 hex digits, the same form as the GUID target in the table of I/O types.
  EXPECT_EQ(CreateFireWireTargetName(Value::integer(0x1234)).str(), "0000000000001234");
  EXPECT_TRUE(CreateFireWireTargetName(S("not a number")).isNull());
  _IoplexXPrnInfoAddressList record;
  record.info = Descriptor(2);
  // Built as a USB address and then given a firewire URI, so that the descriptor and the scheme
  // say FireWire while the serial in it, "x", is no number.
  record.address = IoplexAddressCreate(1, S("FW"), S("S"));
  record.address.set(kIoplexAddressURIKey, S("firewire://FW?serial=x"));
  Value product, target, id;
  uint32_t bit = 0;
  // A USB-shaped address under a FireWire descriptor has no numeric GUID.
  EXPECT_FALSE(MakeInfoDataFromAdressList(&record, &product, &bit, &target, &id));
}
