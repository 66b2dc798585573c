/*
 * Drives an SBP-2 printer through a data unit and an optional status unit, each with its own login
 * and sequence counter. Open opens both without logging in; the first read or write logs in to the
 * data unit, while Status logs in and out on every call. Transfers share one DoTransaction, which
 * repeats writes until all data is taken. cancelled_ ends retries and waits, and lock_ keeps Close
 * from overtaking a cancel.
 */
#include <cstring>
#include <vector>

#include "ioplex/firewire/units.h"
#include "ioplex/ticks.h"

namespace {
constexpr uint32_t kLoginTicks = 300;
constexpr uint32_t kLoginRetryMs = 500;
constexpr uint32_t kResendMs = 200;
constexpr uint32_t kStepMs = 50;
constexpr int32_t kStatusBytes = 256;
constexpr uint32_t kStatusDeadlineMs = 100;
constexpr uint32_t kStatusRetryMs = 20;
constexpr int kStatusEmptyTries = 3;
constexpr uint8_t kCommandWrite = 0x02, kCommandRead = 0x03;
}  // namespace

OVFWSBP2::~OVFWSBP2() { Terminate(); }

int OVFWSBP2::SleepCancellable(uint32_t ms) {
  for (uint32_t slept = 0; slept < ms; slept += kStepMs) {
    if (cancelled_) return -27;
    OVSleep(kStepMs);
  }
  return cancelled_ ? -27 : 0;
}

int32_t OVFWSBP2::Initialize(const OVFWService& dataUnit, const OVFWService& statusUnit) {
  lock_ = std::make_unique<CThread>(0);
  data_ = std::make_unique<OVFWLUNPort>(dataUnit, true, 2);
  int32_t r = lock_->InitCheck() == 0 ? data_->Initialize() : kOVFWResultGeneral;
  // The status unit is optional. Without it, Status returns an error and everything else works on
  // the data unit alone.
  if (r == 0 && statusUnit) {
    status_ = std::make_unique<OVFWLUNPort>(statusUnit, true, 2);
    r = status_->Initialize();
  }
  if (r != 0) {
    Terminate();
    return r;
  }
  initialized_ = true;
  return 0;
}

int32_t OVFWSBP2::Terminate() {
  if (open_) Close(0);
  status_.reset();
  data_.reset();
  lock_.reset();
  initialized_ = false;
  return 0;
}

int32_t OVFWSBP2::Open(int32_t arbitrationSeconds) {
  if (!initialized_) return kOVFWResultGeneral;
  dataCounter_ = statusCounter_ = 0;
  cancelled_ = abortSent_ = dataLoginAttempted_ = false;
  int32_t r = data_->Open(arbitrationSeconds);
  if (r == 0 && status_) r = status_->Open(arbitrationSeconds);
  if (r != 0) {
    open_ = true;  // so Close undoes what was opened
    Close(0);
    return r;
  }
  open_ = true;
  return 0;
}

int32_t OVFWSBP2::Login(OVFWLUNPort* unit, uint32_t limitTicks) {
  if (cancelled_) return -27;
  const uint32_t start = XTickCount();
  for (;;) {
    const int32_t r = unit->Login();
    // At least one attempt is made whatever the limit. Just the busy answer is repeated; success
    // and other errors return at once.
    if (r != kOVFWResultBusy || XTickCount() - start >= limitTicks) return r;
    if (SleepCancellable(kLoginRetryMs) != 0) return -27;
  }
}

int32_t OVFWSBP2::OpenLUN0() {
  // One login attempt is made per Open. After a failed one, later calls return 0 here and go
  // straight on to the transfer.
  if (dataLoginAttempted_.exchange(true)) return 0;
  if (!data_->IsOpen() || data_->IsLogin()) return 0;
  const int32_t r = Login(data_.get(), kLoginTicks);
  // A login can report an error and still be held, so it is given back.
  if (r != 0 && data_->IsLogin()) data_->Logout();
  return r;
}

// Moves a buffer with 12-byte command blocks and counts the bytes done in length. A write goes on
// until the residual is 0; a read ends after one exchange, however short. After an error or a
// cancel, length keeps what earlier rounds moved.
int32_t OVFWSBP2::DoTransaction(OVFWLUNPort* unit, uint16_t* counter, uint8_t* buffer, int32_t* length,
                                int direction) {
  if (!unit || !buffer || !counter || !length || *length <= 0) return kOVFWResultGeneral;
  const uint32_t requested = static_cast<uint32_t>(*length);
  *length = 0;
  uint8_t block[12] = {static_cast<uint8_t>(direction ? kCommandWrite : kCommandRead), 0,
                       static_cast<uint8_t>(*counter >> 8), static_cast<uint8_t>(*counter)};
  // The number is taken once per call, so the repeats of a partial write carry the same one and
  // differ in the length field.
  ++*counter;
  std::vector<uint32_t> bounce;
  uint32_t offset = 0;
  for (;;) {
    const uint32_t remaining = requested - offset;
    // The length of this round goes out high byte first: 1000 becomes 00 00 03 E8. After 700 bytes
    // are taken it is 300, or 00 00 01 2C.
    block[4] = static_cast<uint8_t>(remaining >> 24);
    block[5] = static_cast<uint8_t>(remaining >> 16);
    block[6] = static_cast<uint8_t>(remaining >> 8);
    block[7] = static_cast<uint8_t>(remaining);
    uint8_t* at = buffer + offset;
    // A partial write can make the next address unaligned, so this is decided in each round and
    // the bounce buffer is resized to the rest.
    const bool aligned = reinterpret_cast<uintptr_t>(at) % 4 == 0;
    if (!aligned) {
      bounce.resize((size_t(remaining) + 3) / 4);
      if (direction) std::memcpy(bounce.data(), at, remaining);
    }
    uint8_t* io = aligned ? at : reinterpret_cast<uint8_t*>(bounce.data());
    uint32_t residual = remaining;
    const int32_t r = unit->DoTransaction(block, sizeof block, io, &residual, nullptr, nullptr, direction ? 1 : 0);
    if (r != 0) return r;
    // A residual beyond what was asked is no count of ours to trust.
    if (residual > remaining) return -1;
    const uint32_t moved = remaining - residual;
    if (!direction && !aligned) std::memcpy(at, io, moved);
    *length += static_cast<int32_t>(moved);
    if (!direction || residual == 0) return 0;
    offset += moved;
    if (SleepCancellable(kResendMs) != 0) return -27;
  }
}

int32_t OVFWSBP2::Write(void* buffer, int32_t* length) {
  if (!open_ || !buffer || !length || *length <= 0) return -50;
  if (cancelled_) return -27;
  const int32_t r = OpenLUN0();
  if (r != 0) return r;
  return DoTransaction(data_.get(), &dataCounter_, static_cast<uint8_t*>(buffer), length, 1);
}

int32_t OVFWSBP2::Read(void* buffer, int32_t* length) {
  if (!open_ || !buffer || !length || *length <= 0) return -50;
  if (cancelled_) return -27;
  const int32_t r = OpenLUN0();
  if (r != 0) return r;
  return DoTransaction(data_.get(), &dataCounter_, static_cast<uint8_t*>(buffer), length, 0);
}

// Reads one status block of up to 256 bytes. The buffer must hold all 256, as it is cleared up
// front and again on failure or when nothing arrives.
int32_t OVFWSBP2::Status(uint8_t* buffer) {
  if (!buffer) return -50;
  std::memset(buffer, 0, kStatusBytes);
  if (!status_) return kOVFWResultGeneral;
  if (cancelled_) return -27;
  if (!open_) return -50;
  // Taken before the login, so time spent logging in counts against the 100 ms.
  const XGTimerValue deadline = XGTimerGetTimeFromCurrent(kStatusDeadlineMs);
  int32_t r = Login(status_.get(), kLoginTicks);
  int32_t got = 0;
  if (r == 0) {
    for (int empty = 0;;) {
      got = kStatusBytes;
      r = DoTransaction(status_.get(), &statusCounter_, buffer, &got, 0);
      if (r != 0 || got > 0) break;
      OVSleep(kStatusRetryMs);
      // Both conditions must hold: three empty reads and a passed deadline. Three waits of 20 ms
      // make about 60 ms, so a fast login is followed by further tries until 100 ms are over.
      if (++empty >= kStatusEmptyTries && XGTimerIsFiredWithEnd(deadline)) break;
      if (cancelled_) {
        r = -27;
        break;
      }
    }
  }
  // The login is given back on failure too. A logout error is reported only if the read itself
  // went well.
  if (status_->IsLogin()) {
    const int32_t out = status_->Logout();
    if (r == 0) r = out;
  }
  if (r != 0 || got <= 0) std::memset(buffer, 0, kStatusBytes);
  return r;
}

int32_t OVFWSBP2::Cancel() {
  if (!lock_) return 0;
  lock_->Lock();
  // The first cancel after an Open sends the aborts; repeated calls do nothing. Setting the flag
  // first stops waiting loops from starting another exchange.
  if (!cancelled_) {
    cancelled_ = true;
    if (data_ && data_->IsOpen() && !abortSent_.exchange(true)) data_->Cancel(1);
    if (status_ && status_->IsOpen()) status_->Cancel(0);
  }
  lock_->Unlock();
  return 0;
}

void OVFWSBP2::CancelOpen() {
  if (data_) data_->CancelOpen();
  if (status_) status_->CancelOpen();
}

int32_t OVFWSBP2::Close(int kill) {
  if (!initialized_) return 0;
  if (kill == 1) {
    Cancel();
  } else {
    lock_->Lock();  // waits out a cancel in progress
    lock_->Unlock();
  }
  // Each unit is logged out before it is closed. Only an existing login is ended, since the data
  // unit may never have been used.
  if (data_->IsLogin()) data_->Logout();
  if (status_) {
    if (status_->IsLogin()) status_->Logout();
    status_->Close();
  }
  data_->Close();
  open_ = false;
  return 0;
}

int32_t OVFWSBP2::GetDeviceID(uint8_t* buffer, uint32_t* length) {
  return data_ ? data_->GetDeviceID(buffer, length) : -1;
}
