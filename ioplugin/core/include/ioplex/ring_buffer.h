// A plain byte ring for data read from the printer; holds at most capacity - 1 bytes.
// No lock: its owner serialises access.
#pragma once

#include <cstdint>

class RingBuffer {
 public:
  explicit RingBuffer(int64_t capacity);
  virtual ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  virtual int InitCheck();
  virtual int64_t Write(const void* data, int64_t length, bool allOrNothing);
  virtual int64_t Read(void* buffer, int64_t length, bool allOrNothing);
  virtual void Clear();
  virtual bool IsEmpty();
  virtual int64_t GetSize();

 private:
  uint8_t* bytes_ = nullptr;
  int64_t capacity_ = 0;
  int64_t write_ = 0;
  int64_t read_ = 0;
};
