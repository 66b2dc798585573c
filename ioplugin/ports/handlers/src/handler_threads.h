// What the FireWire handlers' threads and status calls share.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "ioplex/ports/link_manager.h"
#include "ioplex/thread.h"

// A handler thread's edge: nothing thrown leaves it (a throw is recorded in failure when
// given), the ended flags read false once the body is done, and then the thread's state
// says it ended, which is what Close waits for.
template <class Body>
void* RunHandlerThread(Body&& body, std::atomic<int32_t>* failure, std::initializer_list<std::atomic<bool>*> ended,
                       XThread* const& thread) noexcept {
  try {
    body();
  } catch (...) {
    if (failure) failure->store(kIoplexFailed);
  }
  for (std::atomic<bool>* flag : ended) flag->store(false);
  thread->SetState(2);
  return nullptr;
}

// Wakes a thread that waits on its signal flag, and gives it the processor.
inline void WakeHandlerThread(XThread* thread) {
  thread->Lock();
  thread->SignalOnlyWithSignalFlag();
  thread->Unlock();
  sched_yield();
}

// The host's Status: one status read; in status-record mode it goes through the error
// handler, where "not finished" reads as done. inProgress covers the read for Close.
template <class ReadStatus>
int32_t HostStatusThroughHandler(IoplexHLM* lm, const std::atomic<bool>& closing, std::atomic<bool>& inProgress,
                                 char* status256, ReadStatus&& readStatus) {
  if (closing.load()) return kIoplexFailed;
  inProgress = true;
  PrinterStatusResult result{};
  int32_t r = readStatus(reinterpret_cast<uint8_t*>(status256), &result);
  if (lm->StatusRecord() != nullptr) {
    r = lm->ErrorHandler(r, status256, &result);
    if (r == 1) r = 0;
  }
  inProgress = false;
  return r;
}
