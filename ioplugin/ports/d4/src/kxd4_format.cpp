/*
 * Builds and reads KXD4 framing: a header writer for outgoing data, and a reader that splits link
 * input into reply frames and plain status blocks for a Sink. Feed first joins a frame cut off by
 * the previous read with the new bytes, then Parse walks the rest. FrameAt judges one frame, and
 * its Step tells the caller to go on, keep the tail in carry_, skip ahead or stop. Reads must be
 * fed in order, since carry_ lasts from one call to the next.
 */
#include "ioplex/d4/kxd4_format.h"

#include <algorithm>
#include <cstring>

namespace kxd4 {
namespace {

constexpr uint8_t kEntry[kEntrySize] = {0x00, 0x00, 0x00, 0x1B, 0x01, '@', 'O', 'J', 'L', ' ', '1', '2', '8', '4',
                                        '.',  '4',  0x0A, '@',  'O',  'J', 'L', 0x09, 0x09, 0x09, 0x09, 0x09, 0x0A};
constexpr char kStatusTop[] = "@BDC ST2\r\n";
constexpr size_t kStatusTopSize = sizeof kStatusTop - 1;
constexpr size_t kMaxStatusLength = 244;

void Put32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

// Near the end of the input fewer than four bytes are compared, so a K as the very last byte
// counts as a start. The position must not lie past the end, or the unsigned subtraction wraps.
bool HasMagic(std::span<const uint8_t> bytes, size_t at) {
  const size_t n = std::min<size_t>(4, bytes.size() - at);
  return std::memcmp(bytes.data() + at, kMagic, n) == 0;
}

// Next position at or after from where "KXD4" (or its cut front at the very end) begins.
size_t NextMagic(std::span<const uint8_t> bytes, size_t from) {
  for (size_t i = from; i < bytes.size(); ++i)
    if (bytes[i] == 'K' && HasMagic(bytes, i)) return i;
  return bytes.size();
}

}  // namespace

std::span<const uint8_t> EntryString() { return {kEntry, kEntrySize}; }

void WriteHeader(uint8_t* out, uint8_t channel, bool end, uint32_t payloadLength, uint32_t classWord) {
  std::memcpy(out, kMagic, 4);
  out[4] = channel;
  out[5] = end ? kEndOfMessage : 0;
  Put32(out + 6, payloadLength + static_cast<uint32_t>(kWriteHeaderSize));
  Put32(out + 10, classWord);
}

size_t StatusBlockLength(const uint8_t* data, size_t n) {
  if (!data || n < 13 || std::memcmp(data, kStatusTop, kStatusTopSize) != 0) return 0;
  // This length is little-endian, unlike the one in a frame header, and counts what follows the 12
  // lead bytes: 0x10 0x00 gives a block of 28.
  const size_t length = data[10] | (size_t{data[11]} << 8);
  if (length > kMaxStatusLength || length + 12 > n) return 0;
  return length + 12;
}

ReplyReader::Step ReplyReader::FrameAt(std::span<const uint8_t> bytes, size_t* used, Sink& sink) {
  const size_t left = bytes.size();
  if (left < kReplyHeaderSize) return Step::Cut;
  const uint32_t length = Get32(bytes.data() + 6);
  if (length < kReplyHeaderSize || length > kReadSize) return Step::Bad;
  if (length > left) return Step::Cut;
  *used = length;
  // The payload is a view into bytes, which can be Feed's local joined buffer, so a sink must copy
  // what it wants to keep.
  ReplyFrame f{bytes[4], bytes[5], bytes.subspan(kReplyHeaderSize, length - kReplyHeaderSize)};
  return sink.Frame(f) ? Step::Frame : Step::Refused;
}

bool ReplyReader::Feed(std::span<const uint8_t> read, Sink& sink) {
  if (!carry_.empty()) {
    std::vector<uint8_t> joined;
    joined.swap(carry_);
    const size_t carried = joined.size();
    joined.insert(joined.end(), read.begin(), read.end());
    size_t used = 0;
    switch (FrameAt(joined, &used, sink)) {
      case Step::Frame:
        // The carried bytes were too few for their frame, so used is larger: with 100 carried of a
        // 300-byte frame, parsing goes on at offset 200 of the new read.
        return Parse(read.subspan(used - carried), sink);
      case Step::Refused:
        return false;
      case Step::Cut:
      case Step::Bad:
        ++dropped_;  // the rest of a cut frame must come with the very next read
        break;
    }
  }
  return Parse(read, sink);
}

bool ReplyReader::Parse(std::span<const uint8_t> bytes, Sink& sink) {
  size_t at = 0;
  while (at < bytes.size()) {
    const auto rest = bytes.subspan(at);
    if (!HasMagic(bytes, at)) {
      const size_t block = StatusBlockLength(rest.data(), rest.size());
      if (block) {
        sink.Status(rest.first(block));
        at += block;
        continue;
      }
      ++dropped_;
      at = NextMagic(bytes, at + 1);
      continue;
    }
    size_t used = 0;
    switch (FrameAt(rest, &used, sink)) {
      case Step::Frame:
        at += used;
        break;
      case Step::Refused:
        return false;
      case Step::Cut:
        carry_.assign(rest.begin(), rest.end());
        return true;
      case Step::Bad:
        ++dropped_;
        // Searching from at + 1 passes over the magic just rejected, so the loop moves on.
        at = NextMagic(bytes, at + 1);
        break;
    }
  }
  return true;
}

}  // namespace kxd4
