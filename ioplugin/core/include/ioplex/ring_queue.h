// The write queue of a connection handler: the host's thread copies print data into a ring
// of fixed-size chunks; the handler's write thread hands whole chunks on without copying.
// Cancel: boundary marks at page and job points and a rewind back to the first unsent one.
//
// Two threads: the writer (Write, WriteFillData, SetFlush, Mark, SetAbortFlush) and the
// write thread (CanReadStart, ReadStart, ReadEnd, ReadEndNonFlush). Closing a chunk and
// ending one are ordered by the queue's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

enum RingQueueMark { kRingQueueMarkBoundary = 0, kRingQueueMarkResume = 1, kRingQueueMarkClear = 2 };

class RingQueue {
 public:
  RingQueue(int64_t chunkSize, int64_t alignment, int64_t headerRoom, int64_t chunkCount,
            int64_t alignmentOffset, int64_t firstFillLimit);
  virtual ~RingQueue();
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  int InitCheck() const;  // 0, or -108 when unusable
  int64_t Write(const void* data, int64_t length);
  int64_t WriteFillData(uint8_t byte, int64_t count);  // count not written
  bool CanSignal();
  int CanReadStart();  // 0 closed chunk waiting, 2 only the write chunk holds data, 1 empty
  int64_t ReadStart(uint8_t** data, int64_t* length);
  void ReadEnd();
  void ReadEndNonFlush(int64_t sent);
  bool IsEmpty();
  int SetFlush();
  void Mark(int kind);
  void SetAbortFlush();
  void SetupAbort();
  void ReleaseALLDataMemory();

  // State the handlers and tests look at.
  bool IsAborting() const { return abort_.load(std::memory_order_relaxed); }
  bool IsDiscarding() const { return discarding_.load(std::memory_order_relaxed); }
  bool IsFlushRequested() const { return flush_.load(std::memory_order_relaxed); }
  int64_t FillTarget() const { return fillTarget_; }
  int64_t ChunkSize() const { return chunkSize_; }
  int64_t HeaderRoom() const { return headerRoom_; }
  int64_t BlockCount() const { return blockCount_; }
  int64_t TotalBlockBytes() const { return blockBytes_; }
  // Bytes queued, header room excluded (writer's view).
  int64_t QueuedBytes();

 private:
  struct Chunk {
    uint8_t* data = nullptr;
    std::atomic<int64_t> length{0};
    std::atomic<int64_t> boundary{-1};
    int64_t next = 0;
  };
  struct Block {
    uint8_t* memory;
    int64_t size;
  };

  int64_t Next(int64_t i) const { return chunks_[i].next; }
  int64_t Len(int64_t i) const { return chunks_[i].length.load(std::memory_order_relaxed); }
  void SetLen(int64_t i, int64_t v) { chunks_[i].length.store(v, std::memory_order_relaxed); }
  int64_t Bnd(int64_t i) const { return chunks_[i].boundary.load(std::memory_order_relaxed); }
  void SetBnd(int64_t i, int64_t v) { chunks_[i].boundary.store(v, std::memory_order_relaxed); }
  bool HoldsData(int64_t i) const { return Len(i) > headerRoom_; }
  void EmptyChunk(int64_t i) {
    SetLen(i, 0);
    SetBnd(i, -1);
  }
  int64_t WriteSub(const uint8_t* data, int64_t n);
  int64_t Append(const uint8_t* data, int64_t n);  // WriteSub without the signal count
  void CloseWriteChunk();                         // takes the mutex
  void SetupAbortLocked();
  void RewindToResumePoint(int64_t boundaryChunk, int64_t oldWrite);
  bool FullAfterWriteChunk() const {
    return Next(writeChunk_.load(std::memory_order_relaxed)) == readChunk_.load(std::memory_order_acquire);
  }
  void FreeAll();

  bool ready_ = false;
  int64_t chunkSize_ = 0, alignment_ = 1, headerRoom_ = 0, chunkCount_ = 0, alignmentOffset_ = 0;
  int64_t fillTarget_ = 0;
  Chunk* chunks_ = nullptr;
  Block* blocks_ = nullptr;
  int64_t blockCount_ = 0, blockBytes_ = 0;
  std::atomic<int64_t> writeChunk_{0};
  std::atomic<int64_t> readChunk_{0};
  int64_t resumeChunk_ = -1;  // -1: no resume point
  int64_t resumeOffset_ = 0;
  int64_t written_ = 0;
  int64_t halfChunk_ = 0;
  std::atomic<bool> abort_{false}, discarding_{false}, flush_{false};
  std::mutex mutex_;
};
