// The channel engines' two queues. ReplyRingQueue holds one channel's received messages;
// RingQueueD4 is the send ring of a buffered channel, each slot keeping the 6 header bytes
// of its packet in front of the data.
//
// Neither locks. ReplyRingQueue has one writer (the engine's reader) and one reader (a
// caller under the channel's lock); a message is published by the release store of the
// write index after its last chunk is linked. RingQueueD4 is used under the channel's lock.
#pragma once

#include <atomic>
#include <cstdint>

class ReplyRingQueue {
 public:
  static constexpr int kSlotCount = 16;

  ReplyRingQueue();
  virtual ~ReplyRingQueue();
  ReplyRingQueue(const ReplyRingQueue&) = delete;
  ReplyRingQueue& operator=(const ReplyRingQueue&) = delete;

  // Appends one chunk (length may be 0) to the message being assembled; end completes it.
  // -1 without bytes, when 15 complete messages wait, or out of memory; else 0.
  int Write(const void* bytes, int32_t length, bool end);
  // -1 when no complete message waits (or it has no chunks); with *length > 0 copies up to
  // *length bytes, answering 1 when the message is used up and 0 when bytes remain; with
  // *length <= 0 only reports the message's remaining size (answer 0).
  int Read(void* buffer, int32_t* length);
  bool HasData() const;
  void Clear();
  void Init();

  // Bytes of the message under assembly (the engines bound one message's size with it).
  int64_t PendingBytes() const { return pendingBytes_; }

 private:
  struct Chunk {
    Chunk* next;
    int32_t length;
    int32_t offset;  // bytes already read from its front
    uint8_t* bytes;
  };
  struct Slot {
    Chunk* head = nullptr;
    Chunk* tail = nullptr;
  };
  static void FreeSlot(Slot& slot);
  Slot slots_[kSlotCount];
  std::atomic<int> write_{0};
  std::atomic<int> read_{0};
  int64_t pendingBytes_ = 0;  // writer's own
};

class RingQueueD4 {
 public:
  static constexpr int32_t kHeaderRoom = 6;

  RingQueueD4(int32_t slotSize, int32_t slotCount);
  virtual ~RingQueueD4();
  RingQueueD4(const RingQueueD4&) = delete;
  RingQueueD4& operator=(const RingQueueD4&) = delete;

  // Bytes taken; sets *slotFilled when a slot was closed. flushMode 0 keeps one byte free
  // in the last slot when the ring is full; flushMode 1 closes a partly filled last slot.
  int32_t Write(const void* data, int32_t length, bool end, int flushMode, bool* slotFilled);
  int SetFlush();
  int CanReadStart() const;  // 1 empty, 0 a closed slot waits, 2 only a partly filled slot
  int ReadStart(uint8_t** data, int32_t* length);  // 1 with the oldest closed slot, else 0
  void ReadEnd();
  bool IsEmpty() const;
  int InitCheck() const { return buffer_ ? 0 : -108; }

 private:
  struct Slot {
    uint8_t* data;
    int32_t used;  // header included; 0 when empty
    int next;
  };
  bool NextIsRead() const { return slots_[write_].next == read_; }
  void CloseWriteSlot();  // moves the write slot on; the caller checked NextIsRead
  uint8_t* buffer_ = nullptr;
  Slot* slots_ = nullptr;
  int32_t slotSize_ = 0;
  int32_t slotCount_ = 0;
  int write_ = 0;
  int read_ = 0;
  bool flush_ = false;
};
