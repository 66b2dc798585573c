/*
 * Runs printer commands over an SBP-2 login on a FireWire logical unit, using a small pool of
 * reusable ORBs. Initialize must come before Open, Open before Login, and Login before
 * DoTransaction, which reserves an ORB, fills it, appends it and waits on it. Answers come back
 * through callbacks that set the ORB's state and signal the waiting thread. Bus resets suspend the
 * ORBs, and their waiting threads append them again after the reconnect. Three rules hold this
 * together: the transaction lock covers set-up and append, the append lock covers the pending
 * list, and an ORB the printer may still run is abandoned rather than reused.
 */
#include <cstdlib>
#include <cstring>

#include "ioplex/firewire/config_rom.h"
#include "ioplex/firewire/lun_port.h"
#include "ioplex/os_version.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace fw = plat::firewire;

namespace {
std::atomic<int32_t> gNativeCPUType{0x4000};  // not one of the old small-payload CPUs

constexpr uint32_t kPayloadLarge = 2048, kPayloadSmall = 512;
constexpr int32_t kLastSmallPayloadCPU = 267;
constexpr int32_t kLastSmallPayloadOS = 100699;
// Tick limits here count 60 to the second, as the conversion in Open shows: 180 is 3 seconds, 30
// is half a second, 300 is 5 seconds and 600 is 10.
constexpr uint32_t kDefaultBusyOpenTicks = 180;
constexpr uint32_t kOpenRetryTicks = 30;
constexpr int kOpenOtherErrorTries = 3;
constexpr uint32_t kLoginLockMs = 1000, kLoginLockPollMs = 2;
constexpr int32_t kSubmitFailedWaitMs = 1000, kCompletionWaitMs = 10000;
constexpr uint32_t kLogoutTicks = 600;
constexpr int kLogoutAttempts = 10;
constexpr uint32_t kFreeORBTicks = 300;
constexpr uint32_t kAppendTicks = 600;
constexpr uint32_t kBusResetRetryTicks = 30;
// One quadlet write to the printer's fetch agent; a printer that never answers it is gone.
constexpr int32_t kFetchAgentWriteMs = 3000;
constexpr uint32_t kAbortTicks = 240;
constexpr auto kTransactionSpacing = std::chrono::milliseconds(10);
constexpr uint32_t kCommandTimeout = 0;
constexpr auto kLeaveWait = std::chrono::seconds(30);

bool TicksPassed(uint32_t since, uint32_t ticks) { return XTickCount() - since >= ticks; }
// Needs a full 8-byte block, response bits 4 and 5 of the first byte clear, and a zero second
// byte. The top two bits are ignored: 0xC1 0x00 passes, while 0x11 0x00 fails because bit 4 is
// set.
bool BlockSaysOK(const uint8_t* b, uint32_t n) { return b && n >= 8 && ((b[0] >> 4) & 3) == 0 && b[1] == 0; }
}  // namespace

int32_t OVFWNativeCPUType() { return gNativeCPUType.load(std::memory_order_relaxed); }
// The constructor reads this value once to pick the payload size, so a later change does not
// affect a port that already exists.
void OVFWSetNativeCPUType(int32_t type) { gNativeCPUType.store(type, std::memory_order_relaxed); }

OVFWLUNPort::OVFWLUNPort(const OVFWService& service, bool exclusiveLogin, uint32_t extraORBs)
    : service_(service), exclusiveLogin_(exclusiveLogin), extraORBs_(extraORBs) {
  const int32_t os = OSVersion();
  // The small payload needs both an old system and an old CPU type. With the default type 0x4000
  // (16384, above 267) the result is 2048 on every system.
  maxPayload_ = (os <= kLastSmallPayloadOS && OVFWNativeCPUType() <= kLastSmallPayloadCPU) ? kPayloadSmall
                                                                                           : kPayloadLarge;
  // False only from 100500 through 100599. There Cancel skips the abort request and just wakes the
  // waiters.
  managementAllowed_ = os < 100500 || os >= 100600;
}

OVFWLUNPort::~OVFWLUNPort() { Terminate(); }

int32_t OVFWLUNPort::Initialize() {
  // The three locks built with 1 are also waited on and signalled by the login, logout and append
  // paths. The transaction lock, built with 0, is used purely for mutual exclusion.
  appendLock_ = std::make_unique<CThread>(1);
  loginLock_ = std::make_unique<CThread>(1);
  logoutLock_ = std::make_unique<CThread>(1);
  transactionLock_ = std::make_unique<CThread>(0);
  runLoop_ = std::make_unique<XRunLoop>(false);
  if (appendLock_->InitCheck() || loginLock_->InitCheck() || logoutLock_->InitCheck() ||
      transactionLock_->InitCheck() || runLoop_->OpenResult() != 0) {
    // initialized_ is still false here, so the Close inside Terminate returns at once and only the
    // members created so far are dropped.
    Terminate();
    return kOVFWResultGeneral;
  }
  unit_ = service_ ? service_->createLogicalUnit() : nullptr;
  if (!unit_) {
    Terminate();
    return kOVFWResultGeneral;
  }
  initialized_ = true;
  return 0;
}

void OVFWLUNPort::Terminate() {
  // Close still uses the unit, the run loop and the locks, so it has to run before they are reset.
  // Clearing initialized_ afterwards turns any later Close into a no-op.
  Close();
  initialized_ = false;
  unit_.reset();
  runLoop_.reset();
  appendLock_.reset();
  loginLock_.reset();
  logoutLock_.reset();
  transactionLock_.reset();
}

// Close leaves closing_ set, and a cancel or failed reconnect leaves its flag set too. Without
// this reset a reopened port would refuse every transfer.
void OVFWLUNPort::InitParameter() {
  for (auto* f : {&open_, &unitOpened_, &dispatcherAdded_, &closing_, &loggedIn_, &loginValid_,
                  &fetchAgentRunning_, &reconnecting_, &suspended_, &reconnectFailed_, &cancelled_,
                  &appendInProgress_, &abortInProgress_, &fetchAgentResetRequested_}) {
    f->store(false);
  }
  fetchAgentWriteStatus_ = 0;
  pending_ = nullptr;
  lastAppended_ = nullptr;
}

int32_t OVFWLUNPort::Open(int32_t arbitrationSeconds) {
  // A cancel that came just before this open still ends it; one for an open that has
  // ended is spent.
  const uint64_t thisOpen = opensEnded_.load();
  struct EndOfOpen {
    std::atomic<uint64_t>& ended;
    ~EndOfOpen() { ended.fetch_add(1); }
  } endOfOpen{opensEnded_};
  const auto openCancelled = [&] { return cancelledOpen_.load() == thisOpen; };
  if (!initialized_) return kOVFWResultGeneral;
  if (open_) Close();
  InitParameter();
  // Negative selects the 3-second default, 5 gives 300 ticks, and 0 means no limit: an exclusive
  // unit is then retried until it opens or a cancel arrives.
  busyOpenLimitTicks_ = arbitrationSeconds < 0 ? kDefaultBusyOpenTicks : static_cast<uint32_t>(arbitrationSeconds) * 60;
  plat::RunLoop* loop = runLoop_->GetRunLoopRef();
  if (!loop) return kOVFWResultGeneral;
  unit_->setMessageCallback([this](uint32_t type) { Message(type); });
  int32_t r = unit_->addCallbackDispatcherToRunLoop(loop);
  if (r != 0) {
    Close();
    return r;
  }
  dispatcherAdded_ = true;

  const uint32_t start = XTickCount();
  // A unit held by someone else is retried until the time limit, any other error only up to the
  // third try. tries counts both kinds, so a different error on the fifth try ends the loop at
  // once.
  for (int tries = 1;; ++tries) {
    r = unit_->open();
    if (r == 0) break;
    if (r == kOVFWResultExclusive) {
      if (busyOpenLimitTicks_ != 0 && TicksPassed(start, busyOpenLimitTicks_)) break;
    } else if (tries >= kOpenOtherErrorTries) {
      break;
    }
    const uint32_t failedAt = XTickCount();
    // The half-second pause is cut into 50 ms sleeps so that a cancel is noticed quickly.
    while (!TicksPassed(failedAt, kOpenRetryTicks)) {
      if (cancelled_ || openCancelled()) {
        Close();
        return -27;
      }
      OVSleep(50);
    }
    // Catches a cancel that arrived during the last sleep, before the unit is opened again.
    if (cancelled_ || openCancelled()) {
      Close();
      return -27;
    }
  }
  if (r != 0) {
    Close();
    return r;
  }
  unitOpened_ = true;

  devicePort_ = std::make_unique<OVFWDevicePort>();
  // The device port borrows the unit's session, which is why Close drops it before closing the
  // unit.
  r = devicePort_->OpenWithSessionRef(service_, unit_->session());
  if (r != 0) {
    Close();
    return r;
  }
  login_ = unit_->createLogin();
  if (!login_) {
    Close();
    return kOVFWResultGeneral;
  }
  login_->setMaxPayloadSize(maxPayload_);
  login_->setLoginCallback([this](const fw::LoginCompleteParams& p) { LoginCompletion(p); });
  login_->setLogoutCallback([this](const fw::LoginCompleteParams& p) { LogoutCompletion(p); });
  login_->setUnsolicitedStatusNotify([this](const fw::NotifyParams& p) { UnsolicitedStatusNotify(p); });
  login_->setStatusNotify([this](const fw::NotifyParams& p) { StatusNotify(p); });
  login_->setFetchAgentResetCallback([this](int32_t s) { FetchAgentResetCompletion(s); });
  login_->setFetchAgentWriteCallback([this](int32_t s) { FetchAgentWriteCompletion(s); });
  if (exclusiveLogin_) login_->setLoginFlags(fw::kLoginExclusive);

  management_ = unit_->createManagementORB();
  if (!management_) {
    Close();
    return kOVFWResultGeneral;
  }
  management_->setCompletionCallback([this](int32_t s) { ManageCompletion(s); });
  management_->setCommandFunction(fw::kManagementAbortTaskSet);
  // The abort covers the task set of this login, so the login has to exist before the management
  // ORB is set up.
  management_->setManageeLogin(login_.get());

  r = AllocateNormalORB();
  // The run loop starts last, once the callbacks, the management ORB and the pool that the
  // handlers use are all in place.
  if (r != 0 || runLoop_->Run() != 0) {
    Close();
    return r != 0 ? r : kOVFWResultGeneral;
  }
  open_ = true;
  return 0;
}

void OVFWLUNPort::WaitForTransfersToLeave() {
  const plat::Duration giveUp = plat::deadlineAfter(kLeaveWait);
  // The wake-ups are repeated every millisecond because a transfer may only begin a wait after an
  // earlier round has passed it.
  while (inTransfer_.load() > 0) {
    if (appendLock_) {
      appendLock_->Lock();
      appendLock_->CancelOnly(0);
      appendLock_->Unlock();
    }
    for (auto& o : orbs_) {
      o->Lock();
      o->CancelOnly(0);
      o->Unlock();
    }
    if (plat::now() > giveUp) {
      plat::logError("FireWire unit: a transfer did not leave on close");
      break;
    }
    OVSleep(1);
  }
}

void OVFWLUNPort::Close() {
  if (!initialized_) return;
  // Set before the transfer count is read. DoTransaction raises the count first and tests this
  // flag second, so a starting transfer is either counted here or turns back by itself.
  closing_ = true;
  // Transfers still waiting are woken and leave before their ORBs go.
  WaitForTransfersToLeave();
  // Callbacks are cut off and the loop stopped before anything they touch is destroyed. The ORBs
  // then go before the login they were built on.
  if (dispatcherAdded_) unit_->removeCallbackDispatcherFromRunLoop();
  dispatcherAdded_ = false;
  if (runLoop_) runLoop_->Stop();
  DeallocateNormalORB();
  login_.reset();
  devicePort_.reset();
  management_.reset();
  if (unitOpened_) unit_->close();
  unitOpened_ = false;
  loggedIn_ = false;
  open_ = false;
}

int32_t OVFWLUNPort::AllocateNormalORB() {
  DeallocateNormalORB();
  // There is always one ORB more than requested, so extraORBs_ = 1 gives a pool of two.
  for (uint32_t i = 0; i < extraORBs_ + 1; ++i) {
    auto orb = std::make_unique<OVFWORB>(login_.get(), kCommandTimeout);
    if (orb->InitCheck() != 0) {
      DeallocateNormalORB();
      return kOVFWResultGeneral;
    }
    orbs_.push_back(std::move(orb));
  }
  return 0;
}

void OVFWLUNPort::DeallocateNormalORB() {
  // Both pointers refer into the pool and are cleared first, so neither is left dangling.
  pending_ = nullptr;
  lastAppended_ = nullptr;
  orbs_.clear();
}

// Compares addresses without following refCon, so a notification for something outside the pool
// yields null instead of a bad access.
OVFWORB* OVFWLUNPort::PoolORB(void* refCon) const {
  for (auto& o : orbs_) {
    if (o.get() == refCon) return o.get();
  }
  return nullptr;
}

// Submits the login and blocks until LoginCompletion signals. Failures after the first checks come
// back as busy, so a caller can tell them from a cancel (-27) or a lost connection.
int32_t OVFWLUNPort::Login() {
  if (!open_) return -50;
  if (reconnectFailed_) return kOVFWResultGeneral;
  if (cancelled_) return -27;
  if (suspended_) return kOVFWResultBusy;
  if (loginLock_->TryLock(kLoginLockMs, kLoginLockPollMs) != 0) return kOVFWResultBusy;
  loggedIn_ = false;
  loginValid_ = false;
  // A new login starts with an idle fetch agent, so the next ORB has to be handed over directly
  // instead of by doorbell.
  fetchAgentRunning_ = false;
  appendLock_->Lock();
  FreeAbandonedORBs();  // the old login's ORBs are gone with it
  pending_ = nullptr;
  lastAppended_ = nullptr;
  appendLock_->Unlock();
  // Cleared before the submit, otherwise a signal left from an earlier login could end the wait
  // too soon.
  loginLock_->ClearStateOnly(0);
  const int32_t r = login_->submitLogin();
  // Busy counts as a login already under way and gets the full 10-second wait. Other errors wait
  // at most one second for a late completion and then give up.
  if (r != 0 && r != kOVFWResultBusy) {
    loginLock_->WaitOnly(0, kSubmitFailedWaitMs);
    loginLock_->Unlock();
    return kOVFWResultBusy;
  }
  const int w = loginLock_->WaitOnly(0, kCompletionWaitMs);
  // The signal only says that an answer came; loginValid_ says that it was a good one.
  const bool ok = w == 0 && loginValid_;
  loginLock_->Unlock();
  if (!ok) return kOVFWResultBusy;
  loggedIn_ = true;
  reconnecting_ = false;
  return 0;
}

void OVFWLUNPort::LoginCompletion(const fw::LoginCompleteParams& p) {
  loginLock_->Lock();
  if (p.status == 0 && BlockSaysOK(p.statusBlock, p.statusBlockLength)) loginValid_ = true;
  // Signalled on failure as well, so Login returns at once instead of sitting out its timeout.
  loginLock_->SignalOnly(0);
  loginLock_->Unlock();
}

void OVFWLUNPort::LogoutCompletion(const fw::LoginCompleteParams& p) {
  const bool ok = p.status == 0 && BlockSaysOK(p.statusBlock, p.statusBlockLength);
  logoutLock_->Lock();
  if (ok) loginValid_ = false;
  logoutLock_->SignalOnly(0);
  logoutLock_->Unlock();
  // After a good logout the printer no longer holds any ORB, so abandoned ones can return to the
  // pool. The logout lock is released first, so the two locks are never nested here.
  if (ok) {
    appendLock_->Lock();
    FreeAbandonedORBs();
    appendLock_->Unlock();
  }
}

int32_t OVFWLUNPort::Logout() {
  if (open_) {
    const uint32_t start = XTickCount();
    // Only submitted logouts count as attempts. While suspended, or while the lock is taken, the
    // 10-second limit is what ends the loop. It is checked between attempts, so one long wait can
    // overrun it.
    for (int attempts = 0; attempts < kLogoutAttempts && !TicksPassed(start, kLogoutTicks) && !reconnectFailed_;) {
      if (suspended_) {
        OVSleep(10);
        continue;
      }
      if (logoutLock_->TryLock() != 0) {
        OVSleep(1);
        continue;
      }
      logoutLock_->ClearStateOnly(0);
      const int32_t r = login_->submitLogout();
      if (r != 0 && r != kOVFWResultBusy) {
        logoutLock_->WaitOnly(0, kSubmitFailedWaitMs);
      } else if (logoutLock_->WaitOnly(0, kCompletionWaitMs) == 0 && !loginValid_) {
        loggedIn_ = false;
        logoutLock_->Unlock();
        return 0;
      }
      logoutLock_->Unlock();
      ++attempts;
      OVSleep(10);
    }
  }
  // The port counts as logged out even when the printer never confirmed it.
  loggedIn_ = false;
  return kOVFWResultGeneral;
}

// Wakes a thread waiting for the fetch agent write as well as threads waiting on their ORBs. Each
// then looks at the flags and states to decide how to leave.
void OVFWLUNPort::CleanupTransaction() {
  if (!open_) return;
  appendLock_->Lock();
  appendLock_->CancelOnly(0);
  appendLock_->Unlock();
  for (auto& o : orbs_) {
    o->Lock();
    o->CancelOnly(0);
    o->Unlock();
  }
}

int OVFWLUNPort::GetFreeORBIndex() {
  const uint32_t start = XTickCount();
  for (;;) {
    OVFWORB* last = lastAppended_;
    for (size_t i = 0; i < orbs_.size(); ++i) {
      OVFWORB* o = orbs_[i].get();
      // A locked ORB is in use by another thread, so it is skipped rather than waited for.
      if (o->TryLock() != 0) continue;
      // The last appended ORB is held back even when free, because the printer's fetch agent reads
      // its link to find the next one after a doorbell. With two ORBs the transfers therefore
      // alternate.
      const bool free = o->GetState() == OVFWORB::kFree && !o->abandoned && o != last;
      // Reserving under the lock keeps two callers from getting the same index.
      if (free) o->SetState(OVFWORB::kReserved);
      o->Unlock();
      if (free) return static_cast<int>(i);
    }
    if (TicksPassed(start, kFreeORBTicks) || closing_) return -1;
    OVSleep(1);
  }
}

int32_t OVFWLUNPort::SetupORBData(int index, const void* command, uint32_t commandLength, void* data,
                                  uint32_t dataLength, uint32_t directionFlag) {
  if (cancelled_) return -27;
  if (!open_ || index < 0 || static_cast<size_t>(index) >= orbs_.size()) return kOVFWResultGeneral;
  OVFWORB* o = orbs_[static_cast<size_t>(index)].get();
  o->Lock();
  // Drops a signal left from the ORB's previous use, which would otherwise wake the new transfer
  // early.
  o->ClearStateOnly(0);
  const int r = o->SetupData(command, commandLength, data, dataLength, directionFlag);
  o->Unlock();
  // On failure the ORB stays reserved, and DoTransaction returns it to the pool.
  return r == 0 ? 0 : -1;
}

void OVFWLUNPort::EnqueueORBList(OVFWORB* orb) {
  orb->SetNext(nullptr);
  if (!pending_) {
    pending_ = orb;
    return;
  }
  OVFWORB* at = pending_;
  // The guard ends the walk after as many steps as the pool has ORBs, even if the links formed a
  // loop.
  for (size_t guard = 0; at->Next() && guard < orbs_.size(); ++guard) at = at->Next();
  at->SetNext(orb);
}

void OVFWLUNPort::DequeueORBList(OVFWORB* orb) {
  // Walk with a plain index: the list is at most the pool long.
  OVFWORB* prev = nullptr;
  OVFWORB* at = pending_;
  for (size_t guard = 0; at && guard <= orbs_.size(); ++guard) {
    if (at == orb) {
      if (prev) {
        prev->SetNext(at->Next());
      } else {
        pending_ = at->Next();
      }
      orb->SetNext(nullptr);
      return;
    }
    prev = at;
    at = at->Next();
  }
}

// Caller holds the append lock.
void OVFWLUNPort::FreeAbandonedORBs() {
  // Called once the printer can no longer run these ORBs: at a new login, a good logout, a
  // finished abort or a bus reset. Until then their buffers must stay allocated, since the printer
  // may still access them.
  for (auto& o : orbs_) {
    o->Lock();
    if (o->abandoned) {
      o->releaseCommandBuffers();
      o->abandoned = false;
      o->SetState(OVFWORB::kFree);
      o->Unlock();
      DequeueORBList(o.get());
      if (lastAppended_ == o.get()) lastAppended_ = nullptr;
      continue;
    }
    o->Unlock();
  }
}

// Caller holds the ORB's lock.
int32_t OVFWLUNPort::AppendORB(OVFWORB* orb, bool enqueue) {
  const uint32_t start = XTickCount();
  bool first = true;
  for (;;) {
    // The caller already holds the ORB's lock, while FreeAbandonedORBs takes the append lock first
    // and ORB locks second. Trying instead of blocking avoids a deadlock between the two orders.
    while (appendLock_->TryLock() != 0) {
      if (reconnectFailed_ || closing_) return -27;
      if (TicksPassed(start, kAppendTicks)) return -1;
      OVSleep(1);
    }
    if (reconnectFailed_ || closing_) {
      appendLock_->Unlock();
      return -27;
    }
    // Nothing may be submitted during a reset or reconnect, nor while another append waits for its
    // fetch agent write. That wait gives up the append lock, so the flag is needed to keep others
    // out.
    if (reconnecting_ || suspended_ || appendInProgress_) {
      appendLock_->Unlock();
      if (TicksPassed(start, kAppendTicks)) return -1;
      OVSleep(1);
      continue;
    }
    appendInProgress_ = true;
    // Links the ORB only on the first pass, so a retry after a bus reset does not put it on the
    // list twice.
    if (first && enqueue) EnqueueORBList(orb);
    first = false;
    appendLock_->ClearStateOnly(0);
    // An idle fetch agent needs the ORB's address written to it. A running one follows the chain
    // and only needs the doorbell.
    const bool immediate = !fetchAgentRunning_;
    orb->SetImmediateFlag(immediate);
    int32_t r = login_->submitORB(orb->GetORBInterface());
    // A bus reset is not a failure yet: the lock is released for half a second and the submit
    // repeated, all within the 10-second limit.
    if (r == kOVFWResultBusReset) {
      appendInProgress_ = false;
      appendLock_->Unlock();
      const uint32_t at = XTickCount();
      while (!TicksPassed(at, kBusResetRetryTicks)) {
        if (TicksPassed(start, kAppendTicks)) return -1;
        if (cancelled_ || closing_) return -27;
        OVSleep(10);
      }
      continue;
    }
    if (r == 0) {
      // Set before the ORB's lock is released, so that a fast completion overwrites this state and
      // not the other way round.
      orb->SetState(OVFWORB::kAppended);
      fetchAgentRunning_ = true;
      if (!immediate) {
        lastAppended_ = orb;
        orb->Unlock();
        login_->ringDoorbell();
        orb->Lock();
      } else {
        fetchAgentWriteStatus_ = 1;  // not answered yet
        // The completion handler needs the ORB's lock, and the status may arrive before the write
        // is answered, so the lock is not held during the wait.
        orb->Unlock();
        appendLock_->WaitOnly(0, kFetchAgentWriteMs);
        orb->Lock();
        const int32_t s = fetchAgentWriteStatus_;
        // Still 1 means that no answer came, whether the wait timed out or was cancelled; the
        // flags tell which.
        if (s == 1) {
          r = cancelled_ || closing_ ? -27 : kOVFWResultGeneral;
        } else {
          r = s;
        }
        if (r == 0) lastAppended_ = orb;
      }
    }
    appendInProgress_ = false;
    appendLock_->Unlock();
    return r;
  }
}

void OVFWLUNPort::FetchAgentWriteCompletion(int32_t status) {
  appendLock_->Lock();
  // 1 is reserved for "not answered yet", so a real status of 1 is turned into a general error.
  fetchAgentWriteStatus_ = status == 1 ? kOVFWResultGeneral : status;
  appendLock_->SignalOnly(0);
  appendLock_->Unlock();
}

// Appends a prepared ORB, waits for its end and cleans up. It gives up the transaction lock right
// after the append, so another thread can queue its command while this one waits.
int32_t OVFWLUNPort::TransferORB(int index, uint32_t* residual, uint8_t* statusBlock, uint32_t* statusLength,
                                 bool* transactionLockHeld) {
  if (cancelled_) return -27;
  if (!open_ || index < 0 || static_cast<size_t>(index) >= orbs_.size()) return kOVFWResultGeneral;
  OVFWORB* o = orbs_[static_cast<size_t>(index)].get();
  auto releaseTransaction = [&] {
    if (transactionLockHeld && *transactionLockHeld) {
      lastRelease_ = plat::now();
      transactionLock_->Unlock();
      *transactionLockHeld = false;
    }
  };
  o->Lock();
  if (o->BuildORB() != 0) {
    o->SetState(OVFWORB::kFree);
    o->Unlock();
    releaseTransaction();
    return -1;
  }
  // Compared again at the end: a changed count means the printer dropped its task set in between
  // and no longer holds this ORB.
  const uint64_t abortsAtStart = abortCount_;
  int32_t r = AppendORB(o, true);
  releaseTransaction();
  bool done = false;
  if (r == 0) {
    for (;;) {
      const int w = o->WaitOnly(0, 0);
      const int32_t state = o->GetState();
      // The state decides, since a wake-up can mean completion, resume or cancel. Completion is
      // tested first so that a result arriving together with a cancel is kept.
      if (state == OVFWORB::kCompleted) {
        r = o->GetError();
        done = true;
        break;
      }
      if (w == -27 || cancelled_ || closing_ || reconnectFailed_) {
        r = -1;
        break;
      }
      // A bus reset took the ORB from the printer, so it is appended again. It is still on the
      // pending list, hence no second enqueue.
      if (state == OVFWORB::kSuspended) {
        r = AppendORB(o, false);
        if (r != 0) break;
        continue;
      }
      if (state != OVFWORB::kAppended) {
        r = -1;
        break;
      }
      // Woken for a resume while still at the printer: keep waiting.
    }
  }
  if (done) {
    const uint32_t res = o->GetResidual();
    if (residual) *residual = res;
    // Only the bytes that arrived are copied: 512 requested with a residual of 112 copies 400. The
    // length test keeps the subtraction from going below zero.
    if (o->GetDirection() == OVFWORB::kFromPrinter && o->CallerData() && res < o->DataLength()) {
      std::memcpy(o->CallerData(), o->Data(), o->DataLength() - res);
    }
    if (r == 0 && statusBlock && statusLength && *statusLength > 0) o->GetStatusBlock(statusBlock, statusLength);
  }
  // An ORB the printer may still run keeps its buffers and stays out of the pool.
  const bool atPrinter = !done && o->GetState() == OVFWORB::kAppended && abortCount_ == abortsAtStart && loggedIn_;
  if (atPrinter) {
    // From here the ORB belongs to whichever comes first, its late completion or
    // FreeAbandonedORBs.
    o->abandoned = true;
    o->Unlock();
    return r;
  }
  o->releaseCommandBuffers();
  o->Unlock();
  // The ORB's lock is dropped before the append lock is taken, to keep the lock order. The state
  // becomes free only after unlinking, or another thread could reserve an ORB that is still on the
  // list.
  appendLock_->Lock();
  DequeueORBList(o);
  appendLock_->Unlock();
  o->Lock();
  o->SetState(OVFWORB::kFree);
  o->Unlock();
  return r;
}

// On entry *dataLength is the buffer size, and on success it becomes the residual, not the count
// transferred: 512 requested and 400 received gives 112. After a failed transfer it is 0. A buffer
// in use must be 4-byte aligned, or -50 is returned with nothing changed.
int32_t OVFWLUNPort::DoTransaction(const void* command, uint32_t commandLength, void* data, uint32_t* dataLength,
                                   uint8_t* statusBlock, uint32_t* statusLength, uint32_t directionFlag) {
  if (!open_ || reconnectFailed_) return kOVFWResultGeneral;
  const uint32_t requested = data && dataLength ? *dataLength : 0;
  if (requested > 0 && reinterpret_cast<uintptr_t>(data) % 4 != 0) return -50;
  if (dataLength) *dataLength = 0;
  struct InTransfer {
    std::atomic<int32_t>& n;
    explicit InTransfer(std::atomic<int32_t>& c) : n(c) { ++n; }
    ~InTransfer() { --n; }
  } inTransfer(inTransfer_);
  if (closing_) return kOVFWResultGeneral;

  transactionLock_->Lock();
  bool held = true;
  // Keeps about 10 ms between one release and the next set-up. The minimum value marks that no
  // transaction has run yet, and testing it first avoids an overflowing subtraction.
  if (lastRelease_ != plat::Duration::min() && plat::now() - lastRelease_ < kTransactionSpacing) OVSleep(10);
  const int index = GetFreeORBIndex();
  if (index < 0) {
    lastRelease_ = plat::now();
    transactionLock_->Unlock();
    return kOVFWResultGeneral;
  }
  int32_t r = SetupORBData(index, command, commandLength, requested ? data : nullptr, requested, directionFlag);
  uint32_t residual = 0;
  if (r == 0) r = TransferORB(index, &residual, statusBlock, statusLength, &held);
  // Still held means the transfer ended before its append stage, so both the reserved ORB and the
  // lock are given back here.
  if (held) {
    OVFWORB* o = orbs_[static_cast<size_t>(index)].get();
    o->Lock();
    if (o->GetState() != OVFWORB::kFree && !o->abandoned) o->SetState(OVFWORB::kFree);
    o->Unlock();
    lastRelease_ = plat::now();
    transactionLock_->Unlock();
  }
  if (r == 0 && dataLength) *dataLength = residual;
  return r;
}

void OVFWLUNPort::CompleteTransferORB(OVFWORB* orb, int32_t result, const uint8_t* status, uint32_t length) {
  orb->Lock();
  // The caller of an abandoned ORB has already returned, so there is nobody to signal. The late
  // answer just lets the buffers and the ORB go.
  if (orb->abandoned) {
    orb->releaseCommandBuffers();
    orb->abandoned = false;
    orb->Unlock();
    appendLock_->Lock();
    DequeueORBList(orb);
    appendLock_->Unlock();
    orb->Lock();
    orb->SetState(OVFWORB::kFree);
    orb->Unlock();
    return;
  }
  orb->SetStatusBlock(status, static_cast<int32_t>(length));
  orb->releaseCommandBuffers();
  orb->SetError(result);
  // Status, error and state are all set under the lock before the signal, so the woken thread sees
  // a complete result.
  orb->SetState(OVFWORB::kCompleted);
  orb->SignalOnly(0);
  orb->Unlock();
}

// Marks the ORBs without waking anyone; their threads sleep on until ResumeALLORB signals them.
// Completed ORBs keep their results.
void OVFWLUNPort::SuspendALLORB() {
  for (auto& o : orbs_) {
    o->Lock();
    const int32_t s = o->GetState();
    if (s == OVFWORB::kBuilt || s == OVFWORB::kAppended) o->SetState(OVFWORB::kSuspended);
    o->Unlock();
  }
}

void OVFWLUNPort::ResumeALLORB() {
  for (auto& o : orbs_) {
    o->Lock();
    const int32_t s = o->GetState();
    // Woken threads append suspended ORBs again. One that finds its ORB still appended simply goes
    // back to waiting.
    if (s == OVFWORB::kSuspended || s == OVFWORB::kAppended) o->SignalOnly(0);
    o->Unlock();
  }
}

void OVFWLUNPort::FailedALLORB() {
  for (auto& o : orbs_) {
    o->Lock();
    const int32_t s = o->GetState();
    if (s == OVFWORB::kBuilt || s == OVFWORB::kAppended || s == OVFWORB::kSuspended) {
      // Ends these ORBs as completed with -1, so their threads clean up normally instead of
      // abandoning them.
      o->SetError(-1);
      o->SetState(OVFWORB::kCompleted);
      o->SignalOnly(0);
    }
    o->Unlock();
  }
}

void OVFWLUNPort::StatusNotify(const fw::NotifyParams& p) {
  if (closing_) return;
  OVFWORB* orb = PoolORB(p.refCon);
  if (!orb) return;  // not one of ours
  switch (p.event) {
    case fw::kEventCommandTimeout:
      // Suspending comes first because it also marks the timed-out ORB; completing that one
      // afterwards replaces the mark with its final state.
      SuspendALLORB();
      CompleteTransferORB(orb, kOVFWResultGeneral, nullptr, 0);
      if (management_) management_->submit();
      return;
    case fw::kEventNormalCommandStatus:
      if (p.statusBlock && p.statusBlockLength > 0) {
        const uint8_t* b = p.statusBlock;
        // Bit 3 is the SBP-2 dead flag: the fetch agent has stopped and takes no more ORBs until
        // it is reset.
        if (b[0] & 0x08) {
          SuspendALLORB();
          CompleteTransferORB(orb, kOVFWResultGeneral, nullptr, 0);
          fetchAgentResetRequested_ = true;
          login_->submitFetchAgentReset();
        } else if (((b[0] >> 4) & 3) == 0 && p.statusBlockLength >= 2 && b[1] == 0) {
          CompleteTransferORB(orb, 0, b, p.statusBlockLength);
        } else {
          CompleteTransferORB(orb, kOVFWResultIOError, nullptr, 0);
        }
      } else {
        CompleteTransferORB(orb, kOVFWResultIOError, nullptr, 0);
      }
      return;
    case fw::kEventCommandReset:
      // While suspended, the ORB is due to be appended again after the reconnect, so the reset
      // must not end it with an error.
      if (!suspended_) CompleteTransferORB(orb, kOVFWResultNotReady, nullptr, 0);
      return;
    default:
      CompleteTransferORB(orb, kOVFWResultIOError, nullptr, 0);
      return;
  }
}

void OVFWLUNPort::UnsolicitedStatusNotify(const fw::NotifyParams&) {
  if (closing_ || !login_) return;
  // SBP-2 delivers one unsolicited status per enable, so it is enabled again after each one.
  login_->enableUnsolicitedStatus();
}

void OVFWLUNPort::ManageCompletion(int32_t status) {
  if (closing_) return;
  if (status == 0) {
    // Counted before the lock is taken, so a transfer giving up at this moment sees that its ORB
    // is gone and frees it itself.
    ++abortCount_;  // the printer dropped its task set
    appendLock_->Lock();
    FreeAbandonedORBs();
    appendLock_->Unlock();
  }
  // The reset follows a failed abort too. Its completion clears abortInProgress_, which Cancel is
  // waiting for.
  fetchAgentResetRequested_ = true;
  login_->submitFetchAgentReset();
}

void OVFWLUNPort::FetchAgentResetCompletion(int32_t) {
  abortInProgress_ = false;
  fetchAgentResetRequested_ = false;
}

void OVFWLUNPort::Message(uint32_t type) {
  if (closing_) return;
  switch (type) {
    case fw::kMessageServiceIsTerminated:
      cancelled_ = true;
      break;
    case fw::kMessageServiceIsSuspended:
      suspended_ = true;
      if (loggedIn_) {
        loginValid_ = false;
        // Under the append lock no append can slip in between these changes. Clearing
        // fetchAgentRunning_ makes the first ORB after the reconnect go out directly.
        appendLock_->Lock();
        reconnecting_ = true;
        fetchAgentRunning_ = false;
        SuspendALLORB();
        FreeAbandonedORBs();  // the reset dropped them at the printer
        appendLock_->Unlock();
      }
      break;
    case fw::kMessageServiceIsResumed:
      if (loggedIn_) loginValid_ = true;
      // Appends remain blocked by reconnecting_ until the reconnect itself is reported complete.
      suspended_ = false;
      break;
    case fw::kMessageServiceIsRequestingClose:
    case fw::kMessageReconnectFailed:
      // A close request is handled like a lost login: both flags stay set until the next Open, and
      // every unfinished ORB is failed so its thread returns.
      reconnectFailed_ = true;
      cancelled_ = true;
      appendLock_->Lock();
      if (loggedIn_) FailedALLORB();
      appendLock_->Unlock();
      break;
    case fw::kMessageReconnectComplete:
      appendLock_->Lock();
      // Cleared before the ORBs are resumed, so the woken threads can append without another
      // delay.
      reconnecting_ = false;
      if (loggedIn_) {
        loginValid_ = true;
        ResumeALLORB();
      }
      appendLock_->Unlock();
      break;
    default:
      break;
  }
}

// Returns 0 only if the printer's task set was aborted and the fetch agent reset finished within 4
// seconds. In other cases waiters are still woken but an error is returned. cancelled_ stays set,
// so later transfers fail with -27 until the port is opened again.
int32_t OVFWLUNPort::Cancel(int abortFlag) {
  cancelled_ = true;
  if (!open_) return kOVFWResultGeneral;
  bool aborted = false;
  if (managementAllowed_ && abortFlag == 1 && management_ && !reconnectFailed_) {
    // Set before the submit, because a fast completion clears it and would otherwise be
    // overwritten.
    abortInProgress_ = true;
    if (management_->submit() == 0) {
      const uint32_t start = XTickCount();
      while (abortInProgress_ && !TicksPassed(start, kAbortTicks)) OVSleep(10);
      aborted = !abortInProgress_;
    } else {
      abortInProgress_ = false;
    }
  }
  // Every system: a waiter the printer never answers must not block its caller for good.
  CleanupTransaction();
  return aborted ? 0 : kOVFWResultGeneral;
}

// Builds a device ID from the model name in the config ROM, which needs the device port created by
// Open. On failure *length is unchanged, though the buffer may already be zeroed.
int32_t OVFWLUNPort::GetDeviceID(uint8_t* buffer, uint32_t* length) {
  if (!devicePort_ || !buffer || !length || *length <= 2) return -1;
  std::memset(buffer, 0, *length);
  uint8_t* image = devicePort_->ReadAllConfigROM();
  if (!image) return -1;
  char name[kModelNameBytes];
  char* text = nullptr;
  GetPrinterNameFromConfigROM(image, name, &text);
  std::free(image);
  if (!text) return -1;
  const size_t n = std::strlen(text);
  int32_t r = -1;
  // The two-byte length prefix counts itself and is stored high byte first: a 300-character name
  // gives 302, stored as 0x01 0x2E. A name that does not fit is refused, not cut short.
  if (n + 2 <= *length && n + 2 <= 0xFFFF) {
    buffer[0] = static_cast<uint8_t>((n + 2) >> 8);
    buffer[1] = static_cast<uint8_t>(n + 2);
    std::memcpy(buffer + 2, text, n);
    *length = static_cast<uint32_t>(n + 2);
    r = 0;
  }
  std::free(text);
  return r;
}
