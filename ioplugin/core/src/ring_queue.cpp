/*
 * Passes bytes from a writer to a reader through a ring of chunks. Write fills the chunk at
 * writeChunk_ and closes it when it reaches the fill target; ReadStart lends out the chunk at
 * readChunk_, and ReadEnd empties it and moves on. Mark notes a boundary and a resume point in the
 * stream, and an abort removes the queued bytes between them. The mutex covers the handover of
 * chunks and the abort, while Append copies its bytes outside it.
 */
#include "ioplex/ring_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr int64_t kBlockLimit = 10485759;  // memory blocks stay near 10 MiB
constexpr int64_t kFillPiece = 4096;
}  // namespace

RingQueue::RingQueue(int64_t chunkSize, int64_t alignment, int64_t headerRoom, int64_t chunkCount,
                     int64_t alignmentOffset, int64_t firstFillLimit) {
  // Bad arguments leave ready_ false, and the public methods then do nothing.
  if (chunkSize < 2 || alignment < 1 || chunkCount < 3 || headerRoom < 0 || headerRoom > chunkSize ||
      firstFillLimit < 0 || alignmentOffset < 0)
    return;
  chunkSize_ = chunkSize;
  alignment_ = alignment;
  headerRoom_ = headerRoom;
  chunkCount_ = chunkCount;
  alignmentOffset_ = alignmentOffset;
  // A first target below the chunk size lets early data reach the reader sooner; it grows towards
  // the chunk size later.
  fillTarget_ = (firstFillLimit == 0 || firstFillLimit > chunkSize) ? chunkSize : firstFillLimit;
  halfChunk_ = chunkSize / 2;

  chunks_ = new (std::nothrow) Chunk[chunkCount];
  blocks_ = new (std::nothrow) Block[chunkCount];  // never more blocks than chunks
  if (!chunks_ || !blocks_) {
    FreeAll();
    return;
  }
  // Rounded up to a multiple of the alignment, so 1000 with alignment 512 gives 1024. One aligned
  // chunk then makes the others in its block aligned too.
  const int64_t stride = (chunkSize + alignment - 1) / alignment * alignment;
  int64_t placed = 0;
  while (placed < chunkCount) {
    const int64_t remaining = chunkCount - placed;
    // Packs as many chunks into a block as stay under the limit, but at least one, even if that
    // one exceeds it. The extra alignment bytes leave room to shift the start.
    int64_t k = 1;
    while (k < remaining && alignmentOffset + alignment + k * stride <= kBlockLimit) ++k;
    const int64_t size = alignmentOffset + alignment + k * stride;
    auto* memory = new (std::nothrow) uint8_t[size];
    if (!memory) {
      FreeAll();
      return;
    }
    blocks_[blockCount_++] = Block{memory, size};
    blockBytes_ += size;
    const auto base = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t a = static_cast<uintptr_t>(alignment);
    const uintptr_t off = static_cast<uintptr_t>(alignmentOffset);
    // Aligns the address alignmentOffset bytes into the chunk, not the chunk's start. For base
    // 1000, offset 4 and alignment 16, first is 1004, and 1004 + 4 = 1008 is a multiple of 16.
    const uintptr_t first = (base + off + a - 1) / a * a - off;
    uint8_t* start = memory + (first - base);
    for (int64_t i = 0; i < k; ++i) {
      Chunk& c = chunks_[placed + i];
      c.data = start + i * stride;
      EmptyChunk(placed + i);
      c.next = placed + i + 1;
    }
    placed += k;
  }
  // Chunks are linked by index, and the last one leads back to the first to close the ring.
  chunks_[chunkCount - 1].next = 0;
  ready_ = true;
}

RingQueue::~RingQueue() { FreeAll(); }

void RingQueue::FreeAll() {
  // The memory goes first, because blocks_ is the list of what to free. Chunks merely point into
  // the blocks and own nothing.
  ReleaseALLDataMemory();
  delete[] blocks_;
  blocks_ = nullptr;
  delete[] chunks_;
  chunks_ = nullptr;
  ready_ = false;
}

void RingQueue::ReleaseALLDataMemory() {
  if (!blocks_) return;
  for (int64_t i = 0; i < blockCount_; ++i) delete[] blocks_[i].memory;
  blockCount_ = 0;
  blockBytes_ = 0;
  // Without its memory the queue can hold nothing more.
  ready_ = false;
}

int RingQueue::InitCheck() const { return ready_ ? 0 : -108; }

// Hands the write chunk to the reader by moving writeChunk_ on. It empties the next chunk without
// asking whether the reader holds it, so both callers test FullAfterWriteChunk first. It takes the
// mutex and must not be called with it held.
void RingQueue::CloseWriteChunk() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t next = Next(writeChunk_.load(std::memory_order_relaxed));
  // Emptied before the release store, so a reader that sees the new index finds no old length
  // there.
  EmptyChunk(next);
  writeChunk_.store(next, std::memory_order_release);
  if (fillTarget_ < chunkSize_) fillTarget_ = std::min(fillTarget_ * 2, chunkSize_);
}

// Copies as much as fits and returns that count, which is below n when the ring is full.
int64_t RingQueue::Append(const uint8_t* data, int64_t n) {
  int64_t w = writeChunk_.load(std::memory_order_relaxed);
  // Bytes at the front of a chunk are set aside for a header, so a chunk's length starts at
  // headerRoom_.
  if (Len(w) == 0) SetLen(w, headerRoom_);
  if (fillTarget_ < chunkSize_) {
    int64_t t = fillTarget_;
    const int64_t want = n + Len(w);
    while (t <= chunkSize_ / 2 && t * 2 <= want) t *= 2;
    fillTarget_ = t;
  }
  int64_t done = 0;
  while (done < n) {
    w = writeChunk_.load(std::memory_order_relaxed);
    if (Len(w) == 0) SetLen(w, headerRoom_);
    const int64_t len = Len(w);
    const int64_t rest = n - done;
    if (FullAfterWriteChunk()) {
      // One byte stays free so a full ring never closes into the reader's chunk.
      const int64_t room = std::max<int64_t>(0, fillTarget_ - len - 1);
      const int64_t take = std::min(rest, room);
      if (take > 0) std::memmove(chunks_[w].data + len, data + done, static_cast<size_t>(take));
      SetLen(w, len + take);
      done += take;
      break;
    }
    const int64_t room = std::max<int64_t>(0, fillTarget_ - len);
    // Strictly less: a write that exactly reaches the target falls through and closes the chunk,
    // so the reader can have it without waiting for another write.
    if (rest < room) {
      std::memmove(chunks_[w].data + len, data + done, static_cast<size_t>(rest));
      SetLen(w, len + rest);
      done += rest;
      break;
    }
    if (room > 0) std::memmove(chunks_[w].data + len, data + done, static_cast<size_t>(room));
    SetLen(w, len + room);
    done += room;
    CloseWriteChunk();
  }
  return done;
}

int64_t RingQueue::WriteSub(const uint8_t* data, int64_t n) {
  const int64_t accepted = Append(data, n);
  written_ += accepted;
  return accepted;
}

int64_t RingQueue::Write(const void* data, int64_t length) {
  if (!ready_ || !data || length <= 0) return 0;
  // While an abort discards, the data is reported as accepted though nothing is stored, so the
  // producer can run on to its next mark instead of retrying.
  if (abort_.load() && discarding_.load()) return length;
  return WriteSub(static_cast<const uint8_t*>(data), length);
}

// Returns the count not written, the reverse of Write, so 0 is full success.
int64_t RingQueue::WriteFillData(uint8_t byte, int64_t count) {
  if (!ready_) return count;
  uint8_t piece[kFillPiece];
  std::memset(piece, byte, sizeof piece);
  while (count > 0) {
    const int64_t n = std::min(count, kFillPiece);
    const int64_t accepted = Write(piece, n);
    count -= accepted;
    if (accepted < n) break;
  }
  return count;
}

// Returns true once at least half a chunk has been accepted since the last true, then starts
// counting again. Asking therefore changes state.
bool RingQueue::CanSignal() {
  if (!ready_) return false;
  if (written_ >= halfChunk_) {
    written_ = 0;
    return true;
  }
  return false;
}

// Answers 0 when a closed chunk waits, 2 when there is just a part-filled write chunk, and 1 when
// there is nothing to read.
int RingQueue::CanReadStart() {
  if (!ready_) return 1;
  // A poll only; ReadStart takes the mutex, which orders the chunk's bytes before its use.
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  const int64_t w = writeChunk_.load(std::memory_order_acquire);
  if (r != w) return 0;
  return HoldsData(w) ? 2 : 1;
}

// Lends out the read chunk without removing it; ReadEnd or ReadEndNonFlush must follow. The length
// counts the header room as well as the data.
int64_t RingQueue::ReadStart(uint8_t** data, int64_t* length) {
  if (!ready_) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  const int64_t len = Len(r);
  if (data) *data = chunks_[r].data;
  if (length) *length = len;
  return len;
}

void RingQueue::ReadEnd() {
  if (!ready_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  if (r == writeChunk_.load(std::memory_order_relaxed)) return;  // nothing handed over
  EmptyChunk(r);
  readChunk_.store(Next(r), std::memory_order_release);
}

// Keeps the unsent rest for the next ReadStart by moving it to the front: of 1000 bytes with 300
// sent, 700 remain. A chunk sent in full is left to ReadEnd, so a count outside the range changes
// nothing.
void RingQueue::ReadEndNonFlush(int64_t sent) {
  if (!ready_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  const int64_t len = Len(r);
  if (sent <= 0 || sent >= len) return;
  std::memmove(chunks_[r].data, chunks_[r].data + sent, static_cast<size_t>(len - sent));
  SetLen(r, len - sent);
}

bool RingQueue::IsEmpty() {
  if (!ready_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  return r == writeChunk_.load(std::memory_order_relaxed) && !HoldsData(r);
}

int64_t RingQueue::QueuedBytes() {
  if (!ready_) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t total = 0;
  int64_t c = readChunk_.load(std::memory_order_relaxed);
  const int64_t w = writeChunk_.load(std::memory_order_relaxed);
  for (int64_t guard = 0; guard < chunkCount_; ++guard) {
    // The header room is not data. The lower bound of 0 covers an untouched chunk, whose length is
    // still 0.
    total += std::max<int64_t>(0, Len(c) - headerRoom_);
    if (c == w) break;
    c = Next(c);
  }
  return total;
}

// Closes a part-filled chunk so the reader can take it. A return of 0 means there was no free
// chunk to move on to, and the flush was not recorded.
int RingQueue::SetFlush() {
  if (!ready_) return 0;
  if (FullAfterWriteChunk()) return 0;
  if (HoldsData(writeChunk_.load(std::memory_order_relaxed))) CloseWriteChunk();
  flush_ = true;
  return 1;
}

void RingQueue::Mark(int kind) {
  if (!ready_) return;
  switch (kind) {
    case kRingQueueMarkBoundary:
    case kRingQueueMarkResume: {
      // Once a resume point is set, further marks are ignored until kRingQueueMarkClear.
      if (resumeChunk_ >= 0) return;
      const int64_t w = writeChunk_.load(std::memory_order_relaxed);
      // The first boundary in a chunk stands; a later one does not move it.
      if (Bnd(w) < 0) SetBnd(w, Len(w));
      // An abort may come before its boundary is known, so the removal is tried again now that
      // there is one.
      if (abort_.load()) SetupAbort();
      if (kind == kRingQueueMarkResume) {
        // Read again, because SetupAbort may have moved the write position back.
        const int64_t nw = writeChunk_.load(std::memory_order_relaxed);
        resumeChunk_ = nw;
        resumeOffset_ = Len(nw);
        discarding_ = false;
      }
      return;
    }
    // Ends the abort cycle by resetting the flags and the resume point; queued bytes stay.
    case kRingQueueMarkClear:
      resumeChunk_ = -1;
      resumeOffset_ = 0;
      abort_ = false;
      discarding_ = false;
      flush_ = false;
      written_ = 0;
      return;
    default:
      return;
  }
}

void RingQueue::SetAbortFlush() {
  if (!ready_ || abort_.load()) return;
  abort_ = true;
  SetupAbort();
}

void RingQueue::SetupAbort() {
  if (!ready_ || discarding_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  SetupAbortLocked();
}

// Needs the mutex held. Without a resume point it cuts the stream at the boundary and discards
// later writes; with one it closes the gap between the two.
void RingQueue::SetupAbortLocked() {
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  const int64_t w = writeChunk_.load(std::memory_order_relaxed);
  if (r != w) {
    // The read chunk may be in the write thread's hands: never touch it.
    int64_t boundaryChunk = -1;
    bool metResume = false;
    // Looks for the first boundary from the chunk after the reader's up to the write chunk, and
    // stops early at the resume point.
    for (int64_t c = Next(r), guard = 0; guard < chunkCount_; c = Next(c), ++guard) {
      if (boundaryChunk < 0 && Bnd(c) >= 0) {
        boundaryChunk = c;
        if (resumeChunk_ < 0) break;
      }
      if (c == resumeChunk_) {
        metResume = true;
        break;
      }
      if (c == w) break;
    }
    if (resumeChunk_ >= 0 && !metResume) {
      // The resume point was handed over already; nothing before it can be dropped now.
      resumeChunk_ = Next(r);
      resumeOffset_ = 0;
      boundaryChunk = -1;
    }
    if (boundaryChunk >= 0 && resumeChunk_ >= 0) {
      RewindToResumePoint(boundaryChunk, w);
    } else if (boundaryChunk >= 0) {
      // The chunks after the boundary are emptied, then the write position returns to the boundary
      // chunk, cut at its mark.
      if (boundaryChunk != w) {
        for (int64_t c = Next(boundaryChunk), guard = 0; guard < chunkCount_; c = Next(c), ++guard) {
          EmptyChunk(c);
          if (c == w) break;
        }
      }
      SetLen(boundaryChunk, Bnd(boundaryChunk));
      writeChunk_.store(boundaryChunk, std::memory_order_release);
      discarding_ = true;
    }
  } else {
    if (resumeChunk_ >= 0 && resumeChunk_ != w) {
      resumeChunk_ = w;
      resumeOffset_ = 0;
    }
    const int64_t b = Bnd(w);
    if (b >= 0) {
      if (resumeChunk_ >= 0) {
        // Both marks lie in this one chunk. With the boundary at 100, resume at 300 and length
        // 450, the last 150 bytes move to 100 and the length becomes 250.
        if (b < resumeOffset_ && resumeOffset_ > headerRoom_) {
          const int64_t len = Len(w);
          if (resumeOffset_ < len) {
            const int64_t kept = len - resumeOffset_;
            std::memmove(chunks_[w].data + b, chunks_[w].data + resumeOffset_, static_cast<size_t>(kept));
            SetLen(w, b + kept);
          } else {
            SetLen(w, b);
          }
          resumeOffset_ = b;
        }
      } else {
        SetLen(w, b);
        discarding_ = true;
      }
    }
  }
  // A flush asked for earlier must still reach the reader after the cut. CloseWriteChunk would
  // lock the mutex a second time, so its steps are repeated here.
  if (flush_.load()) {
    const int64_t nw = writeChunk_.load(std::memory_order_relaxed);
    const int64_t next = Next(nw);
    if (HoldsData(nw) && next != readChunk_.load(std::memory_order_relaxed)) {
      EmptyChunk(next);
      writeChunk_.store(next, std::memory_order_release);
    }
  }
}

// Moves the data after the resume point back to the boundary. With target 4096, no header room,
// boundary 1000 and resume at 500 of 2000 in the next chunk, 1500 bytes move and the boundary
// chunk ends at 2500.
void RingQueue::RewindToResumePoint(int64_t boundaryChunk, int64_t oldWrite) {
  const int64_t b = Bnd(boundaryChunk);
  if (resumeChunk_ == boundaryChunk && !(b < resumeOffset_ && resumeOffset_ < Len(boundaryChunk))) return;
  // The bytes after the resume point move back to the boundary, chunk by chunk. The target
  // never runs ahead of the source (chunks re-fill at least as full as they were), so each
  // piece moves within one chunk or into an earlier one: memmove, and source ranges taken
  // before any chunk is re-filled.
  struct Piece {
    int64_t chunk, from, to;
  };
  Piece* pieces = new (std::nothrow) Piece[chunkCount_];
  if (!pieces) return;  // the queue stays as it stands
  int64_t count = 0;
  for (int64_t c = resumeChunk_, guard = 0; guard < chunkCount_; c = Next(c), ++guard) {
    // Header room is left out of the source, since a refilled chunk sets aside its own.
    const int64_t from = c == resumeChunk_ ? std::max(resumeOffset_, headerRoom_) : headerRoom_;
    const int64_t to = Len(c);
    if (to > from) pieces[count++] = Piece{c, from, to};
    if (c == oldWrite) break;
  }
  const int64_t r = readChunk_.load(std::memory_order_relaxed);
  SetLen(boundaryChunk, b);
  int64_t cw = boundaryChunk;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* src = chunks_[pieces[i].chunk].data + pieces[i].from;
    int64_t left = pieces[i].to - pieces[i].from;
    while (left > 0) {
      if (Len(cw) == 0) SetLen(cw, headerRoom_);
      const int64_t len = Len(cw);
      const int64_t room = fillTarget_ - len;
      if (room <= 0) {
        const int64_t next = Next(cw);
        if (next == r) break;  // cannot happen: the kept bytes fit where they were
        SetLen(next, headerRoom_);
        SetBnd(next, -1);
        cw = next;
        continue;
      }
      const int64_t take = std::min(left, room);
      std::memmove(chunks_[cw].data + len, src, static_cast<size_t>(take));
      SetLen(cw, len + take);
      src += take;
      left -= take;
    }
  }
  delete[] pieces;
  // Chunks behind the new write position hold stale copies and are emptied before writeChunk_ is
  // published.
  if (cw != oldWrite) {
    for (int64_t c = Next(cw), guard = 0; guard < chunkCount_; c = Next(c), ++guard) {
      EmptyChunk(c);
      if (c == oldWrite) break;
    }
  }
  writeChunk_.store(cw, std::memory_order_release);
  // Resume point and boundary now coincide, so a repeated pass finds nothing more to remove.
  resumeChunk_ = boundaryChunk;
  resumeOffset_ = b;
}
