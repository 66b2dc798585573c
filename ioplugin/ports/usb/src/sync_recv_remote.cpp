/*
 * Sends the printer a command carrying a time stamp and waits until that stamp is echoed back.
 * DoCommand runs the steps in order: drain old input, build the command, send it, flush, look for
 * the echo. A step that answers nonzero ends the call but keeps its place, so the next call
 * resumes there. All data moves through the owner's callbacks, and the link's read timeout is 2
 * seconds while the object lives.
 */
#include "ioplex/usb/sync_recv_remote.h"

#include <algorithm>
#include <cstring>

#include "ioplex/cf_helpers.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ticks.h"

namespace {
constexpr char kEchoHeader[] = "@BDC PS\r\n??:";
constexpr size_t kEchoHeaderLength = sizeof kEchoHeader - 1;
constexpr size_t kEchoTail = 2;  // two bytes after the text, not examined
// Bounds one call: after this many reads without a whole echo the answer is 1 and the caller may
// try again.
constexpr int kReadsPerCall = 64;
}  // namespace

SyncRecvRemote::SyncRecvRemote(IoplexHLM* linkManager, void* context, WriteProc write, FlushProc flush,
                               ReadProc read, DrainProc drain, UnreadProc unread)
    : lm_(linkManager), context_(context), write_(write), flush_(flush), read_(read), drain_(drain), unread_(unread) {
  if (lm_) {
    savedReadTimeout_ = lm_->ReadTimeoutSec();
    lm_->SetReadTimeoutSec(2);
  }
}

SyncRecvRemote::~SyncRecvRemote() {
  if (lm_) lm_->SetReadTimeoutSec(savedReadTimeout_);
}

void SyncRecvRemote::MakeCommand(uint32_t seconds, uint32_t microseconds) {
  uint8_t* p = command_;
  // One more than the text, for the 0x01 byte ahead of it; stored low byte first. The head is 18
  // bytes, which is why WaitEcho takes the text from command_ + 18.
  const uint16_t n1 = kEchoTextLength + 1;
  const uint8_t head[] = {0x1B, '(', 'R', 0x08, 0x00, 0x00, 'R', 'E', 'M', 'O', 'T', 'E', '1', '?', '?',
                          static_cast<uint8_t>(n1 & 0xFF), static_cast<uint8_t>(n1 >> 8), 0x01};
  std::memcpy(p, head, sizeof head);
  p += sizeof head;
  std::memcpy(p, kMarker, 16);
  p += 16;
  char hex[9];
  UInt32ToFullHexStr(seconds, hex);
  std::memcpy(p, hex, 8);
  UInt32ToFullHexStr(microseconds, hex);
  std::memcpy(p + 8, hex, 8);
  p += 16;
  const uint8_t tail[] = {0x1B, 0x00, 0x00, 0x00};
  std::memcpy(p, tail, sizeof tail);
  sendPointer_ = command_;
  toSend_ = kCommandLength;
}

// A write that took only part of the command leaves the rest for the next call: moving
// on to the flush would leave the printer with half a command.
int SyncRecvRemote::Send() {
  if (toSend_ <= 0 || !write_) return -1;
  long count = toSend_;
  const int r = write_(context_, reinterpret_cast<const char*>(sendPointer_), &count);
  // Bytes taken are counted before the result is looked at, so a retry after an error does not
  // send them twice. Taking 20 bytes moves the pointer to byte 20 and, with no error, answers 1.
  count = std::clamp<long>(count, 0, toSend_);
  sendPointer_ += count;
  toSend_ -= count;
  if (r != 0) return r;
  return toSend_ > 0 ? 1 : 0;
}

// The echo is looked for anywhere in what was read, across reads; what followed it goes
// back to the owner.
int SyncRecvRemote::WaitEcho() {
  if (!read_) return -1;
  uint8_t expected[kEchoHeaderLength + kEchoTextLength];
  std::memcpy(expected, kEchoHeader, kEchoHeaderLength);
  std::memcpy(expected + kEchoHeaderLength, command_ + 18, kEchoTextLength);
  const size_t whole = sizeof expected + kEchoTail;
  for (int i = 0; i < kReadsPerCall; ++i) {
    long count = kReceiveSize;
    const int r = read_(context_, receive_, &count);
    if (r != 0) return r;
    count = std::clamp<long>(count, 0, kReceiveSize);
    // No data yet. window_ is kept, so an echo split over two calls is still found.
    if (count == 0) return 1;
    window_.insert(window_.end(), receive_, receive_ + count);
    auto it = std::search(window_.begin(), window_.end(), std::begin(expected), std::end(expected));
    if (it != window_.end()) {
      const size_t at = static_cast<size_t>(it - window_.begin());
      if (window_.size() - at < whole) {
        window_.erase(window_.begin(), it);  // the two closing bytes are still to come
        continue;
      }
      // Anything behind the echo belongs to other readers and is handed back if the owner gave a
      // callback for it.
      const size_t after = at + whole;
      if (after < window_.size() && unread_)
        unread_(context_, reinterpret_cast<const char*>(window_.data() + after), static_cast<long>(window_.size() - after));
      window_.clear();
      return 0;
    }
    // Keep only what could still begin the echo.
    if (window_.size() > whole - 1) window_.erase(window_.begin(), window_.end() - static_cast<long>(whole - 1));
  }
  return 1;
}

// Answers 0 when the echo has been seen, and again on later calls without sending anything.
int SyncRecvRemote::DoCommand() {
  for (;;) {
    int r = 0;
    switch (step_) {
      case 0:
        r = drain_ ? drain_(context_) : 0;
        break;
      case 1: {
        // Stamped after the drain, so an echo of an earlier command does not match this one.
        const XGTimerValue now = XGTimerGetCurrent();
        MakeCommand(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec));
        window_.clear();
        break;
      }
      case 2:
        r = Send();
        break;
      case 3:
        r = flush_ ? flush_(context_, 0) : 0;
        break;
      case 4:
        r = WaitEcho();
        break;
      case 5:
        return 0;
      default:
        return -1;
    }
    if (r != 0) return r;
    ++step_;
  }
}
