// AppleTalk addresses and the ATP and PAP packet codecs of the plug-in's AppleTalk stack.
// Every reader checks lengths against the bytes received and says in words what was wrong.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// An AppleTalk address: network number in wire order (big-endian), node, socket.
struct _XDDPAddress {
  uint16_t net;
  uint8_t node;
  uint8_t socket;
};
static_assert(sizeof(_XDDPAddress) == 4, "an AppleTalk address is 4 bytes");

_XDDPAddress XDDPAddressMake(uint16_t network, uint8_t node, uint8_t socket);
uint16_t XDDPAddressNetwork(const _XDDPAddress& address);  // host order
bool XDDPAddressEqual(const _XDDPAddress& a, const _XDDPAddress& b);

// Endpoint kinds and what each carries.
enum kDDPType : int {
  kDDPTypeNBP = 1,   // DDP type 2
  kDDPTypeZIP = 2,   // ATP, 578-byte packets
  kDDPTypePAP = 3,   // ATP, 512-byte packets
  kDDPTypeATP = 4,   // ATP, 578-byte packets
  kDDPTypeSNMP = 5,  // DDP type 8
};
int DDPProtocolType(int kind);  // 0 for an unknown kind
long ATPPacketDataSize(int kind);

// ATP header (8 bytes) and data.
enum : uint8_t {
  kATPFunctionMask = 0xC0,
  kATPTReq = 0x40,
  kATPTResp = 0x80,
  kATPTRel = 0xC0,
  kATPXO = 0x20,
  kATPEOM = 0x10,
  kATPTimerMask = 0x07,
};
inline constexpr size_t kATPHeaderSize = 8;
inline constexpr size_t kATPMaxData = 578;
inline constexpr int kATPMaxPackets = 8;

struct ATPHeader {
  uint8_t control = 0;
  uint8_t bitmap = 0;  // the sequence number in a TResp
  uint16_t tid = 0;
  uint8_t user[4] = {0, 0, 0, 0};
};

// False, with a reason, for fewer than 8 bytes or more than 578 data bytes.
bool ReadATPPacket(std::span<const uint8_t> packet, ATPHeader& header, std::span<const uint8_t>& data,
                   std::string* why = nullptr);
std::vector<uint8_t> WriteATPPacket(const ATPHeader& header, std::span<const uint8_t> data);

// PAP in the ATP user bytes: {connection id, function, value}.
enum : uint8_t {
  kPAPOpenConn = 1,
  kPAPOpenConnReply = 2,
  kPAPSendData = 3,
  kPAPData = 4,
  kPAPTickle = 5,
  kPAPCloseConn = 6,
  kPAPCloseConnReply = 7,
  kPAPSendStatus = 8,
  kPAPStatus = 9,
};
inline constexpr uint16_t kPAPPrinterBusy = 0xFFFF;

struct PAPOpenReply {
  uint8_t socket = 0;
  uint8_t flowQuantum = 0;
  uint16_t result = 0;
  std::string status;  // the text, its length byte bounded by what was received
};
// OpenConnReply data: socket, quantum, result, then a length-prefixed status text (may be cut).
bool ReadPAPOpenReply(std::span<const uint8_t> data, PAPOpenReply& out, std::string* why = nullptr);
// Status data: 4 unused bytes, then the length-prefixed text. Gives the text with its length
// byte in front, the length byte lowered to the bytes that came (at most 255).
bool ReadPAPStatusReply(std::span<const uint8_t> data, std::vector<uint8_t>& pascalText, std::string* why = nullptr);
