// The handler of the test transport: a write thread hands 4096-byte chunks to the link
// manager; status is the link manager's text, asked every 180 ticks while writing (60 while
// the printer is in error) when the descriptor has a reverse channel. Data waits while the
// printer is in error unless the test preference file turns ForceWrite on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ioplex/handlers/queued_handler.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHTest : public IoplexHQueued {
 public:
  static constexpr int64_t kChunkSize = 4096;
  // Resolved under the system root.
  static constexpr const char* kPreferencePath = "/Users/Shared/TestPlugin/Preference/Preference.plist";

  IoplexHTest(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHTest() override;

  int32_t Open(uint32_t openFlags) override;
  // Write, Flush and Tab use the queue, thread and stopwatches that Close frees: Close sets
  // queueClosing_, which ends their loops, and frees only once queueCallers_ is back to zero.
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Control(ControlElement* element) override;

  bool IsForceWrite() const { return forceWrite_; }
  bool IsPrinterInError() const { return printerInError_.load(); }
  static bool ReadForceWrite();

 private:
  enum Watch { kOpen = 0, kHandOver = 1, kStatusInterval = 2, kProgress = 3 };
  static void* WriteThread(void* self) noexcept;
  void RunWriteThread();
  int32_t AskStatus();
  int32_t CheckTopSaveQuit();
  int32_t StatusCheckWhileWriting();

  XThread* thread_ = nullptr;
  IoplexTimer* timers_ = nullptr;
  std::atomic<int32_t> writeFailure_{0};
  char statusText_[256] = {};
  PrinterStatusResult status_{};
  int parseResult_ = -1;
  bool stopped_ = false;
  std::atomic<bool> printerInError_{false};
  bool forceWrite_ = false;
};
