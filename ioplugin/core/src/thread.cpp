/*
 * Builds three helpers on mutexes and condition variables: numbered slots to wait on, a single
 * worker thread with wake and close signals, and a list of workers that are joined together.
 * Methods with "Only" in their names work on state whose mutex the caller already holds. A new
 * worker must report a nonzero state, because Open and Run wait up to 30 seconds for it.
 */
#include "ioplex/thread.h"

#include <new>

#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/log.h"

namespace {

// Adopts a mutex the caller already holds for the length of one wait.
struct HeldLock {
  explicit HeldLock(std::mutex& m) : lock(m, std::adopt_lock) {}
  // Lets go without unlocking; otherwise unique_lock would unlock a mutex the caller still counts
  // on holding.
  ~HeldLock() { lock.release(); }
  std::unique_lock<std::mutex> lock;
};

}  // namespace

// A shared mutex must outlive this object. A failed slot allocation does not throw; it is
// remembered, and InitCheck then returns -108.
CThread::CThread(uint32_t slotCount, std::mutex* sharedMutex) {
  if (sharedMutex) {
    mutex_ = sharedMutex;
  } else {
    mutex_ = &ownMutex_;
    ownsMutex_ = true;
  }
  slotCount_ = slotCount;
  if (slotCount_ != 0) {
    slots_ = new (std::nothrow) Slot[slotCount_];
    slotsMissing_ = slots_ == nullptr;
  }
}

// Locks the mutex, so the destroying thread must not hold it.
CThread::~CThread() {
  if (!slots_) return;
  std::unique_lock<std::mutex> lock(*mutex_);
  for (uint32_t i = 0; i < slotCount_; ++i) CancelOnly(i);
  // Destroying a condition variable a thread has not left yet is undefined; cancel woke
  // every waiter, so this ends as soon as each has taken the lock once.
  waitersGone_.wait(lock, [this] { return inWait_ == 0; });
  lock.unlock();
  delete[] slots_;
  slots_ = nullptr;
}

int CThread::InitCheck() {
  if (!mutex_) return -108;
  if (slotsMissing_) return -108;
  return 0;
}

// Takes the mutex itself, so it must not be called with the lock held. Cancelled slots accept
// signals again afterwards.
int CThread::ClearAllState() {
  if (!mutex_) return -108;
  if (slotCount_ == 0) return 0;
  if (!slots_) return -108;
  std::lock_guard<std::mutex> lock(*mutex_);
  for (uint32_t i = 0; i < slotCount_; ++i) ClearStateOnly(i);
  return 0;
}

int CThread::Lock() {
  if (!mutex_) return -1;
  mutex_->lock();
  return 0;
}

int CThread::Unlock() {
  if (!mutex_) return -1;
  mutex_->unlock();
  return 0;
}

int CThread::TryLock() {
  if (!mutex_) return -1;
  return mutex_->try_lock() ? 0 : -1;
}

// Polls until the deadline, with no last try after it: 100 ms with a 30 ms poll tries at about 0,
// 30, 60 and 90, then gives up near 120.
int CThread::TryLock(uint32_t ms, uint32_t pollMs) {
  if (!mutex_) return -1;
  if (mutex_->try_lock()) return 0;
  if (ms == 0) return -1;
  const plat::Duration deadline = plat::now() + std::chrono::milliseconds(ms);
  for (;;) {
    OVSleep(pollMs);
    if (plat::now() > deadline) return -1;
    if (mutex_->try_lock()) return 0;
  }
}

// With nobody waiting, the signal is stored and the next WaitOnly takes it at once; several stored
// signals count as one. A cancelled slot ignores signals.
void CThread::SignalOnly(uint32_t slot) {
  if (!slots_ || slot >= slotCount_) return;
  Slot& s = slots_[slot];
  if (s.cancelled) return;
  s.signalled = true;
  if (s.waiting) {
    ++s.wakeups;
    s.cv.notify_all();
  }
}

// Takes a stored signal or sleeps until woken; ms of 0 or less sets no time limit. 0 means a
// signal was taken or the sleeper was woken, -1 a timeout, and -27 a bad slot, one already
// cancelled or a failed wait.
int CThread::WaitOnly(uint32_t slot, int32_t ms) {
  if (!slots_ || slot >= slotCount_) return -27;
  Slot& s = slots_[slot];
  int result;
  if (s.cancelled) {
    result = -27;
  } else if (s.signalled) {
    result = 0;
  } else {
    s.waiting = true;
    ++inWait_;
    // Sleepers watch this counter and not signalled, because the first one to leave clears that
    // flag. It also filters out spurious wakeups.
    const uint64_t seen = s.wakeups;
    auto woken = [&s, seen] { return s.wakeups != seen; };
    try {
      HeldLock held(*mutex_);
      if (ms > 0) {
        const plat::Duration deadline = plat::now() + std::chrono::milliseconds(ms);
        result = plat::clock().waitUntil(s.cv, held.lock, deadline, woken) ? 0 : -1;
      } else {
        s.cv.wait(held.lock, woken);
        result = 0;
      }
    } catch (...) {
      result = -27;
    }
    s.waiting = false;
    // The destructor waits for this count to reach zero before it frees the slots.
    if (--inWait_ == 0) waitersGone_.notify_all();
  }
  s.signalled = false;
  return result;
}

// A cancel lasts until the slot's state is cleared, so waits begun later return -27 at once.
void CThread::CancelOnly(uint32_t slot) {
  if (!slots_ || slot >= slotCount_) return;
  Slot& s = slots_[slot];
  s.cancelled = true;
  if (s.waiting) {
    ++s.wakeups;
    s.cv.notify_all();
  }
}

void CThread::ClearStateOnly(uint32_t slot) {
  if (!slots_ || slot >= slotCount_) return;
  Slot& s = slots_[slot];
  s.waiting = false;
  s.signalled = false;
  s.cancelled = false;
}

// ---- XThread ----

XThread::XThread(uint32_t slotCount, std::mutex* sharedMutex) : CThread(slotCount, sharedMutex) {}

XThread::~XThread() { Close(); }

// State is reset before the thread is created, so a fast worker's start report is not overwritten.
// A null argument passes this object instead. After a start timeout the thread still counts as
// open, so Close joins it.
int XThread::Open(XThreadFunction function, void* argument) {
  if (open_.load()) return -1;
  waiting_ = false;
  rememberedSignal_ = false;
  closeRequest_ = false;
  state_ = 0;
  if (!mutex_ || !function) return -1;
  ClearAllState();
  // Default scheduling: an explicit real-time policy needs privileges ordinary users lack.
  if (pthread_create(&thread_, nullptr, function, argument ? argument : this) != 0) return -1;
  // The worker sets state 1 as its first action; the bound only guards against one that never does.
  const plat::Duration giveUp = plat::now() + std::chrono::seconds(30);
  while (state_.load(std::memory_order_acquire) == 0) {
    if (plat::now() > giveUp) {
      plat::logError("XThread: worker did not report its start");
      break;
    }
    OVSleep(1);
  }
  open_ = true;
  return 0;
}

int XThread::CloseRequest() {
  if (!open_.load()) return 0;
  // Under the mutex, the flag cannot change between WaitAsync's check and its sleep, where the
  // notification would be lost.
  std::lock_guard<std::mutex> lock(*mutex_);
  closeRequest_ = true;
  workerCv_.notify_all();
  return 0;
}

// Blocks until the worker returns, so the caller must not hold a mutex the worker needs to finish.
// The flags are reset after the join, when the worker can no longer read them.
int XThread::CloseComplete() {
  if (!open_.load()) return 0;
  pthread_join(thread_, nullptr);
  open_ = false;
  waiting_ = false;
  rememberedSignal_ = false;
  closeRequest_ = false;
  state_ = 0;
  return 0;
}

int XThread::Close() {
  CloseRequest();
  return CloseComplete();
}

// A signal sent before the wait begins is not kept, and a wakeup can be spurious, so callers must
// check their own condition.
void XThread::WaitAsync() {
  std::unique_lock<std::mutex> lock(*mutex_);
  if (closeRequest_.load()) return;
  waiting_ = true;
  workerCv_.wait(lock);
  waiting_ = false;
}

void XThread::SignalAsync() {
  std::lock_guard<std::mutex> lock(*mutex_);
  if (waiting_.load()) workerCv_.notify_all();
}

// WaitAsync for a caller that holds the mutex; 1 means a close was already requested and no wait
// took place.
int XThread::WaitOnlyAsync() {
  if (closeRequest_.load()) return 1;
  HeldLock held(*mutex_);
  waiting_ = true;
  workerCv_.wait(held.lock);
  waiting_ = false;
  return 0;
}

void XThread::SignalOnlyAsync() {
  if (waiting_.load()) workerCv_.notify_all();
}

// Returns 1 without sleeping if a close or a remembered signal is pending, and 0 after a sleep,
// whichever of the two ended it.
int XThread::WaitOnlyWithSignalFlag() {
  if (closeRequest_.load()) return 1;
  if (rememberedSignal_.exchange(false)) return 1;
  HeldLock held(*mutex_);
  waiting_ = true;
  // The remembered signal is set under the same lock, so waiting on it loses nothing.
  workerCv_.wait(held.lock, [this] { return rememberedSignal_.load() || closeRequest_.load(); });
  waiting_ = false;
  rememberedSignal_ = false;
  return 0;
}

void XThread::SignalOnlyWithSignalFlag() {
  // Stored even when nobody waits, so the worker's next wait call finds it.
  rememberedSignal_ = true;
  if (waiting_.load()) workerCv_.notify_all();
}

// ---- MThread ----

MThread::~MThread() { Close(); }

int MThread::Open() {
  if (open_.load()) return 0;
  head_ = nullptr;
  open_ = true;
  return 0;
}

// The arguments live inside the entry because the new thread gets a pointer to them; they stay
// valid until the entry is deleted.
MThreadEntry* MThread::Append(XThreadFunction function, void* first, void* second) {
  auto* entry = new (std::nothrow) MThreadEntry;
  if (!entry) return nullptr;
  entry->function = function;
  entry->arguments = {first, entry, second};
  std::lock_guard<std::mutex> lock(mutex_);
  MThreadEntry** link = &head_;
  while (*link) link = &(*link)->next;
  *link = entry;
  return entry;
}

void MThread::Remove(MThreadEntry* entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (MThreadEntry** link = &head_; *link; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      delete entry;
      return;
    }
  }
}

int MThread::Run(XThreadFunction function, void* first, void* second) {
  if (!open_.load() || !function) return -1;
  // Listed before the thread starts, since the worker's Start call looks the entry up there.
  MThreadEntry* entry = Append(function, first, second);
  if (!entry) return -108;
  if (pthread_create(&entry->thread, nullptr, function, &entry->arguments) != 0) {
    // Taken out again, or Close would join a thread that was never created.
    Remove(entry);
    return -1;
  }
  const plat::Duration giveUp = plat::now() + std::chrono::seconds(30);
  while (entry->state.load(std::memory_order_acquire) == 0) {
    if (plat::now() > giveUp) {
      plat::logError("MThread: worker did not report its start");
      break;
    }
    OVSleep(1);
  }
  return 0;
}

// Looks the pointer up before using it, so an entry no longer listed is ignored. The release store
// pairs with the acquire load in Run.
void MThread::SetEntryState(MThreadEntry* entry, int32_t state) {
  if (!entry) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (MThreadEntry* e = head_; e; e = e->next) {
    if (e == entry && e->arguments.entry == entry) {
      e->state.store(state, std::memory_order_release);
      return;
    }
  }
}

void MThread::Start(MThreadEntry* entry) { SetEntryState(entry, 1); }
void MThread::Stop(MThreadEntry* entry) { SetEntryState(entry, 2); }

// The mutex stays free during the joins, because a worker calling Stop needs it to finish.
void MThread::Close() {
  if (!open_.load()) return;
  // Entries are only added by Run on the owner's thread, so the list is stable here.
  for (MThreadEntry* e = head_; e; e = e->next) pthread_join(e->thread, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  while (head_) {
    MThreadEntry* next = head_->next;
    delete head_;
    head_ = next;
  }
  open_ = false;
}
