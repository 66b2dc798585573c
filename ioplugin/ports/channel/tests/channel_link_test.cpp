// The channel link stack on the simulated bus: which engine a device runs, KXD4 channels
// through the USB pipes, busy printers, the raw link's back-off and its close.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "ioplex/address.h"
#include "ioplex/channel/channel_link.h"
#include "plat/clock.h"
#include "usb_printer/usb_printer.h"

using ovsim::SimUsbPrinter;
using ovsim::UsbPrinterSetup;
using Bytes = std::vector<uint8_t>;

namespace {

// Only the product is filled in and the last part stays an empty Value; the tests pass "M", the
// MDL value they put in the device ID of each simulated printer.
plat::Value Address(const char* product) {
  return IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string(product), plat::Value()));
}

// Builds one reply frame: a 10-byte header, then the payload. The length is big-endian and counts
// the header too, so "hello" gives 15, sent as 00 00 00 0F.
std::string Reply(uint8_t channel, uint8_t flags, const std::string& payload) {
  std::string f = "KXD4";
  f += static_cast<char>(channel);
  f += static_cast<char>(flags);
  const uint32_t n = static_cast<uint32_t>(payload.size() + 10);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  return f + payload;
}

// gtest builds a new fixture for each test, so a test starts with an empty bus. SetUp installs it
// before the body runs, and objects local to the body are gone before TearDown takes it away.
struct ChannelLink : ::testing::Test {
  void SetUp() override { plat::usb::useBus(bus); }
  void TearDown() override { plat::usb::useBus(nullptr); }
  std::shared_ptr<SimUsbPrinter> Add(const char* commandSet, bool vendor = false) {
    UsbPrinterSetup s;
    s.productID = 0x1200;
    // commandSet is pasted in unescaped, so it may carry further fields: "KXD4,D4;DDS:20" yields
    // CMD:KXD4,D4; followed by a separate DDS:20; field.
    s.deviceID = std::string("MFG:ORVEK;CMD:") + commandSet + ";MDL:M;";
    s.vendorInterface = vendor;
    auto p = std::make_shared<SimUsbPrinter>(s);
    p->setPlainMode(false);
    bus->add(p);
    return p;
  }
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
};

}  // namespace

TEST_F(ChannelLink, KXD4PrinterRunsTheKXD4EngineOverTheDataPipe) {
  auto printer = Add("KXD4,D4;DDS:20");
  int result = -1;
  IoplexHCBT device(&result, nullptr);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(device.Open_address(Address("M"), 0, 5), 0);
  EXPECT_TRUE(device.IsKXD4());
  void* data = nullptr;
  ASSERT_EQ(device.OpenChannel(&data, "ORVEK-DATA", 5, false), 0);
  plat::sleepFor(std::chrono::milliseconds(500));  // the engine's opening drain is over
  void* again = data;
  EXPECT_EQ(device.OpenChannel(&again, "ORVEK-CTRL", 5, false), -1);  // handle out already set
  const std::string job(20000, 'j');
  int64_t n = static_cast<int64_t>(job.size());
  ASSERT_EQ(device.Write(data, job.data(), &n, true, -1), 0);
  EXPECT_EQ(n, 20000);
  const Bytes got = printer->data();
  // The job goes out as two packets, 16370 + 3630 bytes, each with 14 bytes of overhead. Ahead of
  // them come a 27-byte opening command and a block of 0x20 bytes, the same figure as DDS:20 in
  // the device ID.
  ASSERT_EQ(got.size(), 27u + 0x20 + 2 * 14 + 20000);
  EXPECT_EQ(std::memcmp(got.data() + 5, "@OJL 1284.4", 11), 0);
  EXPECT_EQ(got[27], 0x11);
  // The first packet follows the 27 + 0x20 opening bytes, and its fifth byte is the channel
  // number, 0x40 for ORVEK-DATA.
  EXPECT_EQ(std::memcmp(got.data() + 27 + 0x20, "KXD4\x40", 5), 0);
  // Replies come back through the bulk IN pipe.
  printer->pushRead(Reply(0x40, 0, "hello"));
  uint8_t buf[64];
  int64_t len = sizeof buf;
  int end = 0;
  ASSERT_EQ(device.Read(data, buf, &len, &end, 3000), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)), "hello");
  EXPECT_EQ(end, 1);
  int32_t w = 0, r = 0;
  ASSERT_EQ(device.GetPacketSize(data, &w, &r), 0);
  // 16370 is the payload room of one packet; with the 14 bytes of overhead a full packet is 16384
  // bytes.
  EXPECT_EQ(w, 16370);
  // KXD4 channels are never closed: nothing goes out.
  const uint64_t before = printer->bytesWritten();
  EXPECT_EQ(device.CloseChannel(data), 0);
  EXPECT_EQ(printer->bytesWritten(), before);
  // With 0 the reset is only noted and goes out during Close, whereas KXD4Reset(1) resets the
  // printer before it returns.
  device.KXD4Reset(0);
  EXPECT_EQ(device.Close(), 0);
  EXPECT_EQ(printer->softResets(), 1);  // the reset asked for at close
  // Reopenable.
  ASSERT_EQ(device.Open_address(Address("M"), 0, 5), 0);
  EXPECT_TRUE(device.IsOpen());
}

TEST_F(ChannelLink, WhichEngineRunsWhere) {
  struct Case {
    const char* commandSet;
    bool vendor;
    int setting;
    bool kxd4;
  } cases[] = {
      {"KXD4,D4", false, 0, true},
      {"KXD4,D4", false, 1, false},  // plain IEEE 1284.4 asked for
      {"D4", false, 0, false},
      {"GENOV", true, 0, false},  // the GENOV print interface runs KXD4 only by session
  };
  for (const auto& c : cases) {
    // Each case gets a bus of its own because all the printers answer to the same address "M"; on
    // a shared bus an open could find the printer of an earlier case.
    auto b = std::make_shared<plat::usb::SimBus>();
    plat::usb::useBus(b);
    UsbPrinterSetup s;
    s.productID = 0x1200;
    s.deviceID = std::string("MFG:ORVEK;CMD:") + c.commandSet + ";MDL:M;";
    s.vendorInterface = c.vendor;
    b->add(std::make_shared<SimUsbPrinter>(s));
    int result = -1;
    IoplexHCBT device(&result, nullptr);
    ASSERT_EQ(device.Open_address(Address("M"), c.setting, 5), 0) << c.commandSet;
    EXPECT_EQ(device.IsKXD4(), c.kxd4) << c.commandSet;
    char status[256];
    if (!c.kxd4) {
      EXPECT_EQ(device.ReadPrinterStatus(status, 100), -1) << c.commandSet;
    }
    device.Close();
  }
  // Puts the fixture's bus back in place of the last case's, which went out of scope with the
  // loop.
  plat::usb::useBus(bus);
}

TEST_F(ChannelLink, GenovPrintInterfaceOpensBySessionWriteOnly) {
  auto printer = Add("GENOV", true);
  int result = -1;
  IoplexHCBT primary(&result, nullptr), secondary(&result, nullptr);
  ASSERT_EQ(primary.Open_address(Address("M"), 0, 5), 0);
  void* session = primary.GetMultiInterfaceSession();
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(secondary.Open_session(session, 5), 0);
  EXPECT_TRUE(secondary.IsKXD4());
  void* data = nullptr;
  ASSERT_EQ(secondary.OpenChannel(&data, "ORVEK-DATA", 5, false), 0);
  int64_t n = 4;
  ASSERT_EQ(secondary.Write(data, "page", &n, true, -1), 0);
  uint8_t b[8];
  n = sizeof b;
  int end = 0;
  EXPECT_EQ(secondary.Read(data, b, &n, &end, 100), -1);  // write-only
  // 18 is one packet of 14 bytes of overhead plus the 4 bytes of "page", after the 27-byte opening
  // command. The bound is a minimum, so other opening bytes may add to it.
  EXPECT_GE(printer->bytesWritten(), 27u + 18);
  // The secondary closes first, since it runs on the session taken from the primary.
  secondary.Close();
  primary.Close();
}

TEST_F(ChannelLink, BusyPrinterAnswersOne) {
  auto printer = Add("KXD4,D4");
  // The printer stays busy until the count is set back to 0. Both opens must then answer 1, which
  // lets a caller tell a busy printer from a failure, answered with -1.
  printer->setBusyClaims(-1);
  int result = -1;
  IoplexHCBT device(&result, nullptr);
  EXPECT_EQ(device.Open_address(Address("M"), 0, 1), 1);
  EXPECT_FALSE(device.IsOpen());
  IoplexHNonD4 raw(nullptr);
  EXPECT_EQ(raw.Open(Address("M"), 1), 1);
  printer->setBusyClaims(0);
  EXPECT_EQ(raw.Open(Address("M"), 1), 0);
}

TEST_F(ChannelLink, RawLinkBacksOffOnEmptyReadsAndRefusesBadCalls) {
  auto printer = Add("KXD4,D4");
  IoplexHNonD4 raw(nullptr);
  ASSERT_EQ(raw.Open(Address("M"), 5), 0);
  EXPECT_EQ(raw.Open(Address("M"), 5), -1);  // already open
  uint8_t buf[64];
  int64_t n = sizeof buf;
  EXPECT_EQ(raw.Read(buf, &n, 0), -1);
  // Each empty read doubles the back-off, starting from 1; after 32 the next step would be 64, but
  // it holds at 50.
  const uint32_t expect[] = {1, 2, 4, 8, 16, 32, 50, 50};
  for (uint32_t want : expect) {
    // Read overwrites n with the count it delivered, so the buffer size has to be set again before
    // each call; after an empty read it would otherwise ask for 0 bytes.
    n = sizeof buf;
    ASSERT_EQ(raw.Read(buf, &n, 50), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(raw.Backoff(), want);
  }
  printer->pushRead("data");
  n = sizeof buf;
  ASSERT_EQ(raw.Read(buf, &n, 50), 0);
  EXPECT_EQ(n, 4);
  // One read that brings data drops the back-off from 50 straight to 0, so the next empty read
  // would start again at 1.
  EXPECT_EQ(raw.Backoff(), 0u);
  EXPECT_EQ(raw.Write("abc", 3, 1000), 0);
  EXPECT_EQ(raw.Write("abc", 0, 1000), -1);
  EXPECT_EQ(raw.Write("abc", 3, 0), -1);
  // Shows that the two refused writes, one with zero length and one with zero time, put nothing on
  // the pipe.
  EXPECT_EQ(printer->data(), (Bytes{'a', 'b', 'c'}));
  printer->failReads(plat::usb::kPipeStalled);
  n = sizeof buf;
  EXPECT_EQ(raw.Read(buf, &n, 50), -1);
  // The printer is healthy again from here, so the next -1 can only come from the failure the link
  // remembers; Close followed by Open clears it.
  printer->failReads(0);
  n = sizeof buf;
  EXPECT_EQ(raw.Read(buf, &n, 50), -1);  // failed until reopened
  EXPECT_EQ(raw.Close(), 0);
  ASSERT_EQ(raw.Open(Address("M"), 5), 0);
  n = sizeof buf;
  EXPECT_EQ(raw.Read(buf, &n, 50), 0);
  EXPECT_EQ(raw.Write("d", 1, 1000), 0);
}

TEST_F(ChannelLink, RawLinkCloseRacingWrites) {
  auto printer = Add("KXD4,D4");
  // Slows the printer so that the writer's 200 chunks, 819200 bytes in all, are still under way
  // when Close arrives after 100 ms.
  printer->setThrottle(200000);
  IoplexHNonD4 raw(nullptr);
  ASSERT_EQ(raw.Open(Address("M"), 5), 0);
  // The lambda uses raw by reference, which is sound because raw is declared earlier and get()
  // below waits for the writer to end.
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(4096, 'w');
    int ok = 0;
    for (int i = 0; i < 200; ++i) {
      if (raw.Write(chunk.data(), static_cast<int64_t>(chunk.size()), 2000) != 0) break;
      ++ok;
    }
    return ok;
  });
  plat::sleepFor(std::chrono::milliseconds(100));
  EXPECT_EQ(raw.Close(), 0);
  // Fewer than 200 shows that Close made a write fail and ended the loop; the exact count depends
  // on timing.
  EXPECT_LT(writer.get(), 200);
  EXPECT_EQ(raw.Write("x", 1, 100), -1);
}

TEST_F(ChannelLink, KXD4ResetAbortsWritingAndResetsThePrinterWhileReadsGoOn) {
  auto printer = Add("KXD4,D4");
  int result = -1;
  IoplexHCBT device(&result, nullptr);
  ASSERT_EQ(device.Open_address(Address("M"), 0, 5), 0);
  void* ctrl = nullptr;
  ASSERT_EQ(device.OpenChannel(&ctrl, "ORVEK-CTRL", 5, false), 0);
  int64_t n = 2;
  ASSERT_EQ(device.Write(ctrl, "st", &n, true, -1), 0);  // the first write allows the reset
  EXPECT_EQ(device.KXD4Reset(1), 0);
  EXPECT_EQ(printer->softResets(), 1);
  n = 2;
  // After the reset this channel refuses writes, although the read below still delivers on the
  // same handle.
  EXPECT_EQ(device.Write(ctrl, "st", &n, true, 1000), -1);
  // 0x02 is the channel number of ORVEK-CTRL, so the frame reaches the handle opened above; its
  // length field is 20, 10 for the header and 10 for the text.
  printer->pushRead(Reply(0x02, 1, "still here"));
  uint8_t buf[32];
  int64_t len = sizeof buf;
  int end = 0;
  ASSERT_EQ(device.Read(ctrl, buf, &len, &end, 3000), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)), "still here");
  device.Close();
  EXPECT_EQ(printer->softResets(), 1);  // once per open
}
