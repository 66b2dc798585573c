/*
 * Checks a lock with numbered wait slots, a worker thread built on it and a list of threads that
 * are closed together. Slot calls are made with the lock held; a wait gives the lock up while it
 * sleeps and holds it again on return. WaitOnly answers 0 for a signal, -1 for a timeout and -27
 * for a cancelled or invalid slot. Where two threads must meet in a certain order, an atomic flag
 * is set under the lock and polled by the other side.
 */
#include "ioplex/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ioplex/ticks.h"
#include "plat/clock.h"

namespace {

// Polls (on the process clock) until pred holds; false after limit.
template <typename Pred>
bool eventually(Pred pred, uint32_t limitMs = 20000) {
  for (uint32_t waited = 0; waited < limitMs; waited += 2) {
    if (pred()) return true;
    OVSleep(2);
  }
  // A last look, so a condition that came true during the final sleep still counts.
  return pred();
}

TEST(CThreadSlots, AnswersWithoutWaiting) {
  CThread t(2);
  ASSERT_EQ(t.InitCheck(), 0);
  t.Lock();
  EXPECT_EQ(t.WaitOnly(2, 10), -27) << "slot equal to the count is out of range";
  t.SignalOnly(0);
  EXPECT_EQ(t.WaitOnly(0, 10), 0) << "a signal given before the wait is kept";
  EXPECT_EQ(t.WaitOnly(0, 10), -1) << "and consumed by the first wait";
  t.CancelOnly(1);
  t.SignalOnly(1);  // no effect on a cancelled slot
  EXPECT_EQ(t.WaitOnly(1, 10), -27);
  EXPECT_EQ(t.WaitOnly(1, 10), -27) << "cancelled until cleared";
  t.ClearStateOnly(1);
  EXPECT_EQ(t.WaitOnly(1, 10), -1) << "the signal given while cancelled was dropped";
  // Leaves slot 0 cancelled, so that the later -1 instead of -27 proves that ClearAllState reset
  // it. That call is made without the lock.
  t.CancelOnly(0);
  t.Unlock();
  EXPECT_EQ(t.ClearAllState(), 0);
  t.Lock();
  EXPECT_EQ(t.WaitOnly(0, 10), -1);
  t.Unlock();
}

TEST(CThreadSlots, NoSlotsAndClearAll) {
  CThread none(0);
  EXPECT_EQ(none.InitCheck(), 0);
  EXPECT_EQ(none.ClearAllState(), 0);
  none.Lock();
  EXPECT_EQ(none.WaitOnly(0, 5), -27);
  none.Unlock();
}

TEST(CThreadSlots, CancelWakesWaiterAndSticks) {
  CThread t(1);
  // 99 is not an answer of WaitOnly, so it would show that the waiter stored nothing.
  std::atomic<int> result{99};
  std::atomic<bool> inWait{false};
  std::thread waiter([&] {
    t.Lock();
    inWait = true;
    result = t.WaitOnly(0, 0);  // no limit
    t.Unlock();
  });
  ASSERT_TRUE(eventually([&] { return inWait.load(); }));
  // The waiter holds the lock until it is inside the wait, so taking it orders the cancel after.
  t.Lock();
  t.CancelOnly(0);
  t.Unlock();
  waiter.join();
  EXPECT_EQ(result.load(), 0) << "a cancel wakes the waiter like a signal";
  t.Lock();
  EXPECT_EQ(t.WaitOnly(0, 10), -27);
  t.ClearStateOnly(0);
  EXPECT_EQ(t.WaitOnly(0, 10), -1);
  t.Unlock();
}

TEST(CThreadSlots, SignalFromAnotherThreadEndsUnlimitedWait) {
  CThread t(1);
  std::atomic<bool> inWait{false};
  std::thread signaller([&] {
    eventually([&] { return inWait.load(); });
    t.Lock();
    t.SignalOnly(0);
    t.Unlock();
  });
  t.Lock();
  // Set while the lock is held: the signaller can take the lock only after WaitOnly has released
  // it, so its signal meets a waiting thread.
  inWait = true;
  EXPECT_EQ(t.WaitOnly(0, -5), 0) << "negative times wait without limit";
  t.Unlock();
  signaller.join();
}

TEST(CThreadSlots, TimedWaitTimesOut) {
  CThread t(1);
  t.Lock();
  const plat::Duration start = plat::now();
  EXPECT_EQ(t.WaitOnly(0, 200), -1);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(190));
  t.Unlock();
}

TEST(CThreadSlots, DestructorWaitsForWaiters) {
  auto* t = new CThread(3);
  std::atomic<int> results{0};
  std::atomic<int> waiting{0};
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i] = std::thread([&, i] {
      t->Lock();
      ++waiting;
      if (t->WaitOnly(static_cast<uint32_t>(i), 0) == 0) ++results;
      t->Unlock();
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
  t->Lock();  // every waiter is inside its wait once it released the lock
  t->Unlock();
  // Deleting wakes the waiters, whose WaitOnly returns 0 as after a cancel. They still call Unlock
  // on the object, so the destructor has to wait for them.
  delete t;
  for (auto& w : waiters) w.join();
  EXPECT_EQ(results.load(), 3);
}

TEST(CThreadLock, TryLockAttemptsAndDeadline) {
  CThread t(0);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    t.Lock();
    held = true;
    eventually([&] { return release.load(); });
    t.Unlock();
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  EXPECT_EQ(t.TryLock(), -1);
  const plat::Duration start = plat::now();
  EXPECT_EQ(t.TryLock(0, 5000), -1);
  EXPECT_LT(plat::now() - start, std::chrono::milliseconds(2500)) << "ms 0 makes one attempt and never sleeps";
  // The first argument limits the total time and the second is the pause between attempts, so this
  // tries about every 10 ms for 100 ms.
  EXPECT_EQ(t.TryLock(100, 10), -1);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(100));
  release = true;
  EXPECT_EQ(t.TryLock(20000, 5), 0);
  t.Unlock();
  holder.join();
}

TEST(XThreadFlags, RememberedSignalIsNotLost) {
  XThread x(0);
  x.Lock();
  x.SignalOnlyWithSignalFlag();  // nobody waits yet
  EXPECT_EQ(x.WaitOnlyWithSignalFlag(), 1) << "the remembered signal answers at once";
  x.Unlock();
}

struct Worker {
  XThread thread{1};
  std::atomic<int> wakeups{0};
  std::atomic<int> work{0};
  std::atomic<int> done{0};
  // Runs with the lock held except while it waits, so work added under the lock cannot slip in
  // between the check of work and the wait.
  static void* Main(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    w->thread.SetState(1);
    w->thread.Lock();
    for (int guard = 0; guard < 1000000 && !w->thread.IsCloseRequested(); ++guard) {
      // Takes all the work there is before waiting again, so one wake-up can serve several
      // signals.
      while (w->work.load() > 0) {
        --w->work;
        ++w->done;
      }
      if (w->thread.WaitOnlyWithSignalFlag() == 1 && w->thread.IsCloseRequested()) break;
      ++w->wakeups;
    }
    // A close request may end the loop while work is still counted; this finishes what was handed
    // over before it.
    while (w->work.load() > 0) {
      --w->work;
      ++w->done;
    }
    w->thread.Unlock();
    w->thread.SetState(2);
    return nullptr;
  }
};

TEST(XThreadWorker, OpenSignalClose) {
  Worker w;
  ASSERT_EQ(w.thread.Open(&Worker::Main, &w), 0);
  EXPECT_TRUE(w.thread.IsOpen());
  EXPECT_NE(w.thread.State(), 0);
  for (int i = 0; i < 50; ++i) {
    w.thread.Lock();
    ++w.work;
    w.thread.SignalOnlyWithSignalFlag();
    w.thread.Unlock();
  }
  EXPECT_TRUE(eventually([&] { return w.done.load() == 50; })) << "no hand-over is lost";
  EXPECT_EQ(w.thread.Close(), 0);
  EXPECT_FALSE(w.thread.IsOpen());
  EXPECT_EQ(w.thread.State(), 0);
  // A closed XThread opens again.
  ASSERT_EQ(w.thread.Open(&Worker::Main, &w), 0);
  EXPECT_EQ(w.thread.Close(), 0);
}

TEST(XThreadWorker, CloseRequestEndsWaitAsync) {
  struct Ctx {
    XThread t{0};
    static void* Main(void* arg) {
      auto* x = static_cast<XThread*>(arg);
      x->SetState(1);
      // WaitAsync and SignalAsync are called without taking the lock. Main looks at the close
      // request between waits, so Close has to wake a pending wait as well.
      for (int guard = 0; guard < 100000 && !x->IsCloseRequested(); ++guard) x->WaitAsync();
      x->SetState(2);
      return nullptr;
    }
  } c;
  ASSERT_EQ(c.t.Open(&Ctx::Main, nullptr), 0) << "NULL argument hands the XThread itself";
  EXPECT_TRUE(eventually([&] { return c.t.State() == 1; }));
  c.t.SignalAsync();
  EXPECT_EQ(c.t.Close(), 0);
}

// Run passes the two pointers and the list entry in one argument block. The thread reports Start
// and Stop for its entry around its work.
struct ListCtx {
  MThread list;
  std::atomic<int> ran{0};
  static void* Main(void* arg) {
    auto* a = static_cast<MThreadArguments*>(arg);
    auto* ctx = static_cast<ListCtx*>(a->first);
    ctx->list.Start(a->entry);
    // Keeps the workers busy while Close is called, so that it has threads to wait for.
    OVSleep(20);
    ctx->ran += static_cast<int>(reinterpret_cast<intptr_t>(a->second));
    ctx->list.Stop(a->entry);
    return nullptr;
  }
};

TEST(MThreadList, RunRequiresOpenAndCloseJoinsAll) {
  ListCtx ctx;
  // Before Open, Run refuses and starts nothing; a thread started here would raise the final sum
  // from 10 to 11.
  EXPECT_EQ(ctx.list.Run(&ListCtx::Main, &ctx, reinterpret_cast<void*>(1)), -1);
  ASSERT_EQ(ctx.list.Open(), 0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ctx.list.Run(&ListCtx::Main, &ctx, reinterpret_cast<void*>(intptr_t{i})), 0);
  ctx.list.Close();
  EXPECT_EQ(ctx.ran.load(), 1 + 2 + 3 + 4) << "Close joined every worker";
  EXPECT_FALSE(ctx.list.IsOpen());
  // Removing a null entry from a closed list simply has to return.
  ctx.list.Remove(nullptr);
}

}  // namespace
