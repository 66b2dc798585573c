// The IEEE 1284.4 packet format both engines speak: the 6-byte header, the transaction
// commands and replies on socket 0, the packet-mode switch and a stream reader that cuts
// received bytes into packets. All multi-byte numbers are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace d4 {

inline constexpr size_t kHeaderSize = 6;
inline constexpr size_t kMaxTransactionPacket = 256;
inline constexpr size_t kMaxServiceName = 40;
inline constexpr uint8_t kEndOfMessage = 0x01;
inline constexpr uint8_t kTransactionSocket = 0;

// Command bytes; a reply is its command with bit 7 set.
enum Command : uint8_t {
  kInit = 0x00,
  kOpenChannel = 0x01,
  kCloseChannel = 0x02,
  kCredit = 0x03,
  kCreditRequest = 0x04,
  kExit = 0x08,
  kGetSocketID = 0x09,
  kError = 0x7F,
  kReplyBit = 0x80,
  kEnterPacketModeReply = 0xC5,
  // Not a command on the wire: names the packet-mode switch when matching its 0xC5 answer.
  kEnterPacketMode = 0x45,
};

// Results the tables name.
enum Result : uint8_t {
  kResultOk = 0,
  kResultRefusedForNow = 4,
  kResultCreditOverflow = 7,
  kResultNoSuchSocket = 8,
};

inline constexpr uint8_t kInitRevision = 0x10;

// Written outside any framing to enter packet mode.
extern const std::array<uint8_t, 27> kEnterPacketModeCommand;

struct PacketHeader {
  uint8_t psid = 0;
  uint8_t ssid = 0;
  uint16_t length = 0;  // whole packet, header included
  uint8_t credit = 0;
  uint8_t control = 0;
};

void WriteHeader(uint8_t* out, const PacketHeader& header);  // 6 bytes
PacketHeader ReadHeader(const uint8_t* in);                   // 6 bytes, caller checked the size

// One transaction command or reply, by its command byte. Fields a command does not carry
// stay zero. socket is the PSID and SSID a channel command names (both sides alike).
struct Transaction {
  uint8_t command = 0;
  uint8_t result = 0;
  uint8_t revision = 0;
  uint8_t psid = 0;
  uint8_t ssid = 0;
  uint8_t socketId = 0;  // GetSocketID reply; Error packet: the socket in error
  uint16_t hostToPrinter = 0;
  uint16_t printerToHost = 0;
  uint16_t credit = 0;  // Credit command, OpenChannel and CreditRequest replies
  uint16_t errorCode = 0;  // Error packet bytes 8-9, kept as received
  std::string name;     // GetSocketID and its reply
};

// The packet of a transaction: header on socket 0 with the given credit byte (1 for the
// host's commands and replies), control 0. Empty when the fields cannot be written (a
// service name over 40 characters, an unknown command byte).
std::vector<uint8_t> EncodeTransaction(const Transaction& t, uint8_t credit = 1);

// Decodes one whole transaction packet (header included). Its length must be the one the
// table gives for its command byte. False with a reason in *error otherwise.
bool DecodeTransaction(std::span<const uint8_t> packet, Transaction* out, std::string* error);

// How a reply stands to the command waiting for one (kNoCommand: none is).
enum class ReplyVerdict {
  Accepted,    // answers it with a result the table accepts
  RetryLater,  // OpenChannel refused for now
  Failed,      // answers it with any other result
  Unexpected,  // not an answer to the waiting command: a protocol error
};
inline constexpr uint8_t kNoCommand = 0xFF;
ReplyVerdict CheckReply(uint8_t awaitedCommand, const Transaction& reply, std::string* error);

// A data packet on a channel socket.
std::vector<uint8_t> EncodeDataPacket(uint8_t socket, std::span<const uint8_t> payload, bool end,
                                      uint8_t credit = 0);

struct Packet {
  PacketHeader header;
  std::vector<uint8_t> bytes;  // the whole packet, header included
  std::span<const uint8_t> payload() const {
    return std::span<const uint8_t>(bytes).subspan(kHeaderSize);
  }
};

// Cuts a byte stream into packets. Until the first reply of an open has been seen it keeps
// only the tail that could still begin that reply. Bytes of an incomplete packet are kept
// for the next Append. After an error the reader stays failed until Reset.
class PacketReader {
 public:
  enum class Next { Packet, NeedMore, Error };
  static constexpr size_t kCapacity = 65536 + 18432;

  // dropLoneByte: a single byte left after the last whole packet is thrown away.
  explicit PacketReader(bool dropLoneByte = false) : dropLoneByte_(dropLoneByte) {}

  void Reset();  // a new open: the first reply is searched for again
  void SkipFirstReply() { firstSeen_ = true; }  // a pipe that never carries the first reply
  // False (and nothing taken) when the bytes would pass the reader's capacity.
  bool Append(std::span<const uint8_t> bytes);
  Next Take(Packet* out);
  bool FirstReplySeen() const { return firstSeen_; }
  size_t Buffered() const { return buffer_.size(); }
  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  void SearchFirstReply();
  std::vector<uint8_t> buffer_;
  std::string error_;
  bool firstSeen_ = false;
  bool dropLoneByte_ = false;
};

}  // namespace d4
