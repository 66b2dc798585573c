// The USB pass-through handler's read side: a read thread that reads the printer into a
// ring on request, Read that hands the raw bytes on, and Status that cuts the "@OJL
// STATUS CODE" replies out of the stream.
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/address.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usb/passthrough.h"

namespace {
enum Watch { kDeviceRead = 4, kRequest = 5, kReadCall = 6, kStatusCall = 7 };
// Room for a reply being assembled. Filling it without finding a reply is an error in
// CutStatusReply.
constexpr int64_t kAccumulation = 768;

bool Blank(uint8_t c) { return c == ' ' || c == '\t'; }

// "@OJL" blanks "STATUS" blanks "CODE" at p, each step checked against the end.
bool HeaderAt(const uint8_t* d, int64_t n, int64_t p) {
  // Both helpers move i only past what matched, and blanks asks for at least one, so "@OJLSTATUS"
  // is no header.
  auto word = [&](int64_t& i, const char* w) {
    const int64_t len = static_cast<int64_t>(std::strlen(w));
    if (n - i < len || std::memcmp(d + i, w, static_cast<size_t>(len)) != 0) return false;
    i += len;
    return true;
  };
  auto blanks = [&](int64_t& i) {
    const int64_t from = i;
    while (i < n && Blank(d[i])) ++i;
    return i > from;
  };
  int64_t i = p;
  return word(i, "@OJL") && blanks(i) && word(i, "STATUS") && blanks(i) && word(i, "CODE");
}
}  // namespace

// Searches backwards, so the last header in the data wins and older replies are passed over. The
// shortest header, with single blanks, is 4+1+6+1+4 = 16 bytes, so the search starts at length -
// 16: at 4 for 20 bytes.
int64_t FindStatusTop(const uint8_t* data, int64_t length) {
  if (!data || length <= 15) return -1;
  for (int64_t p = length - 16; p >= 0; --p)
    if (data[p] == '@' && HeaderAt(data, length, p)) return p;
  return -1;
}

// The wait for a request is in milliseconds, the other limits in ticks of 1/60 second. An indirect
// link gets 30 seconds instead of 10 for one device read, and 5 instead of 2 for a Read or Status
// call.
IoplexHpUSB::IoplexHpUSB(IoplexHLM* lm, const _IOMInfo* d) : IoplexHpCommon(lm, d, IoplexHpKind::USB) {
  const bool indirect = lm && lm->IsIndirectLink() && !lm->IsUSBAddress();
  requestWaitMs_ = indirect ? 10000 : 0;
  deviceReadLimit_ = indirect ? 1800 : 600;
  readWait_ = statusWait_ = indirect ? 300 : 120;
}

IoplexHpUSB::~IoplexHpUSB() { Close(); }

int32_t IoplexHpUSB::OpenReadSide() {
  readPass_ = 0;
  dataMode_ = 0;
  accumulated_ = 0;
  readAgain_ = false;
  readDelay_ = lm_->IsIndirectLink() && !lm_->IsUSBAddress() && !lm_->IsUSBSharingRemoteIO();
  ring_ = new (std::nothrow) RingBuffer(65536);
  readRequest_ = new (std::nothrow) CThread(0);
  readThread_ = new (std::nothrow) XThread(1);
  if (!ring_ || ring_->InitCheck() != 0 || !readRequest_ || readRequest_->InitCheck() != 0 || !readThread_ ||
      readThread_->InitCheck() != 0)
    return kIoplexMemFull;
  // Without the reverse flag the objects exist but the thread never runs; Read and Status refuse
  // such a handler themselves.
  if (descriptor_.reverse == 1) return readThread_->Open(ReadThreadEntry, this);
  return 0;
}

// The cancel is given under the thread's lock, so it cannot fall between the thread's test of the
// close flag and its wait.
void IoplexHpUSB::RequestReadSideClose() {
  if (!readThread_) return;
  readThread_->CloseRequest();
  readThread_->Lock();
  readThread_->CancelOnly(0);
  readThread_->Unlock();
}

// The thread goes first because it writes into the ring.
void IoplexHpUSB::CloseReadSide() {
  if (readThread_) {
    readThread_->Close();
    delete readThread_;
    readThread_ = nullptr;
  }
  delete ring_;
  ring_ = nullptr;
  delete readRequest_;
  readRequest_ = nullptr;
}

void* IoplexHpUSB::ReadThreadEntry(void* self) noexcept {
  try {
    static_cast<IoplexHpUSB*>(self)->ReadThreadBody();
  } catch (...) {
    static_cast<IoplexHpUSB*>(self)->failure_ = kIoplexFailed;
  }
  return nullptr;
}

// Holds the thread's lock everywhere except around the device read, so ring_ is touched by one
// side at a time. Each turn waits for a request or the idle timeout, reads once, and appends the
// data to the ring.
void IoplexHpUSB::ReadThreadBody() {
  readThread_->Lock();
  readThread_->SetState(1);
  while (!readThread_->IsCloseRequested()) {
    readThread_->ClearStateOnly(0);
    bool timedOut = false;
    if (!readAgain_) {
      // Raising the count tells ReadSub that the read before this wait is finished. A turn taken
      // through readAgain_ skips both, so the count stays put until the repeated reads are over.
      readPass_.fetch_add(1);
      const int w = readThread_->WaitOnly(0, requestWaitMs_);
      if (w == -27) break;
      timedOut = w == -1;
    }
    readAgain_ = false;
    if (failure_ != 0 || readThread_->IsCloseRequested()) continue;
    // The device read runs without the lock, so Read and Status can take what is there.
    readThread_->Unlock();
    if (readDelay_) OVSleep(50);
    timers_->Start(kDeviceRead);
    long n = sizeof readBuffer_;
    const int32_t r = lm_->Read(readBuffer_, &n);
    timers_->Stop(kDeviceRead);
    readThread_->Lock();
    if (r != 0 || n < 0 || n > static_cast<long>(sizeof readBuffer_)) {
      failure_ = kIoplexFailed;
      continue;
    }
    // A ring that cannot take the whole block is a failure; going on would leave a gap in the
    // stream.
    if (n > 0 && ring_->Write(readBuffer_, n, true) != n) {
      failure_ = kIoplexFailed;
      continue;
    }
    // After an idle read in status mode, replies nobody asked for are cut out and discarded, which
    // keeps them from filling the ring. A partial reply triggers another read at once.
    if (timedOut && dataMode_ == 1) {
      const int a = AnalyzeStatus(nullptr);
      if (a == 1) readAgain_ = true;
      if (a == -1) failure_ = kIoplexFailed;
    }
  }
  readThread_->SetState(2);
  readThread_->Unlock();
}

// Answers 0 when a reply was cut out, 1 when more data is needed and -1 when no valid reply can
// come of it. Incomplete data stays in the accumulation for the next call. With a null target the
// reply is dropped.
int CutStatusReply(uint8_t* accumulation, int64_t* accumulated, int64_t capacity,
                   int64_t (*pull)(void* context, uint8_t* to, int64_t max), void* context, char* target) {
  if (target) std::memset(target, 0, 256);
  int64_t& held = *accumulated;
  bool header = false;
  for (;;) {
    const int64_t moved = pull(context, accumulation + held, capacity - held);
    held += std::max<int64_t>(moved, 0);
    // The shortest reply accepted below is 101 bytes, so looking earlier would gain nothing.
    if (held > 100) {
      const int64_t top = FindStatusTop(accumulation, held);
      if (top >= 0) {
        header = true;
        if (top > 0) {
          // Bytes ahead of the header are dropped: with 300 held and the header at 120, 180
          // remain.
          std::memmove(accumulation, accumulation + top, static_cast<size_t>(held - top));
          held -= top;
        }
      }
    }
    if (moved <= 0 || held >= capacity) break;
  }
  if (header && held > 100) {
    for (int64_t i = 0; i + 1 < held; ++i) {
      if (accumulation[i] != '\r' || accumulation[i + 1] != '\n') continue;
      // i is the place of the CR, so 99 to 254 means a line of 101 to 256 bytes with its CR LF,
      // which just fits the 256-byte target. What follows the line is kept.
      if (i >= 99 && i <= 254) {
        const int64_t n = i + 2;
        if (target) std::memcpy(target, accumulation, static_cast<size_t>(n));
        std::memmove(accumulation, accumulation + n, static_cast<size_t>(held - n));
        held -= n;
        return 0;
      }
      if (i >= 255) return -1;
      break;  // a line end too early: not a reply yet
    }
  }
  if (held >= capacity) return -1;
  return 1;
}

// The caller must hold the read thread's lock, since this takes bytes out of the shared ring.
int IoplexHpUSB::AnalyzeStatus(char* target) {
  auto fromRing = [](void* ring, uint8_t* to, int64_t max) {
    return static_cast<RingBuffer*>(ring)->Read(to, max, false);
  };
  return CutStatusReply(accumulation_, &accumulated_, kAccumulation, fromRing, ring_, target);
}

// Asks the read thread for device reads until the ring has data or the time is up. An answer of 0
// does not promise data, so callers look at the ring again.
int32_t IoplexHpUSB::ReadSub(uint32_t limitTicks) {
  if (!readThread_ || readThread_->State() != 1 || failure_ != 0) return kIoplexFailed;
  if (lm_->IsCancel()) return kIoplexFailed;
  // One requester at a time. The limit is converted from ticks to milliseconds, 120 becoming 2000;
  // failing to get the lock counts as no data yet.
  if (readRequest_->TryLock(limitTicks * 1000 / 60, 10) != 0) return 0;
  int32_t answer = 0;
  timers_->Start(kRequest);
  for (int round = 0; round < 100000; ++round) {
    readThread_->Lock();
    // Noted under the lock before signalling. If it is 7 here, the thread makes it 8 when it is
    // back at its wait, and the loop below ends.
    const uint32_t pass = readPass_.load();
    readThread_->SignalOnly(0);
    readThread_->Unlock();
    sched_yield();
    uint32_t delay = 2;
    bool done = false;
    while (readPass_.load() == pass) {
      if (failure_ != 0) {
        answer = kIoplexFailed;
        done = true;
        break;
      }
      if (lm_->IsCancel()) {
        answer = kIoplexCancelled;
        done = true;
        break;
      }
      // A device read that hangs past its limit fails the whole handler, not just this request.
      if (timers_->IsRunning(kDeviceRead) && timers_->Get(kDeviceRead) > deviceReadLimit_) {
        failure_ = kIoplexFailed;
        answer = kIoplexFailed;
        done = true;
        break;
      }
      if (readThread_->State() != 1) {
        answer = kIoplexFailed;
        done = true;
        break;
      }
      OVSleepTimeIncrease(&delay, 10);
    }
    if (done) break;
    if (failure_ != 0) {
      answer = kIoplexFailed;
      break;
    }
    readThread_->Lock();
    const bool data = !ring_->IsEmpty();
    readThread_->Unlock();
    if (data || timers_->Get(kRequest) >= limitTicks) break;
    OVSleep(25);
  }
  timers_->Stop(kRequest);
  readRequest_->Unlock();
  return answer;
}

// Read answers with what it filled; what did not fit stays for the next Read.
int32_t IoplexHpUSB::Read(char* buffer, long* length) {
  if (!buffer || !length || *length <= 0 || *length > 4096 || !readThread_ || descriptor_.reverse != 1 ||
      failure_ != 0 || lm_->IsCancel())
    return kIoplexFailed;
  int expected = 0;
  // Takes effect only if no Status call came first. Once Status has set mode 1 it stays, and idle
  // reads go on removing replies.
  dataMode_.compare_exchange_strong(expected, 2);
  const long capacity = *length;
  *length = 0;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  timers_->Start(kReadCall);
  for (int i = 0; i < 100000; ++i) {
    readThread_->Lock();
    const bool empty = ring_->IsEmpty();
    readThread_->Unlock();
    if (!empty) break;
    if (const int32_t r = ReadSub(readWait_)) {
      timers_->Stop(kReadCall);
      return r == kIoplexCancelled ? kIoplexFailed : r;
    }
    if (timers_->Get(kReadCall) >= readWait_) {
      // Data may have arrived after ReadSub gave up, so the ring is checked once more before
      // answering empty.
      readThread_->Lock();
      const bool still = ring_->IsEmpty();
      readThread_->Unlock();
      if (still) {
        timers_->Stop(kReadCall);
        return 0;
      }
    }
  }
  timers_->Stop(kReadCall);
  readThread_->Lock();
  const int64_t n = ring_->Read(buffer, capacity, false);
  readThread_->Unlock();
  *length = static_cast<long>(std::max<int64_t>(n, 0));
  return 0;
}

// Cuts one reply out of the stream, asking for more data while it is incomplete. Running out of
// time answers 0 with an empty status.
int32_t IoplexHpUSB::Status(char* status256) {
  if (lm_->IsCancel() || !readThread_ || descriptor_.reverse != 1 || failure_ != 0 || !status256)
    return kIoplexFailed;
  dataMode_ = 1;
  std::memset(status256, 0, 256);
  timers_->Start(kStatusCall);
  int32_t answer = 0;
  for (int i = 0; i < 100000 && timers_->Get(kStatusCall) <= statusWait_; ++i) {
    readThread_->Lock();
    const bool empty = ring_->IsEmpty();
    int a = 1;
    if (!empty) a = AnalyzeStatus(status256);
    readThread_->Unlock();
    if (empty) {
      if (const int32_t r = ReadSub(statusWait_)) {
        answer = r == kIoplexCancelled ? kIoplexFailed : r;
        break;
      }
      continue;
    }
    if (a == 0) break;
    if (a == -1) {
      failure_ = kIoplexFailed;
      answer = kIoplexFailed;
      break;
    }
    if (const int32_t r = ReadSub(statusWait_)) {
      answer = r == kIoplexCancelled ? kIoplexFailed : r;
      break;
    }
  }
  timers_->Stop(kStatusCall);
  // Leaves no part of a reply in the caller's buffer on an error.
  if (answer != 0) std::memset(status256, 0, 256);
  return answer;
}
