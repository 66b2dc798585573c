/*
 * Drives OVFWSBP2 against a simulated SBP-2 printer, checking the caller's results and the
 * commands the printer logged. The fixture attaches the printer before it initializes the unit
 * with two logical units and opens it. Tests then set up partial acceptance, empty status, busy
 * logins, a bus reset or silence, and call Write, Read or Status. The silent-printer test builds
 * its own bus, printer and unit in each round, because the system version changes between rounds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fw_fixture.h"
#include "ioplex/firewire/units.h"

using fwtest::Call;
using fwtest::Eventually;

namespace {

uint16_t Sequence(const simfw::LoggedCommand& c) { return static_cast<uint16_t>((c.block[2] << 8) | c.block[3]); }
// Bytes 4 to 7 are big-endian: 0x00, 0x10, 0x00, 0x00 gives 1048576. The first byte is widened to
// unsigned before its shift, as a set top bit would not fit in a signed int.
uint32_t BlockLength(const simfw::LoggedCommand& c) {
  return (uint32_t(c.block[4]) << 24) | (c.block[5] << 16) | (c.block[6] << 8) | c.block[7];
}

class Sbp2Unit : public ::testing::Test, public fwtest::Bus {
 protected:
  void OpenUnit() {
    printer.attach(*bus);
    ASSERT_EQ(unit.Initialize(Lun(0), Lun(1)), 0);
    ASSERT_EQ(unit.Open(-1), 0);
  }
  simfw::SimSbp2Printer printer{Options()};
  OVFWSBP2 unit;
};

TEST_F(Sbp2Unit, MegabyteWriteWithResidualsIsByteExact) {
  OpenUnit();
  const auto data = fwtest::Pattern(1 << 20);
  // Per ORB: what the printer takes. 0 is a printer that takes nothing for a while; 1 leaves
  // the rest at an unaligned offset.
  const std::vector<uint32_t> plan = {100000, 0, 0, 1, 262144, 3, 500000};
  printer.setAcceptPlan(plan);
  std::vector<uint8_t> buffer = data;
  int32_t length = static_cast<int32_t>(buffer.size());
  ASSERT_EQ(unit.Write(buffer.data(), &length), 0);
  EXPECT_EQ(length, 1 << 20);
  EXPECT_EQ(printer.received(), data);
  EXPECT_EQ(buffer, data);  // the caller's buffer is left as it was
  const auto log = printer.commands();
  ASSERT_EQ(log.size(), plan.size() + 1);
  uint32_t remaining = 1 << 20;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].block[0], 0x02) << i;
    EXPECT_EQ(Sequence(log[i]), 0) << i;  // every resend keeps the sequence number
    EXPECT_EQ(BlockLength(log[i]), remaining) << i;
    EXPECT_EQ(log[i].length, remaining) << i;
    // The residual is what the printer left untaken and becomes the length of the next ORB: the
    // first has length 1048576 and residual 948576.
    const uint32_t took = i < plan.size() ? plan[i] : remaining;
    EXPECT_EQ(log[i].residual, remaining - took) << i;
    remaining -= took;
  }
  // All eight ORBs belong to one write, so the counter moves once.
  EXPECT_EQ(unit.DataCounter(), 1);
}

TEST_F(Sbp2Unit, ReadStatusAndDeviceID) {
  OpenUnit();
  printer.queueReply("@BDC PS\r\nrest");
  alignas(4) char reply[64] = {};
  int32_t length = sizeof reply;
  ASSERT_EQ(unit.Read(reply, &length), 0);
  EXPECT_EQ(length, 13);
  EXPECT_EQ(std::string(reply, 13), "@BDC PS\r\nrest");
  EXPECT_EQ(unit.DataCounter(), 1);  // one ORB, one sequence number
  EXPECT_EQ(printer.commands().back().block[0], 0x03);

  const std::string status = "@BDC ST2\r\n";
  printer.setStatusText(status, 2);
  uint8_t buf[256];
  // Filled with a nonzero pattern so that the zeros checked after the text must have been written
  // by Status.
  std::memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(unit.Status(buf), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), status.size()), status);
  for (size_t i = status.size(); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << i;
  // The text set with a count of 2 is expected on the third command, so Status keeps asking after
  // empty answers.
  EXPECT_EQ(printer.statusCommands().size(), 3u);
  EXPECT_EQ(printer.statusUnit()->stats().logouts, 1u);  // logged out after each status

  // A printer with nothing to say: three attempts, the 100 ms passed, all zero.
  printer.setStatusText("", 1000);
  std::memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(unit.Status(buf), 0);
  for (uint8_t b : buf) ASSERT_EQ(b, 0);
  EXPECT_GE(printer.statusCommands().size(), 3u + 3u);

  const std::string id = Options().deviceID;
  uint8_t idbuf[300];
  uint32_t idlen = sizeof idbuf;
  ASSERT_EQ(unit.GetDeviceID(idbuf, &idlen), 0);
  // The length returned covers a two-byte prefix before the ID text.
  EXPECT_EQ(idlen, id.size() + 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(idbuf + 2), id.size()), id);
}

TEST_F(Sbp2Unit, ResidualBeyondTheLengthIsRefused) {
  OpenUnit();
  const auto data = fwtest::Pattern(1000);
  // Subtracting 5000 left over from 1000 sent would give a negative count of bytes taken, so the
  // write has to fail instead of working out a resend from it.
  printer.reportResidualOnce(5000);
  std::vector<uint8_t> buffer = data;
  int32_t length = static_cast<int32_t>(buffer.size());
  EXPECT_EQ(unit.Write(buffer.data(), &length), -1);
  EXPECT_EQ(buffer, data);
  int32_t bad = 0;
  EXPECT_EQ(unit.Write(buffer.data(), &bad), -50);
}

TEST_F(Sbp2Unit, BusResetInTheMiddleOfAMegabyte) {
  OpenUnit();
  const auto data = fwtest::Pattern(1 << 20);
  printer.setAcceptPlan({300000, 300000});
  // The mark at 500000 lies within the second accepted stretch, 300000 to 600000, so the reset
  // comes between partial transfers of a single write.
  printer.resetBusAfter(500000);
  std::vector<uint8_t> buffer = data;
  int32_t length = static_cast<int32_t>(buffer.size());
  ASSERT_EQ(unit.Write(buffer.data(), &length), 0);
  EXPECT_EQ(length, 1 << 20);
  EXPECT_EQ(printer.received(), data);
  EXPECT_GE(printer.node()->generation(), 2u);
}

TEST_F(Sbp2Unit, BusyLoginIsRetried) {
  OpenUnit();
  // Set after Open, yet exactly three logins are counted: two refused and one that succeeds. The
  // write therefore does the login, and Open added none.
  printer.setLoginBusy(2);
  const auto data = fwtest::Pattern(64);
  std::vector<uint8_t> buffer = data;
  int32_t length = 64;
  ASSERT_EQ(unit.Write(buffer.data(), &length), 0);
  EXPECT_EQ(printer.dataUnit()->stats().logins, 3u);
}

// A silent printer: the blocked write ends once Cancel or Close comes, on every system.
TEST(Sbp2UnitSilent, CancelOrCloseEndsTheBlockedWrite) {
  for (const char* version : {"10.6.8", "10.5.8"}) {
    for (bool byCancel : {true, false}) {
      SCOPED_TRACE(std::string(version) + (byCancel ? " cancel" : " close"));
      fwtest::OSVersionRoot os(version);
      fwtest::Bus here;
      simfw::SimSbp2Printer p(fwtest::Bus::Options());
      p.attach(*here.bus);
      OVFWSBP2 unit;
      ASSERT_EQ(unit.Initialize(here.Lun(0), here.Lun(1)), 0);
      ASSERT_EQ(unit.Open(-1), 0);
      p.setSilent(true);
      std::vector<uint8_t> buffer = fwtest::Pattern(8192);
      Call call([&] {
        int32_t length = static_cast<int32_t>(buffer.size());
        return unit.Write(buffer.data(), &length);
      });
      // No data was written before this, so one submitted ORB is enough to show that the write is
      // under way.
      ASSERT_TRUE(Eventually([&] { return p.dataUnit()->stats().orbsSubmitted >= 1; }));
      if (byCancel) {
        EXPECT_EQ(unit.Cancel(), 0);
      } else {
        EXPECT_EQ(unit.Close(0), 0);
      }
      EXPECT_NE(call.join(), 0);
      // One management ORB is expected only for Cancel on 10.6.8; Cancel on 10.5.8 and Close on
      // both expect none. The std::string makes this compare the text, not two pointers.
      EXPECT_EQ(p.dataUnit()->stats().managementOrbs, byCancel && std::string(version) != "10.5.8" ? 1u : 0u);
      // After Cancel the unit is still open, so it is closed here before Terminate; after the
      // Close branch this is a second close.
      unit.Close(0);
      unit.Terminate();
    }
  }
}

}  // namespace
