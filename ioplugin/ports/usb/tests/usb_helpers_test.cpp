// The helpers the USB ports share: packet type from the command set, the texts of
// device-ID answers and string descriptors, and the configuration-descriptor walk, each
// kept within the bytes that came.
#include <gtest/gtest.h>

#include <vector>

#include "ioplex/usb/passthrough.h"
#include "ioplex/usb/usb_port.h"

using Bytes = std::vector<uint8_t>;

// The same command set can give another type by product: ESCPL2,D4 is 1 for product 1 and 2 for
// product 4. KXD4 gives 5 with D4 beside it and 6 alone. The flags add up, 1 for GENOV and 2 for
// FAXoutService.
TEST(UsbPacketType, CommandSetTokens) {
  struct Case {
    const char* deviceID;
    uint16_t product;
    uint16_t type;
    int flags;
  } cases[] = {
      {"MDL:X;CMD:ESCPL2,KXD4,D4;", 1, 5, 0},
      {"MDL:X;CMD:KXD4;", 1, 6, 0},
      {"MDL:X;CMD:ESCPL2,D4;", 1, 1, 0},
      {"MDL:X;CMD:ESCPL2,D4;", 4, 2, 0},
      {"MDL:X;CMD:ESCPL2,D4;", 5, 1, 0},
      {"MDL:X;CMD:ESCPL2, D4;", 5, 1, 0},  // a blank after the comma is skipped
      {"MDL:X;CMD:ESCPL2,d4;", 5, 0, 0},   // tokens are case-sensitive
      {"MDL:X;CMD:ESCPL2,GENOV;", 5, 7, 1},
      {"MDL:X;CMD:FAXoutService;", 5, 7, 2},
      {"MDL:X;CMD:GENOV,FAXoutService;", 5, 7, 3},
      {"MDL:X;COMMAND SET:D4;", 5, 1, 0},
      {"MDL:X;CMD:D4X;", 5, 0, 0},  // whole tokens only
      {"MDL:X;", 5, 0, 0},
  };
  for (const auto& c : cases) {
    int flags = -1;
    EXPECT_EQ(GetUSBPacketType(plat::Value::string(c.deviceID), c.product, &flags), c.type) << c.deviceID;
    EXPECT_EQ(flags, c.flags) << c.deviceID;
  }
  int flags = -1;
  EXPECT_EQ(GetUSBPacketType(plat::Value(), 1, &flags), 0);
  EXPECT_EQ(flags, 0);
}

TEST(UsbPacketType, FillerSizeFromDDS) {
  EXPECT_EQ(GetKXD4DDSSizeFromDeviceID(plat::Value::string("MDL:X;DDS:1A0;")), 0x1A0u);
  EXPECT_EQ(GetKXD4DDSSizeFromDeviceID(plat::Value::string("MDL:X;")), 0u);
  EXPECT_EQ(GetKXD4DDSSizeFromDeviceID(plat::Value()), 0u);
  // The digits are hex. 0x100000 still comes through unchanged, while FFFFFFFF is held to the
  // limit.
  EXPECT_EQ(GetKXD4DDSSizeFromDeviceID(plat::Value::string("MDL:X;DDS:100000;")), 0x100000u);
  EXPECT_EQ(GetKXD4DDSSizeFromDeviceID(plat::Value::string("MDL:X;DDS:FFFFFFFF;")), kMaxKXD4DDSSize);
}

TEST(UsbTexts, DeviceIDAnswer) {
  // The first two bytes are a big-endian length that counts itself: 8 is 2 plus the 6 characters.
  const Bytes good = {0x00, 0x08, 'M', 'D', 'L', ':', 'A', ';'};
  EXPECT_EQ(CreateDeviceIDCFString(good.data(), good.size()).str(), "MDL:A;");
  // The prefix says more than came: only what came is read.
  const Bytes cut = {0x01, 0x00, 'M', 'D', 'L'};
  EXPECT_EQ(CreateDeviceIDCFString(cut.data(), cut.size()).str(), "MDL");
  // A length of 2 leaves no text, and one byte cannot hold the length at all: both give null, not
  // an empty string.
  const Bytes two = {0x00, 0x02};
  EXPECT_TRUE(CreateDeviceIDCFString(two.data(), two.size()).isNull());
  const Bytes one = {0x00};
  EXPECT_TRUE(CreateDeviceIDCFString(one.data(), one.size()).isNull());
  const Bytes roman = {0x00, 0x03, 0x8A};  // Mac Roman a-umlaut
  EXPECT_EQ(CreateDeviceIDCFString(roman.data(), roman.size()).str(), "\xC3\xA4");
}

TEST(UsbTexts, StringDescriptor) {
  // bLength counts its own two-byte header: 8 leaves 6 bytes, three UTF-16 little-endian units.
  const Bytes serial = {8, 3, 'A', 0, 'B', 0, 'C', 0};
  EXPECT_EQ(CreateUSBStringDescripterCFString(serial.data(), serial.size()).str(), "ABC");
  const Bytes longer = {20, 3, 'A', 0, 'B', 0};  // bLength beyond the bytes received
  EXPECT_EQ(CreateUSBStringDescripterCFString(longer.data(), longer.size()).str(), "AB");
  // A length below the header size would make the text length negative.
  const Bytes tiny = {1, 3};
  EXPECT_TRUE(CreateUSBStringDescripterCFString(tiny.data(), tiny.size()).isNull());
  // Three text bytes hold one whole unit; the lone half of the second is dropped.
  const Bytes odd = {5, 3, 'A', 0, 'B'};
  EXPECT_EQ(CreateUSBStringDescripterCFString(odd.data(), odd.size()).str(), "A");
}

namespace {
Bytes Interface(uint8_t number, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t protocol) {
  return {9, 4, number, alt, 2, cls, sub, protocol, 0};
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The total length field is 0 here, so the walk has to be bounded by the byte count passed in.
const Bytes kHeader = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
const Bytes kEndpoint = {7, 5, 0x01, 2, 0, 2, 0};
}  // namespace

// The count takes in alternates that do not match: in the second row only alternate 1 is
// bidirectional (protocol 2), yet the answer is 2. With no match it is 0. A length of 0 would keep
// the walk in place for ever, and 1 cannot cover a descriptor's length and type bytes.
TEST(UsbDescriptorWalk, CountAlternateInterface) {
  struct Case {
    const char* name;
    Bytes config;
    int count;
    uint16_t alternate;
  } cases[] = {
      {"one bidirectional", kHeader + Interface(0, 0, 7, 1, 2) + kEndpoint, 1, 0},
      {"unidirectional then bidirectional", kHeader + Interface(0, 0, 7, 1, 1) + kEndpoint + Interface(0, 1, 7, 1, 2), 2, 1},
      {"none bidirectional", kHeader + Interface(0, 0, 7, 1, 1), 0, 0},
      {"other interface numbers not counted", kHeader + Interface(1, 0, 7, 1, 2) + Interface(0, 0, 7, 1, 2), 1, 0},
      {"zero length ends the walk", kHeader + Bytes{0, 4, 0, 0, 0, 0, 0, 0, 0} + Interface(0, 0, 7, 1, 2), 0, 0},
      {"length 1 ends the walk", kHeader + Bytes{1, 4, 0, 0, 0, 0, 0, 0, 0} + Interface(0, 0, 7, 1, 2), 0, 0},
      {"a descriptor past the bytes received", kHeader + Bytes{9, 4, 0, 0, 2, 7, 1}, 0, 0},
      {"nothing but a header", kHeader, 0, 0},
  };
  for (const auto& c : cases) {
    // Starting at 99 shows that a found alternate 0 was really written.
    uint16_t alt = 99;
    EXPECT_EQ(CountAlternateInterface(c.config.data(), c.config.size(), 0, 7, 1, 2, &alt), c.count) << c.name;
    if (c.count) {
      EXPECT_EQ(alt, c.alternate) << c.name;
    }
  }
}

TEST(UsbProducts, PrinterPortRule) {
  // The values sit on both sides of each edge, such as 0xFF and 0x100 or 0x8FF and 0x900. Product
  // 3 is a gap in the low range.
  for (uint16_t p : {0, 1, 2, 4, 5, 0xFF, 0x800, 0x8FF, 0x1100}) EXPECT_TRUE(OVUSBPrinterProductSupported(p)) << p;
  for (uint16_t p : {3, 0x100, 0x7FF, 0x900, 0x10FF}) EXPECT_FALSE(OVUSBPrinterProductSupported(p)) << p;
}

TEST(UsbStatusFraming, FindStatusTop) {
  const std::string a = "junk@OJL STATUS\tCODE=10001 rest";
  EXPECT_EQ(FindStatusTop(reinterpret_cast<const uint8_t*>(a.data()), static_cast<int64_t>(a.size())), 4);
  // With two headers the later one is reported: the first starts at 0, the second after 20 bytes.
  // Runs of blanks between the words are accepted.
  const std::string two = "@OJL STATUS CODE=1 x@OJL  STATUS  CODE=2 yy";
  EXPECT_EQ(FindStatusTop(reinterpret_cast<const uint8_t*>(two.data()), static_cast<int64_t>(two.size())), 20);
  const std::string none = "@OJLSTATUS CODE=1 and more bytes";
  EXPECT_EQ(FindStatusTop(reinterpret_cast<const uint8_t*>(none.data()), static_cast<int64_t>(none.size())), -1);
  const std::string cut = "xxxxxxxxxxxx@OJL STATUS CO";  // runs out before CODE
  EXPECT_EQ(FindStatusTop(reinterpret_cast<const uint8_t*>(cut.data()), static_cast<int64_t>(cut.size())), -1);
}
