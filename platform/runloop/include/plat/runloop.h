// plat::RunLoop: one event loop per thread that needs one (epoll). Timers, fd watches and
// posted calls; modes (a source runs only in the modes it was added for); nested runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "plat/clock.h"

namespace plat {

enum class RunMode : uint8_t {
  Default = 1,        // the ordinary mode
  EventTracking = 2,  // while a control is tracked
  ModalPanel = 4,     // while an alert or panel runs modally
};
using RunModes = uint8_t;
inline constexpr RunModes kDefaultModes = static_cast<RunModes>(RunMode::Default);
inline constexpr RunModes kCommonModes = 1 | 2 | 4;
inline constexpr RunModes modes(RunMode m) { return static_cast<RunModes>(m); }

enum class RunResult {
  Stopped,   // stop() was called
  Finished,  // no timer or watch left in the mode
  TimedOut,  // runFor/runUntil reached its time
  Done,      // runUntil's condition holds
  Unusable,  // the loop could not be started (see usable())
};

enum FdEvents : uint32_t { kReadable = 1, kWritable = 2, kHangup = 4, kError = 8 };

class PLAT_API RunLoop {
 public:
  using TimerId = uint64_t;
  using WatchId = uint64_t;

  // The loop of the calling thread, created on first use.
  static RunLoop& current();
  // The loop of the process's main thread (or the one set explicitly). Asked for from another
  // thread first, it is made then and taken up by the main thread when that asks for its loop.
  static RunLoop& main();
  static void setMainToCurrent();
  // Runs fn on the main thread and waits until it has run; on the main thread it runs in place.
  // From any thread. False when fn did not run: the main loop dropped it (unusable or gone), or
  // timeout (clock time) passed before the main loop took it up. Once fn has started, the wait
  // lasts until it ends, whatever the time-out. The main thread must be running its loop, or a
  // worker waits out its time-out.
  static bool runOnMainAndWait(const std::function<void()>& fn, Duration timeout = kNever);

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Timers: first after delay, then every repeat (0: one-shot). Clock time. Timers due together
  // fire in creation order; a repeating timer that fell behind skips the periods it missed and is
  // never re-entered by a nested run inside its own callback. From any thread.
  TimerId addTimer(Duration delay, std::function<void()> fn, Duration repeat = Duration::zero(),
                   RunModes modes = kCommonModes);
  void cancelTimer(TimerId id);
  bool timerPending(TimerId id) const;

  // Level-triggered; hang-up and error are always reported. 0 when fd cannot be watched (closed,
  // a regular file). A watch is not re-entered by a nested run inside its own callback.
  WatchId watchFd(int fd, uint32_t events, std::function<void(uint32_t events)> fn,
                  RunModes modes = kCommonModes);
  void unwatch(WatchId id);

  // From any thread; runs once on this loop's thread in any mode, in posting order per thread.
  // Posted calls do not count as sources for Finished.
  void post(std::function<void()> fn);

  // Runs until stop(), or until no timer or watch is left for the mode.
  RunResult run(RunMode mode = RunMode::Default);
  // Runs for d of clock time (nested runs allowed). Waits the whole time even with no source,
  // since a post may still come.
  RunResult runFor(Duration d, RunMode mode = RunMode::Default);
  // Pumps until done() holds, stop(), or the clock time-out.
  RunResult runUntil(const std::function<bool()>& done, Duration timeout,
                     RunMode mode = RunMode::Default);
  // From any thread. Ends the innermost run; a stop given while not running ends the next run at once.
  void stop();

  // False when the loop could not get its epoll or wake-up descriptor (logged once, when it
  // was made): every run returns Unusable at once, no timer or watch is taken, posts are dropped.
  bool usable() const;

  // A toolkit's event loop that waits in this loop's stead (the desktop front end): called on
  // this loop's thread with the loop's epoll descriptor and the real time to wait at most
  // (zero: handle what is pending and return; negative: no limit), it returns once that fd is
  // readable, its own events were handled, or the time passed. Only the wait is handed over:
  // runs, nested runs and their modes stay this loop's. Empty: epoll waits again. Owner thread.
  using Waiter = std::function<void(int fd, Duration timeout)>;
  void setWaiter(Waiter waiter);

  RunMode currentMode() const;  // Default when not running
  bool isRunning() const;
  int nestingDepth() const;

 private:
  RunLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
