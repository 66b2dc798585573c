// The fixed printer command byte sequences sent at job start, for status and for reset.
#pragma once

#include <array>
#include <cstdint>

extern const std::array<uint8_t, 27> kExitPacketModeCommand;
extern const std::array<uint8_t, 2> kEscAtCommand;
extern const std::array<uint8_t, 23> kRemoteStatusModeCommand;
extern const std::array<uint8_t, 4> kZeroPreamble;
extern const std::array<uint8_t, 5> kSoftResetControlCommand;
extern const std::array<uint8_t, 5> kRJResetControlCommand;
extern const std::array<uint8_t, 5> kStatusRequestControlCommand;
inline constexpr int64_t kFillerLength = 16384;
inline constexpr uint8_t kFillerByte = 0x11;

// Status reply kinds of the remote status switch.
enum : uint8_t {
  kRemoteStatusText = 0x01,
  kRemoteStatusBinary = 0x11,
  kRemoteStatusFireWire = 0x03,
  kRemoteStatusAppleTalk = 0x02,
};
// The 29-byte remote status switch with status kind m.
std::array<uint8_t, 29> RemoteStatusSwitchCommand(uint8_t m);
