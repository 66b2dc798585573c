/*
 * A byte ring over one allocated block, with write_ and read_ as wrapping offsets. Equal offsets
 * mean empty, so one byte stays unused and a capacity of 8 holds 7. There is no lock here, and the
 * constructor reports no failure, so InitCheck has to be asked.
 */
#include "ioplex/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

RingBuffer::RingBuffer(int64_t capacity) {
  if (capacity < 1) return;
  bytes_ = new (std::nothrow) uint8_t[capacity];
  if (bytes_) capacity_ = capacity;
}

RingBuffer::~RingBuffer() { delete[] bytes_; }

int RingBuffer::InitCheck() { return bytes_ ? 0 : -108; }

int64_t RingBuffer::Write(const void* data, int64_t length, bool allOrNothing) {
  if (!bytes_ || !data || length < 1) return 0;
  const int64_t space = capacity_ - 1 - GetSize();
  if (allOrNothing && length > space) return 0;
  const int64_t n = std::min(length, space);
  const auto* src = static_cast<const uint8_t*>(data);
  // Copies in two parts when the end is reached: with capacity 8, write_ 6 and 4 bytes, two go to
  // the end, two to the start, and write_ becomes 2.
  const int64_t first = std::min(n, capacity_ - write_);
  std::memcpy(bytes_ + write_, src, static_cast<size_t>(first));
  std::memcpy(bytes_, src + first, static_cast<size_t>(n - first));
  write_ = (write_ + n) % capacity_;
  return n;
}

int64_t RingBuffer::Read(void* buffer, int64_t length, bool allOrNothing) {
  if (!bytes_ || !buffer || length < 1) return 0;
  const int64_t stored = GetSize();
  if (stored == 0) return 0;
  if (allOrNothing && stored < length) return 0;
  const int64_t n = std::min(length, stored);
  auto* dst = static_cast<uint8_t*>(buffer);
  const int64_t first = std::min(n, capacity_ - read_);
  std::memcpy(dst, bytes_ + read_, static_cast<size_t>(first));
  std::memcpy(dst + first, bytes_, static_cast<size_t>(n - first));
  read_ = (read_ + n) % capacity_;
  return n;
}

void RingBuffer::Clear() {
  write_ = 0;
  read_ = 0;
}

bool RingBuffer::IsEmpty() { return bytes_ && write_ == read_; }

int64_t RingBuffer::GetSize() {
  if (!bytes_) return 0;
  // A write offset behind the read offset has wrapped: 2 - 6 + 8 gives 4 stored bytes.
  return write_ >= read_ ? write_ - read_ : write_ - read_ + capacity_;
}
