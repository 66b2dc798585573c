#include "plat/runloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plat/log.h"

namespace plat {
namespace {

// Beyond this a wait has no deadline (keeps the arithmetic away from overflow).
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

uint32_t toEpoll(uint32_t events) {
  uint32_t e = 0;
  if (events & kReadable) e |= EPOLLIN | EPOLLRDHUP;
  if (events & kWritable) e |= EPOLLOUT;
  if (events & kHangup) e |= EPOLLRDHUP;
  return e;
}

uint32_t fromEpoll(uint32_t e) {
  uint32_t events = 0;
  if (e & (EPOLLIN | EPOLLPRI)) events |= kReadable;
  if (e & EPOLLOUT) events |= kWritable;
  if (e & (EPOLLHUP | EPOLLRDHUP)) events |= kHangup;
  if (e & EPOLLERR) events |= kError;
  return events;
}

bool isProcessMainThread() { return ::gettid() == ::getpid(); }

}  // namespace

struct RunLoop::Impl {
  struct Timer {
    Duration due{};
    Duration repeat{};
    RunModes modes = 0;
    std::shared_ptr<std::function<void()>> fn;
    bool firing = false;
  };
  struct Watch {
    int fd = -1;
    uint32_t events = 0;
    RunModes modes = 0;
    std::shared_ptr<std::function<void(uint32_t)>> fn;
    bool firing = false;
  };

  int epfd = -1;
  int wakefd = -1;

  mutable std::mutex mu;  // guards everything below; never held while a callback runs
  std::thread::id owner;
  uint64_t nextId = 1;
  std::unordered_map<TimerId, Timer> timers;
  std::set<std::pair<Duration, TimerId>> queue;  // due time, then creation order
  std::unordered_map<WatchId, Watch> watches;
  std::map<int, std::vector<WatchId>> fdWatches;  // per fd, in creation order
  std::map<int, uint32_t> registered;             // what epoll holds for each fd
  std::deque<std::function<void()>> posted;
  bool closed = false;
  bool unusable = false;  // set once by the constructor, read without the lock
  bool stopRequested = false;
  std::vector<RunMode> frames;
  std::shared_ptr<Waiter> waiter;  // set and read on the owner thread only
  uint64_t frameChanges = 0;  // bumped whenever a run starts or ends

  RunMode modeLocked() const { return frames.empty() ? RunMode::Default : frames.back(); }
  bool inMode(RunModes m) const { return (m & modes(modeLocked())) != 0; }

  void wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakefd, &one, sizeof one);
    (void)r;  // EAGAIN: the counter is already non-zero, the loop will wake anyway
  }
  bool onOwnerLocked() const { return std::this_thread::get_id() == owner; }

  // Makes epoll hold, for fd, what the watches that may fire now ask for. A watch that is
  // running its callback is left out so a nested run does not spin on its level-triggered fd.
  void syncFdLocked(int fd) {
    bool active = false;
    uint32_t mask = 0;
    auto it = fdWatches.find(fd);
    if (it != fdWatches.end()) {
      for (WatchId id : it->second) {
        const Watch& w = watches.at(id);
        if (w.firing || !inMode(w.modes)) continue;
        active = true;
        mask |= toEpoll(w.events);
      }
    }
    auto reg = registered.find(fd);
    if (!active) {
      if (reg != registered.end()) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly if fd was closed
        registered.erase(reg);
      }
      return;
    }
    if (reg != registered.end() && reg->second == mask) return;
    struct epoll_event ev {};
    ev.events = mask;
    ev.data.fd = fd;
    int op = reg == registered.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int r = ::epoll_ctl(epfd, op, fd, &ev);
    // The fd may have been closed and reused behind our back: retry the other way.
    if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) r = ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) r = ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
    if (r == 0) {
      registered[fd] = mask;
    } else {
      registered.erase(fd);
    }
  }

  void syncAllLocked() {
    std::vector<int> fds;
    for (auto& [fd, ids] : fdWatches) fds.push_back(fd);
    for (auto& [fd, mask] : registered) fds.push_back(fd);
    for (int fd : fds) syncFdLocked(fd);
  }

  bool takeStop() {
    std::lock_guard<std::mutex> lock(mu);
    bool s = stopRequested;
    stopRequested = false;
    return s;
  }
  bool stopPending() const {
    std::lock_guard<std::mutex> lock(mu);
    return stopRequested;
  }

  bool hasSourcesLocked() const {
    for (auto& [id, t] : timers) {
      if (!t.firing && inMode(t.modes)) return true;
    }
    for (auto& [id, w] : watches) {
      if (!w.firing && inMode(w.modes)) return true;
    }
    return false;
  }

  // Due time of the first timer that may fire in the current mode; kNever when none.
  Duration nextDueLocked() const {
    for (auto& [due, id] : queue) {
      const Timer& t = timers.at(id);
      if (!t.firing && inMode(t.modes)) return due;
    }
    return kNever;
  }

  // Runs the calls that were posted before this pass. One at a time from the shared queue, so a
  // nested run inside a call keeps the order for the calls behind it.
  void drainPosted() {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = posted.size();
    }
    for (size_t i = 0; i < n; ++i) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (posted.empty() || stopRequested) return;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      if (fn) fn();
    }
  }

  void fireDueTimers() {
    Duration limit = clock().now();
    std::vector<TimerId> due;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [when, id] : queue) {
        if (when > limit) break;
        const Timer& t = timers.at(id);
        if (!t.firing && inMode(t.modes)) due.push_back(id);
      }
    }
    for (TimerId id : due) {
      std::shared_ptr<std::function<void()>> fn;
      bool repeating = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopRequested) return;
        auto it = timers.find(id);
        // Cancelled, or already fired by a nested run, since the list was made.
        if (it == timers.end() || it->second.firing || it->second.due > limit || !inMode(it->second.modes)) {
          continue;
        }
        Timer& t = it->second;
        queue.erase({t.due, id});
        if (t.repeat > Duration::zero()) {
          // Missed periods are skipped rather than fired in a burst.
          Duration next = t.due + t.repeat;
          if (next <= limit) next = t.due + t.repeat * ((limit - t.due) / t.repeat + 1);
          t.due = next;
          queue.insert({t.due, id});
          t.firing = true;
          fn = t.fn;
          repeating = true;
        } else {
          fn = std::move(t.fn);
          timers.erase(it);
        }
      }
      if (repeating) {
        ScopeExit done([this, id] {
          std::lock_guard<std::mutex> lock(mu);
          auto it = timers.find(id);
          if (it != timers.end()) it->second.firing = false;
        });
        (*fn)();
      } else {
        (*fn)();
      }
    }
  }

  void dispatch(const struct epoll_event* events, int n, WatchId firstNewId) {
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakefd) {
        uint64_t count = 0;
        ssize_t r = ::read(wakefd, &count, sizeof count);
        (void)r;
        continue;
      }
      uint32_t ready = fromEpoll(events[i].events);
      std::vector<WatchId> ids;
      uint64_t changes = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = fdWatches.find(fd);
        if (it != fdWatches.end()) ids = it->second;
        changes = frameChanges;
      }
      for (WatchId id : ids) {
        // A watch made after the wait may sit on a reused fd number: the event is not its own.
        if (id >= firstNewId) continue;
        std::shared_ptr<std::function<void(uint32_t)>> fn;
        uint32_t mine = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (stopRequested) return;
          auto it = watches.find(id);
          if (it == watches.end() || it->second.firing || !inMode(it->second.modes)) continue;
          mine = ready & (it->second.events | kHangup | kError);
          if (mine == 0) continue;
          it->second.firing = true;
          fn = it->second.fn;
        }
        {
          ScopeExit done([this, id, fd] {
            std::lock_guard<std::mutex> lock(mu);
            auto it = watches.find(id);
            if (it != watches.end()) it->second.firing = false;
            syncFdLocked(fd);
          });
          (*fn)(mine);
        }
        std::lock_guard<std::mutex> lock(mu);
        // A nested run handled events of its own; what is left of this batch may be stale.
        if (frameChanges != changes) return;
      }
    }
  }

  // Waits for an fd, a post, a stop, the next timer or the deadline.
  void wait(Duration deadline) {
    Clock& c = clock();
    Duration now = c.now();
    Duration target = deadline;
    WatchId firstNewId = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!posted.empty() || stopRequested) target = now;
      target = std::min(target, nextDueLocked());
      firstNewId = nextId;
    }
    bool forever = target >= kForever;
    Duration left = forever ? kForever : std::max(Duration::zero(), target - now);
    constexpr int kBatch = 64;
    struct epoll_event events[kBatch];
    int n = 0;
    if (auto w = waiter) {
      // The toolkit blocks and wakes on our descriptor; what is ready is then taken at once.
      bool virtualClock = c.kind() == ClockKind::Virtual;
      (*w)(epfd, virtualClock && !forever ? Duration::zero() : forever ? Duration(-1) : c.toReal(left));
      n = ::epoll_wait(epfd, events, kBatch, 0);
      if (n == 0 && virtualClock && !forever) {
        Duration cur = c.now();
        if (target > cur) c.advance(target - cur);
        return;
      }
    } else if (c.kind() == ClockKind::Virtual && !forever) {
      n = ::epoll_wait(epfd, events, kBatch, 0);
      if (n == 0) {
        // Idle: time jumps to whatever this run waits for.
        Duration cur = c.now();
        if (target > cur) c.advance(target - cur);
        return;
      }
    } else if (forever) {
      n = ::epoll_wait(epfd, events, kBatch, -1);
    } else {
      Duration real = c.toReal(left);
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(real.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(real.count() % 1000000000);
      n = ::epoll_pwait2(epfd, events, kBatch, &ts, nullptr);
      if (n < 0 && errno == ENOSYS) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(real).count();
        n = ::epoll_wait(epfd, events, kBatch, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
      }
    }
    if (n > 0) dispatch(events, n, firstNewId);
  }

  RunResult run(RunMode mode, Duration deadline, const std::function<bool()>* done, bool mayFinish) {
    if (unusable) return RunResult::Unusable;
    {
      std::lock_guard<std::mutex> lock(mu);
      frames.push_back(mode);
      ++frameChanges;
      syncAllLocked();
    }
    ScopeExit leave([this] {
      std::lock_guard<std::mutex> lock(mu);
      frames.pop_back();
      ++frameChanges;
      syncAllLocked();
    });
    for (;;) {
      if (takeStop()) return RunResult::Stopped;
      if (done && (*done)()) return RunResult::Done;
      drainPosted();
      if (takeStop()) return RunResult::Stopped;
      fireDueTimers();
      if (takeStop()) return RunResult::Stopped;
      if (done && (*done)()) return RunResult::Done;
      if (clock().now() >= deadline) return RunResult::TimedOut;
      if (mayFinish) {
        std::lock_guard<std::mutex> lock(mu);
        if (!hasSourcesLocked() && posted.empty()) return RunResult::Finished;
      }
      wait(deadline);
    }
  }
};

namespace {

std::mutex gLoopsMutex;
RunLoop* gMain = nullptr;
// The main loop when a worker asked for it before the main thread did; the main thread adopts it.
std::unique_ptr<RunLoop> gUnadoptedMain;

struct ThreadLoop {
  std::unique_ptr<RunLoop> loop;
};
thread_local ThreadLoop tThreadLoop;

}  // namespace

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {
  impl_->owner = std::this_thread::get_id();
  std::string failed;
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epfd < 0) failed = std::string("epoll_create1: ") + std::strerror(errno);
  if (failed.empty()) {
    impl_->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wakefd < 0) failed = std::string("eventfd: ") + std::strerror(errno);
  }
  if (failed.empty()) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = impl_->wakefd;
    if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakefd, &ev) != 0)
      failed = std::string("watching the wake-up counter: ") + std::strerror(errno);
  }
  if (!failed.empty()) {
    // Without these nothing would ever wake the loop: refuse every source now, so callers
    // see it at once instead of waiting forever.
    impl_->unusable = true;
    impl_->closed = true;
    logError("run loop: cannot start (" + failed + "); this thread's loop is unusable");
  }
}

RunLoop::~RunLoop() {
  {
    std::lock_guard<std::mutex> lock(gLoopsMutex);
    if (gMain == this) gMain = nullptr;
  }
  // Callbacks are destroyed outside the lock: what they capture may post or cancel on the way out,
  // and those calls must find a closed loop, not a deadlock.
  std::deque<std::function<void()>> posted;
  std::unordered_map<TimerId, Impl::Timer> timers;
  std::unordered_map<WatchId, Impl::Watch> watches;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closed = true;
    posted.swap(impl_->posted);
    timers.swap(impl_->timers);
    watches.swap(impl_->watches);
    impl_->queue.clear();
    impl_->fdWatches.clear();
    impl_->registered.clear();
  }
  posted.clear();
  timers.clear();
  watches.clear();
  if (impl_->epfd >= 0) ::close(impl_->epfd);
  if (impl_->wakefd >= 0) ::close(impl_->wakefd);
}

RunLoop& RunLoop::current() {
  ThreadLoop& t = tThreadLoop;
  if (t.loop) return *t.loop;
  std::lock_guard<std::mutex> lock(gLoopsMutex);
  if (isProcessMainThread() && gUnadoptedMain) {
    t.loop = std::move(gUnadoptedMain);
    std::lock_guard<std::mutex> l(t.loop->impl_->mu);
    t.loop->impl_->owner = std::this_thread::get_id();
  } else {
    t.loop.reset(new RunLoop());
    if (gMain == nullptr && isProcessMainThread()) gMain = t.loop.get();
  }
  return *t.loop;
}

RunLoop& RunLoop::main() {
  {
    std::lock_guard<std::mutex> lock(gLoopsMutex);
    if (gMain != nullptr) return *gMain;
    if (!isProcessMainThread()) {
      gUnadoptedMain.reset(new RunLoop());
      gUnadoptedMain->impl_->owner = std::thread::id();
      gMain = gUnadoptedMain.get();
      return *gMain;
    }
  }
  RunLoop& mine = current();
  std::lock_guard<std::mutex> lock(gLoopsMutex);
  if (gMain == nullptr) gMain = &mine;
  return *gMain;
}

void RunLoop::setMainToCurrent() {
  RunLoop& mine = current();
  std::lock_guard<std::mutex> lock(gLoopsMutex);
  gMain = &mine;
}

bool RunLoop::runOnMainAndWait(const std::function<void()>& fn, Duration timeout) {
  if (!fn) return false;
  RunLoop& target = main();
  bool onMain = false;
  {
    std::lock_guard<std::mutex> lock(target.impl_->mu);
    onMain = target.impl_->onOwnerLocked();
  }
  if (onMain) {
    fn();
    return true;
  }
  struct Hop {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, done = false, dropped = false, abandoned = false;
  };
  auto hop = std::make_shared<Hop>();
  // Tells the waiter when the loop destroys the call without running it.
  struct Ticket {
    std::shared_ptr<Hop> hop;
    ~Ticket() {
      if (!hop) return;
      std::lock_guard<std::mutex> lock(hop->mu);
      if (!hop->started) hop->dropped = true;
      hop->cv.notify_all();
    }
  };
  auto ticket = std::make_shared<Ticket>();
  ticket->hop = hop;
  const std::function<void()>* call = &fn;  // the waiter outlives every use of it
  target.post([ticket, call] {
    Hop& h = *ticket->hop;
    {
      std::lock_guard<std::mutex> lock(h.mu);
      if (h.abandoned) return;
      h.started = true;
    }
    (*call)();
    std::lock_guard<std::mutex> lock(h.mu);
    h.done = true;
    h.cv.notify_all();
  });
  ticket.reset();
  std::unique_lock<std::mutex> lock(hop->mu);
  clock().waitUntil(hop->cv, lock, deadlineAfter(std::max(timeout, Duration::zero())),
                    [&] { return hop->done || hop->dropped; });
  if (hop->done) return true;
  if (hop->dropped) return false;
  if (!hop->started) {
    hop->abandoned = true;
    return false;
  }
  hop->cv.wait(lock, [&] { return hop->done; });
  return true;
}

RunLoop::TimerId RunLoop::addTimer(Duration delay, std::function<void()> fn, Duration repeat,
                                   RunModes modes) {
  if (!fn) return 0;
  Duration due = deadlineAfter(std::max(delay, Duration::zero()));
  TimerId id = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return 0;
    wake = !impl_->onOwnerLocked();  // the loop may be asleep with a later time-out
    id = impl_->nextId++;
    Impl::Timer t;
    t.due = due;
    t.repeat = std::max(repeat, Duration::zero());
    t.modes = modes;
    t.fn = std::make_shared<std::function<void()>>(std::move(fn));
    impl_->timers.emplace(id, std::move(t));
    impl_->queue.insert({due, id});
  }
  if (wake) impl_->wake();
  return id;
}

void RunLoop::cancelTimer(TimerId id) {
  std::shared_ptr<std::function<void()>> fn;  // released after the lock
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  impl_->queue.erase({it->second.due, id});
  fn = std::move(it->second.fn);
  impl_->timers.erase(it);
}

bool RunLoop::timerPending(TimerId id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->timers.count(id) != 0;
}

RunLoop::WatchId RunLoop::watchFd(int fd, uint32_t events, std::function<void(uint32_t)> fn,
                                  RunModes modes) {
  if (fd < 0 || !fn) return 0;
  WatchId id = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return 0;
    wake = !impl_->onOwnerLocked();
    if (impl_->fdWatches.count(fd) == 0) {
      // Refuse what epoll cannot watch (a closed fd, a regular file) now, not silently later.
      struct epoll_event ev {};
      ev.data.fd = fd;
      if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST) return 0;
      ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
      impl_->registered.erase(fd);
    }
    id = impl_->nextId++;
    Impl::Watch w;
    w.fd = fd;
    w.events = events;
    w.modes = modes;
    w.fn = std::make_shared<std::function<void(uint32_t)>>(std::move(fn));
    impl_->watches.emplace(id, std::move(w));
    impl_->fdWatches[fd].push_back(id);
    impl_->syncFdLocked(fd);
  }
  if (wake) impl_->wake();
  return id;
}

void RunLoop::unwatch(WatchId id) {
  std::shared_ptr<std::function<void(uint32_t)>> fn;
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->watches.find(id);
  if (it == impl_->watches.end()) return;
  int fd = it->second.fd;
  fn = std::move(it->second.fn);
  impl_->watches.erase(it);
  auto& ids = impl_->fdWatches[fd];
  std::erase(ids, id);
  if (ids.empty()) impl_->fdWatches.erase(fd);
  impl_->syncFdLocked(fd);
}

void RunLoop::post(std::function<void()> fn) {
  if (!fn) return;
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) {
      // Dropped; destroyed after the lock is released.
    } else {
      wasEmpty = impl_->posted.empty();
      impl_->posted.push_back(std::move(fn));
    }
  }
  if (wasEmpty) impl_->wake();
}

RunResult RunLoop::run(RunMode mode) { return impl_->run(mode, kNever, nullptr, true); }

RunResult RunLoop::runFor(Duration d, RunMode mode) {
  return impl_->run(mode, deadlineAfter(std::max(d, Duration::zero())), nullptr, false);
}

RunResult RunLoop::runUntil(const std::function<bool()>& done, Duration timeout, RunMode mode) {
  return impl_->run(mode, deadlineAfter(std::max(timeout, Duration::zero())), &done, false);
}

void RunLoop::stop() {
  // Wakes under the lock: once the owner sees the request its thread may end and destroy
  // the loop, so this call must be done with the loop before the owner can see it.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stopRequested = true;
  impl_->wake();
}

void RunLoop::setWaiter(Waiter waiter) {
  impl_->waiter = waiter ? std::make_shared<Waiter>(std::move(waiter)) : nullptr;
}

RunMode RunLoop::currentMode() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->modeLocked();
}

bool RunLoop::usable() const { return !impl_->unusable; }

bool RunLoop::isRunning() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return !impl_->frames.empty();
}

int RunLoop::nestingDepth() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->frames.size());
}

}  // namespace plat
