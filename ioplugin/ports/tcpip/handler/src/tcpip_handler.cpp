/*
 * Carries a print job to a TCP/IP printer while asking for its status and passing on cancels. Open
 * starts just the status thread; the first Write calls OpenData, which creates the queues and the
 * write thread and waits until the printer can take a job. Bytes then run from Write through
 * queue_, in delay mode also through delayQueue_, to HandDown and the link manager. The waiting
 * loops in Write, Flush and Close keep calling CheckAndSendJobCancel and WriteStatusCheck, so
 * errors and cancels are handled while data is stuck. writeError_ and statusFailure_ last until
 * the next Open. Close stops the threads before it deletes what they use.
 */
#include "ioplex/tcpip/tcpip_handler.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/status_reply.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "plat/log.h"

namespace {

// These are the slots of timers_. They count ticks, 60 to the second, as the limits below do.
enum Watch { kSinceOpen = 0, kLinkWrite = 1, kStatusRequest = 2, kStatusCall = 3, kErrorRecheck = 4,
             kStatusInterval = 5, kDataPhase = 6, kCall = 7 };
constexpr uint32_t kStatusWaitBaseTicks = 1800;
constexpr uint32_t kTicketWaitMs = 30000;
constexpr uint32_t kNotFinishedTicks = 60;
constexpr uint32_t kCheckTicks = 240, kErrorCheckTicks = 120;
constexpr int64_t kTCPIPFillerBytes = 16384;
constexpr uint8_t kTCPIPFillerByte = 0x11;
constexpr uint8_t kInitialise[2] = {0x1B, 0x40};
constexpr long kBlackPrintModeCode = 103;
constexpr uint8_t kBlackPrintCommand[5] = {'b', 'p', 0x01, 0x00, 0x80};
constexpr int kImmediateRequestID = 18;
constexpr long kImmediateTries = 1, kImmediateTimeoutMs = 500;
constexpr int kRJAttempts = 3;
constexpr uint32_t kRJWindowTicks = 120;
// Indexed by the cancel state the printer reports: state 2 may last 3600 ticks, one minute, and
// state 3 10800 ticks, three minutes.
constexpr uint32_t kOpenCheckWaitTicks[4] = {0, 0, 3600, 10800};

// Unsigned subtraction gives the right distance even if the counter wrapped in between.
uint32_t Elapsed(uint32_t since) { return XTickCount() - since; }

// Back-off sleep: 2 ms doubling to the cap.
void BackOff(uint32_t* delay, uint32_t cap) {
  OVSleep(*delay);
  *delay = std::min(*delay * 2, cap);
}

void WakeLatched(XThread* t) {
  if (!t) return;
  t->Lock();
  // The signal flag keeps a wake-up that comes before the thread has begun to wait; StatusThread
  // waits with the matching call.
  t->SignalOnlyWithSignalFlag();
  t->Unlock();
}

}  // namespace

IoplexHTCPIP::IoplexHTCPIP(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
  if (descriptor) descriptor_ = *descriptor;
  if (lm_) {
    remotePrologue_ = (lm_->AttributeBits() & kIoplexAttributeRemotePrologue) != 0;
    // This is the default for delay mode; the flags given to Open can replace it.
    delayMode_ = lm_->IsHostProcsGiven();
  }
}

// With a null link manager Open never gets as far as a status thread, so Close returns before it
// would use lm_.
IoplexHTCPIP::~IoplexHTCPIP() { Close(); }

bool IoplexHTCPIP::StatusRecordMode() const { return lm_ && lm_->StatusRecord() != nullptr; }

int32_t IoplexHTCPIP::ReportFailure() { return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr); }

int32_t IoplexHTCPIP::Read(char*, long*) { return kIoplexFailed; }

// ---- open ----

int32_t IoplexHTCPIP::Open(uint32_t openFlags) {
  if (!lm_) return kIoplexFailed;
  // Opening again first ends the earlier session, since the resets below would pull state from
  // under threads that still run.
  Close();
  writeError_ = statusError_ = statusFailure_ = 0;
  openCheck_ = 1;
  dataStep_ = 0;
  closing_ = portClosing_ = opened_ = replyReady_ = errorShown_ = dataWritten_ = writeDone_ = false;
  prologueSent_ = false;
  jobCancelSent_ = rjSent_ = stopWriting_ = finalDrain_ = handedDown_ = killed_ = dataPhase_ = false;
  lostAtClose_ = false;
  std::memset(statusBuffer_, 0, sizeof statusBuffer_);
  std::memset(checkBuffer_, 0, sizeof checkBuffer_);
  filler_ = (openFlags & 1) != 0;
  // Bit 1 says whether bit 2 counts: flags 6 turn delay mode on, 2 turns it off, and 4 alone
  // leaves it as it was.
  if (openFlags & 2) delayMode_ = (openFlags & 4) != 0;
  order_.Reset();
  timers_.ALLClear();
  // Status can be asked before any data exists, so just this thread starts here. The queues and
  // the write thread wait for the first Write.
  statusThread_ = new (std::nothrow) XThread(0);
  timers_.Start(kSinceOpen);
  timers_.Start(kStatusInterval);
  if (!statusThread_ || statusThread_->InitCheck() != 0 || statusThread_->Open(StatusThreadEntry, this) != 0) {
    Close();
    ReportFailure();
    return kIoplexFailed;
  }
  opened_ = true;
  return kIoplexNoErr;
}

// ---- threads ----

void* IoplexHTCPIP::WriteThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHTCPIP*>(self);
  CatchAtThreadEdge([h] { h->WriteThread(); }, &h->writeError_);
  // Set outside WriteThread, so each of its ways out passes here. PollingClose begins the port
  // close only when it sees this.
  h->writeDone_ = true;
  return nullptr;
}

void* IoplexHTCPIP::StatusThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHTCPIP*>(self);
  CatchAtThreadEdge([h] { h->StatusThread(); }, &h->statusError_);
  return nullptr;
}

void* IoplexHTCPIP::CancelThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHTCPIP*>(self);
  CatchAtThreadEdge([h] { h->CancelThread(); }, nullptr);
  return nullptr;
}

void IoplexHTCPIP::HandDown(uint8_t* data, int64_t length) {
  // The timer runs only during the hand-over, which lets WriteStatusCheck tell how long the
  // current write has been stuck.
  timers_.Start(kLinkWrite);
  int64_t sent = 0;
  int32_t r = 0;
  while (sent < length && r == 0) {
    long n = static_cast<long>(length - sent);
    r = lm_->Write(data + sent, &n);
    // Success with no bytes taken counts as a failure, otherwise the loop would never end.
    if (r == 0 && n <= 0) r = kIoplexFailed;
    if (r == 0) sent += std::min<int64_t>(n, length - sent);
  }
  timers_.Stop(kLinkWrite);
  if (r != 0) writeError_ = kIoplexFailed;
  // Set after a failed write too, since part of the data may already be at the printer and a
  // cancel must then reach it.
  handedDown_ = true;
}

// Delay mode holds the last chunks back: they go at the final drain, or a few bytes at a
// time while the job is idle, so the printer's connection is not closed on it.
void IoplexHTCPIP::DelayPass(bool timedOut) {
  bool wentOut = false;
  while (writeError_ == 0 && queue_->CanReadStart() == 0) {
    uint8_t* data = nullptr;
    int64_t length = 0;
    queue_->ReadStart(&data, &length);
    int64_t moved = 0;
    // Bounded: each round moves bytes or hands the oldest held chunk down.
    for (int round = 0; moved < length && round < 1000; ++round) {
      // A negative answer from the queue counts as nothing moved. With four chunks held, the next
      // one finds no room, and the oldest is handed down below.
      moved += std::max<int64_t>(0, delayQueue_->Write(data + moved, length - moved));
      if (moved >= length) break;
      // The delay queue is full: its oldest chunk goes down to make room.
      if (delayQueue_->CanReadStart() != 0) delayQueue_->SetFlush();
      if (delayQueue_->CanReadStart() != 0) break;
      uint8_t* old = nullptr;
      int64_t oldLength = 0;
      delayQueue_->ReadStart(&old, &oldLength);
      HandDown(old, oldLength);
      delayQueue_->ReadEnd();
      wentOut = true;
    }
    queue_->ReadEnd();
  }
  if (finalDrain_) {
    // The flush makes a partly filled last chunk readable; without it the chunk would stay behind.
    delayQueue_->SetFlush();
    while (writeError_ == 0 && delayQueue_->CanReadStart() == 0) {
      uint8_t* data = nullptr;
      int64_t length = 0;
      delayQueue_->ReadStart(&data, &length);
      HandDown(data, length);
      delayQueue_->ReadEnd();
    }
    OVSleep(10);
    return;
  }
  // Reached after a wait of 50 seconds in which no held chunk went out, and only if the job has
  // already sent something.
  if (timedOut && handedDown_ && !wentOut) {
    delayQueue_->SetFlush();
    if (delayQueue_->CanReadStart() == 0) {
      uint8_t* data = nullptr;
      int64_t length = 0;
      delayQueue_->ReadStart(&data, &length);
      const int64_t n = std::min(length, kKeepAliveBytes);
      HandDown(data, n);
      // A chunk with more than 16 bytes left gives up just those 16 and keeps its place; a shorter
      // one is finished and released. Four full chunks, 65536 bytes, would last 4096 such idle
      // waits.
      if (n == length) delayQueue_->ReadEnd();
      else delayQueue_->ReadEndNonFlush(n);
      OVSleep(50);
    }
  }
}

void IoplexHTCPIP::WriteThread() {
  writeThread_->SetState(1);
  int32_t waitMs = 0;  // the first wait has no limit
  for (;;) {
    writeWake_->Lock();
    // The wait answers -1 when its time ran out, which DelayPass needs to know, and -27 when
    // CancelOnly ended it for a close.
    const int w = writeWake_->WaitOnly(0, waitMs);
    writeWake_->Unlock();
    if (writeError_ != 0 || stopWriting_) break;
    // During the final drain a cancelled wait alone does not count as closing, so the held chunks
    // can still go. The state is taken before the queue is emptied, which gives chunks queued
    // ahead of the close request one more pass.
    const bool closing = writeThread_->IsCloseRequested() || (w == -27 && !finalDrain_);
    // Delay mode's held chunks go only through the final drain; plain mode's whole chunks,
    // queued before Close, still go down unless the job was cancelled.
    if (closing && (delayMode_ || lm_->IsCancel())) break;
    if (delayMode_) {
      DelayPass(w == -1);
      waitMs = kDelayIdleMs;
      // Both queues must be empty, because bytes can still be on their way from queue_ to
      // delayQueue_.
      if (finalDrain_ && delayQueue_->IsEmpty() && queue_->IsEmpty()) break;
      continue;
    }
    while (writeError_ == 0 && !stopWriting_ && queue_->CanReadStart() == 0) {
      uint8_t* data = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&data, &length);
      HandDown(data, length);
      queue_->ReadEnd();
    }
    if (closing) break;
  }
  writeThread_->SetState(2);
}

// Each wake-up makes one request. The blocking call runs on this thread so that StatusWithResult
// can watch time-outs and cancels while it waits.
void IoplexHTCPIP::StatusThread() {
  statusThread_->SetState(1);
  for (;;) {
    statusThread_->Lock();
    statusThread_->WaitOnlyWithSignalFlag();
    statusThread_->Unlock();
    if (statusThread_->IsCloseRequested()) break;
    std::memset(statusBuffer_, 0, sizeof statusBuffer_);
    timers_.Start(kStatusCall);
    const int32_t r = lm_->Status(statusBuffer_);
    timers_.Stop(kStatusCall);
    // The error is stored before replyReady_, so a waiter that sees the reply ready also sees that
    // it failed.
    if (r != 0) statusError_ = r;
    replyReady_ = true;
  }
  statusThread_->SetState(2);
}

// Runs only during ThreadedClose, beside the call that waits for the other threads. It sends the
// job cancel when one becomes due and kills the I/O at the cancel time-out, which frees a write
// the printer no longer reads.
void IoplexHTCPIP::CancelThread() {
  cancelThread_->SetState(1);
  CheckAndSendJobCancel();
  for (int i = 0; i < 1000000 && !cancelThread_->IsCloseRequested(); ++i) {
    OVSleep(25);
    if (cancelThread_->IsCloseRequested()) break;
    CheckAndSendJobCancel();
    if (lm_->IsCancelTimeout()) {
      lm_->KillIO();
      killed_ = true;
      break;
    }
  }
  cancelThread_->SetState(2);
}

// ---- cancel and job cancel ----

int32_t IoplexHTCPIP::CheckCancelTimeout(bool notify) {
  if (!lm_->IsCancelTimeout()) return kIoplexNoErr;
  // The link is marked for closing before the report. With notify false the failure goes back
  // without telling the host.
  lm_->SetCloseRequested(true);
  return notify ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexFailed;
}

// Zero means that the caller may go on, a failure that it must stop sending. Type 2 printers go on
// taking data after the reset, so for them the answer stays zero.
int32_t IoplexHTCPIP::CheckAndSendJobCancel() {
  if (jobCancelSent_) return lm_->IsJobCancel20Type2() ? kIoplexNoErr : kIoplexFailed;
  if (!(lm_->IsCancel() || lm_->LinkError() != 0) || !lm_->IsSetupJobCancel() || !lm_->IsJobCancel20())
    return kIoplexNoErr;
  std::lock_guard lock(jobCancelMutex_);
  // Looked at again under the lock, because the host's thread, a status caller and the cancel
  // thread can all get past the first check together.
  if (jobCancelSent_) return lm_->IsJobCancel20Type2() ? kIoplexNoErr : kIoplexFailed;
  // Noted before sending and whatever comes of it, so callers do not repeat the cancel. If nothing
  // was handed down yet, no reset goes out now, and Close makes up for it if data followed.
  jobCancelSent_ = true;
  if (handedDown_) SendRJReset(false);
  if (!lm_->IsJobCancel20Type2()) {
    lm_->SetCloseRequested(true);
    return kIoplexFailed;
  }
  return kIoplexNoErr;
}

// Callers hold jobCancelMutex_, which guards rjReply_ and keeps two resets from crossing. Forced,
// as IOCTL 102 asks, it skips the exception for LPR with host procedures.
int32_t IoplexHTCPIP::SendRJReset(bool forced) {
  if (rjSent_) return kIoplexNoErr;
  if (!forced && lm_->IsBonjourLPR() && lm_->IsHostProcsGiven()) return kIoplexNoErr;
  rjSent_ = true;
  // For a printer that is not type 2 the write thread is told to stop before the reset goes out,
  // so that no more chunks are started behind it.
  if (!lm_->IsJobCancel20Type2()) stopWriting_ = true;
  long length = 0;
  const uint8_t* rj = lm_->GetRJCommand(&length);
  if (!rj || length <= 0) return kIoplexFailed;
  int32_t r = kIoplexFailed;
  const uint32_t start = XTickCount();
  for (int attempt = 0; attempt < kRJAttempts; ++attempt) {
    if (attempt > 0) {
      // Up to three tries are made half a second apart, but none starts once 120 ticks, two
      // seconds, have passed.
      if (Elapsed(start) >= kRJWindowTicks) break;
      OVSleep(500);
    }
    ControlElement e{rj, length, rjReply_, sizeof rjReply_};
    r = TunnelCommand(Tunnel::Immediate, &e, false);
    // An answer alone is not enough: the reply must contain ":OK;" somewhere within its received
    // length.
    if (r == 0 && e.replyLength >= 4 &&
        std::search(rjReply_, rjReply_ + e.replyLength, ":OK;", ":OK;" + 4) != rjReply_ + e.replyLength)
      break;
    if (r == 0) r = kIoplexFailed;  // answered without ":OK;"
  }
  if (r != 0) return r;
  // This command follows only an accepted reset, and its result then becomes the result of the
  // whole call.
  if (lm_->BlackPrintMode() == kBlackPrintModeCode) {
    uint8_t reply[64] = {};
    ControlElement e{kBlackPrintCommand, sizeof kBlackPrintCommand, reply, sizeof reply};
    return TunnelCommand(Tunnel::Immediate, &e, false);
  }
  return kIoplexNoErr;
}

// ---- printer commands ----

int32_t IoplexHTCPIP::TunnelCommand(Tunnel mode, ControlElement* element, bool busyRetry) {
  if (!opened_ || !element || !element->command || !element->reply || element->commandLength <= 0 ||
      element->replyLength <= 0) {
    // A refused call still clears the reply and sets its length to 0, so the caller cannot take
    // old bytes for an answer.
    if (element && element->reply && element->replyLength > 0)
      std::memset(element->reply, 0, static_cast<size_t>(element->replyLength));
    if (element) element->replyLength = 0;
    return kIoplexFailed;
  }
  SNMPPacket packet;
  auto requestID = [&]() -> int {
    // Immediate commands use the fixed ID and need no answer from the link manager first. Normal
    // ones ask for an ID and fall back to the same number if that fails.
    if (mode == Tunnel::Immediate) return kImmediateRequestID;
    int id = 0;
    return lm_->GetAttribute("GetSNMPRequestID", &id) == 0 ? id : kImmediateRequestID;
  };
  auto transport = [&](const char* message, int length, char* reply, long* replyLength) -> int {
    IoplexXPrnIOCTLKey_MIBExpandParam p{};
    p.element = ControlElement{reinterpret_cast<const uint8_t*>(message), length, reinterpret_cast<uint8_t*>(reply),
                               *replyLength};
    // Immediate commands get one try of 500 ms, so a cancel is not held up by a silent printer.
    p.tries = mode == Tunnel::Immediate ? kImmediateTries : 0;
    p.timeoutMs = mode == Tunnel::Immediate ? kImmediateTimeoutMs : 0;
    const int r = lm_->SetAttribute(mode == Tunnel::Immediate ? "MIBImmediate" : "MIBExpandV2", &p);
    *replyLength = static_cast<long>(p.element.replyLength);
    return r;
  };
  return SNMPTunnelCommand(&packet, requestID, transport, element, busyRetry);
}

int32_t IoplexHTCPIP::Control(ControlElement* element) {
  if (closing_ || !element) return kIoplexFailed;
  // Counted in before closing_ is looked at again: Close either sees this caller or this
  // caller sees Close.
  inControl_.fetch_add(1);
  const int32_t r = closing_ ? kIoplexFailed : TunnelCommand(Tunnel::Normal, element, true);
  inControl_.fetch_sub(1);
  return r;
}

// Reads one integer from the printer with an SNMP get. Code 202 returns the number as it came;
// code 201 turns it into a yes or no, 0 for zero and -1 for anything else.
int32_t IoplexHTCPIP::PowerValue(long code, int* out) {
  if (!opened_ || !out) return kIoplexFailed;
  const std::string oid = code == 201 ? IoplexSNMPPowerOID1() : IoplexSNMPPowerOID2();
  SNMPPacket packet;
  int id = 0;
  if (lm_->GetAttribute("GetSNMPRequestID", &id) != 0) return kIoplexFailed;
  char message[kSNMPSendBufferSize];
  int length = 0;
  if (packet.SetPacketTableWithOIDs(id, kSNMPGetRequest, oid.c_str(), 0, nullptr) != 0 ||
      packet.Encode(message, &length, 0, sizeof message) != 0)
    return kIoplexFailed;
  char reply[kSNMPTunnelReplySize] = {};
  IoplexXPrnIOCTLKey_MIBExpandParam p{};
  p.element = ControlElement{reinterpret_cast<const uint8_t*>(message), length, reinterpret_cast<uint8_t*>(reply),
                             sizeof reply};
  if (lm_->SetAttribute("MIBExpandV2", &p) != 0) return kIoplexFailed;
  SNMPPacket decoder;
  if (decoder.Decode(reply, static_cast<int>(p.element.replyLength), 0) != 0) return kIoplexFailed;
  const IoplexsnmpPack* pack = decoder.GetPack();
  if (pack->errorStatus != 0 || pack->count < 1) return kIoplexFailed;
  const IoplexsnmpBinding* b = pack->bindings[0];
  // The reply must name the OID that was asked for and carry an integer, otherwise value.integer
  // would not be the value wanted.
  if (!b || !b->text || oid != b->text || b->valueType != kSNMPTypeInteger) return kIoplexFailed;
  const int32_t v = b->value.integer;
  *out = code == 202 ? v : (v == 0 ? 0 : -1);
  return kIoplexNoErr;
}

int32_t IoplexHTCPIP::IOCTL(long code, intptr_t value) {
  if (code == 102) {
    // The command must have been set up and the job cancel type must allow it; whether the job was
    // cancelled does not matter here.
    if (!lm_->IsJobCancel20() || !lm_->IsSetupJobCancel()) return kIoplexFailed;
    std::lock_guard lock(jobCancelMutex_);
    return SendRJReset(true);
  }
  if (code == 201 || code == 202) return PowerValue(code, reinterpret_cast<int*>(value));
  return kIoplexFailed;
}

// ---- status ----

int32_t IoplexHTCPIP::StatusWithResult(char* buffer, PrinterStatusResult* result) {
  // statusFailure_ is sticky: after one failed status the later ones fail at once, and so do Write
  // and Flush, until the next Open.
  if (!statusThread_ || statusFailure_ != 0 || !buffer || !result) return kIoplexFailed;
  std::memset(buffer, 0, 256);
  std::memset(result, 0, sizeof *result);
  // Callers take turns, because statusBuffer_ and replyReady_ have room for a single request at a
  // time.
  OrderTicket ticket(order_);
  auto fail = [&](int32_t code) {
    // Each failure after the ticket is taken goes through here, which records it and lets the next
    // caller have its turn.
    statusFailure_ = kIoplexFailed;
    ticket.Release();
    return code;
  };
  if (!ticket.Held()) return fail(kIoplexFailed);
  const uint32_t start = XTickCount();
  if (const int32_t r = ticket.WaitForTurn(10, [&]() -> int32_t {
        if (lm_->IsCancel()) return kIoplexCancelled;
        // 30000 ms come to 1800 ticks, so a caller waits about 30 seconds for its turn.
        return Elapsed(start) > kTicketWaitMs * 60 / 1000 ? kIoplexFailed : kIoplexNoErr;
      });
      r != 0)
    return fail(r);
  // Started once the turn has come, so time spent behind other callers does not use up the limit
  // for the reply.
  timers_.Start(kStatusRequest);
  // Before the data phase a cancel ends the request. Once data is flowing the status goes on,
  // until the cancel time-out.
  if (!dataPhase_ && lm_->IsCancel()) return fail(kIoplexFailed);
  if (CheckCancelTimeout(true) != 0) return fail(kIoplexFailed);
  // An added delay of 10 seconds gives 600 + 1800 = 2400 ticks; a negative delay counts as 0.
  const uint32_t limit = static_cast<uint32_t>(std::max(0, lm_->AppendDelayTimeout())) * 60 + kStatusWaitBaseTicks;
  bool askedAgain = false;
  for (;;) {
    // Cleared before the thread is woken; the other way round, a quick reply could be wiped out
    // and waited for in vain.
    replyReady_ = false;
    WakeLatched(statusThread_);
    uint32_t delay = 2;
    while (!replyReady_) {
      if (statusError_ != 0) return fail(statusError_.load());
      if (timers_.Get(kStatusRequest) > limit || timers_.Get(kStatusCall) > limit) return fail(kIoplexFailed);
      if (!dataPhase_ && lm_->IsCancel()) return fail(kIoplexFailed);
      if (CheckCancelTimeout(true) != 0) return fail(kIoplexFailed);
      // After a second without a reply a pending job cancel is sent from here, because the caller
      // cannot get back to its own check while it waits. Once it is sent, this request is given
      // up.
      if (timers_.Get(kStatusRequest) > kNotFinishedTicks && handedDown_ && !jobCancelSent_) {
        CheckAndSendJobCancel();
        if (jobCancelSent_) return fail(kIoplexFailed);
      }
      BackOff(&delay, 10);
    }
    if (statusError_ != 0) return fail(statusError_.load());
    if (statusBuffer_[0] != 0) break;
    // A reply that starts with a zero byte is empty. It is asked for once more after half a
    // second, unless 1800 ticks have already gone.
    if (askedAgain || timers_.Get(kStatusRequest) > kStatusWaitBaseTicks) return fail(kIoplexFailed);
    askedAgain = true;
    OVSleep(500);
  }
  uint8_t reply[256];
  // The analysis gets a copy, while the caller's bytes below come straight from statusBuffer_.
  std::memcpy(reply, statusBuffer_, sizeof reply);
  JobCancelCommand jc;
  if (lm_->GetJHCommand()) {
    jc.bytes = lm_->GetJHCommand();
    jc.length = 64;
  }
  if (AnalyzePrinterStatus(reply, result, -1, 0, jc) != 0) return fail(kIoplexFailed);
  // The length is held to 0 to 256, the size of both buffers, and what lies beyond it stays zero
  // from the clearing above.
  std::memcpy(buffer, statusBuffer_, static_cast<size_t>(std::clamp<int64_t>(result->replyLength, 0, 256)));
  // Released only after the copy, since the next caller's request clears statusBuffer_.
  ticket.Release();
  return kIoplexNoErr;
}

int32_t IoplexHTCPIP::Status(char* status256) {
  if (closing_ || !status256) return kIoplexFailed;
  // The same counting as in Control: closing_ is read again after counting in, so Close cannot
  // delete the thread under a caller it has not seen.
  inStatus_.fetch_add(1);
  int32_t r = kIoplexFailed;
  if (!closing_) {
    PrinterStatusResult result{};
    r = StatusWithResult(status256, &result);
    if (StatusRecordMode()) {
      r = lm_->ErrorHandler(r, status256, &result);
      // In record mode this answer says that the status changed, which for a status call is a
      // success.
      if (r == kIoplexNotFinished) r = kIoplexNoErr;
    }
  }
  inStatus_.fetch_sub(1);
  return r;
}

// Called over and over from the waiting loops, this decides whether a status is due. With job
// cancel 2.0 or a status record it asks at fixed intervals; otherwise it asks only once a write
// has been stuck for a while.
int32_t IoplexHTCPIP::WriteStatusCheck() {
  const IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled() || lm_->IsCancel()) return kIoplexNoErr;
  PrinterStatusResult result{};
  if (lm_->IsJobCancel20() || StatusRecordMode()) {
    // The interval is 240 ticks, four seconds, and drops to two while an error is showing, so that
    // its end is noticed sooner.
    const uint32_t due = errorShown_ ? kErrorCheckTicks : kCheckTicks;
    if (timers_.Get(kStatusInterval) <= due) return kIoplexNoErr;
    int32_t r;
    if (StatusWithResult(checkBuffer_, &result) != 0) {
      r = ReportFailure();
    } else {
      r = kIoplexNoErr;
      // The first good status after an error is reported as well, which tells the host that the
      // error is over. After that errorShown_ is false and, without a status record, good ones
      // stay unreported.
      if (result.busyOrError || errorShown_ || StatusRecordMode()) {
        r = lm_->ErrorHandler(kIoplexNoErr, checkBuffer_, &result);
        errorShown_ = result.busyOrError != 0;
      }
      // With job cancel 2.0 the job name must match too, so that another job's cancel does not end
      // this one.
      if ((result.cancelState == 2 || result.cancelState == 3) && (!lm_->IsJobCancel20() || result.jobNameMatch))
        r = lm_->ErrorHandler(kIoplexJobCancelState, checkBuffer_, &result);
    }
    // Restarted after the request, so the time the printer took to answer is not part of the
    // interval.
    timers_.Start(kStatusInterval);
    return r;
  }
  if (!errorShown_) {
    // A write stuck for more than four seconds is the sign that something may be wrong; while data
    // moves, no status is asked for.
    if (timers_.Get(kLinkWrite) <= kCheckTicks) return kIoplexNoErr;
    timers_.Reset(kLinkWrite);
    if (StatusWithResult(checkBuffer_, &result) != 0) return ReportFailure();
    if (result.busyOrError) {
      errorShown_ = true;
      timers_.Start(kErrorRecheck);
      return lm_->ErrorHandler(kIoplexNoErr, checkBuffer_, &result);
    }
    return kIoplexNoErr;
  }
  // While an error shows, the printer is asked again every two seconds, whether or not a write is
  // stuck.
  if (timers_.Get(kErrorRecheck) <= kErrorCheckTicks) return kIoplexNoErr;
  timers_.Start(kErrorRecheck);
  if (StatusWithResult(checkBuffer_, &result) != 0) return ReportFailure();
  const int32_t r = lm_->ErrorHandler(kIoplexNoErr, checkBuffer_, &result);
  if (!result.busyOrError) {
    timers_.Stop(kErrorRecheck);
    errorShown_ = false;
  }
  return r;
}

// ---- data ----

int32_t IoplexHTCPIP::PrinterCheckAtOpen() {
  if (lm_->OpenStatusMode() != 0) return kIoplexNoErr;
  PrinterStatusResult result{};
  if (StatusWithResult(checkBuffer_, &result) != 0) {
    ReportFailure();
    return kIoplexFailed;
  }
  bool changed = false;
  if (result.busyOrError || StatusRecordMode()) {
    changed = lm_->ErrorHandler(kIoplexNoErr, checkBuffer_, &result) == kIoplexNotFinished;
    // An error restarts the clock, so time spent on it does not count towards the limit for a job
    // still being cancelled.
    if (result.busyOrError) timers_.Start(kDataPhase);
  }
  if (lm_->IsJobCancel20() && (result.cancelState == 2 || result.cancelState == 3)) {
    // A previous job is still being cancelled: wait for it, up to its limit.
    if (timers_.Get(kDataPhase) <= kOpenCheckWaitTicks[result.cancelState]) return kIoplexNotFinished;
    ReportFailure();
    return kIoplexFailed;
  }
  return changed ? kIoplexNotFinished : kIoplexNoErr;
}

// Can be entered many times: openCheck_ is 1 while undecided, 0 when data may flow, and otherwise
// a failure that lasts until the next Open. dataStep_ makes sure that the queues and the thread
// are created once.
int32_t IoplexHTCPIP::OpenData() {
  if (portClosing_) return kIoplexFailed;
  if (openCheck_ != 1) return openCheck_;
  if (dataStep_ == 0) {
    timers_.Start(kStatusInterval);
    timers_.Start(kDataPhase);
    dataPhase_ = true;
    dataStep_ = 1;
    // At least one chunk is made even for a small total; 1 MiB gives 64 chunks of 16 KiB.
    const int64_t chunks = std::max<int64_t>(1, lm_->RingQueueTotalSize() / kChunkSize);
    queue_ = new (std::nothrow) RingQueue(kChunkSize, 1, 0, chunks, 0, 0);
    // One chunk more than it holds back: the ring keeps its write chunk apart.
    delayQueue_ = new (std::nothrow) RingQueue(kChunkSize, 1, 0, kDelayChunks + 1, 0, 0);
    writeWake_ = new (std::nothrow) CThread(1);
    writeThread_ = new (std::nothrow) XThread(1);
    // The write thread is opened last, after each thing it uses has passed its check.
    if (!queue_ || queue_->InitCheck() != 0 || !delayQueue_ || delayQueue_->InitCheck() != 0 || !writeWake_ ||
        writeWake_->InitCheck() != 0 || !writeThread_ || writeThread_->InitCheck() != 0 ||
        writeThread_->Open(WriteThreadEntry, this) != 0) {
      // The pointers are set to null so that Flush and Close see no running write thread;
      // writeWake_ is left for Close to delete.
      delete writeThread_;
      writeThread_ = nullptr;
      delete queue_;
      queue_ = nullptr;
      delete delayQueue_;
      delayQueue_ = nullptr;
      openCheck_ = kIoplexFailed;
      if (ReportFailure() == kIoplexNotFinished) return kIoplexNotFinished;
      return kIoplexFailed;
    }
  }
  // Bounded by the printer's cancel-state limits and the host's cancel.
  for (;;) {
    // The first check runs at once, later ones when 60 ticks have passed since the last.
    if (dataStep_ == 1 || timers_.Get(kStatusInterval) >= 60) {
      dataStep_ = 2;
      const int32_t r = PrinterCheckAtOpen();
      timers_.Start(kStatusInterval);
      if (r == kIoplexNoErr) {
        openCheck_ = 0;
        return 0;
      }
      if (r != kIoplexNotFinished) {
        openCheck_ = kIoplexFailed;
        return kIoplexFailed;
      }
      // With a status record the wait is left to the host: Write returns with nothing taken and
      // can be called again.
      if (StatusRecordMode()) return kIoplexNotFinished;
    }
    // Four sleeps of 25 ms poll for a close or a cancel without asking the printer each time.
    for (int i = 0; i < 4; ++i) {
      if (closing_ || lm_->IsCancel()) {
        openCheck_ = kIoplexFailed;
        return kIoplexFailed;
      }
      OVSleep(25);
    }
  }
}

int32_t IoplexHTCPIP::Write(const char* buffer, long* length) {
  // While closing, the call fails quietly; the other failures below are also reported to the host.
  if (closing_) return kIoplexFailed;
  if (!opened_ || writeError_ != 0 || statusFailure_ != 0 || !buffer || !length || *length < 0) {
    ReportFailure();
    return kIoplexFailed;
  }
  if (jobCancelSent_ && !lm_->IsJobCancel20Type2()) return kIoplexFailed;
  dataWritten_ = true;
  const int32_t open = OpenData();
  if (open != 0) {
    *length = 0;
    // None of the buffer was queued, so the whole of it must be passed again after
    // kIoplexNotFinished.
    return open;
  }
  timers_.Start(kCall);
  if (!prologueSent_) {
    // The prologue goes ahead of the first data and once per Open, even if that first Write
    // returns early and is repeated.
    prologueSent_ = true;
    const auto& exit = kExitPacketModeCommand;
    const bool startsWithExit = *length >= static_cast<long>(exit.size()) &&
                                std::memcmp(buffer, exit.data(), exit.size()) == 0;
    // The filler is 16384 bytes, exactly one chunk, followed by the exit and initialise commands.
    // The remote prologue is left out if the job already begins with the exit command.
    if (filler_) {
      queue_->WriteFillData(kTCPIPFillerByte, kTCPIPFillerBytes);
      queue_->Write(exit.data(), static_cast<int64_t>(exit.size()));
      queue_->Write(kInitialise, sizeof kInitialise);
    } else if (remotePrologue_ && !startsWithExit) {
      queue_->Write(exit.data(), static_cast<int64_t>(exit.size()));
      queue_->Write(kInitialise, sizeof kInitialise);
      queue_->Write(kInitialise, sizeof kInitialise);
    }
  }
  const int64_t total = *length;
  int64_t taken = 0;
  // Backs off after every pass that leaves bytes, also one that queued some.
  const int32_t r = RunQueuedWrite(
      *queue_, buffer, total, taken,
      {.going = [&] { return !closing_ && writeError_ == 0; },
       .stop =
           [&](int32_t* result) {
             // The first nonzero answer ends the write and becomes its result.
             if ((*result = CheckAndSendJobCancel()) != 0 || (*result = CheckCancelTimeout(true)) != 0) return true;
             if (lm_->IsCancel()) queue_->SetAbortFlush();
             return false;
           },
       .wake =
           [&] {
             // The signal is given under the lock that WriteThread holds around its wait, and the
             // yield then offers it the processor.
             writeWake_->Lock();
             writeWake_->SignalOnly(0);
             writeWake_->Unlock();
             sched_yield();
           },
       .statusCheck = [&] { return WriteStatusCheck(); },
       .overRecordLimit = [&] { return StatusRecordMode() && timers_.Get(kCall) > kNotFinishedTicks; },
       .restartDelayOnProgress = true,
       .backOffWhileTaking = true});
  // During a close the count is not passed back, and *length stays as the host gave it.
  if (closing_) return r;
  *length = static_cast<long>(taken);
  if (writeError_ != 0) return ReportFailure();
  return r;
}

int32_t IoplexHTCPIP::Flush(unsigned char mode) {
  if (closing_) return kIoplexFailed;
  if (!opened_ || writeError_ != 0 || statusFailure_ != 0) {
    ReportFailure();
    return kIoplexFailed;
  }
  if (jobCancelSent_ && !lm_->IsJobCancel20Type2()) return kIoplexFailed;
  // Without a data phase nothing was ever queued.
  if (!dataPhase_) return kIoplexNoErr;
  if (!queue_ || !writeThread_) return kIoplexFailed;
  if (mode == 1) queue_->Mark(kRingQueueMarkResume);
  timers_.Start(kCall);
  int32_t r = 0;
  bool first = true;
  uint32_t delay = 2;
  // In delay mode an empty queue_ means that the bytes have moved to delayQueue_, not that they
  // have been sent; up to four chunks wait there for Close.
  while (!closing_ && writeError_ == 0 && !queue_->IsEmpty()) {
    if ((r = CheckAndSendJobCancel()) != 0) break;
    if ((r = CheckCancelTimeout(true)) != 0) break;
    if (lm_->IsCancel()) queue_->SetAbortFlush();
    if (first) {
      first = false;
      // Asked for once per call: it makes the partly filled last chunk readable, which the write
      // thread would otherwise leave in the queue.
      queue_->SetFlush();
      writeWake_->Lock();
      writeWake_->SignalOnly(0);
      writeWake_->Unlock();
    }
    if ((r = WriteStatusCheck()) != 0) break;
    // A host with a status record gets control back after one second and can call Flush again.
    if (StatusRecordMode() && timers_.Get(kCall) > kNotFinishedTicks) {
      r = kIoplexNotFinished;
      break;
    }
    BackOff(&delay, 25);
  }
  if (closing_) return r;
  if (writeError_ != 0) return ReportFailure();
  if (r != 0) return r;
  // Close runs its final drain only if this is false, so a job whose last bytes were not flushed
  // does not get one.
  dataWritten_ = false;
  if (mode == 0) queue_->Mark(kRingQueueMarkClear);
  return kIoplexNoErr;
}

int32_t IoplexHTCPIP::Tab() {
  if (!closing_ && queue_) queue_->Mark(kRingQueueMarkBoundary);
  return kIoplexNoErr;
}

// ---- close ----

void IoplexHTCPIP::WaitForStatusAndControl() {
  // Status and Control use the buffers and threads Close deletes: they leave first.
  for (int i = 0; i < 1000000 && (inStatus_.load() > 0 || inControl_.load() > 0); ++i) {
    // The close wait running out is not enough to kill the I/O; the cancel time-out must have
    // passed too.
    if (lm_->IsFiredTimerIoplexHCloseWait() && lm_->IsCancelTimeout()) lm_->KillIO();
    OVSleep(10);
  }
}

// Both threads are told to stop before either is waited for, so they wind down together. Callers
// of Status and Control then leave while both thread objects still exist.
void IoplexHTCPIP::StopThreads() {
  if (writeThread_) {
    writeThread_->CloseRequest();
    if (writeWake_) {
      writeWake_->Lock();
      // This ends a wait that may have no time limit; the write thread sees it as -27.
      writeWake_->CancelOnly(0);
      writeWake_->Unlock();
    }
  }
  if (statusThread_) {
    statusThread_->CloseRequest();
    WakeLatched(statusThread_);
  }
  WaitForStatusAndControl();
  if (writeThread_) writeThread_->Close();
  if (statusThread_) statusThread_->Close();
}

// The blocking way to close, for a port that does not answer the polled close with 0.
int32_t IoplexHTCPIP::ThreadedClose() {
  portClosing_ = true;
  lm_->StartTimerIoplexHCloseWait(0);
  cancelThread_ = new (std::nothrow) XThread(0);
  if (!cancelThread_ || cancelThread_->InitCheck() != 0 || cancelThread_->Open(CancelThreadEntry, this) != 0) {
    // Without the cancel thread nothing could free a blocked write later, so the I/O is killed
    // before the threads are waited for.
    CheckAndSendJobCancel();
    lm_->KillIO();
    killed_ = true;
  }
  StopThreads();
  lm_->SetAttribute("TCPIP Port Close", nullptr);
  if (cancelThread_) {
    // The cancel thread is stopped last, so that its time-out also covers the port close above.
    cancelThread_->CloseRequest();
    cancelThread_->Close();
    delete cancelThread_;
    cancelThread_ = nullptr;
  }
  return kIoplexNoErr;
}

int32_t IoplexHTCPIP::PollingClose() {
  if (writeThread_) {
    writeThread_->CloseRequest();
    writeWake_->Lock();
    writeWake_->CancelOnly(0);
    writeWake_->Unlock();
  }
  timers_.Start(kLinkWrite);
  int32_t r = 0;
  bool cancel2Started = false;
  uint32_t delay = 2;
  // The write thread is not joined first: on a printer that stopped reading it waits in
  // the endpoint until the cancel time-out's KillIO wakes it, and only this loop gives
  // that. It hands its last whole chunks down before the port close begins.
  // Bounded by the printer closing its side or the cancel time-out.
  for (;;) {
    if (!cancel2Started && !lm_->IsCancel() && lm_->LinkError() != 0) {
      // A broken link without a cancel would leave this loop with no time limit, so a cancel of 60
      // seconds, 3600 ticks, is started once.
      lm_->SetCancel2(60);
      cancel2Started = true;
    }
    if (!writeThread_ || writeDone_) {
      r = lm_->SetAttribute("TCPIPPortCloseType2", reinterpret_cast<const void*>(intptr_t{50}));
      // These two answers mean that the close is still going on; any other one, success or
      // failure, ends the loop.
      if (r != kIoplexNotFinished && r != kIoplexCancelled) break;
    }
    const int32_t jc = CheckAndSendJobCancel();
    // Printer errors still reach the host while the last data drains, but no longer once a job
    // cancel was sent.
    if (!jobCancelSent_ && jc == 0) WriteStatusCheck();
    if (lm_->IsCancelTimeout()) {
      lm_->KillIO();
      killed_ = true;
      break;
    }
    if (writeThread_ && !writeDone_) BackOff(&delay, 25);
  }
  // Leaving the timer running would make the last hand-over look stuck to a later check.
  timers_.Stop(kLinkWrite);
  portClosing_ = true;
  lm_->StartTimerIoplexHCloseWait(0);
  StopThreads();
  // The port's close failed: the printer reset before it had acknowledged everything.
  if (!killed_ && r == kIoplexFailed) lostAtClose_ = true;
  return r;
}

int32_t IoplexHTCPIP::Close() {
  // The status thread marks an open session, so a second Close, or one without an Open, does
  // nothing more.
  if (!statusThread_) {
    opened_ = false;
    return kIoplexNoErr;
  }
  closing_ = true;
  if (handedDown_) {
    CheckAndSendJobCancel();
    // The job cancel may have been noted while nothing was handed down yet. If data went out after
    // that, the reset it skipped is sent now.
    if (jobCancelSent_ && !rjSent_) {
      std::lock_guard lock(jobCancelMutex_);
      SendRJReset(false);
    }
  }
  if (dataPhase_) {
    const bool threads = queue_ && writeThread_;
    // Held chunks are sent only for a job that was flushed completely and met no error. In other
    // cases they stay in delayQueue_ and are reported as lost.
    if (threads && delayMode_ && (!lm_->IsJobCancel20() || lm_->IsJobCancel20Type2()) && !dataWritten_ &&
        queue_->IsEmpty() && !lm_->IsCancelTimeout() && writeError_ == 0 && statusFailure_ == 0) {
      finalDrain_ = true;
      bool first = true;
      uint32_t delay = 2;
      while (!delayQueue_->IsEmpty() && writeError_ == 0 && !lm_->IsCancelTimeout()) {
        if (first) {
          first = false;
          writeWake_->Lock();
          writeWake_->SignalOnly(0);
          writeWake_->Unlock();
        }
        // The drain goes on through kIoplexNotFinished, which only says that the status changed;
        // other nonzero answers end it.
        int32_t r = CheckAndSendJobCancel();
        if (r == 0) r = WriteStatusCheck();
        if (r != 0 && r != kIoplexNotFinished) break;
        BackOff(&delay, 25);
      }
    }
    // What delay mode still held and could not send is lost: said once, below.
    bool lost = delayMode_ && delayQueue_ && !delayQueue_->IsEmpty();
    if (threads) {
      if (!lm_->IsCancel() && lm_->LinkError() != 0) lm_->SetCancel2(60);
      // The value -1 only asks whether the port has the polled close; 0 leads to PollingClose and
      // anything else to ThreadedClose.
      const int32_t type2 = lm_->SetAttribute("TCPIPPortCloseType2", reinterpret_cast<const void*>(intptr_t{-1}));
      if (type2 != 0) ThreadedClose();
      else PollingClose();
    } else {
      portClosing_ = true;
      lm_->StartTimerIoplexHCloseWait(0);
      StopThreads();
    }
    // Plain mode drops a partly filled chunk that no Flush sent (a host that wants every
    // byte flushes first); the loss is reported as delay mode's is. A cancelled job meant it.
    if (!delayMode_ && queue_ && !queue_->IsEmpty() && !lm_->IsCancel()) lost = true;
    // Several causes can come together, but the host is told once per Close.
    if (killed_ || lost || lostAtClose_) ReportFailure();
  } else {
    // Without data no write can be blocked, but the status thread may be inside a call. After a
    // failure it is freed by force, or the wait for it could last.
    if (statusFailure_ != 0 || lm_->LinkError() != 0 || lm_->IsCancelTimeout()) {
      lm_->KillIO();
      killed_ = true;
    }
    portClosing_ = true;
    lm_->StartTimerIoplexHCloseWait(0);
    StopThreads();
  }
  // StopThreads has run on each path to this point, so no thread still uses these objects. The
  // null pointers make a further Close harmless.
  delete writeThread_;
  writeThread_ = nullptr;
  delete statusThread_;
  statusThread_ = nullptr;
  delete writeWake_;
  writeWake_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  delete delayQueue_;
  delayQueue_ = nullptr;
  opened_ = false;
  // Cleared last, so Status and Control are turned away until everything above is gone.
  closing_ = false;
  return kIoplexNoErr;
}
