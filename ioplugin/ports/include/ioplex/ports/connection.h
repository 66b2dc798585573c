// The connection object behind the connection interface: one per printer connection.
// Initialize makes the link manager; Open makes the dispatcher and Close deletes it.
// Cancel may come from a second thread while Write, Read, Status or Open run: it only
// marks the link manager, and the running call ends through its own checks. A call that
// reaches the dispatcher is counted, and Close deletes the dispatcher only once the counted
// calls have left.
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/plugin_interfaces.h"
#include "ioplex/io_procs.h"
#include "ioplex/status_reply.h"
#include "ioplex/thread.h"

class IoplexHLM;
class IoplexH;

enum : uint32_t {
  kIoplexOpenFlag0 = 1u << 0,  // IOCTL 1
  kIoplexOpenFlag1 = 1u << 1,  // IOCTL 20000
  kIoplexOpenFlag2 = 1u << 2,  // IOCTL 20000 with 0
  kIoplexOpenFlag3 = 1u << 3,  // IOCTL 104, 113
};

class IoplexA {
 public:
  IoplexA() = default;
  virtual ~IoplexA();
  IoplexA(const IoplexA&) = delete;
  IoplexA& operator=(const IoplexA&) = delete;

  virtual int32_t Initialize(long kind, const IoplexXPrnParameters* parameters);
  virtual int32_t Terminate();
  virtual int32_t Open();
  virtual int32_t Close();
  virtual int32_t Cancel();
  virtual int32_t Write(const char* buffer, long* length);
  virtual int32_t Flush(unsigned char flag);
  virtual int32_t Tab();
  virtual int32_t Read(char* buffer, long* length);
  virtual int32_t Status(char* status256);
  virtual int32_t Control(ControlElement* element);
  virtual int32_t GetInfo(IoplexXInfo* info);
  virtual int32_t IOCTL(long code, intptr_t value);

  // For tests and the interface calls.
  IoplexHLM* LinkManager() const { return lm_; }
  bool HasDispatcher() const { return dispatcher_.load() != nullptr; }
  uint32_t OpenFlags() const { return openFlags_; }

 private:
  class Caller;
  void ClearStatusFlags();
  bool NumberKey(const char* name, intptr_t value);
  // Deletes the closed dispatchers once no call is inside; false when one is kept.
  bool FreeRetired(int ownCalls);

  CThread* lock_ = nullptr;
  IoplexHLM* lm_ = nullptr;
  std::atomic<IoplexH*> dispatcher_{nullptr};
  // The calls between reading the dispatcher and leaving it.
  std::atomic<int> callers_{0};
  // A closed dispatcher that a call may still be inside (this thread's own, or one that did
  // not leave in time): deleted by a later Close.
  IoplexH* retired_ = nullptr;
  uint32_t openFlags_ = 0;
  IoplexStatusRecord* statusRecord_ = nullptr;
};

extern "C" {
int32_t dummyRetain(void*) noexcept;
int32_t dummyRelease(void*) noexcept;
}
