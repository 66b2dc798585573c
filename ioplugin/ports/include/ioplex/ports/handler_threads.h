// What the protocol handlers' threads share: the thread edge, the latched wake-up and wait,
// the hand-over of one queued chunk, the caller's queued-write loop, and the host's Status
// through the error handler.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "ioplex/ports/link_manager.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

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

// What differs between the handlers' queued-write loops. Each pass runs stop, queues what
// fits, wakes the write thread when the queue asks for it, and runs the status check; while
// bytes remain it backs off. Steps left empty do nothing.
struct QueuedWriteSteps {
  std::function<bool()> going{};            // not closing and no write failure
  std::function<bool(int32_t*)> stop{};     // the cancel rules: true ends the loop with *result
  std::function<void()> wake{};             // the queue asked for a signal
  std::function<int32_t()> statusCheck{};   // the write status check
  std::function<void()> statusEnded{};      // the status check ended the loop
  std::function<void()> full{};             // the queue took nothing and bytes remain
  std::function<bool()> overRecordLimit{};  // status-record mode and the call has run too long
  uint32_t firstDelay = 2;                  // back-off start, in ms
  uint32_t delayCap = 25;                   // back-off cap, in ms
  bool restartDelayOnProgress = false;      // a pass that queued something starts the back-off over
  bool backOffWhileTaking = false;          // also back off after a pass that queued some
  long long passes = 0;                     // 0: no bound beyond the steps' own
};

// The caller's side of a queued write: taken counts what the queue accepted. The answer is
// 0, the answer of the step that ended the loop, or 1 once overRecordLimit holds; a status
// answer of 1 with everything taken reads as 0.
inline int32_t RunQueuedWrite(RingQueue& queue, const char* data, int64_t want, int64_t& taken,
                              const QueuedWriteSteps& s) {
  int32_t result = kIoplexNoErr;
  uint32_t delay = s.firstDelay;
  for (long long i = 0; (s.passes == 0 || i < s.passes) && s.going() && taken < want; ++i) {
    if (s.stop && s.stop(&result)) break;
    const int64_t n = queue.Write(data + taken, want - taken);
    taken += n;
    if (n > 0 && s.restartDelayOnProgress) delay = s.firstDelay;
    if (queue.CanSignal() && s.wake) s.wake();
    if (const int32_t c = s.statusCheck(); c != 0) {
      if (s.statusEnded) s.statusEnded();
      result = (c == kIoplexNotFinished && taken >= want) ? kIoplexNoErr : c;
      break;
    }
    if (taken >= want) break;
    if (n != 0 && !s.backOffWhileTaking) continue;
    if (n == 0 && s.full) s.full();
    if (s.overRecordLimit && s.overRecordLimit()) {
      result = kIoplexNotFinished;
      break;
    }
    OVSleepTimeIncrease(&delay, s.delayCap);
  }
  return result;
}
