/*
 * Sorts the bytes of a USB read: WantsFrames tells whether they belong to TakeFrames, which feeds
 * them to the reader, whose RingSink queues control-channel frames, counts the others and collects
 * status blocks.
 */
#include "ioplex/usbkxd4/kxd4_reply_split.h"

#include <cstring>

namespace {

struct RingSink : kxd4::ReplyReader::Sink {
  RingSink(ReplyRingQueue& r, std::vector<uint8_t>* s, uint64_t* other) : replies(r), status(s), otherChannels(other) {}
  bool Frame(const kxd4::ReplyFrame& f) override {
    if (f.channel != kxd4::kControl) {
      ++*otherChannels;
      return true;
    }
    const auto n = static_cast<int64_t>(f.payload.size());
    // The limit itself is allowed: with 1048570 bytes pending, a 6-byte payload is queued and a
    // 7-byte one refused.
    if (replies.PendingBytes() + n > KXD4ReplySplit::kMaxMessageBytes) return false;
    return replies.Write(f.payload.data(), static_cast<int32_t>(n), (f.flags & kxd4::kEndOfMessage) != 0) == 0;
  }
  void Status(std::span<const uint8_t> block) override {
    if (status) status->insert(status->end(), block.begin(), block.end());
  }
  ReplyRingQueue& replies;
  std::vector<uint8_t>* status;
  uint64_t* otherChannels;
};

}  // namespace

bool KXD4ReplySplit::WantsFrames(const uint8_t* data, int64_t length) const {
  // The rest of a cut frame does not start with the magic, so carried bytes decide first.
  if (reader_.Carried() > 0) return true;
  return data && length >= 4 && std::memcmp(data, kxd4::kMagic, 4) == 0;
}

bool KXD4ReplySplit::TakeFrames(std::span<const uint8_t> bytes, ReplyRingQueue& replies, std::vector<uint8_t>* status) {
  RingSink sink(replies, status, &otherChannels_);
  return reader_.Feed(bytes, sink);
}
