/*
 * Compares the printer command constants and the status switch builder with fixed byte sequences.
 * These bytes go to the device as they are, so a changed expectation means changed output and not
 * a new spelling.
 */
#include "ioplex/printer_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes each byte as two digits, high half first, with blanks between, so a mismatch can be read
// byte by byte.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : a) {
    if (!s.empty()) s += ' ';
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(PrinterCommands, GoldenBytes) {
  EXPECT_EQ(hex(kExitPacketModeCommand),
            "00 00 00 1B 01 40 4F 4A 4C 20 31 32 38 34 2E 34 0A 40 4F 4A 4C 20 20 20 20 20 0A");
  EXPECT_EQ(hex(kEscAtCommand), "1B 40");
  EXPECT_EQ(hex(kRemoteStatusModeCommand),
            "1B 28 52 08 00 00 52 45 4D 4F 54 45 31 53 4D 02 00 00 01 1B 00 00 00");
  EXPECT_EQ(hex(RemoteStatusSwitchCommand(kRemoteStatusBinary)),
            "1B 28 52 08 00 00 52 45 4D 4F 54 45 31 53 4D 02 00 00 01 53 54 02 00 00 11 1B 00 00 00");
  // Index 24 is the mode byte, shown as 11 in the binary form above.
  EXPECT_EQ(RemoteStatusSwitchCommand(kRemoteStatusText)[24], 0x01);
  EXPECT_EQ(RemoteStatusSwitchCommand(kRemoteStatusFireWire)[24], 0x03);
  EXPECT_EQ(RemoteStatusSwitchCommand(kRemoteStatusAppleTalk)[24], 0x02);
  EXPECT_EQ(hex(kZeroPreamble), "00 00 00 00");
  EXPECT_EQ(hex(kSoftResetControlCommand), "72 73 01 00 01");
  EXPECT_EQ(hex(kRJResetControlCommand), "62 70 01 00 80");
  EXPECT_EQ(hex(kStatusRequestControlCommand), "73 74 01 00 01");
  EXPECT_EQ(kFillerLength, 16384);
  EXPECT_EQ(kFillerByte, 0x11);
}

}  // namespace
