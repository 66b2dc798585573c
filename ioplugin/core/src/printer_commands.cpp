/*
 * Holds the fixed byte sequences sent to the printer and builds those in remote mode. The builders
 * write through a ByteWriter into an array of exact size: remoteEnter first, then the commands,
 * then remoteLeave.
 */
#include "ioplex/printer_commands.h"

#include <cstring>

#include "plat/bytes.h"

namespace {

template <size_t N>
std::array<uint8_t, N> bytesOf(const char (&text)[N + 1]) {
  // The array bound includes the literal's terminator, which is left out. Copying by count keeps
  // zero bytes inside the literal.
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), text, N);
  return out;
}

// ESC ( R with its 8-byte "REMOTE1" introducer; commands follow, then ESC 00 00 00.
void remoteEnter(plat::ByteWriter& w) {
  w.bytes("\x1B\x28\x52", 3);
  // Eight counts the zero byte and the seven letters that follow.
  w.u16le(8);
  w.u8(0);
  w.text("REMOTE1");
}
void remoteCommand(plat::ByteWriter& w, const char* name, std::initializer_list<uint8_t> params) {
  w.text(std::string_view(name, 2));
  w.u16le(static_cast<uint16_t>(params.size()));
  for (uint8_t p : params) w.u8(p);
}
void remoteLeave(plat::ByteWriter& w) { w.bytes("\x1B\x00\x00\x00", 4); }

// The size is the sum of its parts: 13 bytes to enter, 6 for the command and 4 to leave make 23.
std::array<uint8_t, 23> makeStatusMode() {
  std::array<uint8_t, 23> out{};
  plat::ByteWriter w(out.data(), out.size());
  remoteEnter(w);
  remoteCommand(w, "SM", {0x00, 0x01});
  remoteLeave(w);
  return out;
}

}  // namespace

const std::array<uint8_t, 27> kExitPacketModeCommand =
    bytesOf<27>("\x00\x00\x00\x1B\x01@OJL 1284.4\x0A@OJL     \x0A");
const std::array<uint8_t, 2> kEscAtCommand = {0x1B, 0x40};
const std::array<uint8_t, 23> kRemoteStatusModeCommand = makeStatusMode();
const std::array<uint8_t, 4> kZeroPreamble = {0, 0, 0, 0};
const std::array<uint8_t, 5> kSoftResetControlCommand = {'r', 's', 0x01, 0x00, 0x01};
const std::array<uint8_t, 5> kRJResetControlCommand = {'b', 'p', 0x01, 0x00, 0x80};
const std::array<uint8_t, 5> kStatusRequestControlCommand = {'s', 't', 0x01, 0x00, 0x01};

std::array<uint8_t, 29> RemoteStatusSwitchCommand(uint8_t m) {
  // One more six-byte command than makeStatusMode, hence 29.
  std::array<uint8_t, 29> out{};
  plat::ByteWriter w(out.data(), out.size());
  remoteEnter(w);
  remoteCommand(w, "SM", {0x00, 0x01});
  remoteCommand(w, "ST", {0x00, m});
  remoteLeave(w);
  return out;
}
