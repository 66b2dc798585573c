// Thread handling of the plug-in: a mutex with numbered event slots (CThread), a CThread
// owning one worker (XThread), a list of short-lived workers (MThread).
// Slot waits answer 0 (signalled or woken), -1 (timed out) and -27 (cancelled, out of
// range or failed); a cancelled slot keeps answering -27 until it is cleared.
// All waits read the process clock (plat::Clock).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CThread {
 public:
  // With a mutex given it is used and never destroyed; else the object holds its own.
  explicit CThread(uint32_t slotCount, std::mutex* sharedMutex = nullptr);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  virtual int InitCheck();
  virtual int ClearAllState();
  virtual int Lock();
  virtual int Unlock();
  virtual int TryLock();
  virtual int TryLock(uint32_t ms, uint32_t pollMs);
  // The slot operations expect the caller to hold the lock.
  virtual void SignalOnly(uint32_t slot);
  virtual int WaitOnly(uint32_t slot, int32_t ms);  // ms <= 0: no limit
  virtual void CancelOnly(uint32_t slot);
  virtual void ClearStateOnly(uint32_t slot);

  uint32_t SlotCount() const { return slotCount_; }

 protected:
  std::mutex* mutex_ = nullptr;

 private:
  struct Slot {
    std::condition_variable cv;
    bool waiting = false;
    bool signalled = false;
    bool cancelled = false;
    uint64_t wakeups = 0;  // moves on every signal or cancel given to a waiter
  };
  std::mutex ownMutex_;
  bool ownsMutex_ = false;
  uint32_t slotCount_ = 0;
  Slot* slots_ = nullptr;
  bool slotsMissing_ = false;
  // Threads inside a slot wait; the destructor waits for it to reach 0.
  uint32_t inWait_ = 0;
  std::condition_variable waitersGone_;
};

using XThreadFunction = void* (*)(void*);

class XThread : public CThread {
 public:
  explicit XThread(uint32_t slotCount, std::mutex* sharedMutex = nullptr);
  ~XThread() override;

  // Starts the worker (argument NULL: the XThread itself) and waits until it set state 1.
  int Open(XThreadFunction function, void* argument);
  int CloseRequest();
  int CloseComplete();
  int Close();
  void WaitAsync();
  void SignalAsync();
  // Caller holds the lock.
  int WaitOnlyAsync();
  void SignalOnlyAsync();
  int WaitOnlyWithSignalFlag();
  void SignalOnlyWithSignalFlag();

  // The worker's state word: 0 before it runs, 1 as its first action, 2 as its last.
  void SetState(int32_t state) { state_.store(state, std::memory_order_release); }
  int32_t State() const { return state_.load(std::memory_order_acquire); }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  bool IsCloseRequested() const { return closeRequest_.load(std::memory_order_acquire); }

 private:
  std::condition_variable workerCv_;
  pthread_t thread_{};
  std::atomic<bool> open_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> rememberedSignal_{false};
  std::atomic<bool> closeRequest_{false};
  std::atomic<int32_t> state_{0};
};

struct MThreadEntry;
// What an MThread worker receives; entry is the handle it passes to Start and Stop.
struct MThreadArguments {
  void* first;
  MThreadEntry* entry;
  void* second;
};

struct MThreadEntry {
  MThreadEntry* next = nullptr;
  pthread_t thread{};
  XThreadFunction function = nullptr;
  std::atomic<int32_t> state{0};  // 0 created, 1 started, 2 finished
  MThreadArguments arguments{};
};

class MThread {
 public:
  MThread() = default;
  ~MThread();
  MThread(const MThread&) = delete;
  MThread& operator=(const MThread&) = delete;

  int Open();
  int Run(XThreadFunction function, void* first, void* second);
  MThreadEntry* Append(XThreadFunction function, void* first, void* second);
  void Remove(MThreadEntry* entry);
  void Start(MThreadEntry* entry);
  void Stop(MThreadEntry* entry);
  void Close();
  // Workers serialise their callbacks to the list's owner with it.
  std::mutex& ListMutex() { return mutex_; }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  void SetEntryState(MThreadEntry* entry, int32_t state);
  std::mutex mutex_;
  MThreadEntry* head_ = nullptr;
  std::atomic<bool> open_{false};
};
