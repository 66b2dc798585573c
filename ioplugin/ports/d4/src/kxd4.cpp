/*
 * Carries several named channels to a printer over one shared link, using a writer thread and,
 * unless opened write-only, a reader thread. Callers fill a single write slot or a single read
 * request under mutex_, then wait on condition variables for the matching thread to serve it.
 * Replies go through the parser into per-channel queues, while status blocks go into one shared
 * buffer. Open must come before reads and writes, and Close aborts stuck link calls and joins the
 * threads. The first write or read failure sticks until the next Open.
 */
#include "ioplex/d4/kxd4.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ioplex/ticks.h"
#include "plat/clock.h"

// The row with id -1 ends the table, so new channels go above it. The alias may be null. A last
// value of 1 makes every reply on that channel count as a complete message, whatever its flags
// say.
const KXD4ChannelRow gKXD4ChannelTable[] = {
    {kxd4::kControl, "ORVEK-CTRL", "ORVEK-MIB", 1},
    {kxd4::kExtendedControl, "ORVEK-XCTRL", nullptr, 0},
    {kxd4::kDownloadContent, "ORVEK-DOWNCONTENT", nullptr, 0},
    {kxd4::kData, "ORVEK-DATA", nullptr, 1},
    {-1, nullptr, nullptr, 0},
};

namespace {

constexpr int32_t kDefaultMs = 10000;
constexpr uint32_t kFreshStatusTicks = 66;

int64_t NowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(plat::now()).count(); }
// A timeout of zero or less means the default of 10000 ms, not "do not wait".
int64_t DeadlineMs(int32_t ms) { return NowMs() + (ms > 0 ? ms : kDefaultMs); }
plat::Duration AtMs(int64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

KXD4::KXD4(OVD4CommonLM* link) : link_(link) {
  // Pointing at the link to fill next keeps the list in table order without a special case for the
  // first channel.
  _KXD4Channel** tail = &channels_;
  for (const KXD4ChannelRow* row = gKXD4ChannelTable; row->id != -1; ++row) {
    auto* c = new _KXD4Channel;
    c->id = row->id;
    c->row = row;
    *tail = c;
    tail = &c->next;
  }
  // A null link still gives an object with channels, but Open refuses it.
  constructed_ = link_ != nullptr;
}

KXD4::~KXD4() {
  // The threads use the channels, so they must be joined before the list is freed.
  Close();
  while (channels_) {
    _KXD4Channel* next = channels_->next;
    delete channels_;
    channels_ = next;
  }
}

// Compares addresses without dereferencing the handle, so a stale or foreign pointer is refused.
// The list is fixed from constructor to destructor, which is why it is walked without a lock.
_KXD4Channel* KXD4::Valid(void* handle) const {
  for (_KXD4Channel* c = channels_; c; c = c->next)
    if (c == handle) return c;
  return nullptr;
}

uint64_t KXD4::DroppedReplies() { return dropped_.load(); }

int KXD4::GetKXD4Channel(const char* name, void** channel) {
  if (!name || !*name || !channel) return -1;
  for (_KXD4Channel* c = channels_; c; c = c->next) {
    if (strcasecmp(name, c->row->name) == 0 || (c->row->alias && strcasecmp(name, c->row->alias) == 0)) {
      *channel = c;
      return 0;
    }
  }
  return -1;
}

int KXD4::GetPacketSize(void* channel, int32_t* write, int32_t* read) {
  if (!write || !read || !Valid(channel)) return -1;
  *write = static_cast<int32_t>(kxd4::kMaxWritePayload);
  *read = static_cast<int32_t>(kxd4::kMaxReplyPayload);
  return 0;
}

int KXD4::Open(int writeOnly) {
  if (!constructed_ || open_.load()) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = false;
    // Write-only mode has no reader to drain the pipe, so the writer must be released here or it
    // would wait forever.
    drained_ = writeOnly != 0;
    writePending_ = false;
    writePosted_ = writeServed_ = 0;
    // These marks are write numbers, and the numbering restarts at 0, so a mark from an earlier
    // session would refer to the wrong write.
    for (_KXD4Channel* c = channels_; c; c = c->next) c->carriedOver = 0;
    readKind_ = kNoRead;
    readGeneration_ = readServed_ = 0;
    statusLength_ = 0;
    statusCount_.store(0);
  }
  writeResult_.store(0);
  readResult_.store(0);
  aborted_.store(false);
  entrySent_.store(false);
  resetAtClose_.store(false);
  writeInProgress_.store(false);
  readInProgress_.store(false);
  replies_.Reset();
  for (_KXD4Channel* c = channels_; c; c = c->next) c->queue.Clear();
  data_ = link_->GetDataCH();
  // Both threads share this buffer: the writer builds frames at the front and the reader receives
  // from offset kFillPiece. It must have its full size before the threads start, since ReadLoop
  // keeps a pointer into it.
  frame_.assign(kxd4::kFillPiece + kxd4::kReadSize + 1024, 0);
  open_.store(true);
  hasReader_.store(writeOnly == 0);
  try {
    writer_ = std::thread([this] { WriteLoop(); });
    if (writeOnly == 0) reader_ = std::thread([this] { ReadLoop(); });
  } catch (const std::system_error&) {
    // If the reader cannot start, the writer may already be running; Close stops and joins it.
    Close();
    return -1;
  }
  return 0;
}

int KXD4::Abort(bool write, bool read, bool reset) {
  // Only a call that asks for a reset sets aborted_, which then makes writes fail until the next
  // Open. Later calls still abort the transfers, without the reset.
  if (reset && aborted_.exchange(true)) reset = false;  // the printer is reset once
  link_->Abort(write, read, reset);
  return 0;
}

int KXD4::Close() {
  // A repeated Close sees false here and skips the abort loop, but still joins whatever thread is
  // left.
  const bool wasOpen = open_.exchange(false);
  {
    // Setting the flag under the mutex keeps a thread that has just tested its wait condition from
    // missing the wake-up below.
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  writeCv_.notify_all();
  readCv_.notify_all();
  writeDone_.notify_all();
  readDone_.notify_all();
  if (wasOpen) {
    bool abortedHere = false;
    // Gives blocked link calls about 2.5 seconds (50 passes of 50 ms) to return after a single
    // abort. With nothing in progress, the loop ends at once unless a reset at close was
    // requested.
    for (int i = 0; i < 50; ++i) {
      if (writeInProgress_.load() || readInProgress_.load()) {
        if (!abortedHere) Abort(true, true, true);
        abortedHere = true;
      } else {
        if (resetAtClose_.load() && !abortedHere) {
          Abort(true, true, true);
          abortedHere = true;
          continue;
        }
        break;
      }
      plat::sleepFor(std::chrono::milliseconds(50));
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  hasReader_.store(false);
  // Only after the joins is no thread using this buffer.
  frame_.clear();
  frame_.shrink_to_fit();
  return 0;
}

// Returns 0 once the write slot is empty, 1 at the deadline and -1 on failure. The mutex is
// released between polls so the writer can finish.
int KXD4::Flush(int32_t ms) {
  const int64_t deadline = DeadlineMs(ms);
  uint32_t delay = 2;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_.load() || aborted_.load() || writeResult_.load() != 0) return -1;
      if (!writePending_) return 0;
    }
    if (NowMs() > deadline) return 1;
    OVSleepTimeIncrease(&delay, 100);
  }
}

int KXD4::AwaitWrite(uint64_t n, int32_t ms) {
  const int64_t deadline = DeadlineMs(ms);
  uint32_t delay = 2;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_.load() || aborted_.load() || writeResult_.load() != 0) return -1;
      // Numbers only grow within a session, so a later served write also proves that write n is
      // done.
      if (writeServed_ >= n) return 0;
    }
    if (NowMs() > deadline) return 1;
    OVSleepTimeIncrease(&delay, 100);
  }
}

int KXD4::Write(void* handle, const void* data, int64_t* length, bool end, int32_t ms) {
  _KXD4Channel* c = Valid(handle);
  if (!c || !length || !open_.load()) return -1;
  const bool dataWrite = data && *length > 0;
  if (!dataWrite && !(data == nullptr && *length == 0)) return -1;
  uint64_t carried;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    carried = c->carriedOver;
  }
  // An earlier write on this channel outlasted its caller, who was told that all but the last byte
  // was accepted. For 100 bytes it saw 99 and now repeats one. That byte is already in the
  // engine's copy, so it is not sent again: the call reports 1 once the write is served, or 0 if
  // it is still running.
  if (carried) {
    const int flushed = AwaitWrite(carried, ms);
    if (flushed < 0) return -1;
    if (flushed == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      c->carriedOver = 0;
    }
    if (dataWrite) {
      *length = flushed == 0 ? 1 : 0;
      return 0;
    }
    return flushed == 0 ? 0 : 1;
  }
  return WriteSub(c, data, length, end, ms);
}

int KXD4::WriteSub(_KXD4Channel* c, const void* data, int64_t* length, bool end, int32_t ms) {
  if (!length) return -1;
  const int64_t wanted = *length;
  *length = 0;
  const bool dataWrite = data && wanted > 0;
  if (!Valid(c) || aborted_.load() || writeResult_.load() != 0) return -1;
  // Two forms are valid: data with a positive length, or null with length 0, which sends an empty
  // end-of-message frame.
  if (!dataWrite && !(data == nullptr && wanted == 0)) return -1;
  const int64_t deadline = DeadlineMs(ms);
  uint32_t delay = 2;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!open_.load() || closing_ || aborted_.load()) return -1;
    // All channels share one slot, so a write on one channel waits for a pending write on another.
    if (!writePending_) break;
    lock.unlock();
    if (NowMs() > deadline) return dataWrite ? 0 : 1;  // nothing was accepted
    OVSleepTimeIncrease(&delay, 100);
    lock.lock();
  }
  // The data is the engine's from here: a write that outlasts its caller stays valid.
  writeChannel_ = c;
  writeEmpty_ = !dataWrite;
  writeEnd_ = dataWrite ? end : true;
  if (dataWrite)
    writeData_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + wanted);
  else
    writeData_.clear();
  writePending_ = true;
  // The number lets a later call on this channel recognise this write if the wait below times out.
  const uint64_t number = ++writePosted_;
  writeCv_.notify_all();
  plat::clock().waitUntil(writeDone_, lock, AtMs(deadline),
                          [this] { return !writePending_ || closing_ || aborted_.load(); });
  // Completion is tested before closing and abort, so a finished write reports its own result.
  if (!writePending_) {
    const int32_t result = writeResult_.load();
    if (result == 0) *length = wanted;
    return result;
  }
  if (closing_ || aborted_.load()) return -1;
  c->carriedOver = number;
  if (!dataWrite) return 1;
  *length = wanted - 1;  // the caller repeats the last byte, which confirms the rest
  return 0;
}

int KXD4::SendAll(const uint8_t* bytes, size_t n) {
  if (aborted_.load()) return -1;
  int64_t length = static_cast<int64_t>(n);
  if (link_->Write(data_, bytes, &length) != 0) return -1;
  // A short write counts as failure, because the rest of the frame would be missing from the
  // stream.
  return length == static_cast<int64_t>(n) ? 0 : -1;
}

int KXD4::ServeWrite() {
  // The entry string and filler go out once per Open, ahead of the first frame. The flag is set
  // only after both were sent in full.
  if (!entrySent_.load()) {
    const auto entry = kxd4::EntryString();
    if (SendAll(entry.data(), entry.size()) != 0) return -1;
    if (uint32_t fill = link_->GetKXD4DDSSize(); fill > 0) {
      if (fill_.empty()) fill_.assign(kxd4::kFillPiece, kxd4::kFillByte);
      while (fill > 0) {
        const uint32_t piece = std::min<uint32_t>(fill, kxd4::kFillPiece);
        if (SendAll(fill_.data(), piece) != 0) return -1;
        fill -= piece;
      }
    }
    entrySent_.store(true);
  }
  const uint8_t id = static_cast<uint8_t>(writeChannel_->id);
  // Only these two channels obey the stop request, checked before each frame; control traffic
  // still goes through.
  const bool stoppable = id == kxd4::kData || id == kxd4::kDownloadContent;
  if (writeEmpty_) {
    if (stoppable && link_->IsStopWriteData()) return -1;
    kxd4::WriteHeader(frame_.data(), id, true, 0, kxd4::kEngineClass);
    return SendAll(frame_.data(), kxd4::kWriteHeaderSize);
  }
  size_t at = 0;
  while (at < writeData_.size()) {
    if (stoppable && link_->IsStopWriteData()) return -1;
    const size_t chunk = std::min(kxd4::kMaxWritePayload, writeData_.size() - at);
    // Only the final frame may carry the end flag, and only if the caller asked for it. Data of
    // two and a half maximum payloads makes three frames, with the flag possible on the third.
    const bool last = at + chunk == writeData_.size();
    kxd4::WriteHeader(frame_.data(), id, last && writeEnd_, static_cast<uint32_t>(chunk), kxd4::kEngineClass);
    std::memcpy(frame_.data() + kxd4::kWriteHeaderSize, writeData_.data() + at, chunk);
    if (SendAll(frame_.data(), chunk + kxd4::kWriteHeaderSize) != 0) return -1;
    at += chunk;
  }
  // A stop raised during the last frame still makes the whole write fail.
  if (stoppable && link_->IsStopWriteData()) return -1;
  return 0;
}

void KXD4::WriteLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A reply to a request must not be taken for stale bytes by the opening drain.
    writeCv_.wait(lock, [this] { return closing_ || (writePending_ && drained_); });
    if (closing_) return;
    writeInProgress_.store(true);
    // The link is used without the mutex so callers can time out or close meanwhile. writePending_
    // stays true, which keeps WriteSub from touching the data being sent.
    lock.unlock();
    const int result = ServeWrite();
    lock.lock();
    writeInProgress_.store(false);
    if (result != 0 && writeResult_.load() == 0) writeResult_.store(result);
    writePending_ = false;
    // No newer write can have been posted while the slot was occupied, so the latest number is the
    // one just served.
    writeServed_ = writePosted_;
    writeDone_.notify_all();
  }
}

bool KXD4::Frame(const kxd4::ReplyFrame& frame) {
  _KXD4Channel* c = channels_;
  while (c && c->id != frame.channel) c = c->next;
  // A frame for an unknown channel is counted and treated as handled, so it does not fail the
  // read.
  if (!c) {
    dropped_.fetch_add(1);
    return true;
  }
  const bool end = c->row->alwaysEnd || (frame.flags & kxd4::kEndOfMessage);
  // Checked before queuing, so a frame that would pass the limit leaves the queue unchanged.
  if (c->queue.PendingBytes() + static_cast<int64_t>(frame.payload.size()) > kMaxMessageBytes) return false;
  // An empty payload is still queued because it can carry the end of a message; this gives the
  // queue a non-null pointer.
  static const uint8_t kNone = 0;
  return c->queue.Write(frame.payload.empty() ? &kNone : frame.payload.data(),
                        static_cast<int32_t>(frame.payload.size()), end) == 0;
}

void KXD4::Status(std::span<const uint8_t> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(status_, block.data(), block.size());
  statusLength_ = block.size();
  statusTick_ = XTickCount();
  uint32_t next = statusCount_.load() + 1;
  if (next == 0) next = 1;  // 0 means never
  statusCount_.store(next);
}

// Caller holds mutex_.
bool KXD4::StatusReady(uint32_t countAtStart) {
  // Testing for a difference, not for a larger value, still works after the counter wraps.
  if (statusCount_.load() != countAtStart) return true;
  // Without a new capture, an existing one will do while it is recent: an age of 65 ticks passes,
  // 66 does not.
  return statusLength_ > 0 && XTickCount() - statusTick_ < kFreshStatusTicks;
}

void KXD4::ReadLoop() {
  uint8_t* area = frame_.data() + kxd4::kFillPiece;
  // What waited in the pipe before this open only feeds the status capture.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) return;
    }
    int64_t n = static_cast<int64_t>(kxd4::kReadSize);
    readInProgress_.store(true);
    const int r = link_->Read(data_, area, &n);
    readInProgress_.store(false);
    if (r != 0) {
      // A failed drain is recorded, yet control still reaches the release of the writer below, so
      // writes do not hang.
      readResult_.store(-1);
      break;
    }
    if (n <= 0) break;
    // These bytes bypass the reply parser, so old replies never reach the channel queues.
    const size_t block = kxd4::StatusBlockLength(area, static_cast<size_t>(n));
    if (block) Status({area, block});
    plat::sleepFor(std::chrono::milliseconds(10));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  drained_ = true;
  writeCv_.notify_all();
  for (;;) {
    readCv_.wait(lock, [this] { return closing_ || (readKind_ != kNoRead && readServed_ != readGeneration_); });
    if (closing_) return;
    const int kind = readKind_;
    _KXD4Channel* channel = readChannel_;
    const uint64_t generation = readGeneration_;
    const uint32_t countAtStart = statusCount_.load();
    lock.unlock();
    uint32_t delay = 2;
    int32_t result = readResult_.load();
    for (int pass = 0; result == 0; ++pass) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        // The caller may have withdrawn this request at its deadline, so each pass checks that it
        // still stands before reading the link again.
        if (closing_ || readGeneration_ != generation || readKind_ == kNoRead) break;
        // Testing before the read means a request that is already satisfied costs no link traffic.
        if (kind == kStatusRead ? StatusReady(countAtStart) : channel->queue.HasData()) break;
      }
      int64_t n = static_cast<int64_t>(kxd4::kReadSize);
      readInProgress_.store(true);
      const int r = link_->Read(data_, area, &n);
      readInProgress_.store(false);
      if (r != 0) {
        result = -1;
        break;
      }
      if (n > 0) {
        // The parser keeps a running total, so only the growth from this call is added.
        const uint64_t before = replies_.Dropped();
        if (!replies_.Feed({area, static_cast<size_t>(n)}, *this)) result = -1;
        dropped_.fetch_add(replies_.Dropped() - before);
        delay = 2;
      } else {
        OVSleepTimeIncrease(&delay, 100);
      }
    }
    lock.lock();
    if (result != 0 && readResult_.load() == 0) readResult_.store(result);
    // The request is marked served even on failure; PostRead then picks up the error from
    // readResult_.
    if (readGeneration_ == generation) readServed_ = generation;
    readDone_.notify_all();
  }
}

// Posts one read request and waits for it; 0 served, -1 failed or past the deadline.
int KXD4::PostRead(int kind, _KXD4Channel* channel, int64_t deadline) {
  uint32_t delay = 2;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!open_.load() || closing_) return -1;
    // The slot is free when no request stands or the last one has been served, even if its caller
    // has not woken yet.
    if (readKind_ == kNoRead || readServed_ == readGeneration_) break;
    lock.unlock();
    if (NowMs() > deadline) return -1;
    OVSleepTimeIncrease(&delay, 100);
    lock.lock();
  }
  readKind_ = kind;
  readChannel_ = channel;
  const uint64_t generation = ++readGeneration_;
  readCv_.notify_all();
  plat::clock().waitUntil(readDone_, lock, AtMs(deadline),
                          [&] { return readServed_ == generation || closing_ || !open_.load(); });
  if (readServed_ != generation) {
    // The request is cleared only if it is still the current one, so a newer caller's request is
    // left alone.
    if (readGeneration_ == generation) readKind_ = kNoRead;  // withdrawn
    return -1;
  }
  readKind_ = kNoRead;
  return readResult_.load();
}

// No buffer size is passed, so the caller must provide room for kStatusCapacity bytes.
int KXD4::ReadPrinterStatus(char* buffer, int32_t ms) {
  if (!buffer || !hasReader_.load() || !open_.load() || readResult_.load() != 0) return -1;
  if (PostRead(kStatusRead, nullptr, DeadlineMs(ms)) != 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (statusLength_ == 0 || statusLength_ > kxd4::kStatusCapacity) return -1;
  std::memcpy(buffer, status_, statusLength_);
  return 0;
}

int KXD4::Read(void* handle, void* buffer, int64_t* length, int* end, int32_t ms) {
  _KXD4Channel* c = Valid(handle);
  if (!c || !length || !hasReader_.load() || !open_.load() || readResult_.load() != 0) return -1;
  // A null buffer with length 0 asks only for the size of the waiting data, and end may then be
  // null.
  const bool sizeOnly = *length == 0 && buffer == nullptr;
  if (!sizeOnly && !(buffer && *length > 0 && end)) return -1;
  const int64_t deadline = DeadlineMs(ms);
  // One reader per channel at a time, so data seen by HasData cannot be taken by another caller
  // before it is read below.
  std::lock_guard<std::mutex> one(c->readMutex);
  uint32_t delay = 2;
  // Data already queued is returned without using the link. A served request may still leave this
  // queue empty, so the loop posts again until the deadline.
  while (!c->queue.HasData()) {
    if (PostRead(kChannelRead, c, deadline) != 0) return -1;
    if (c->queue.HasData()) break;
    if (NowMs() > deadline) return -1;
    OVSleepTimeIncrease(&delay, 100);
  }
  if (sizeOnly) {
    int32_t size = 0;
    if (c->queue.Read(nullptr, &size) != 0) return -1;
    *length = size;
    return 0;
  }
  int32_t n = static_cast<int32_t>(std::min<int64_t>(*length, INT32_MAX));
  const int r = c->queue.Read(buffer, &n);
  // A queue result of 1 marks the end of a message; 0 means the caller should read on.
  if (r < 0) return -1;
  *length = n;
  *end = r == 1 ? 1 : 0;
  return 0;
}
