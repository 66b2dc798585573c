// The KXD4 frame layout: 14-byte write headers, 10-byte reply headers, the entry string
// and its fill, the binary status blocks that travel unframed in the reply stream, and a
// reply reader that cuts a stream of reads into frames and status blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kxd4 {

inline constexpr uint8_t kMagic[4] = {'K', 'X', 'D', '4'};
inline constexpr size_t kWriteHeaderSize = 14;
inline constexpr size_t kReplyHeaderSize = 10;
inline constexpr size_t kMaxWritePayload = 16370;
inline constexpr size_t kReadSize = 8192;
inline constexpr size_t kMaxReplyPayload = kReadSize - kReplyHeaderSize;
inline constexpr size_t kEntrySize = 27;
inline constexpr size_t kFillPiece = 16384;
inline constexpr uint8_t kFillByte = 0x11;
inline constexpr uint8_t kEndOfMessage = 0x01;
inline constexpr size_t kStatusCapacity = 256;

enum ChannelId : uint8_t { kControl = 0x02, kExtendedControl = 0x21, kDownloadContent = 0x22, kData = 0x40 };
// The class word of the engine's frames and that of the transport's single-frame control writes.
inline constexpr uint32_t kEngineClass = 0x00002000;
inline constexpr uint32_t kControlClass = 0x00001000;

// The 27 bytes that switch the printer into KXD4 before its first frame.
std::span<const uint8_t> EntryString();

// Header of a write frame carrying payloadLength bytes.
void WriteHeader(uint8_t* out14, uint8_t channel, bool end, uint32_t payloadLength, uint32_t classWord);

// Total length of the binary status block at the front of data, or 0 when none is there
// whole ("@BDC ST2\r\n", little-endian length at 10 of at most 244, block = length + 12).
size_t StatusBlockLength(const uint8_t* data, size_t n);

struct ReplyFrame {
  uint8_t channel = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> payload;
};

// Cuts reads into reply frames and status blocks. Every whole frame of a read is handed
// on; a frame cut at the end of a read is kept and completed only by the next read, else
// dropped. A length field below 10 or above one read's size, or bytes that are neither a
// frame nor a status block, are skipped up to the next "KXD4".
class ReplyReader {
 public:
  struct Sink {
    virtual ~Sink() = default;
    // False stops the read: the caller's queue could not take the frame.
    virtual bool Frame(const ReplyFrame& frame) = 0;
    virtual void Status(std::span<const uint8_t> block) = 0;
  };

  // False when the sink refused a frame (what followed it in the read is not looked at).
  bool Feed(std::span<const uint8_t> read, Sink& sink);
  void Reset() { carry_.clear(); }
  size_t Carried() const { return carry_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  enum class Step { Frame, Cut, Bad, Refused };
  Step FrameAt(std::span<const uint8_t> bytes, size_t* used, Sink& sink);
  bool Parse(std::span<const uint8_t> bytes, Sink& sink);
  std::vector<uint8_t> carry_;
  uint64_t dropped_ = 0;
};

}  // namespace kxd4
