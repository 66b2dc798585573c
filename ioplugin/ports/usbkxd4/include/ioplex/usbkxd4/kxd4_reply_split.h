// What the KXD4 USB transport's read thread does with bytes that are not status replies:
// KXD4 reply frames of the control channel become messages of a reply ring (every frame of
// a read, a frame cut at the end of a read completed by the next one), frames of other
// channels are dropped, binary status blocks between frames are handed back, and anything
// that does not begin a frame is the printer's read data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ioplex/d4/channel_queues.h"
#include "ioplex/d4/kxd4_format.h"

class KXD4ReplySplit {
 public:
  // One message under assembly never grows past this.
  static constexpr int64_t kMaxMessageBytes = 1 << 20;

  // These bytes go to TakeFrames: a frame is carried, or they begin with "KXD4".
  bool WantsFrames(const uint8_t* data, int64_t length) const;
  // False when the ring could not take a frame (the read's split failed). Status blocks
  // found between the frames are appended to status when it is given.
  bool TakeFrames(std::span<const uint8_t> bytes, ReplyRingQueue& replies, std::vector<uint8_t>* status);
  void Reset() { reader_.Reset(); }
  uint64_t Dropped() const { return reader_.Dropped() + otherChannels_; }

 private:
  kxd4::ReplyReader reader_;
  uint64_t otherChannels_ = 0;
};
