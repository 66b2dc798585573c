/*
 * Drives a PPDT printer over one login, multiplexing a control and a data service on top of queue
 * 0, which connects and disconnects them. Open logs in and connects control; the data service is
 * normally connected by the first send or receive on it. Transfers take a command block from
 * NextBlock, which numbers it per queue, and pass through DoTransaction. Shutdown ends data, then
 * control, with a worker thread watching each exchange for a hang. cancelled_ stops waits and
 * transfers, lockA_ guards the queue 0 buffer, lockB_ serialises shutdown, and queueMu_ protects
 * the queue table.
 */
#include <cstring>
#include <vector>

#include "ioplex/firewire/units.h"
#include "ioplex/ticks.h"

namespace {
constexpr uint32_t kBufferBytes = 4096;
constexpr uint32_t kStatusBytes = 16;
constexpr uint32_t kLoginTicks = 300;
constexpr int kLoginPasses = 3;
constexpr uint32_t kLoginRetryMs = 500;
constexpr uint32_t kResendMs = 200;
constexpr uint32_t kStepMs = 50;
constexpr uint32_t kConnectRetryTicks = 30;
constexpr uint32_t kConnectTicks = 1800;
constexpr int32_t kResetWatchMs = 2000;
constexpr uint8_t kQueue0Command = 0x20;
constexpr uint8_t kFinalORB = 0x82;
constexpr uint8_t kElementConnect = 0x81, kElementDisconnect = 0x83, kElementTerminate = 0x82;
constexpr uint8_t kReplyWaiting = 0x80;
enum : int { kConnect = 0, kDisconnect = 1, kTerminate = 2, kFinal = 3 };
constexpr char kControlName[] = "\nORVEK-CTRL";
constexpr char kDataName[] = "\nORVEK-DATA";

uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }
}  // namespace

int ParsePPDTConnectReply(const uint8_t* reply, uint32_t length, uint8_t* outboundQueue, uint8_t* inboundQueue) {
  // The minimum of 5 is tested first so that length - 4 cannot wrap. The second bound limits a
  // reply to 4096 bytes, and a nonzero byte 1 marks a refusal.
  if (!reply || length < 5 || length - 4 > kBufferBytes - 4 || reply[1] != 0) return -1;
  bool haveOut = false, haveIn = false;
  uint8_t out = 0, in = 0;
  // at never passes length, because each step was checked to fit, so the unsigned difference
  // cannot wrap.
  for (uint32_t at = 4; length - at >= 4;) {
    const uint8_t type = reply[at];
    const uint32_t value = (uint32_t(reply[at + 1]) << 16) | (uint32_t(reply[at + 2]) << 8) | reply[at + 3];
    if (type == 0x00) break;
    // With the top bit set, the 24-bit value is the size of data that follows, padded to four
    // bytes. 80 00 00 05 is skipped as 4 + 8 = 12 bytes.
    if (type & 0x80) {
      // The element's data must lie within the reply.
      if (value > length - at - 4 || Round4(value) > length - at - 4) break;
      at += 4 + Round4(value);
      continue;
    }
    // The first element of each type wins and later duplicates are ignored. Only the low byte of
    // the value is kept as the queue ID.
    if (type == 0x02 && !haveOut) {
      out = static_cast<uint8_t>(value);
      haveOut = true;
    } else if (type == 0x03 && !haveIn) {
      in = static_cast<uint8_t>(value);
      haveIn = true;
    }
    at += 4;
  }
  if (!haveOut || !haveIn) return -1;
  if (outboundQueue) *outboundQueue = out;
  if (inboundQueue) *inboundQueue = in;
  return 0;
}

OVFWPPDT::~OVFWPPDT() { Terminate(); }

bool OVFWPPDT::Connected(int service) const {
  std::lock_guard lk(queueMu_);
  return service >= 0 && service < 4 && queues_[service].connected != 0;
}

int OVFWPPDT::SleepCancellable(uint32_t ms) {
  // The flag is polled every 50 ms, so a cancel does not have to wait for the full time. The last
  // test catches one that came during the final step.
  for (uint32_t slept = 0; slept < ms; slept += kStepMs) {
    if (cancelled_) return -27;
    OVSleep(kStepMs);
  }
  return cancelled_ ? -27 : 0;
}

int32_t OVFWPPDT::Initialize(const OVFWService& unit) {
  // Twice the needed size leaves room to start the working buffer on a 4096-byte boundary. If the
  // address is 16 bytes past one, the start moves by 4080 and ends at 8176 of 8192.
  allocation_.reset(new (std::nothrow) uint8_t[2 * kBufferBytes]);
  if (!allocation_) {
    Terminate();
    return kOVFWResultGeneral;
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(allocation_.get());
  buffer_ = allocation_.get() + ((kBufferBytes - base % kBufferBytes) % kBufferBytes);
  lockB_ = std::make_unique<CThread>(0);
  lockA_ = std::make_unique<CThread>(0);
  resetWorker_ = std::make_unique<XThread>(1);
  unit_ = std::make_unique<OVFWLUNPort>(unit, false, 5);
  if (lockA_->InitCheck() || lockB_->InitCheck() || resetWorker_->InitCheck()) {
    Terminate();
    return kOVFWResultGeneral;
  }
  const int32_t r = unit_->Initialize();
  if (r != 0) {
    Terminate();
    return r;
  }
  // Set last, so that a Terminate called from the failure paths above does not try to close a unit
  // that never came up.
  initialized_ = true;
  return 0;
}

int32_t OVFWPPDT::Terminate() {
  // Closing comes first because the shutdown exchanges still need the unit, the worker, both locks
  // and the buffer released below.
  if (initialized_) Close(0);
  unit_.reset();
  resetWorker_.reset();
  lockA_.reset();
  lockB_.reset();
  allocation_.reset();
  buffer_ = nullptr;
  initialized_ = false;
  return 0;
}

int32_t OVFWPPDT::Open(int32_t arbitrationSeconds) {
  loggedIn_ = cancelled_ = dataConnectAttempted_ = terminated_ = resetFired_ = false;
  {
    std::lock_guard lk(queueMu_);
    for (Queue& q : queues_) {
      q.sequence = 0;
      q.connected = 0;
    }
  }
  if (!initialized_) return kOVFWResultGeneral;
  int32_t r = unit_->Open(arbitrationSeconds);
  if (r != 0) {
    unit_->Close();
    return r;
  }
  // Holds the tick at which the current pass began. The unsigned difference taken from it stays
  // right when the counter wraps.
  uint32_t deadline = XTickCount();
  for (int passes = 0;;) {
    r = unit_->Login();
    if (r == 0) break;
    if (r != kOVFWResultBusy) {
      Close(0);
      return r;
    }
    if (XTickCount() - deadline >= kLoginTicks) {
      // Each pass lasts at least 300 ticks of busy answers. The first two end in a reopen, the
      // third gives up with -1.
      if (++passes >= kLoginPasses) {
        Close(0);
        return -1;
      }
      // A printer busy this long gets a fresh open.
      unit_->Close();
      r = unit_->Open(arbitrationSeconds);
      if (r != 0) {
        Close(0);
        return r;
      }
      deadline = XTickCount();
      continue;
    }
    if (SleepCancellable(kLoginRetryMs) != 0) {
      Close(0);
      return -27;
    }
  }
  // Must be set before the connect request, since DoTransaction refuses to work without it.
  loggedIn_ = true;
  r = TransferQueue0(kConnect, kControl);
  if (r != 0) {
    Close(cancelled_ ? 1 : 0);
    return r;
  }
  return 0;
}

// Builds the command block and takes the queue's next sequence number under one lock, so two
// threads cannot get the same one. The number goes out high byte first: 0x0102 becomes 01 02.
// Queue 0 has a fixed command and leaves byte 1 at zero; the other services put their queue ID
// there.
OVFWPPDT::Block OVFWPPDT::NextBlock(int service, int direction, uint8_t op) {
  std::lock_guard lk(queueMu_);
  Queue& q = queues_[service];
  Block b{};
  if (service == kQueue0) {
    b[0] = kQueue0Command;
  } else {
    b[0] = op;
    b[1] = direction ? q.outbound : q.inbound;
  }
  b[2] = static_cast<uint8_t>(q.sequence >> 8);
  b[3] = static_cast<uint8_t>(q.sequence);
  ++q.sequence;
  return b;
}

// Sends or receives one block and reports the bytes moved in length. Outgoing data on the data
// service is repeated until nothing is left: if 1000 bytes leave a residual of 300, 700 are
// counted, and after 200 ms the last 300 go out. Other transfers end after one exchange, even a
// short one. On failure, length still holds what earlier rounds moved.
int32_t OVFWPPDT::DoTransaction(int service, Block block, uint8_t* buffer, uint32_t* length, uint8_t* status,
                                uint32_t* statusLength, int direction) {
  if (!loggedIn_) return -50;
  const bool data = buffer && length;
  const uint32_t requested = data ? *length : 0;
  if (data) *length = 0;
  const uint32_t statusCapacity = statusLength ? *statusLength : 0;
  std::vector<uint32_t> bounce;
  uint32_t offset = 0;
  for (;;) {
    const uint32_t remaining = requested - offset;
    uint8_t* at = data ? buffer + offset : nullptr;
    // Tested anew in each round, because a partial send can leave the next address off a four-byte
    // boundary. Such data goes through the bounce buffer.
    const bool aligned = !at || reinterpret_cast<uintptr_t>(at) % 4 == 0;
    if (!aligned) {
      bounce.resize((size_t(remaining) + 3) / 4);
      if (direction) std::memcpy(bounce.data(), at, remaining);
    }
    uint8_t* io = aligned ? at : reinterpret_cast<uint8_t*>(bounce.data());
    uint32_t residual = remaining;
    // The unit writes the received length here, so the full capacity has to be offered again
    // before each exchange.
    if (statusLength) *statusLength = statusCapacity;
    const int32_t r = unit_->DoTransaction(block.data(), block.size(), io, data ? &residual : nullptr, status,
                                           statusLength, direction ? 1 : 0);
    if (r != 0 || !data) return r;
    if (status && statusLength && *statusLength < kStatusBytes) return -1;
    // A residual above the request would make the subtraction below wrap to a huge count.
    if (residual > remaining) return -1;
    const uint32_t moved = remaining - residual;
    if (!direction && !aligned) std::memcpy(at, io, moved);
    *length += moved;
    if (service != kData || !direction || residual == 0) return 0;
    offset += moved;
    if (SleepCancellable(kResendMs) != 0) return -27;
    // The rest goes out as a new command with its own sequence number.
    block = NextBlock(kData, 1, 0);
  }
}

// Works on the shared buffer_, so the caller must hold lockA_, as TransferQueue0 does.
int32_t OVFWPPDT::Queue0ORB(uint32_t length, int direction, uint8_t* status, uint32_t* statusLength, uint32_t* done) {
  uint32_t n = length;
  const int32_t r = DoTransaction(kQueue0, NextBlock(kQueue0, direction, 0), buffer_, &n, status, statusLength,
                                  direction);
  if (done) *done = n;
  return r;
}

int32_t OVFWPPDT::TransferQueue0(int kind, int service) {
  if (kind > kTerminate || kind < kConnect || (service != kControl && service != kData)) return -50;
  // Held across request and reply, since both use buffer_ and must not mix with another thread's
  // exchange.
  lockA_->Lock();
  uint32_t length = 0;
  std::memset(buffer_, 0, kBufferBytes);
  if (kind == kConnect) {
    const char* name = service == kControl ? kControlName : kDataName;
    // The first character of the name is its length: the newline is 10, which matches the ten
    // letters after it. The request takes 12 + 10 = 22 bytes and is sent as 24, with the padding
    // already zeroed.
    const uint8_t request[12] = {kElementConnect, 0, 0, 0, 0x04, 0, 0, static_cast<uint8_t>(service == kControl ? 0 : 1),
                                 0x80, 0, 0, static_cast<uint8_t>(name[0])};
    std::memcpy(buffer_, request, sizeof request);
    std::memcpy(buffer_ + 12, name + 1, static_cast<uint8_t>(name[0]));
    length = 24;
  } else {
    // This lock ends with the block. It must not be held during the exchange, because NextBlock
    // takes the same mutex.
    std::lock_guard lk(queueMu_);
    const Queue& q = queues_[service];
    const uint8_t request[12] = {kind == kDisconnect ? kElementDisconnect : kElementTerminate, 0, 0, 0,
                                 0x02, 0, 0, q.outbound, 0x03, 0, 0, q.inbound};
    std::memcpy(buffer_, request, sizeof request);
    length = 12;
  }
  uint8_t status[kStatusBytes] = {};
  uint32_t statusLength = sizeof status;
  int32_t r = Queue0ORB(length, 1, status, &statusLength, nullptr);
  if (r == 0 && statusLength < kStatusBytes) r = -1;
  // Without the waiting bit there is no reply to fetch. A connect then fails, as it has no queue
  // IDs, while disconnect and terminate are complete.
  if (r == 0 && !(status[9] & kReplyWaiting)) {
    if (kind == kConnect) r = -1;
  } else if (r == 0) {
    std::memset(buffer_, 0, kBufferBytes);
    statusLength = sizeof status;
    uint32_t got = 0;
    r = Queue0ORB(kBufferBytes, 0, status, &statusLength, &got);
    if (r == 0 && statusLength < kStatusBytes) r = -1;
    if (r == 0 && kind == kConnect) {
      uint8_t out = 0, in = 0;
      r = ParsePPDTConnectReply(buffer_, got, &out, &in);
      if (r == 0) {
        std::lock_guard lk(queueMu_);
        queues_[service].outbound = out;
        queues_[service].inbound = in;
        queues_[service].connected = 1;
      }
    }
  }
  // The service counts as disconnected even if the exchange failed, so no later transfer uses its
  // queue IDs.
  if (kind == kDisconnect) {
    std::lock_guard lk(queueMu_);
    queues_[service].connected = 0;
  }
  lockA_->Unlock();
  return r;
}

// Runs the operation named by op. Send and receive move payload, the close operation ends the data
// service, and connecting data explicitly is accepted on the control service alone. length is
// zeroed once the first checks pass, so later failures report no bytes unless a transfer moved
// some.
int32_t OVFWPPDT::TransferNormalORB(int service, uint8_t op, uint8_t* payload, int32_t* length) {
  if (!loggedIn_ || !payload || !length || *length < 0) return -50;
  if (service == kControl && !Connected(kControl)) return -50;
  const uint32_t requested = static_cast<uint32_t>(*length);
  *length = 0;
  if (cancelled_) return -27;
  if (op < kSend || op > kConnectData) return -50;
  // The automatic connect is tried once per Open. If it fails, later calls skip it and end at the
  // connection test below with -1. Operate mode 1 turns it off.
  if ((op == kSend || op == kReceive) && service == kData && operateMode_ == 0 && !dataConnectAttempted_.exchange(true)) {
    const uint32_t start = XTickCount();
    for (;;) {
      const int32_t r = TransferQueue0(kConnect, kData);
      if (r == 0) break;
      // Failed connects are repeated about every 30 ticks until 1800 have passed, then the last
      // error is returned.
      if (XTickCount() - start >= kConnectTicks) return r;
      const uint32_t at = XTickCount();
      while (XTickCount() - at < kConnectRetryTicks) {
        if (cancelled_) return -27;
        OVSleep(kStepMs);
      }
    }
  }
  if (op == kSend || op == kReceive) {
    // Queue IDs of an unconnected service would address queue 0, the connection manager.
    if (!Connected(service)) return -1;
    const int direction = op == kSend ? 1 : 0;
    uint32_t n = requested;
    const int32_t r = DoTransaction(service, NextBlock(service, direction, 0), payload, &n, nullptr, nullptr, direction);
    *length = static_cast<int32_t>(n);
    return r;
  }
  if (op == kCloseData) {
    if (!Connected(kData)) return 0;
    const int32_t first = TerminateTransaction1Command(kTerminate, kData);
    // The disconnect is sent even if the terminate failed; the earlier error is the one reported.
    const int32_t second = TerminateTransaction1Command(kDisconnect, kData);
    unit_->CleanupTransaction();
    return first != 0 ? first : second;
  }
  if (service != kControl) return -50;
  return TransferQueue0(kConnect, kData);
}

void* OVFWPPDT::TransferResetTask(void* self) noexcept {
  auto* p = static_cast<OVFWPPDT*>(self);
  XThread& w = *p->resetWorker_;
  w.SetState(1);
  w.Lock();
  // TerminateTransaction1Command cancels this wait when its exchange is over, so -1 is taken as
  // the exchange still running after 2000 ms.
  const int r = w.WaitOnly(0, kResetWatchMs);
  w.Unlock();
  if (r == -1) {
    // The exchange hangs: abort the printer's task set, which ends it.
    p->resetFired_ = true;
    p->unit_->Cancel(1);
  }
  w.SetState(2);
  return nullptr;
}

int32_t OVFWPPDT::TerminateTransaction1Command(int kind, int service) {
  // With skip82_ set, a terminate counts as done without being sent.
  if (skip82_ && kind == kTerminate) return 0;
  if (unit_->IsReconnectFailed()) return -1;
  resetFired_ = false;
  resetWorker_->Lock();
  // Has to happen before the worker starts, because the worker waits on this same index 0.
  resetWorker_->ClearStateOnly(0);
  resetWorker_->Unlock();
  const int started = resetWorker_->Open(&OVFWPPDT::TransferResetTask, this);
  // A disconnect goes ahead without the watcher, so that the service is still marked disconnected.
  // The other kinds stop here.
  if (started != 0 && kind != kDisconnect) return started;
  const int32_t r = kind == kFinal ? FinalORB(service) : TransferQueue0(kind, service);
  if (started == 0) {
    resetWorker_->CloseRequest();
    resetWorker_->Lock();
    resetWorker_->CancelOnly(0);
    resetWorker_->Unlock();
    resetWorker_->CloseComplete();
  }
  // A fired reset turns the result into -1 even if the exchange itself returned 0.
  return resetFired_ ? -1 : r;
}

int32_t OVFWPPDT::FinalORB(int service) {
  if (!loggedIn_ || !Connected(service) || cancelled_) return 0;
  return DoTransaction(service, NextBlock(service, 1, kFinalORB), nullptr, nullptr, nullptr, nullptr, 1);
}

int32_t OVFWPPDT::TerminateTransaction1Queue(int service) {
  if (!Connected(service)) return 0;
  // After a cancel, FinalORB would return without sending anything, so the queue is ended with a
  // terminate instead.
  const int32_t first = TerminateTransaction1Command(cancelled_ ? kTerminate : kFinal, service);
  const int32_t second = TerminateTransaction1Command(kDisconnect, service);
  return first != 0 ? first : second;
}

int32_t OVFWPPDT::TerminateTransaction(int kill) {
  lockB_->Lock();
  // Set before the queues are closed, so that running sends stop at their next wait and the
  // terminate variant is chosen.
  if (kill == 1) cancelled_ = true;
  int32_t r = 0;
  // The queues are closed once per Open. A second caller waits at lockB_ for a shutdown in
  // progress and then gets 0.
  if (!terminated_.exchange(true)) {
    const int32_t data = TerminateTransaction1Queue(kData);
    const int32_t control = TerminateTransaction1Queue(kControl);
    r = data != 0 ? data : control;
  }
  lockB_->Unlock();
  return r;
}

int32_t OVFWPPDT::Cancel() {
  if (loggedIn_) TerminateTransaction(1);
  return 0;
}

void OVFWPPDT::CancelOpen() {
  if (initialized_) unit_->CancelOpen();
}

int32_t OVFWPPDT::Close(int kill) {
  if (!initialized_ || !unit_->IsOpen()) return 0;
  if (loggedIn_) {
    // The queues must be closed while still logged in, since their exchanges need the login.
    // loggedIn_ is cleared after that for the same reason.
    TerminateTransaction(kill);
    unit_->Logout();
  }
  unit_->Close();
  loggedIn_ = false;
  return 0;
}

// The frame has a four-byte header with the operation in byte 0, and a successful call returns the
// moved payload plus 4. The operation sets the transfer direction, not the method: Write addresses
// the data service and Read the control service.
int32_t OVFWPPDT::Write(void* frame, int32_t* length) {
  if (!frame || !length || *length < 4) return -1;
  auto* f = static_cast<uint8_t*>(frame);
  int32_t payload = *length - 4;
  const int32_t r = TransferNormalORB(kData, f[0], f + 4, &payload);
  if (r == 0) *length = payload + 4;
  return r;
}

int32_t OVFWPPDT::Read(void* frame, int32_t* length) {
  if (!frame || !length || *length < 4) return -1;
  auto* f = static_cast<uint8_t*>(frame);
  int32_t payload = *length - 4;
  const int32_t r = TransferNormalORB(kControl, f[0], f + 4, &payload);
  if (r == 0) *length = payload + 4;
  return r;
}

int32_t OVFWPPDT::SetOperateMode(int32_t mode, uint32_t value) {
  if (mode == 0) {
    operateMode_ = 0;
  } else if (mode == 1) {
    operateMode_ = 1;
    // Bit 0 of value decides: 2 makes later terminates be skipped, 3 leaves the setting as it was.
    // Mode 0 does not undo it.
    if ((value & 1) == 0) skip82_ = true;
  } else {
    return -50;
  }
  return 0;
}

int32_t OVFWPPDT::GetDeviceID(uint8_t* buffer, uint32_t* length) {
  return unit_ ? unit_->GetDeviceID(buffer, length) : -1;
}
