// The IEEE 1284.4 channel engine.
#include "ioplex/d4/d4_common.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/os_version.h"
#include "ioplex/printer_commands.h"
#include "plat/log.h"

namespace {

// Runs the channels of an IEEE 1284.4 link with one worker thread that does the pipe reads and
// writes for the callers. A caller posts a request on its channel record through RunRequest and
// sleeps; WorkerLoop serves the records in turn and Complete wakes the caller. Received bytes go
// from PipeReadWait through Analyse to Interpret, which updates credits and states and fills the
// channel queues. The worker_ lock guards the requests, a record's replyLock its ring and wake-up;
// where both are held, replyLock is taken first. Open must succeed before OpenChannel, and a
// failed link stays failed until the next open.
const char* const kServiceNames[OVD4Common::kSlotCount] = {"ORVEK-CTRL", "ORVEK-DATA", "ORVEK-XCTRL",
                                                          "ORVEK-DOWNCONTENT", "ORVEK-MIB"};
constexpr size_t kWriteRoom = 65536;
constexpr size_t kReadChunk = 18432;
// A printer that never ends a message must not grow one without bound.
constexpr int64_t kMaxMessageBytes = 1 << 20;
constexpr uint16_t kMaxSendCredit = 0xFFFE;

// Milliseconds left, never negative. With the deadline at 12 s 100000 us and the clock at 10 s
// 900000 us this is 2 * 1000 - 800 = 1200.
uint32_t MsUntil(XGTimerValue deadline) {
  const XGTimerValue now = XGTimerGetCurrent();
  const int64_t ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_usec - now.tv_usec) / 1000;
  return ms > 0 ? static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)) : 0;
}

}  // namespace

OVD4Common::OVD4Common(OVD4CommonLM* link, int type) : link_(link), type_(type) {
  const int32_t os = OSVersion();
  const bool before105 = os > 0 && os < 100500;
  repeatEnter_ = type == 1;
  switch (type) {
    case 2:
    case 3:
      busTicks_ = type == 2 ? 1800 : 3600;
      transactionMs_ = type == 2 ? 30000 : 60000;
      firstCommandMs_ = 35000;
      closeMs_ = channelCloseMs_ = before105 ? 5000 : 10000;
      multiPacketWrites_ = false;
      break;
    default:
      busTicks_ = 600;
      transactionMs_ = 10000;
      firstCommandMs_ = closeMs_ = channelCloseMs_ = before105 ? 5000 : 10000;
      multiPacketWrites_ = true;
      break;
  }
  ctrlReader_ = d4::PacketReader(type == 2 || type == 3);
  dataReader_ = d4::PacketReader(type == 2 || type == 3);
  // The records form a circle: tx_, the five slots, then tx_ again. Starting lastServed_ at tx_
  // makes the first scan of the worker begin at slot 0.
  tx_.next = &slots_[0];
  for (int i = 0; i < kSlotCount; ++i) {
    slots_[i].slot = i;
    slots_[i].next = i + 1 < kSlotCount ? &slots_[i + 1] : &tx_;
  }
  lastServed_ = &tx_;
}

OVD4Common::~OVD4Common() {
  Close();
  for (_ChannelInfo& c : slots_) {
    delete c.ring;
    delete c.orphan;
    c.ring = c.orphan = nullptr;
  }
}

// Timer 0 runs around each link call, so a caller can tell from outside that the worker is caught
// in a transfer for more than busTicks_.
bool OVD4Common::TransferStuck() {
  // A start stored by the worker between our reading of the clock and of the start shows
  // as a wrapped difference: that transfer has only just begun.
  const uint32_t ticks = timers_.Get(0);
  return ticks > busTicks_ && ticks < 0x80000000u;
}

// Only the step from 0 to -1 logs, so the first reason is the one reported and later failures that
// follow from it stay silent.
void OVD4Common::FailLink(const char* why) {
  if (linkFailed_.exchange(-1) == 0) plat::logError(std::string("IEEE 1284.4 link failed: ") + why);
}

// Sleeps in slices of at most 50 ms so that a cancel is noticed quickly. False means cancelled.
bool OVD4Common::Pause(uint32_t ms) {
  const XGTimerValue end = XGTimerGetTimeFromCurrent(ms);
  for (int i = 0; i < 100000 && !XGTimerIsFiredWithEnd(end); ++i) {
    if (link_->IsCancel()) return false;
    OVSleep(std::min<uint32_t>(50, std::max<uint32_t>(1, MsUntil(end))));
  }
  return !link_->IsCancel();
}

// The state and self go first: from then on BySocket and Valid no longer find the record, so no
// new data or call reaches it while its queue and ring are taken away.
void OVD4Common::FreeRecord(_ChannelInfo* c) {
  c->state.store(_ChannelInfo::kFree, std::memory_order_release);
  c->socketId = 0;
  c->self = nullptr;
  // Under the reply lock: a worker that looked the socket up just before still finds the
  // record closed when it comes to append.
  c->replyLock.Lock();
  c->queue.Clear();
  // A send in progress still reads from a slot of this ring, so the ring cannot be deleted under
  // it.
  if (c->sending.load()) {
    c->orphan = c->ring;  // the worker frees it once its send returns
  } else {
    delete c->ring;
  }
  c->ring = nullptr;
  c->replyLock.Unlock();
  c->sendWanted = false;
  c->sending = false;
  c->name[0] = 0;
}

// The only place that forgets presetSocketId. Closing a single channel keeps it, so reopening that
// channel within the same engine open skips the GetSocketID exchange.
void OVD4Common::ResetRecords() {
  for (_ChannelInfo& c : slots_) {
    FreeRecord(&c);
    c.presetSocketId = 0;
    c.error = 0;
    c.sendCredit = c.recvCredit = 0;
    c.request = _ChannelInfo::kNone;
  }
  tx_.request = _ChannelInfo::kNone;
  tx_.state = _ChannelInfo::kFree;
}

// Compares the handle with the addresses of the records and never follows it, so a stale or
// foreign pointer is merely refused.
_ChannelInfo* OVD4Common::Valid(void* handle) {
  for (_ChannelInfo& c : slots_)
    if (handle == &c && c.self.load(std::memory_order_acquire) == &c) return &c;
  return nullptr;
}

_ChannelInfo* OVD4Common::BySocket(uint8_t socket) {
  for (_ChannelInfo& c : slots_)
    if (c.state.load(std::memory_order_acquire) != _ChannelInfo::kFree && c.socketId == socket) return &c;
  return nullptr;
}

// ---- caller side ----

int OVD4Common::RunRequest(_ChannelInfo* c, uint8_t request, XGTimerValue deadline, bool ownDeadline,
                           const WriteArgs* write, int64_t* written) {
  // The reply lock is held from before posting until the wait. Complete signals under the same
  // lock, so an answer that comes at once cannot be missed.
  c->replyLock.Lock();
  c->replyLock.ClearStateOnly(0);
  worker_.Lock();
  // The number tells this request from an earlier one on the same record whose caller gave up; an
  // answer counts only if it carries the same number.
  const uint32_t generation = ++c->generation;
  c->request = request;
  c->deadline = deadline;
  c->result = 0;
  if (write) {
    c->writeData = write->data;
    c->writeRemaining = write->remaining;
    c->writeEnd = write->end;
    c->written = 0;
  }
  worker_.SignalOnlyWithSignalFlag();
  worker_.Unlock();

  int rc = -1;
  // The wait is cut into slices because a worker stuck in a link call cannot signal. After each
  // slice the caller checks for itself whether waiting still makes sense.
  for (int slice = 0; slice < 1000000; ++slice) {
    const int waited = c->replyLock.WaitOnly(0, 1000);
    worker_.Lock();
    if (c->completed == generation) {
      rc = c->result;
      if (written) *written = c->written;
      worker_.Unlock();
      break;
    }
    const bool stuck = TransferStuck();
    // The engine's own record is exempt: Close posts its request on it after the state has already
    // left kOpen.
    const bool engineGone = c != &tx_ && engineState_.load() != _ChannelInfo::kOpen;
    // Open, write and read requests leave the deadline to the worker, which can then report
    // partial progress; close requests are given up here.
    const bool late = ownDeadline && XGTimerIsFiredWithEnd(deadline);
    if (waited == -27 || stuck || LinkFailed() || engineGone || late || !workerRunning_.load()) {
      // Withdrawn: the worker no longer touches the caller's data for it.
      c->request = _ChannelInfo::kNone;
      if (written) *written = c->written;
      worker_.Unlock();
      rc = -1;
      break;
    }
    worker_.Unlock();
  }
  c->replyLock.Unlock();
  return rc;
}

// Opening an engine that is already running closes it and fails. Otherwise a failed attempt is
// cleaned up, and only a printer that could not be drained earns a second attempt on a reopened
// link.
int OVD4Common::Open(uint32_t ms) {
  if (workerRunning_.load()) {
    Close();
    return -1;
  }
  bool retry = false;
  int rc = OpenAttempt(ms, &retry);
  if (rc == 0) return 0;
  Close();
  if (!retry) return -1;
  // The printer would not stop talking: start the link afresh and try once more.
  link_->Close();
  const bool cancelled = !Pause(3000);
  if (cancelled || link_->Open() != 0) return -1;
  rc = OpenAttempt(ms, &retry);
  if (rc == 0) return 0;
  Close();
  return -1;
}

// Sets retry only when the opening drain failed or had to be aborted. The records and flags are
// reset before the worker starts, since from then on it reads them too.
int OVD4Common::OpenAttempt(uint32_t ms, bool* retry) {
  *retry = false;
  ResetRecords();
  ctrl_ = link_->GetCtrlCH();
  data_ = link_->GetDataCH();
  // Slots 1 and 3 talk over the data pipe, the other slots and the transactions over the control
  // pipe.
  for (int i = 0; i < kSlotCount; ++i) slots_[i].pipe = (i == 1 || i == 3) ? data_ : ctrl_;
  tx_.pipe = ctrl_;
  writeBuffer_.assign(kWriteRoom, 0);
  readBuffer_.assign(kReadChunk, 0);
  timers_.ALLClear();
  linkFailed_ = 0;
  drainOver_ = false;
  drainFailed_ = false;
  engineState_ = _ChannelInfo::kFree;
  if (worker_.Open(&OVD4Common::WorkerEntry, this) != 0) return -1;
  workerRunning_ = true;

  _ChannelInfo* c = &tx_;
  const XGTimerValue deadline = XGTimerGetTimeFromCurrent(ms);
  // The handshake itself ends by the open deadline; the margin covers a last read.
  const XGTimerValue giveUp = XGTimerAddMilliSec(deadline, firstCommandMs_ + 3000);
  c->replyLock.Lock();
  c->replyLock.ClearStateOnly(0);
  worker_.Lock();
  const uint32_t generation = ++c->generation;
  c->request = _ChannelInfo::kOpenRequest;
  c->deadline = deadline;
  c->result = 0;
  worker_.SignalOnlyWithSignalFlag();
  worker_.Unlock();
  int rc = -1;
  bool killed = false, signalled = false;
  for (int slice = 0; slice < 100000; ++slice) {
    c->replyLock.WaitOnly(0, 3000);
    worker_.Lock();
    if (c->completed == generation) {
      rc = c->result;
      signalled = true;
      worker_.Unlock();
      break;
    }
    // After an abort just one more slice is allowed: killed makes the next unanswered pass stop
    // whatever time is left.
    bool stop = XGTimerIsFiredWithEnd(giveUp) || killed;
    if (!stop && !drainOver_.load()) {
      // Still draining after a whole slice: abort the transfers and give it one more slice.
      worker_.Unlock();
      link_->KillIO();
      killed = true;
      continue;
    }
    // Withdrawing the request under the lock keeps a handshake that succeeds late from marking the
    // engine open.
    if (stop) c->request = _ChannelInfo::kNone;
    worker_.Unlock();
    if (stop) break;
  }
  c->replyLock.Unlock();
  // A killed drain whose extra slice brought nothing is a plain failure: no second try.
  if (signalled && rc != 0 && (killed || drainFailed_.load())) *retry = true;
  // The result alone is not enough; the engine counts as open only if the worker also set the
  // state while the request was still current.
  return (rc == 0 && engineState_.load() == _ChannelInfo::kOpen) ? 0 : -1;
}

// Does nothing and returns 0 when no worker runs. Otherwise it always takes the worker down, and
// -1 only says that the printer did not go through the close sequence.
int OVD4Common::Close() {
  if (!workerRunning_.load()) return 0;
  int rc = 0;
  // Leaving kOpen first turns new calls away and makes callers waiting in RunRequest give up at
  // their next check.
  engineState_ = _ChannelInfo::kClosing;
  if (!LinkFailed()) {
    const int r = RunRequest(&tx_, _ChannelInfo::kCloseRequest, XGTimerGetTimeFromCurrent(closeMs_ + 1000), true);
    if (r != 0 || LinkFailed()) {
      link_->KillIO();
      FailLink("close sequence failed");
      rc = -1;
    }
  }
  engineState_ = _ChannelInfo::kFree;
  worker_.CloseRequest();
  bool inside = false;
  // Callers get up to 100 * 10 ms to leave before the worker is finished off.
  for (int i = 0; i < 100; ++i) {
    inside = std::any_of(std::begin(slots_), std::end(slots_), [](const _ChannelInfo& c) { return c.callerInside.load(); });
    if (!inside) break;
    OVSleep(10);
  }
  if (inside) {
    FailLink("caller still inside at close");
    link_->KillIO();
  }
  worker_.CloseComplete();
  workerRunning_ = false;
  timers_.ALLClear();
  // With a caller still inside, the records keep their rings and queues, because freeing them
  // would pull memory from under that call. The next open or the destructor releases them.
  if (!inside) ResetRecords();
  return rc;
}

int OVD4Common::OpenChannel(void** handle, const char* name, uint32_t ms, int64_t bufferBytes, bool largePacket,
                            int flushMode, bool everyPacketEnds) {
  if (!handle || *handle || !name || engineState_.load() != _ChannelInfo::kOpen || LinkFailed()) return -1;
  const size_t len = strnlen(name, d4::kMaxServiceName + 1);
  if (len > d4::kMaxServiceName) return -1;
  int slot = -1;
  for (int i = 0; i < kSlotCount; ++i)
    if (std::strcmp(name, kServiceNames[i]) == 0) slot = i;
  if (slot < 0) return -1;
  _ChannelInfo* c = &slots_[slot];
  std::lock_guard<std::mutex> call(c->callMutex);
  // A set self means the channel is open already; each service has one record and so one handle at
  // a time.
  if (c->self.load() != nullptr) return -1;
  c->callerInside = true;
  c->replyLock.Lock();
  c->queue.Clear();
  c->replyLock.Unlock();
  c->error = 0;
  c->sendCredit = c->recvCredit = 0;
  c->creditBackoff = 0;
  c->hostToPrinter = c->printerToHost = 0;
  // On these slots each received packet is a message of its own, whatever its end bit says.
  c->receiveAlwaysEnds = slot == 0 || slot == 1 || slot == 4;
  c->everyPacketEnds = slot == 1 && everyPacketEnds;
  c->multiPacket = slot == 0 || slot == 4 ? false : multiPacketWrites_;
  // The sizes asked for include the 6-byte header, so 4102 leaves 4096 payload bytes. The
  // printer's reply decides the sizes really used.
  if (slot == 0 || slot == 4) {
    c->askHostToPrinter = c->askPrinterToHost = 512;
  } else if (slot == 1) {
    c->askHostToPrinter = (type_ == 1 && largePacket) ? 0xFFFF : 4096;
    c->askPrinterToHost = 4102;
  } else {
    c->askHostToPrinter = 0xFFFF;
    c->askPrinterToHost = 0x4000;
  }
  std::memcpy(c->name, name, len + 1);
  // A socket number known from an earlier open of this channel lets the worker start at
  // OpenChannel; otherwise it first has to ask for the number by name.
  c->socketId = c->presetSocketId;
  c->self = c;
  c->state.store(c->presetSocketId ? _ChannelInfo::kNeedOpen : _ChannelInfo::kNeedSocketID, std::memory_order_release);

  const XGTimerValue deadline = XGTimerGetTimeFromCurrent(ms);
  int rc = -1;
  // Results: 0 open, 1 time ran out while the printer kept refusing for now, -27 cancelled, -1
  // failed.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (link_->IsCancel()) {
      rc = -27;
      break;
    }
    // The first attempt is exempt, so even a time of 0 asks the printer once.
    if (attempt > 0 && XGTimerIsFiredWithEnd(deadline)) {
      rc = 1;
      break;
    }
    const int r = RunRequest(c, _ChannelInfo::kOpenRequest, deadline, false);
    if (link_->IsCancel()) {
      rc = -27;
      break;
    }
    if (r == 0 && c->state.load() == _ChannelInfo::kOpen) {
      rc = 0;
      break;
    }
    // 2 is the worker's code for a refusal that may pass; any other result is final.
    if (r != 2) break;
    // Refused for now: ask again shortly, within the caller's time.
    c->replyLock.Lock();
    c->replyLock.ClearStateOnly(0);
    c->replyLock.WaitOnly(0, static_cast<int32_t>(std::min<uint32_t>(500, std::max<uint32_t>(1, MsUntil(deadline)))));
    c->replyLock.Unlock();
  }
  if (rc == 0 && bufferBytes > 0) {
    // The buffer is at least 2 MiB on slots 1 and 3 and 4096 bytes elsewhere, cut into slots of
    // one packet. With 4096-byte packets 2 MiB gives 512 slots; a 4096-byte buffer would give 1
    // and is raised to 3, the fewest the ring accepts.
    const int64_t unit = (slot == 1 || slot == 3) ? 0x200000 : 4096;
    const int32_t slotSize = c->hostToPrinter.load();
    const int64_t count = std::max<int64_t>(3, std::max(bufferBytes, unit) / slotSize);
    RingQueueD4* ring = new (std::nothrow) RingQueueD4(slotSize, static_cast<int32_t>(std::min<int64_t>(count, 1 << 20)));
    if (!ring || ring->InitCheck() != 0) {
      delete ring;
      // The printer already holds the channel open at this point, so it has to be closed there as
      // well before the record is freed.
      if (engineState_.load() == _ChannelInfo::kOpen && !LinkFailed())
        RunRequest(c, _ChannelInfo::kCloseRequest, XGTimerGetTimeFromCurrent(channelCloseMs_), true);
      rc = -1;
    } else {
      c->replyLock.Lock();
      c->ring = ring;
      c->flushMode = flushMode != 0 ? 1 : 0;
      c->lastWake = XGTimerGetCurrent();
      c->replyLock.Unlock();
    }
  }
  if (rc == 0) {
    *handle = c;
  } else {
    FreeRecord(c);
  }
  c->callerInside = false;
  return rc;
}

// An unknown or already closed handle returns 0. The record is freed even when the printer's
// answer is a failure. Bytes in the slot still being filled are not sent by closing, so callers
// flush first.
int OVD4Common::CloseChannel(void* handle) {
  _ChannelInfo* c = Valid(handle);
  if (!c) return 0;
  std::lock_guard<std::mutex> call(c->callMutex);
  // Another thread may have closed the channel while this one waited for the mutex.
  if (Valid(handle) != c) return 0;
  c->callerInside = true;
  int rc = 0;
  if (engineState_.load() == _ChannelInfo::kOpen && !LinkFailed())
    rc = RunRequest(c, _ChannelInfo::kCloseRequest, XGTimerGetTimeFromCurrent(channelCloseMs_), true);
  FreeRecord(c);
  c->callerInside = false;
  return rc;
}

// Null data with length 0 sends a packet that is only a header, for instance to carry the end bit.
// For other writes *length returns the bytes sent, and a deadline that passes gives 0 with a short
// count, so callers must check the count.
int OVD4Common::WriteChannel(void* handle, const void* data, int64_t* length, bool end, uint32_t ms) {
  _ChannelInfo* c = Valid(handle);
  if (!c || !length) return -1;
  const bool empty = !data && *length == 0;
  if (!empty && (!data || *length <= 0)) return -1;
  std::lock_guard<std::mutex> call(c->callMutex);
  if (Valid(handle) != c || engineState_.load() != _ChannelInfo::kOpen || LinkFailed() || c->error.load() != 0 ||
      c->state.load() != _ChannelInfo::kOpen)
    return -1;
  c->callerInside = true;
  // -1 as remaining marks the empty write for StepWrite, as 0 would mean finished.
  WriteArgs args{static_cast<const uint8_t*>(data), empty ? -1 : *length, end};
  int64_t written = 0;
  const int rc = RunRequest(c, _ChannelInfo::kWriteRequest, XGTimerGetTimeFromCurrent(ms), false, &args, &written);
  if (!empty) *length = written;
  c->callerInside = false;
  return rc;
}

// The flag is set under the worker's lock, so it cannot fall between the worker's look at the
// records and its going to sleep.
void OVD4Common::WakeSender(_ChannelInfo* c) {
  worker_.Lock();
  c->sendWanted = true;
  worker_.SignalOnlyWithSignalFlag();
  worker_.Unlock();
}

// Copies into the send ring and returns without waiting for the printer. *length may come back
// smaller, even 0 when the ring is full, and the caller offers the rest again. A channel opened
// without a buffer gives -1.
int OVD4Common::WriteChannelBuffer(void* handle, const void* data, int64_t* length, bool end) {
  _ChannelInfo* c = Valid(handle);
  if (!c || !data || !length || *length <= 0) return -1;
  std::lock_guard<std::mutex> call(c->callMutex);
  if (Valid(handle) != c || engineState_.load() != _ChannelInfo::kOpen || c->error.load() != 0) return -1;
  c->callerInside = true;
  bool filled = false;
  int32_t taken = -1;
  c->replyLock.Lock();
  if (c->ring)
    taken = c->ring->Write(data, static_cast<int32_t>(std::min<int64_t>(*length, INT32_MAX)), end, c->flushMode, &filled);
  c->replyLock.Unlock();
  int rc = -1;
  if (taken >= 0) {
    *length = taken;
    // A partly filled slot does not wake the worker; it waits for more bytes or for
    // FlushChannelBuffer.
    if (filled) WakeSender(c);
    const bool stuck = TransferStuck();
    rc = stuck ? -1 : linkFailed_.load();
  }
  c->callerInside = false;
  return rc;
}

// Meant to be called repeatedly: 1 means bytes are still on their way, 0 that all have left, -1
// failure.
int OVD4Common::FlushChannelBuffer(void* handle) {
  _ChannelInfo* c = Valid(handle);
  if (!c) return -1;
  std::lock_guard<std::mutex> call(c->callMutex);
  if (Valid(handle) != c) return -1;
  c->callerInside = true;
  int rc = -1;
  bool wake = false;
  c->replyLock.Lock();
  if (c->ring) {
    // An empty ring is not proof enough: a batched send frees its slots before the link write, and
    // only sending tells that those bytes are still in flight.
    if (c->ring->IsEmpty() && !c->sending.load() && !c->sendWanted.load()) {
      rc = 0;
    } else {
      const int closed = c->ring->SetFlush();
      // Wake the sender for a newly closed slot, and now and then in case it waits on credit.
      wake = closed == 1 || XGTimerIsFiredWithStart(c->lastWake, 1000) || c->ring->CanReadStart() == 0;
      if (wake) c->lastWake = XGTimerGetCurrent();
      rc = 1;
    }
  }
  c->replyLock.Unlock();
  if (wake) WakeSender(c);
  if (rc == 1 && (TransferStuck() || LinkFailed())) rc = -1;
  c->callerInside = false;
  return rc;
}

// Hands out at most one message per call, with *end set to 1 on its last piece. A length of 0
// returns the size of the waiting rest without consuming it.
int OVD4Common::ReadChannel(void* handle, void* buffer, int64_t* length, int* end, uint32_t ms) {
  _ChannelInfo* c = Valid(handle);
  if (!c || !length) return -1;
  if (*length > 0 && (!buffer || !end)) return -1;
  std::lock_guard<std::mutex> call(c->callMutex);
  if (Valid(handle) != c) return -1;
  c->callerInside = true;
  int rc = 0;
  // The state is checked only when nothing is queued, so a message that arrived before a failure
  // can still be read.
  if (!c->queue.HasData()) {
    if (engineState_.load() != _ChannelInfo::kOpen || LinkFailed() || c->error.load() != 0 ||
        c->state.load() != _ChannelInfo::kOpen) {
      rc = -1;
    } else {
      rc = RunRequest(c, _ChannelInfo::kReadRequest, XGTimerGetTimeFromCurrent(ms), false) == 0 ? 0 : -1;
    }
  }
  if (rc == 0) {
    int32_t n = static_cast<int32_t>(std::clamp<int64_t>(*length, 0, INT32_MAX));
    const int r = c->queue.Read(buffer, &n);
    if (r < 0) {
      rc = -1;
    } else {
      *length = n;
      if (end) *end = r == 1 ? 1 : 0;
    }
  }
  c->callerInside = false;
  return rc;
}

// Gives payload sizes: a 4102-byte packet counts as 4096.
int OVD4Common::GetPacketSize(void* handle, int32_t* write, int32_t* read) {
  _ChannelInfo* c = Valid(handle);
  if (!c || !write || !read || c->state.load() != _ChannelInfo::kOpen) return -1;
  *write = c->hostToPrinter.load() - static_cast<int32_t>(d4::kHeaderSize);
  *read = c->printerToHost.load() - static_cast<int32_t>(d4::kHeaderSize);
  return 0;
}

// ---- worker ----

void* OVD4Common::WorkerEntry(void* self) noexcept {
  auto* engine = static_cast<OVD4Common*>(self);
  engine->worker_.SetState(1);
  // An exception leaving this noexcept function would end the process. Marking the link failed
  // instead lets waiting callers give up at their next slice.
  try {
    engine->WorkerLoop();
  } catch (...) {
    engine->FailLink("worker stopped on an exception");
  }
  engine->worker_.SetState(2);
  return nullptr;
}

// An answer to a request that was withdrawn or replaced meanwhile is dropped, so it cannot finish
// a newer one. kAnyGeneration answers whatever is posted now.
void OVD4Common::Complete(_ChannelInfo* c, uint32_t generation, int32_t result) {
  worker_.Lock();
  if (generation == kAnyGeneration) generation = c->generation;
  const bool current = c->generation == generation && c->request != _ChannelInfo::kNone;
  if (current) {
    c->result = result;
    c->completed = generation;
    c->request = _ChannelInfo::kNone;
  }
  // The worker's lock is released before the reply lock is taken. RunRequest takes them in the
  // other order, and holding both here could deadlock.
  worker_.Unlock();
  if (!current) return;
  c->replyLock.Lock();
  c->replyLock.SignalOnly(0);
  c->replyLock.Unlock();
}

// Engine requests come before channel work. A step that does not complete its request leaves it
// posted, so a long write or read proceeds piece by piece over many passes with the other channels
// in between.
void OVD4Common::WorkerLoop() {
  for (int64_t pass = 0; pass < (int64_t{1} << 40); ++pass) {
    if (worker_.IsCloseRequested()) return;
    worker_.Lock();
    const uint8_t txRequest = tx_.request;
    const uint32_t txGeneration = tx_.generation;
    _ChannelInfo* next = nullptr;
    // The scan starts after the record served last and ends with that record, so a busy channel
    // cannot starve the others. After slot 1 the order is 2, 3, 4, 0, 1.
    for (_ChannelInfo* c = lastServed_->next, *stop = lastServed_; ; c = c->next) {
      if (c != &tx_ && (c->request != _ChannelInfo::kNone || c->sendWanted.load())) {
        next = c;
        break;
      }
      if (c == stop) break;
    }
    if (txRequest == _ChannelInfo::kNone && !next) {
      worker_.WaitOnlyWithSignalFlag();
      worker_.Unlock();
      continue;
    }
    worker_.Unlock();
    if (txRequest == _ChannelInfo::kCloseRequest) {
      ServeCloseEngine(txGeneration);
    } else if (txRequest == _ChannelInfo::kOpenRequest) {
      ServeOpenEngine(txGeneration);
    } else if (LinkFailed()) {
      Complete(next, kAnyGeneration, -1);  // callers see the failure at once
      lastServed_ = next;
    } else {
      Serve(next);
      lastServed_ = next;
    }
  }
}

// Buffered bytes go out before the posted request is looked at, so a close request finds the ready
// slots sent as far as credit allowed.
void OVD4Common::Serve(_ChannelInfo* c) {
  if (c->sendWanted.load()) StepSendRing(c);
  worker_.Lock();
  const uint8_t request = c->request;
  const uint32_t generation = c->generation;
  const XGTimerValue deadline = c->deadline;
  worker_.Unlock();
  switch (request) {
    case _ChannelInfo::kOpenRequest: StepOpenChannel(c, generation); break;
    case _ChannelInfo::kCloseRequest: Complete(c, generation, CloseOne(c)); break;
    case _ChannelInfo::kWriteRequest: StepWrite(c, generation, deadline); break;
    case _ChannelInfo::kReadRequest: StepRead(c, generation, deadline); break;
    default: break;
  }
}

// Runs the handshake without the lock, since it can take many seconds.
void OVD4Common::ServeOpenEngine(uint32_t generation) {
  const int rc = Handshake();
  // An open its caller gave up on (and is now closing) must not mark the engine open.
  worker_.Lock();
  if (rc == 0 && tx_.generation == generation && tx_.request == _ChannelInfo::kOpenRequest)
    engineState_ = _ChannelInfo::kOpen;
  worker_.Unlock();
  Complete(&tx_, generation, rc);
}

void OVD4Common::ServeCloseEngine(uint32_t generation) {
  // Waiting callers are released first with -1, as no channel request is served after this.
  for (_ChannelInfo& c : slots_) Complete(&c, kAnyGeneration, -1);
  int rc = 0;
  if (!LinkFailed()) {
    // The first channel that fails to close ends the sequence, and the exit commands are then left
    // out.
    for (_ChannelInfo& c : slots_) {
      if (c.state.load() == _ChannelInfo::kFree) continue;
      rc = CloseOne(&c);
      if (rc != 0) break;
    }
  }
  if (rc == 0 && !LinkFailed() && link_->IsNeedD4ExitCommand()) {
    d4::Transaction exit;
    exit.command = d4::kExit;
    rc = Transaction(d4::EncodeTransaction(exit), d4::kExit, transactionMs_);
  }
  if (rc == 0 && !LinkFailed() && link_->IsNeedD4OrvekExitCommand())
    rc = SendRaw(ctrl_, kExitPacketModeCommand.data(), static_cast<int64_t>(kExitPacketModeCommand.size()));
  if (LinkFailed()) rc = -1;
  if (rc != 0) FailLink("close sequence failed");
  Complete(&tx_, generation, rc);
}

// Drains old data, then sends the packet-mode switch as step 1 and Init as step 2. Returns 0 when
// both are answered, 1 when the switch stays unanswered on a link that may not repeat it, -27 when
// cancelled and -1 otherwise.
int OVD4Common::Handshake() {
  worker_.Lock();
  const XGTimerValue deadline = tx_.deadline;
  worker_.Unlock();
  // Each command spends one of these credits and replies may bring more. Where repeating is
  // allowed, two unanswered switch commands use up both, and the handshake ends.
  txCredit_ = 2;
  awaiting_ = d4::kNoCommand;
  readBackoff_ = 0;
  ctrlReader_.Reset();
  dataReader_.Reset();
  // The answer to the packet-mode switch comes over the control pipe, so a separate data pipe must
  // not search for it.
  if (data_ != ctrl_) dataReader_.SkipFirstReply();
  // A printer still streaming from a previous session is drained first.
  const XGTimerValue drainEnd = XGTimerGetTimeFromCurrent(3000);
  // Reads and discards until a read returns nothing. A printer still sending after 3 seconds
  // counts as a failed drain, which leads Open to restart the link.
  for (int i = 0;; ++i) {
    int64_t n = 4096;
    timers_.Start(0);
    const int r = link_->Read(ctrl_, readBuffer_.data(), &n);
    timers_.Stop(0);
    if (r != 0 || n < 0 || n > 4096 || i > 100000 || XGTimerIsFiredWithEnd(drainEnd)) {
      drainFailed_ = true;
      return -1;
    }
    if (n == 0) break;
  }
  drainOver_ = true;
  const XGTimerValue handshakeEnd = XGTimerAddMilliSec(deadline, 0);
  int step = 1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int rc;
    if (step == 1) {
      rc = Transaction(std::vector<uint8_t>(d4::kEnterPacketModeCommand.begin(), d4::kEnterPacketModeCommand.end()),
                       d4::kEnterPacketMode, firstCommandMs_);
    } else {
      d4::Transaction init;
      init.command = d4::kInit;
      init.revision = d4::kInitRevision;
      rc = Transaction(d4::EncodeTransaction(init), d4::kInit, transactionMs_);
    }
    if (rc == 0) {
      if (step == 2) {
        linkFailed_ = 0;
        return 0;
      }
      step = 2;
      continue;
    }
    if (LinkFailed() || XGTimerIsFiredWithEnd(handshakeEnd)) return -1;
    if (step == 1) {
      if (txError_) continue;  // an error answer: ask again at once
      // Only silence, reported as 1, is worth repeating here; other results end the handshake.
      if (rc != 1) return rc;
      if (!repeatEnter_) return 1;
    }
    // Every unanswered command spent a transaction credit; with none left nothing more may be sent.
    if (txCredit_ == 0) return -1;
    if (!Pause(500)) return -27;
  }
  return -1;
}

// A short write counts as a failed link: the printer would take the start of the next packet for
// the rest of this one.
int OVD4Common::SendRaw(void* pipe, const uint8_t* data, int64_t length) {
  int64_t n = length;
  timers_.Start(0);
  const int r = link_->Write(pipe, data, &n);
  timers_.Stop(0);
  if (r != 0 || n != length) {
    FailLink("pipe write failed");
    return -1;
  }
  return 0;
}

// Sends one command and reads until Interpret has seen its answer. There is one awaiting_ for the
// whole link, so only one command can be open at a time. Returns 0 when accepted or refused for
// now, -1 when refused or failed.
int OVD4Common::Transaction(const std::vector<uint8_t>& command, uint8_t awaited, uint32_t ms) {
  if (LinkFailed() || command.empty()) return -1;
  if (txCredit_ == 0) return -1;
  --txCredit_;
  awaiting_ = awaited;
  txError_ = false;
  if (SendRaw(ctrl_, command.data(), static_cast<int64_t>(command.size())) != 0) return -1;
  const XGTimerValue end = XGTimerGetTimeFromCurrent(ms);
  for (int i = 0; i < 1000000 && awaiting_ != d4::kNoCommand; ++i) {
    // One round may bring only packets for other channels; they are delivered as usual and the
    // wait goes on.
    if (PipeReadWait(ctrl_, MsUntil(end)) < 0) return -1;
    if (XGTimerIsFiredWithEnd(end)) break;
  }
  if (awaiting_ != d4::kNoCommand) {
    awaiting_ = d4::kNoCommand;
    // The two opening commands report silence as 1 so that Handshake can repeat them. For the
    // others it is a failure.
    return (awaited == d4::kEnterPacketMode || awaited == d4::kInit) ? 1 : -1;
  }
  return txError_ ? -1 : 0;
}

// Returns 0 once something was read and no partial packet is left, 1 when the time is over, -1
// when the link failed. With ms 0 it makes a single read.
int OVD4Common::PipeReadWait(void* pipe, uint32_t ms) {
  d4::PacketReader& reader = (pipe == ctrl_) ? ctrlReader_ : dataReader_;
  const XGTimerValue end = XGTimerGetTimeFromCurrent(ms);
  for (int i = 0; i < 10000000; ++i) {
    if (LinkFailed()) return -1;
    // Type 3 pauses before each read; the other types pause only after empty reads, for a growing
    // time. The pause is kept between calls, so repeated single reads do not spin.
    if (type_ == 3) {
      OVSleep(50);
    } else if (readBackoff_ != 0) {
      OVSleepTimeIncrease(&readBackoff_, 25);
    }
    // Never reads more than the packet reader has room for, so Append is not offered bytes past
    // its capacity.
    const int64_t want = static_cast<int64_t>(std::min(d4::PacketReader::kCapacity - reader.Buffered(), kReadChunk));
    int64_t n = want;
    timers_.Start(0);
    const int r = link_->Read(pipe, readBuffer_.data(), &n);
    timers_.Stop(0);
    if (r != 0 || n < 0 || n > want) {
      FailLink("pipe read failed");
      return -1;
    }
    if (n > 0) {
      readBackoff_ = 0;
      if (!reader.Append(std::span<const uint8_t>(readBuffer_.data(), static_cast<size_t>(n))) || !Analyse(reader)) {
        FailLink(reader.Failed() ? reader.Error().c_str() : "protocol error");
        return -1;
      }
      // With part of a packet still buffered the loop reads on, because the rest is expected to
      // follow.
      if (reader.FirstReplySeen() && reader.Buffered() == 0) return 0;
    } else if (readBackoff_ == 0) {
      readBackoff_ = 1;
    }
    if (ms == 0 || XGTimerIsFiredWithEnd(end)) return 1;
  }
  return 1;
}

// Cuts and handles packets until the bytes run out. False means a protocol error, which the caller
// turns into a failed link.
bool OVD4Common::Analyse(d4::PacketReader& reader) {
  d4::Packet p;
  for (int i = 0; i < 100000; ++i) {
    switch (reader.Take(&p)) {
      case d4::PacketReader::Next::NeedMore: return true;
      case d4::PacketReader::Next::Error: return false;
      case d4::PacketReader::Next::Packet:
        if (!Interpret(p)) return false;
        break;
    }
  }
  return true;
}

// Data packets go to their channel's queue and packets on socket 0 settle the waiting command or
// are answered. False fails the whole link; trouble with a single channel is noted in its error
// field and returns true.
bool OVD4Common::Interpret(const d4::Packet& p) {
  const uint8_t socket = p.header.psid;
  if (socket != d4::kTransactionSocket) {
    _ChannelInfo* c = BySocket(socket);
    // The printer may send only on an open channel and only against a credit it was given, so
    // anything else means the two sides are out of step.
    if (!c || c->state.load() != _ChannelInfo::kOpen || c->recvCredit == 0) return false;
    if (c->sendCredit + p.header.credit > 0xFFFF) return false;
    --c->recvCredit;
    c->sendCredit = static_cast<uint16_t>(c->sendCredit + p.header.credit);
    const auto payload = p.payload();
    // PendingBytes counts only the message still growing, so finished messages waiting in the
    // queue do not use up this limit.
    if (c->queue.PendingBytes() + static_cast<int64_t>(payload.size()) > kMaxMessageBytes) return false;
    const bool end = c->receiveAlwaysEnds || (p.header.control & d4::kEndOfMessage);
    // The queue refuses a null pointer, so an empty payload needs some valid address to be stored
    // as an empty piece.
    static const uint8_t kNone = 0;
    c->replyLock.Lock();
    // Looked at again under the reply lock, because FreeRecord may have closed the record since
    // the check above and clears the queue under this lock.
    const bool open = c->state.load() == _ChannelInfo::kOpen;
    const bool kept =
        open && c->queue.Write(payload.empty() ? &kNone : payload.data(), static_cast<int32_t>(payload.size()), end) == 0;
    c->replyLock.Unlock();
    return kept || !open;  // data for a channel closed meanwhile is dropped with it
  }
  d4::Transaction t;
  std::string error;
  if (!d4::DecodeTransaction(p.bytes, &t, &error)) return false;
  if (txCredit_ + p.header.credit > 0xFFFF) return false;
  txCredit_ = static_cast<uint16_t>(txCredit_ + p.header.credit);

  if (t.command & d4::kReplyBit) {
    const d4::ReplyVerdict verdict = d4::CheckReply(awaiting_, t, &error);
    if (verdict == d4::ReplyVerdict::Unexpected) return false;
    // This ends the loop in Transaction; what is set below tells it and the step how the answer
    // turned out.
    awaiting_ = d4::kNoCommand;
    const bool failed = verdict == d4::ReplyVerdict::Failed;
    switch (t.command & 0x7F) {
      case d4::kOpenChannel: {
        _ChannelInfo* c = BySocket(t.psid);
        if (!c) return false;
        // A refusal for now takes neither branch: the state stays kNeedOpen without an error,
        // which StepOpenChannel reports as 2.
        if (verdict == d4::ReplyVerdict::Accepted) {
          // A packet no longer than its header would leave no payload, and writes could never
          // advance.
          if (t.hostToPrinter <= d4::kHeaderSize || t.printerToHost <= d4::kHeaderSize) return false;
          c->hostToPrinter = t.hostToPrinter;
          c->printerToHost = t.printerToHost;
          c->state.store(_ChannelInfo::kOpen, std::memory_order_release);
        } else if (failed) {
          c->error = -1;
          txError_ = true;
        }
        return true;
      }
      case d4::kCreditRequest: {
        if (failed) {
          txError_ = true;
          return true;
        }
        _ChannelInfo* c = BySocket(t.psid);
        if (!c || c->sendCredit + t.credit > 0xFFFF) return false;
        c->sendCredit = static_cast<uint16_t>(c->sendCredit + t.credit);
        return true;
      }
      case d4::kGetSocketID: {
        _ChannelInfo* c = nullptr;
        // The reply is matched by the service name it repeats, among the channels still waiting
        // for a number.
        for (_ChannelInfo& s : slots_)
          if (s.state.load() == _ChannelInfo::kNeedSocketID && t.name == s.name) c = &s;
        if (!c) {
          // A reply that names no waiting channel fails the one that asked, not the link.
          if (!askingSocketID_) return false;
          askingSocketID_->error = -1;
          return true;
        }
        if (t.result != 0 || t.socketId == 0) {
          c->error = -1;
        } else {
          c->socketId = t.socketId;
          // Remembered for later opens of this channel.
          if (!c->presetSocketId) c->presetSocketId = t.socketId;
        }
        return true;
      }
      default:
        if (failed) txError_ = true;
        return true;
    }
  }
  switch (t.command) {
    case d4::kError: {
      _ChannelInfo* c = t.socketId != d4::kTransactionSocket ? BySocket(t.socketId) : nullptr;
      if (c) {
        c->error = -1;  // that channel only; the waiting command still gets its own reply
        return true;
      }
      // In place of the packet-mode answer it is the printer's refusal: asked again.
      if (awaiting_ != d4::kEnterPacketMode) return false;
      awaiting_ = d4::kNoCommand;
      txError_ = true;
      return true;
    }
    // The printer grants send credit by itself. A sum above 65534 is refused whole: 65000 held
    // plus 600 granted answers with result 7 and leaves 65000.
    case d4::kCredit: {
      _ChannelInfo* c = BySocket(t.psid);
      d4::Transaction reply;
      reply.command = d4::kCredit | d4::kReplyBit;
      reply.psid = t.psid;
      reply.ssid = t.ssid;
      if (!c || c->state.load() != _ChannelInfo::kOpen) {
        reply.result = d4::kResultNoSuchSocket;
      } else if (c->sendCredit + t.credit > kMaxSendCredit) {
        reply.result = d4::kResultCreditOverflow;
      } else {
        c->sendCredit = static_cast<uint16_t>(c->sendCredit + t.credit);
      }
      // Sent directly and not through Transaction, since a reply gets no answer and must not
      // disturb the command that may be waiting.
      const std::vector<uint8_t> bytes = d4::EncodeTransaction(reply);
      return SendRaw(ctrl_, bytes.data(), static_cast<int64_t>(bytes.size())) == 0;
    }
    case d4::kInit:
      return true;
    default:
      return false;
  }
}

// Opens in two passes, first the socket number and then the channel, so that others are served in
// between. A known number starts at the second.
void OVD4Common::StepOpenChannel(_ChannelInfo* c, uint32_t generation) {
  if (c->state.load() == _ChannelInfo::kNeedSocketID) {
    d4::Transaction t;
    t.command = d4::kGetSocketID;
    t.name = c->name;
    askingSocketID_ = c;
    const int rc = Transaction(d4::EncodeTransaction(t), d4::kGetSocketID, transactionMs_);
    askingSocketID_ = nullptr;
    if (rc != 0 || c->error.load() != 0 || c->socketId.load() == 0) {
      Complete(c, generation, -1);
      return;
    }
    c->state.store(_ChannelInfo::kNeedOpen, std::memory_order_release);
    return;  // the open goes on in a later pass
  }
  if (c->state.load() != _ChannelInfo::kNeedOpen) {
    Complete(c, generation, c->state.load() == _ChannelInfo::kOpen ? 0 : -1);
    return;
  }
  d4::Transaction t;
  t.command = d4::kOpenChannel;
  t.psid = t.ssid = c->socketId;
  t.hostToPrinter = c->askHostToPrinter;
  t.printerToHost = c->askPrinterToHost;
  const int rc = Transaction(d4::EncodeTransaction(t), d4::kOpenChannel, transactionMs_);
  if (rc != 0 || c->error.load() != 0) {
    Complete(c, generation, -1);
    return;
  }
  // Two packets above 0x8000 bytes cannot share the 65536-byte write buffer, so batching is
  // switched off for them.
  if (c->state.load() == _ChannelInfo::kOpen) {
    // Large sends on one link write would outgrow the write room.
    if (c->hostToPrinter.load() > 0x8000) c->multiPacket = false;
    Complete(c, generation, 0);
  } else {
    // Refused for now; OpenChannel waits briefly and posts the request again.
    Complete(c, generation, 2);
  }
}

// Talks to the printer only for an open channel; one that never got that far is simply marked
// free. On failure the state is left as it was.
int OVD4Common::CloseOne(_ChannelInfo* c) {
  if (txCredit_ == 0) return -1;
  if (c->state.load() == _ChannelInfo::kOpen && c->socketId.load() != 0) {
    d4::Transaction t;
    t.command = d4::kCloseChannel;
    t.psid = t.ssid = c->socketId;
    const int rc = Transaction(d4::EncodeTransaction(t), d4::kCloseChannel, transactionMs_);
    if (rc != 0) return rc;
  }
  c->socketId = 0;
  c->state.store(_ChannelInfo::kFree, std::memory_order_release);
  return 0;
}

// 0 means only that the printer answered, possibly with no credit, so callers look at sendCredit
// again.
int OVD4Common::GetSendCredit(_ChannelInfo* c) {
  if (c->creditBackoff) OVSleep(c->creditBackoff);
  d4::Transaction t;
  t.command = d4::kCreditRequest;
  t.psid = t.ssid = c->socketId;
  if (Transaction(d4::EncodeTransaction(t), d4::kCreditRequest, transactionMs_) != 0) return -1;
  if (c->sendCredit > 0) {
    c->creditBackoff = 0;
  } else {
    // Answers without credit lengthen the pause before the next request: 1, 2, 4, 8, 16, then 25
    // ms. The worker itself sleeps, so the cap also limits the delay for other channels.
    c->creditBackoff = c->creditBackoff ? std::min<uint32_t>(c->creditBackoff * 2, 25) : 1;
  }
  return 0;
}

// Makes at most one data write on the link per pass and leaves the request posted until all bytes
// are sent.
void OVD4Common::StepWrite(_ChannelInfo* c, uint32_t generation, XGTimerValue deadline) {
  if ((c->slot == 1 || c->slot == 3) && link_->IsStopWriteData()) {
    Complete(c, generation, -1);
    return;
  }
  worker_.Lock();
  const bool emptyWrite = c->writeRemaining < 0;
  worker_.Unlock();
  if (XGTimerIsFiredWithEnd(deadline)) {
    // Running out of time is no error for a data write, as the caller sees from the count how far
    // it got. An empty write has no count and reports 1.
    Complete(c, generation, emptyWrite ? 1 : 0);
    return;
  }
  if (c->error.load() != 0 || c->state.load() != _ChannelInfo::kOpen) {
    Complete(c, generation, -1);
    return;
  }
  if (c->sendCredit == 0) {
    if (GetSendCredit(c) != 0) {
      Complete(c, generation, -1);
      return;
    }
    if (c->sendCredit == 0) return;  // asked again in a later pass
  }
  const uint8_t socket = c->socketId;
  const size_t payloadMax = c->hostToPrinter.load() - d4::kHeaderSize;
  size_t used = 0;
  int64_t taken = 0;
  bool done = false;
  // The caller's bytes are copied under the request lock: a caller that gave up has
  // withdrawn its request first, so its buffer is never read after it returned.
  worker_.Lock();
  if (c->generation != generation || c->request == _ChannelInfo::kNone) {
    worker_.Unlock();
    return;
  }
  if (emptyWrite) {
    d4::WriteHeader(writeBuffer_.data(),
                    {socket, socket, static_cast<uint16_t>(d4::kHeaderSize), 0,
                     static_cast<uint8_t>((c->writeEnd || c->everyPacketEnds) ? d4::kEndOfMessage : 0)});
    used = d4::kHeaderSize;
    --c->sendCredit;
    done = true;
  } else {
    int64_t left = c->writeRemaining;
    // With 4096-byte packets the payload is 4090. Given credit and batching, 10000 bytes leave in
    // one write as 4090, 4090 and 1820. With two credits only the first two go, and the 1820 wait
    // for a later pass.
    while (left > 0 && c->sendCredit > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(payloadMax)));
      if (used + d4::kHeaderSize + n > writeBuffer_.size()) break;
      left -= static_cast<int64_t>(n);
      const bool last = left == 0 || c->sendCredit == 1 || !c->multiPacket ||
                        used + 2 * d4::kHeaderSize + n + std::min<int64_t>(left, payloadMax) > writeBuffer_.size();
      // With everyPacketEnds the bit is set on the last packet of each link write; otherwise only
      // on the packet that finishes the caller's data.
      const bool endBit = last && (c->everyPacketEnds || (c->writeEnd && left == 0));
      d4::WriteHeader(writeBuffer_.data() + used, {socket, socket, static_cast<uint16_t>(d4::kHeaderSize + n), 0,
                                                   static_cast<uint8_t>(endBit ? d4::kEndOfMessage : 0)});
      std::memcpy(writeBuffer_.data() + used + d4::kHeaderSize, c->writeData + taken, n);
      used += d4::kHeaderSize + n;
      taken += static_cast<int64_t>(n);
      --c->sendCredit;
      if (last) break;
    }
    done = left == 0;
  }
  worker_.Unlock();
  if (SendRaw(c->pipe, writeBuffer_.data(), static_cast<int64_t>(used)) != 0) {
    Complete(c, generation, -1);
    return;
  }
  // Progress is counted only after the link took the bytes, and only for the same request, so a
  // newer one does not inherit these numbers.
  worker_.Lock();
  if (c->generation == generation && !emptyWrite) {
    c->written += taken;
    c->writeData += taken;
    c->writeRemaining -= taken;
  }
  worker_.Unlock();
  if (done) Complete(c, generation, 0);
}

// Makes one read per pass and stays posted until a whole message is queued. The deadline is
// checked after the read, so even an expired request gets one try.
void OVD4Common::StepRead(_ChannelInfo* c, uint32_t generation, XGTimerValue deadline) {
  if (c->queue.HasData()) {
    Complete(c, generation, 0);
    return;
  }
  if (c->error.load() != 0 || c->state.load() != _ChannelInfo::kOpen) {
    Complete(c, generation, -1);
    return;
  }
  // Credit is given one packet at a time and only when none is left. A message of three packets
  // therefore takes three rounds, and a printer cannot flood a channel nobody reads.
  if (c->recvCredit == 0) {
    d4::Transaction t;
    t.command = d4::kCredit;
    t.psid = t.ssid = c->socketId;
    t.credit = 1;
    if (Transaction(d4::EncodeTransaction(t), d4::kCredit, transactionMs_) != 0) {
      Complete(c, generation, -1);
      return;
    }
    c->recvCredit = static_cast<uint16_t>(c->recvCredit + 1);
  }
  if (PipeReadWait(c->pipe, 0) < 0) {
    Complete(c, generation, -1);
    return;
  }
  if (c->queue.HasData()) {
    Complete(c, generation, 0);
  } else if (XGTimerIsFiredWithEnd(deadline)) {
    Complete(c, generation, -1);
  }
}

// sendWanted stays set while slots may be left, which brings the worker back here after the other
// channels; it is cleared when nothing is ready or the channel failed.
void OVD4Common::StepSendRing(_ChannelInfo* c) {
  if (c->error.load() != 0 || c->state.load() != _ChannelInfo::kOpen) {
    c->sendWanted = false;
    return;
  }
  if (c->sendCredit == 0) {
    if (GetSendCredit(c) != 0) c->sendWanted = false;
    return;  // credit or not, the other channels get their turn first
  }
  const uint8_t socket = c->socketId;
  if (c->multiPacket) {
    StepSendRingBatched(c);
    return;
  }
  // Sends each slot straight from the ring as one packet, its header written into the room left at
  // the front.
  for (int i = 0; i < 4096 && c->sendCredit > 0; ++i) {
    uint8_t* slot = nullptr;
    int32_t used = 0;
    c->replyLock.Lock();
    RingQueueD4* ring = c->ring;
    const bool ready = ring && ring->CanReadStart() == 0 && ring->ReadStart(&slot, &used) == 1;
    if (!ready) {
      c->sendWanted = false;
      c->replyLock.Unlock();
      return;
    }
    // Set before the lock is released, so FreeRecord hands the ring over instead of deleting it
    // during the send.
    c->sending = true;
    const bool lastCredit = c->sendCredit == 1;
    // The ring keeps the end flag in this byte. It must be read before the header is written over
    // it.
    uint8_t control = slot[5] & d4::kEndOfMessage;
    if (c->everyPacketEnds && lastCredit) control = d4::kEndOfMessage;
    d4::WriteHeader(slot, {socket, socket, static_cast<uint16_t>(used), 0, control});
    c->replyLock.Unlock();
    // The slot stays ours until ReadEnd: callers fill only the other slots meanwhile.
    --c->sendCredit;
    const int rc = SendRaw(c->pipe, slot, used);
    c->replyLock.Lock();
    // The channel may have been closed during the send. The slot is released only if the ring
    // still belongs to it.
    if (c->ring == ring) {
      if (rc == 0) ring->ReadEnd();
    } else if (c->orphan == ring) {
      delete ring;
      c->orphan = nullptr;
    }
    c->sending = false;
    c->replyLock.Unlock();
    if (rc != 0) {
      c->sendWanted = false;
      return;
    }
  }
}

// Multi-packet channels: the filled slots that credit allows go into the write half of the
// buffer, each with its header, and leave in one link write.
void OVD4Common::StepSendRingBatched(_ChannelInfo* c) {
  const uint8_t socket = c->socketId;
  for (int round = 0; round < 4096 && c->sendCredit > 0; ++round) {
    size_t used = 0, last = 0;
    int packets = 0;
    c->replyLock.Lock();
    RingQueueD4* ring = c->ring;
    // Gathers slots until credit, ready slots or buffer space run out; with full 4096-byte slots
    // at most 16 fit in 65536 bytes.
    for (; ring && c->sendCredit > 0 && ring->CanReadStart() == 0; ++packets) {
      uint8_t* slot = nullptr;
      int32_t length = 0;
      if (ring->ReadStart(&slot, &length) != 1 || length < static_cast<int32_t>(d4::kHeaderSize)) break;
      if (used + static_cast<size_t>(length) > writeBuffer_.size()) break;
      const uint8_t control = slot[5] & d4::kEndOfMessage;
      d4::WriteHeader(slot, {socket, socket, static_cast<uint16_t>(length), 0, control});
      std::memcpy(writeBuffer_.data() + used, slot, static_cast<size_t>(length));
      ring->ReadEnd();  // copied: the slot is free for the callers again
      last = used;
      used += static_cast<size_t>(length);
      --c->sendCredit;
    }
    // Set under the same lock hold that freed the slots, so a flush never finds the ring empty
    // while these bytes look sent.
    c->sending = used > 0;
    if (used == 0) c->sendWanted = false;
    c->replyLock.Unlock();
    if (used == 0) return;
    // Byte 5 of a header is its control byte; last points to the final packet of this write.
    if (c->everyPacketEnds) writeBuffer_[last + 5] |= d4::kEndOfMessage;
    const int rc = SendRaw(c->pipe, writeBuffer_.data(), static_cast<int64_t>(used));
    c->replyLock.Lock();
    c->sending = false;
    c->replyLock.Unlock();
    if (rc != 0) {
      c->sendWanted = false;
      return;
    }
  }
}
