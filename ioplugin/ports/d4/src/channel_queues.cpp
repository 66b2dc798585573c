// The receive queue and the send ring of the channel engines.
#include "ioplex/d4/channel_queues.h"

#include <algorithm>
#include <cstring>
#include <new>

// Holds the two buffers between caller threads and an engine's worker. Received messages wait in
// ReplyRingQueue as chains of heap chunks, one message per slot; outgoing bytes gather in
// RingQueueD4 in packet-sized slots with room for a header at the front. In both, the write index
// names the slot still being filled, and a slot becomes readable only when that index moves past
// it. The receive queue publishes its indices with release and acquire for one writer and one
// reader; the send ring does no locking, so the engine calls it under a channel's reply lock.
ReplyRingQueue::ReplyRingQueue() { Init(); }

ReplyRingQueue::~ReplyRingQueue() {
  for (Slot& s : slots_) FreeSlot(s);
}

void ReplyRingQueue::FreeSlot(Slot& slot) {
  Chunk* c = slot.head;
  while (c) {
    Chunk* next = c->next;
    delete[] c->bytes;
    delete c;
    c = next;
  }
  slot.head = slot.tail = nullptr;
}

void ReplyRingQueue::Init() {
  for (Slot& s : slots_) s.head = s.tail = nullptr;
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  pendingBytes_ = 0;
}

void ReplyRingQueue::Clear() {
  for (Slot& s : slots_) FreeSlot(s);
  Init();
}

// Returns -1 and takes nothing on bad arguments, a full ring or lack of memory. The slot being
// filled never counts as readable, so with N slots at most N - 1 finished messages wait; after
// that even a first piece of another message is refused.
int ReplyRingQueue::Write(const void* bytes, int32_t length, bool end) {
  if (!bytes || length < 0) return -1;
  const int w = write_.load(std::memory_order_relaxed);
  const int next = (w + 1) % kSlotCount;
  if (next == read_.load(std::memory_order_acquire)) return -1;
  Chunk* c = new (std::nothrow) Chunk{nullptr, length, 0, nullptr};
  if (!c) return -1;
  if (length > 0) {
    c->bytes = new (std::nothrow) uint8_t[static_cast<size_t>(length)];
    if (!c->bytes) {
      delete c;
      return -1;
    }
    std::memcpy(c->bytes, bytes, static_cast<size_t>(length));
  }
  Slot& s = slots_[w];
  if (s.tail)
    s.tail->next = c;
  else
    s.head = c;
  s.tail = c;
  pendingBytes_ += length;
  if (end) {
    // The next slot has to be empty before it becomes the one being filled, or the new message
    // would be chained behind old chunks.
    FreeSlot(slots_[next]);
    pendingBytes_ = 0;
    write_.store(next, std::memory_order_release);  // publishes the linked chunks
  }
  return 0;
}

bool ReplyRingQueue::HasData() const {
  return read_.load(std::memory_order_relaxed) != write_.load(std::memory_order_acquire);
}

// Returns 1 when the message is read to its end, 0 when part of it is left and -1 when no finished
// message waits. A length of 0 or less only asks how many bytes are left. A 10-byte message read
// through a 4-byte buffer gives 4, 4 and 2 bytes with results 0, 0 and 1.
int ReplyRingQueue::Read(void* buffer, int32_t* length) {
  if (!length) return -1;
  const int r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return -1;
  Slot& s = slots_[r];
  if (!s.head) {
    *length = 0;
    return -1;
  }
  if (*length <= 0) {
    int64_t total = 0;
    for (Chunk* c = s.head; c; c = c->next) total += c->length - c->offset;
    *length = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
    return 0;
  }
  if (!buffer) return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int32_t copied = 0;
  while (s.head) {
    Chunk* c = s.head;
    const int32_t n = std::min(c->length - c->offset, *length - copied);
    if (n > 0) std::memcpy(out + copied, c->bytes + c->offset, static_cast<size_t>(n));
    c->offset += n;
    copied += n;
    if (c->offset < c->length) break;  // the buffer is full; the rest stays at its front
    s.head = c->next;
    delete[] c->bytes;
    delete c;
  }
  *length = copied;
  if (s.head) return 0;
  s.tail = nullptr;
  read_.store((r + 1) % kSlotCount, std::memory_order_release);
  return 1;
}

RingQueueD4::RingQueueD4(int32_t slotSize, int32_t slotCount) {
  // Refused sizes leave buffer_ null, and the public calls then take and give nothing.
  if (slotSize < kHeaderRoom || slotCount < 3) return;
  const size_t bytes = static_cast<size_t>(slotSize) * static_cast<size_t>(slotCount);
  buffer_ = new (std::nothrow) uint8_t[bytes];
  slots_ = new (std::nothrow) Slot[static_cast<size_t>(slotCount)];
  if (!buffer_ || !slots_) {
    delete[] buffer_;
    delete[] slots_;
    buffer_ = nullptr;
    slots_ = nullptr;
    return;
  }
  slotSize_ = slotSize;
  slotCount_ = slotCount;
  for (int32_t i = 0; i < slotCount; ++i)
    slots_[i] = Slot{buffer_ + static_cast<size_t>(i) * static_cast<size_t>(slotSize), 0, (i + 1) % slotCount};
}

RingQueueD4::~RingQueueD4() {
  delete[] buffer_;
  delete[] slots_;
}

void RingQueueD4::CloseWriteSlot() {
  write_ = slots_[write_].next;
  slots_[write_].used = 0;
}

int32_t RingQueueD4::Write(const void* data, int32_t length, bool end, int flushMode, bool* slotFilled) {
  if (!buffer_ || !data || length <= 0 || !slotFilled) return 0;
  flush_ = false;
  *slotFilled = false;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  int32_t taken = 0;
  int last = -1;  // the slot that holds the last byte taken
  while (taken < length) {
    Slot& s = slots_[write_];
    const bool full = NextIsRead();
    if (full && flushMode != 0) break;
    if (s.used == 0) {
      std::memset(s.data, 0, kHeaderRoom);
      s.used = kHeaderRoom;
    }
    int32_t room = slotSize_ - s.used;
    // With flush mode 0 a full ring still takes bytes, up to one short of the slot's end. The
    // missing byte lets a later call fill and close the slot once the reader has moved on.
    if (full) {
      room -= 1;  // never fill the slot that cannot be closed
      if (room <= 0) break;
    }
    const int32_t n = std::min(room, length - taken);
    if (n > 0) {
      std::memcpy(s.data + s.used, in + taken, static_cast<size_t>(n));
      s.used += n;
      taken += n;
      last = write_;
    }
    if (s.used == slotSize_ && !full) {
      CloseWriteSlot();
      *slotFilled = true;
    } else if (n <= 0) {
      break;
    }
  }
  // The end flag goes on the slot with the last byte, which is already closed if the data filled
  // it exactly. It is left out when only part of the data was taken, since the caller still has
  // the rest to send.
  if (end && taken == length && last >= 0) slots_[last].data[5] |= 0x01;
  if (flushMode == 1 && slots_[write_].used > kHeaderRoom && !NextIsRead()) {
    CloseWriteSlot();
    *slotFilled = true;
  }
  return taken;
}

int RingQueueD4::SetFlush() {
  if (!buffer_ || NextIsRead()) return -1;
  if (slots_[write_].used > 0) CloseWriteSlot();
  if (flush_) return 0;
  flush_ = true;
  return 1;
}

// 0 means a closed slot is ready to send, 2 that bytes sit only in the slot still being filled, 1
// that there is nothing.
int RingQueueD4::CanReadStart() const {
  if (!buffer_) return 1;
  if (read_ != write_) return 0;
  return slots_[write_].used > 0 ? 2 : 1;
}

int RingQueueD4::ReadStart(uint8_t** data, int32_t* length) {
  if (!buffer_ || read_ == write_ || !data || !length) return 0;
  *data = slots_[read_].data;
  *length = slots_[read_].used;
  return 1;
}

void RingQueueD4::ReadEnd() {
  if (!buffer_ || read_ == write_) return;
  slots_[read_].used = 0;
  read_ = slots_[read_].next;
}

bool RingQueueD4::IsEmpty() const { return !buffer_ || (read_ == write_ && slots_[write_].used == 0); }
