// The FireWire printer port over the SBP-2 and PPDT units.
#include "ioplex/firewire/fw_port.h"

#include <chrono>
#include <cstring>
#include <new>

#include "ioplex/address.h"
#include "ioplex/os_version.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/firewire.h"

namespace {

constexpr const char* kLUNClass = "IOFireWireSBP2LUN";
constexpr int32_t kSearchFailed = -1;
constexpr int32_t kCancelled = -27;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(plat::now()).count();
}

}  // namespace

OVFWControlPort::~OVFWControlPort() { OVFWControlPort::Terminate(); }

// Returns a counted copy, so a unit in use outlives a Terminate on another thread, and the mutex
// is not held during long transfers.
std::shared_ptr<OVFWSBP2PPDT> OVFWControlPort::Unit() const {
  std::lock_guard lk(unitMutex_);
  return unit_;
}

void OVFWControlPort::ReleaseServices() {
  services_[0].reset();
  services_[1].reset();
}

// Sleeps in short steps so that a cancel is noticed after about one step; the last check also
// catches one that arrives as the time runs out.
int32_t OVFWControlPort::SleepWithCancel(uint32_t ms) {
  const XGTimerValue end = XGTimerGetTimeFromCurrent(ms);
  while (!XGTimerIsFiredWithEnd(end)) {
    if (cancel_.load()) return kCancelled;
    OVSleep(kCancelPollMs);
  }
  return cancel_.load() ? kCancelled : 0;
}

// Drops the old unit and forgets earlier cancels, then searches in several passes with pauses, so
// a printer that appears late can still be found.
int32_t OVFWControlPort::Initialize(const plat::Value& guid) {
  OVFWControlPort::Terminate();
  cancel_ = false;
  for (int pass = 1; pass <= kSearchPasses; ++pass) {
    OVFWMatchPort match;
    OVFWService kept[2];
    uint32_t kind = 0;
    for (const OVFWService& service : plat::firewire::bus().services(kLUNClass)) {
      uint32_t lun = 0, protocol = 0;
      if (match.MatchTarget(service, guid, &lun, &protocol) != 0) continue;
      // An SBP-2 printer counts as found only when units 0 and 1 are both seen in the same pass; a
      // repeated unit number is ignored.
      if (protocol == kOVFWProtocolSBP2 && lun <= 1 && !kept[lun]) {
        kept[lun] = service;
        if (kept[0] && kept[1]) {
          kind = kOVFWProtocolSBP2;
          break;
        }
      } else if (protocol == kOVFWProtocolPPDT) {
        // One service is enough for PPDT, so a half-found SBP-2 pair is discarded.
        kept[0] = service;
        kept[1].reset();
        kind = kOVFWProtocolPPDT;
        break;
      }
    }
    if (kind != 0) {
      std::shared_ptr<OVFWSBP2PPDT> unit;
      int32_t r = kSearchFailed;
      if (kind == kOVFWProtocolSBP2) {
        // With nothrow, a failed allocation leaves r at kSearchFailed instead of throwing.
        auto sbp2 = std::shared_ptr<OVFWSBP2>(new (std::nothrow) OVFWSBP2());
        if (sbp2) r = sbp2->Initialize(kept[0], kept[1]);
        unit = sbp2;
      } else {
        auto ppdt = std::shared_ptr<OVFWPPDT>(new (std::nothrow) OVFWPPDT());
        if (ppdt) r = ppdt->Initialize(kept[0]);
        unit = ppdt;
      }
      services_[0] = kept[0];
      services_[1] = kept[1];
      if (!unit || r != 0) {
        // The unit is not in unit_ yet, so the port's own Terminate would not reach it.
        if (unit) unit->Terminate();
        OVFWControlPort::Terminate();
        return unit ? r : kSearchFailed;
      }
      {
        // Published only once initialized, so other threads get either no unit or one that is
        // ready.
        std::lock_guard lk(unitMutex_);
        unit_ = std::move(unit);
      }
      protocol_ = kind;
      return 0;
    }
    if (pass == kSearchPasses) break;
    if (SleepWithCancel(kSearchPauseMs) != 0) {
      OVFWControlPort::Terminate();
      return kCancelled;
    }
  }
  OVFWControlPort::Terminate();
  return kSearchFailed;
}

// Takes the unit out under the mutex and shuts it down outside it, so Unit() never waits for a
// slow shutdown.
int32_t OVFWControlPort::Terminate() {
  std::shared_ptr<OVFWSBP2PPDT> unit;
  {
    std::lock_guard lk(unitMutex_);
    unit = std::move(unit_);
    unit_.reset();
  }
  ReleaseServices();
  protocol_ = 0;
  // New cancels find no unit now; one already inside it is waited for.
  if (unit) {
    { std::unique_lock gate(cancelGate_); }
    unit->Terminate();
  }
  return 0;
}

int32_t OVFWControlPort::Open() {
  const auto unit = Unit();
  if (!unit) return kNoUnitOpen;
  return unit->Open(arbitrationSeconds_);
}

// Keeps the unit for another Open, but resets the arbitration time, so SetArbitrationTimeout must
// be called again before each Open that needs it.
int32_t OVFWControlPort::Close(int kill) {
  if (const auto unit = Unit()) unit->Close(kill);
  arbitrationSeconds_ = -1;
  cancel_ = false;
  return 0;
}

int32_t OVFWControlPort::Cancel() {
  // Set before the gate and the unit lookup, so a search still pausing in SleepWithCancel stops
  // even though no unit exists yet.
  cancel_ = true;
  // Shared, so cancels can run side by side; Terminate takes the gate exclusively to wait for
  // them.
  std::shared_lock gate(cancelGate_);
  const auto unit = Unit();
  return unit ? unit->Cancel() : kSearchFailed;
}

// *length is overwritten with the unit's count even when the write fails.
int32_t OVFWControlPort::Write(void* buffer, long* length) {
  const auto unit = Unit();
  if (!unit || !length) return kSearchFailed;
  int32_t n = static_cast<int32_t>(*length);
  const int32_t r = unit->Write(buffer, &n);
  *length = n;
  return r;
}

int32_t OVFWControlPort::Read(void* buffer, long* length) {
  const auto unit = Unit();
  if (!unit || !length) return kSearchFailed;
  // ForceUniD blocks reads for SBP-2 only; PPDT reads still go through.
  if (protocol_.load() == kOVFWProtocolSBP2 && forceUniD_) return kSearchFailed;
  int32_t n = static_cast<int32_t>(*length);
  const int32_t r = unit->Read(buffer, &n);
  *length = n;
  return r;
}

int32_t OVFWControlPort::GetDeviceID(void* buffer, long* length) {
  const auto unit = Unit();
  // A negative length would turn into a huge unsigned size in the cast below.
  if (!unit || !length || *length < 0) return kSearchFailed;
  uint32_t n = static_cast<uint32_t>(*length);
  const int32_t r = unit->GetDeviceID(static_cast<uint8_t*>(buffer), &n);
  *length = n;
  return r;
}

int32_t OVFWControlPort::Status(char* status256) {
  const auto unit = Unit();
  if (!unit || !status256 || protocol_.load() != kOVFWProtocolSBP2 || forceUniD_) return kSearchFailed;
  // The cast relies on the protocol check above: Initialize pairs kOVFWProtocolSBP2 with an
  // OVFWSBP2 only.
  return static_cast<OVFWSBP2*>(unit.get())->Status(reinterpret_cast<uint8_t*>(status256));
}

int32_t OVFWControlPort::GetInfo(_IOMInfo* info) {
  if (!info) return kSearchFailed;
  std::memset(info, 0, sizeof(*info));
  info->ioType = 2;
  info->reverse = 1;
  // Depends on a completed Initialize; before that protocol_ is 0 and the type reads as 0.
  info->packetType = protocol_.load() == kOVFWProtocolPPDT ? 1 : 0;
  info->flag = 1;
  return 0;
}

int32_t OVFWControlPort::SetOperateMode(int32_t mode, uint32_t value) {
  const auto unit = Unit();
  if (!unit || protocol_.load() != kOVFWProtocolPPDT) return kSearchFailed;
  return static_cast<OVFWPPDT*>(unit.get())->SetOperateMode(mode, value);
}

int32_t OVFWControlPort::SetArbitrationTimeout(long seconds) {
  arbitrationSeconds_ = static_cast<int32_t>(seconds);
  return 0;
}

int32_t OVFWControlPort::MakeFireWireList(MakeFireWireListCallBack callback, void* context) {
  // One matcher serves the whole walk, because it remembers the first unit of a printer until the
  // second turns up.
  OVFWMatchPort match;
  for (const OVFWService& service : plat::firewire::bus().services(kLUNClass)) {
    plat::Value guid, model, deviceID;
    uint32_t protocol = 0;
    // Skips held-back units as well as foreign devices, so a two-unit printer is reported once.
    if (match.CreateTargetInfo(service, &guid, &model, &protocol, &deviceID) != 0) continue;
    _MakeFireWireListCallBackResult result;
    result.address = IoplexAddressCreate(kIoplexNativeFireWire, model, guid);
    if (result.address.isNull()) continue;
    result.ppdt = protocol == kOVFWProtocolPPDT ? 1 : 0;
    result.deviceID = deviceID;
    if (callback) callback(context, &result);
  }
  return 0;
}

int32_t OVFWControlPort::ForceUniD() {
  // Neither Close nor Terminate clears this.
  forceUniD_ = true;
  return 0;
}

void OVFWControlPort::CancelOpen() {
  if (const auto unit = Unit()) unit->CancelOpen();
}

OVFWPort::OVFWPort() : oldSystem_(OSVersion() <= kOldSystemLimit), dropMs_(NowMs()) {}

OVFWPort::~OVFWPort() { OVFWPort::Terminate(); }

// Only records the target; the search for the printer waits until Open.
int32_t OVFWPort::Initialize(const plat::Value& guid) {
  quickTerminate_ = false;
  if (guid.isNull()) return kNoUnitOpen;
  target_ = guid;
  rebuild_ = true;
  dropMs_ = NowMs();
  return 0;
}

int32_t OVFWPort::Terminate() {
  OVFWControlPort::Terminate();
  if (!target_.isNull()) {
    target_ = plat::Value();
    rebuild_ = true;
    dropMs_ = NowMs();
  }
  return 0;
}

// Searches for the printer when rebuild_ is set, then opens the unit. A failure at either step
// releases the unit, so the next Open starts with a new search.
int32_t OVFWPort::Open() {
  if (target_.isNull()) return kNoUnitOpen;
  if (rebuild_) {
    if (oldSystem_) {
      const int64_t since = NowMs() - dropMs_;
      if (since >= 0 && since / 1000 <= 2 && SleepWithCancel(static_cast<uint32_t>(since)) != 0) {
        Close(0);
        return -27;
      }
    }
    // The base class is named because this class's own Initialize would only record the target.
    const int32_t r = OVFWControlPort::Initialize(target_);
    if (r != 0) {
      rebuild_ = true;
      Close(0);
      return r;
    }
  }
  const int32_t r = OVFWControlPort::Open();
  if (r != 0) {
    // Must come before Close, which releases the unit only when rebuild_ or quickTerminate_ is
    // set.
    rebuild_ = true;
    Close(0);
    return r;
  }
  // Only old systems keep the unit between opens; elsewhere rebuild_ stays true, so each Close
  // releases it and the next Open searches again.
  if (oldSystem_ && !quickTerminate_.load()) rebuild_ = false;
  return 0;
}

int32_t OVFWPort::Close(int kill) {
  if (!target_.isNull()) {
    OVFWControlPort::Close(kill);
    if (rebuild_ || quickTerminate_.load()) {
      // The base version keeps target_, which the next Open needs to find the printer again.
      OVFWControlPort::Terminate();
      rebuild_ = true;
      dropMs_ = NowMs();
    }
  }
  // A quick terminate counts for one Close only.
  quickTerminate_ = false;
  return 0;
}

// A failed transfer does not drop the unit at once; it makes the next Close release it. Calls
// refused because of ForceUniD count as failures too.
int32_t OVFWPort::Note(int32_t result) {
  if (result != 0) rebuild_ = true;
  return result;
}

int32_t OVFWPort::Write(void* buffer, long* length) { return Note(OVFWControlPort::Write(buffer, length)); }
int32_t OVFWPort::Read(void* buffer, long* length) { return Note(OVFWControlPort::Read(buffer, length)); }
int32_t OVFWPort::Status(char* status256) { return Note(OVFWControlPort::Status(status256)); }

int32_t OVFWPort::MakeFireWireList(MakeFireWireListCallBack callback, void* context) {
  return OVFWControlPort::MakeFireWireList(callback, context);
}

// Takes effect at the next Close. Call it after Initialize, which clears the flag.
void OVFWPort::SetQuickTerminate() { quickTerminate_ = true; }
