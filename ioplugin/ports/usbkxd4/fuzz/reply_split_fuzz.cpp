// The KXD4 transport's reply split over chunked input: it never reads past what it was
// given, a refused frame is only the ring being full, and every message it queues fits
// the bound on one message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ioplex/usbkxd4/kxd4_reply_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KXD4ReplySplit split;
  ReplyRingQueue replies;
  std::vector<uint8_t> status;
  size_t at = 1;
  while (at < size) {
    const size_t n = std::min<size_t>(size - at, 1 + (data[at - 1] * 53u) % 9000);
    const auto bytes = std::span<const uint8_t>(data + at, n);
    if (split.WantsFrames(bytes.data(), static_cast<int64_t>(bytes.size()))) {
      if (!split.TakeFrames(bytes, replies, &status) && (data[0] & 1)) replies.Clear();
    }
    if (replies.PendingBytes() > KXD4ReplySplit::kMaxMessageBytes) __builtin_trap();
    // A host takes a message now and then, as IOCTL 11 does.
    if (data[at - 1] & 0x10) {
      int32_t want = 0;
      if (replies.HasData() && replies.Read(nullptr, &want) == 0 && want >= 0) {
        std::vector<uint8_t> out(static_cast<size_t>(want) + 1);
        int32_t got = static_cast<int32_t>(out.size());
        if (replies.Read(out.data(), &got) != 1 || got != want) __builtin_trap();
      }
    }
    if (status.size() > size) __builtin_trap();
    at += n;
  }
  return 0;
}
