// What the protocol handlers' threads share: the thread edge, the latched wake-up and wait,
// the hand-over of one queued chunk, and the host's Status through the error handler.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "ioplex/ports/link_manager.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"

// The edge of a thread body: nothing thrown leaves it; a throw is recorded in failure
// when given, then onThrow runs.
template <class Body, class OnThrow>
void CatchAtThreadEdge(Body&& body, std::atomic<int32_t>* failure, OnThrow&& onThrow) noexcept {
  try {
    body();
  } catch (...) {
    if (failure) failure->store(kIoplexFailed);
    onThrow();
  }
}

template <class Body>
void CatchAtThreadEdge(Body&& body, std::atomic<int32_t>* failure) noexcept {
  CatchAtThreadEdge(body, failure, [] {});
}

// A handler thread's edge: as above, then the ended flags read false, and then the thread's
// state says it ended, which is what Close waits for.
template <class Body>
void* RunHandlerThread(Body&& body, std::atomic<int32_t>* failure, std::initializer_list<std::atomic<bool>*> ended,
                       XThread* const& thread) noexcept {
  CatchAtThreadEdge(body, failure);
  for (std::atomic<bool>* flag : ended) flag->store(false);
  thread->SetState(2);
  return nullptr;
}

// One caller inside a handler call that Close waits for, counted for as long as it lives.
class HandlerCaller {
 public:
  explicit HandlerCaller(std::atomic<int>& callers) : callers_(callers) { callers_.fetch_add(1); }
  ~HandlerCaller() { callers_.fetch_sub(1); }
  HandlerCaller(const HandlerCaller&) = delete;
  HandlerCaller& operator=(const HandlerCaller&) = delete;

 private:
  std::atomic<int>& callers_;
};

// Wakes a thread that waits on its signal flag, and gives it the processor.
inline void WakeHandlerThread(XThread* thread) {
  thread->Lock();
  thread->SignalOnlyWithSignalFlag();
  thread->Unlock();
  sched_yield();
}

// The thread's side of the wake-up: a signal given while it was busy is kept, not lost.
inline void WaitForHandlerSignal(XThread& thread) {
  thread.Lock();
  thread.WaitOnlyWithSignalFlag();
  thread.Unlock();
}

// Hands the queue's next chunk to the link manager. prepare sees a chunk that holds data
// before it goes. The link manager retries short writes itself; fewer bytes here is a
// failed write.
template <class Prepare>
int32_t HandOverChunk(RingQueue& queue, IoplexHLM& lm, Prepare&& prepare) {
  uint8_t* data = nullptr;
  int64_t length = 0;
  queue.ReadStart(&data, &length);
  int32_t r = kIoplexNoErr;
  if (length > 0) {
    prepare(data);
    long n = static_cast<long>(length);
    r = lm.Write(data, &n);
    if (r == 0 && n != length) r = kIoplexFailed;
  }
  queue.ReadEnd();
  return r;
}

inline int32_t HandOverChunk(RingQueue& queue, IoplexHLM& lm) {
  return HandOverChunk(queue, lm, [](uint8_t*) {});
}

// The host's Status: one status read; in status-record mode it goes through the error
// handler, where "not finished" reads as done. callers counts the calls inside for Close:
// a caller is counted before it reads closing, so Close either sees it or it sees Close.
template <class ReadStatus>
int32_t HostStatusThroughHandler(IoplexHLM* lm, const std::atomic<bool>& closing, std::atomic<int>& callers,
                                 char* status256, ReadStatus&& readStatus) {
  HandlerCaller in(callers);
  if (closing.load()) return kIoplexFailed;
  PrinterStatusResult result{};
  int32_t r = readStatus(reinterpret_cast<uint8_t*>(status256), &result);
  if (lm->StatusRecord() != nullptr) {
    r = lm->ErrorHandler(r, status256, &result);
    if (r == 1) r = 0;
  }
  return r;
}
