/*
 * Copies print data into a ring queue that a writer thread empties, so callers wait only for queue
 * space and not for the device. Open builds the queue, timers and thread and only then admits
 * callers. Write and Flush poll in short passes, looking at closing, cancel, time limits and
 * printer status each time, and both stop once writeFailure_ is set. Close shuts callers out, ends
 * the thread and waits for callers to leave before it frees what they share. AskStatus feeds both
 * the polling and the public Status through statusText_, status_ and parseResult_.
 */
#include "ioplex/handlers/test_handler.h"

#include <cstring>
#include <new>

#include "ioplex/cf_helpers.h"
#include "ioplex/handlers/caller_wait.h"
#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/text_encoding.h"

namespace {
constexpr uint32_t kHandOverLimitTicks = 3600;
constexpr uint32_t kStatusIntervalTicks = 180, kErrorIntervalTicks = 60;
constexpr uint32_t kRecordModeTicks = 60;
constexpr uint32_t kPollMs = 5;
constexpr size_t kMaxStatusChars = 255;
}  // namespace

// True only when the preference file reads as a dictionary whose ForceWrite equals the string "1";
// an unreadable file counts as false.
bool IoplexHTest::ReadForceWrite() {
  const plat::Value url = plat::Value::string(plat::resolvePath(kPreferencePath));
  const plat::Value prefs = CreateDictionaryXMLDataWithCFURLRef(url);
  if (prefs.kind() != plat::ValueKind::Dictionary) return false;
  return SafeCFStrCmp(prefs.get("ForceWrite"), plat::Value::string("1")) == 0;
}

IoplexHTest::IoplexHTest(IoplexHLM* linkManager, const _IOMInfo* descriptor)
    : IoplexHQueued(linkManager, descriptor) {
  // The dispatcher's own descriptor, after the copy: its GetInfo shows the test transport as two-way.
  if (descriptor) const_cast<_IOMInfo*>(descriptor)->reverse = 1;
  forceWrite_ = ReadForceWrite();
}

IoplexHTest::~IoplexHTest() { Close(); }

int32_t IoplexHTest::Control(ControlElement*) { return kIoplexFailed; }

// Succeeds with a length of zero, so a caller sees an empty read and not an error.
int32_t IoplexHTest::Read(char* buffer, long* length) {
  if (!buffer || !length) return kIoplexFailed;
  *length = 0;
  return kIoplexNoErr;
}

int32_t IoplexHTest::Open(uint32_t) {
  // Leaves queueClosing_ true, so Write and Flush are refused until everything below is in place.
  Close();
  writeFailure_ = 0;
  stopped_ = false;
  printerInError_ = false;
  std::memset(statusText_, 0, sizeof statusText_);
  status_ = {};
  // The division rounds down, so a total of 2.5 chunks gives 2.
  queue_ = new (std::nothrow) RingQueue(kChunkSize, 1, 0, lm_->RingQueueTotalSize() / kChunkSize, 0, 0);
  timers_ = new (std::nothrow) IoplexTimer();
  thread_ = new (std::nothrow) XThread(1);
  // One test covers all three allocations; Close then frees whichever succeeded.
  if (!queue_ || !timers_ || !thread_ || queue_->InitCheck() != 0) {
    Close();
    return kIoplexFailed;
  }
  timers_->Start(kOpen);
  timers_->Start(kStatusInterval);
  if (thread_->Open(WriteThread, this) != 0) {
    Close();
    return kIoplexFailed;
  }
  queueClosing_ = false;
  // Sets printerInError_ before the first Write. The result is dropped, so a failed status read
  // does not fail Open.
  AskStatus();
  return kIoplexNoErr;
}

void* IoplexHTest::WriteThread(void* self) noexcept {
  auto* h = static_cast<IoplexHTest*>(self);
  // A throw in the body lands in writeFailure_, which ends the loops in Write and Flush.
  return RunHandlerThread([h] { h->RunWriteThread(); }, &h->writeFailure_, {}, h->thread_);
}

void IoplexHTest::RunWriteThread() {
  XThread& t = *thread_;
  t.SetState(1);
  ServeWrites(t, *timers_, kHandOver, writeFailure_, [&] { return t.IsCloseRequested(); });
}

int32_t IoplexHTest::AskStatus() {
  std::memset(statusText_, 0, sizeof statusText_);
  char text[256] = {};
  const int32_t r = lm_->Status(text);
  if (r == 0) {
    const std::string utf8(text, strnlen(text, sizeof text - 1));
    std::string roman = plat::utf8ToMacRoman(utf8).value_or(utf8);
    // Cutting at 255 bytes keeps the last byte of the cleared buffer as the terminator.
    if (roman.size() > kMaxStatusChars) roman.resize(kMaxStatusChars);
    std::memcpy(statusText_, roman.data(), roman.size());
  }
  uint8_t parsed[256];
  // The parser gets a copy, so statusText_ stays as read for Status and the error handler.
  std::memcpy(parsed, statusText_, sizeof parsed);
  parseResult_ = AnalyzePrinterStatus(parsed, &status_, -1, 0);
  // With forceWrite_ set the flag keeps the false from Open, so a reported error never holds data
  // back.
  if (!forceWrite_) printerInError_ = parseResult_ == 0 && status_.busyOrError != 0;
  return r;
}

// Reports the job cancel once, then stopped_ refuses every later Write and Flush until the next
// Open.
int32_t IoplexHTest::CheckTopSaveQuit() {
  if (stopped_) return kIoplexFailed;
  if (lm_->IsTestSaveQuit() && writeFailure_.load() != 0) {
    lm_->ErrorHandler(kIoplexJobCancelState, nullptr, nullptr);
    stopped_ = true;
    return kIoplexFailed;
  }
  return kIoplexNoErr;
}

int32_t IoplexHTest::StatusCheckWhileWriting() {
  if (descriptor_.reverse == 0) return kIoplexNoErr;
  // At 100 ticks since the last check, a printer in error is asked again, while one without error
  // waits until 180.
  const uint32_t interval = printerInError_.load() ? kErrorIntervalTicks : kStatusIntervalTicks;
  if (timers_->Get(kStatusInterval) < interval) return kIoplexNoErr;
  if (const int32_t r = AskStatus(); r != 0) {
    timers_->Start(kStatusInterval);
    return r;
  }
  // A text that did not parse goes to the handler without a status record. A nonzero answer ends
  // the calling loop.
  const int32_t answer = lm_->ErrorHandler(0, statusText_, parseResult_ == 0 ? &status_ : nullptr);
  timers_->Start(kStatusInterval);
  return answer;
}

int32_t IoplexHTest::Write(const char* buffer, long* length) {
  // Counted before closing is read: Close either sees this caller or it sees Close.
  const HandlerCaller in(queueCallers_);
  if (queueClosing_.load() || !queue_ || !thread_ || !buffer || !length || CheckTopSaveQuit() != 0) return kIoplexFailed;
  timers_->Start(kProgress);
  const int64_t want = *length;
  int64_t taken = 0;
  int32_t result = kIoplexNoErr;
  while (taken < want && writeFailure_.load() == 0) {
    if (queueClosing_.load()) {
      result = kIoplexFailed;
      break;
    }
    if (lm_->IsCancelTimeout()) {
      result = kIoplexFailed;
      break;
    }
    const bool cancelled = lm_->IsCancel();
    if (cancelled) queue_->SetAbortFlush();
    // A printer in error gets no new data unless the job is cancelled. The queue may take only
    // part: of 1000 bytes, 600 now and 400 on a later pass.
    if (!printerInError_.load() || cancelled) taken += queue_->Write(buffer + taken, want - taken);
    if (queue_->CanSignal()) WakeHandlerThread(thread_);
    if (timers_->Get(kHandOver) >= kHandOverLimitTicks + 1) {
      result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      break;
    }
    if (const int32_t r = StatusCheckWhileWriting(); r != 0) {
      result = r;
      break;
    }
    if (taken >= want) break;
    // The timer started on entry and is not reset by progress, so it bounds the whole call. The
    // caller learns from length how much was taken and can resume from there.
    if (StatusRecordMode() && timers_->Get(kProgress) >= kRecordModeTicks + 1) {
      result = kIoplexNotFinished;
      break;
    }
    OVSleep(kPollMs);
  }
  *length = static_cast<long>(taken);
  // A write failure outranks any other result, even when all bytes were queued.
  return writeFailure_.load() != 0 ? kIoplexFailed : result;
}

int32_t IoplexHTest::Flush(unsigned char mode) {
  const HandlerCaller in(queueCallers_);
  if (queueClosing_.load() || !queue_ || !thread_ || CheckTopSaveQuit() != 0) return kIoplexFailed;
  if (mode == 1) queue_->Mark(kRingQueueMarkResume);
  timers_->Start(kProgress);
  int32_t result = kIoplexNoErr;
  bool first = true;
  while (!queue_->IsEmpty() && writeFailure_.load() == 0) {
    if (queueClosing_.load()) {
      result = kIoplexFailed;
      break;
    }
    if (lm_->IsCancelTimeout()) {
      result = kIoplexFailed;
      break;
    }
    if (lm_->IsCancel()) queue_->SetAbortFlush();
    // The flush is requested once; later passes wake the thread only when CanReadStart returns 0.
    if (first) {
      queue_->SetFlush();
      WakeHandlerThread(thread_);
      first = false;
    } else if (queue_->CanReadStart() == 0) {
      WakeHandlerThread(thread_);
    }
    if (timers_->Get(kHandOver) > kHandOverLimitTicks) {
      result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      break;
    }
    if (const int32_t r = StatusCheckWhileWriting(); r != 0) {
      result = r;
      break;
    }
    if (StatusRecordMode() && timers_->Get(kProgress) > kRecordModeTicks) {
      result = kIoplexNotFinished;
      break;
    }
    OVSleep(kPollMs);
  }
  if (writeFailure_.load() != 0) return kIoplexFailed;
  // Reached with result 0 only when no write failure was recorded; mode 1 set its mark before the
  // loop instead.
  if (result == 0 && mode == 0) queue_->Mark(kRingQueueMarkClear);
  return result;
}

int32_t IoplexHTest::Status(char* status256) {
  if (!status256) return kIoplexFailed;
  std::memset(status256, 0, kStatusBufferSize);
  if (lm_->IsCancel()) return kIoplexFailed;
  int32_t result = AskStatus();
  if (result != 0) return result;
  std::memcpy(status256, statusText_, kStatusBufferSize);
  if (StatusRecordMode()) {
    const int32_t answer = lm_->ErrorHandler(0, statusText_, parseResult_ == 0 ? &status_ : nullptr);
    // An answer of 1 counts as done, so the caller still sees success.
    if (answer != 1) result = answer;
  }
  return result;
}

// Write and Flush on other threads leave on the closing flag within one poll; the wait for
// them is bounded like the other handlers' close waits.
int32_t IoplexHTest::Close() {
  // Must come first: new callers are turned away and waiting ones leave while the thread is being
  // ended.
  queueClosing_ = true;
  if (thread_) {
    thread_->CloseRequest();
    if (thread_->IsOpen()) WakeHandlerThread(thread_);
    thread_->CloseComplete();
  }
  if (!WaitForHandlerCallers(queueCallers_)) {
    // Kept rather than freed under a caller; a later Close frees them.
    plat::logError("test handler: a write did not leave before the close deadline; its queue is not freed");
    // The pointers stay set and queueClosing_ stays true, so the late caller still has valid
    // objects and new ones are refused.
    return kIoplexNoErr;
  }
  delete thread_;
  thread_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexNoErr;
}
