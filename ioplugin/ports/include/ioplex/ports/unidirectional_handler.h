// The handler of a forced unidirectional connection: Write queues the data, a write
// thread hands whole chunks to the link manager. No status, no printer commands.
// FireWire ports get larger chunks; in PPDT form every chunk carries a 4-byte header and
// the thread brackets the job with start and end commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ioplex/ports/write_only_handler.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"

class IoplexHUniD : public IoplexHWriteOnly {
 public:
  enum Mode { kPlain, kFireWirePlain, kFireWirePPDT };
  static constexpr uint32_t kWaitTicks = 30;
  static constexpr uint32_t kPollMs = 50;

  IoplexHUniD(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHUniD() override;

  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;

  Mode GetMode() const { return mode_; }
  int32_t FailureCode() const { return failure_.load(); }

 private:
  static void* WriteThread(void* self) noexcept;
  void RunWriteThread();
  int32_t SendCommand(uint8_t command);

  IoplexHLM* lm_;
  RingQueue* queue_ = nullptr;
  XThread* thread_ = nullptr;
  std::unique_ptr<uint8_t[]> commandBlock_;
  uint8_t* command_ = nullptr;  // 4 bytes before the block's first 4096 boundary
  std::atomic<int32_t> failure_{0};
  bool dataPending_ = false;
  bool writtenSinceOpen_ = false;
  bool flushRequested_ = false;
  Mode mode_ = kPlain;
};
