/*
 * Supplies the process-wide time source in three interchangeable variants, plus helpers that turn
 * relative waits into deadlines and poll time-outs. clock() hands out the installed instance and
 * builds one from OV_CLOCK when there is none yet; the use functions replace it, and the earlier
 * object stays allocated. Times count from each instance's own origin, so a deadline computed
 * before a switch does not carry over. Bounded real and scaled waits block in real time, while
 * bounded virtual waits move an atomic counter and return.
 */
#include "plat/clock.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

namespace plat {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits longer than this are treated as "no deadline" so time-point arithmetic cannot overflow.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

Duration saturatingAdd(Duration a, Duration b) {
  int64_t r = 0;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which end to
  // clamp to: max + 1 ns stays max.
  if (__builtin_add_overflow(a.count(), b.count(), &r)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(r);
}

// Takes real time, not clock time, and the caller must hold lock. The unbounded branch can return
// true outright because cv.wait comes back only once pred holds.
bool waitReal(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration realWait,
              const std::function<bool()>& pred) {
  if (realWait >= kForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, SteadyClock::now() + realWait, pred);
}

class RealClock final : public Clock {
 public:
  RealClock() : origin_(SteadyClock::now()) {}
  ClockKind kind() const override { return ClockKind::Real; }
  Duration now() const override { return SteadyClock::now() - origin_; }
  void sleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(std::min(d, kForever));
  }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration deadline,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    Duration n = now();
    if (deadline <= n) return pred();
    // The absolute deadline is tested, so kNever selects the unbounded wait in waitReal instead of
    // a huge time-out.
    return waitReal(cv, lock, deadline >= kForever ? kForever : deadline - n, pred);
  }
  Duration toReal(Duration d) const override { return d; }

 private:
  SteadyClock::time_point origin_;
};

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor) : origin_(SteadyClock::now()) { scale_ = factor; }
  ClockKind kind() const override { return ClockKind::Scaled; }
  Duration now() const override {
    auto real = SteadyClock::now() - origin_;
    // With factor 50, 20 ms of real time reads as 1 s.
    return Duration(static_cast<int64_t>(static_cast<long double>(real.count()) * scale_));
  }
  void sleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(toReal(std::min(d, kForever)));
  }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration deadline,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    Duration n = now();
    if (deadline <= n) return pred();
    return waitReal(cv, lock, deadline >= kForever ? kForever : toReal(deadline - n), pred);
  }
  Duration toReal(Duration d) const override {
    // Left unscaled so that callers still recognise it as having no deadline.
    if (d >= kForever) return d;
    // Rounds up so a wait does not end early: 1 ns at factor 50 is 0.02 ns and becomes 1, where
    // truncation would give 0 and make a waiting loop spin.
    return Duration(static_cast<int64_t>(std::ceil(static_cast<long double>(d.count()) / scale_)));
  }

 private:
  SteadyClock::time_point origin_;
};

class VirtualClock final : public Clock {
 public:
  ClockKind kind() const override { return ClockKind::Virtual; }
  Duration now() const override { return Duration(now_.load(std::memory_order_acquire)); }
  void sleepFor(Duration d) override { advance(d); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration deadline,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    if (deadline >= kForever) {
      // Nothing to jump to: only another thread can end this wait.
      cv.wait(lock, pred);
      return true;
    }
    // The lock stays held during the jump, so state it guards cannot change here; pred turns true
    // only through the new time or unguarded state.
    advanceTo(deadline);
    return pred();
  }
  // Nothing waits in real time under this clock.
  Duration toReal(Duration d) const override { return Duration::zero(); }
  void advance(Duration d) override {
    if (d <= Duration::zero()) return;
    int64_t cur = now_.load(std::memory_order_relaxed);
    int64_t next = 0;
    // A failed exchange reloads cur and the sum is redone, so concurrent advances add up: two of 5
    // ms move time by 10 ms.
    do {
      next = saturatingAdd(Duration(cur), d).count();
    } while (!now_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  }
  // Moves to a point rather than by an amount: two threads heading for 10 from 3 end at 10, and a
  // point already passed changes nothing.
  void advanceTo(Duration t) {
    int64_t cur = now_.load(std::memory_order_relaxed);
    while (cur < t.count() && !now_.compare_exchange_weak(cur, t.count(), std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<int64_t> now_{0};
};

// Clocks are never deleted: threads of a test may still read one while the process exits.
std::atomic<Clock*> gClock{nullptr};
std::mutex gClockMutex;

// Runs with gClockMutex held by clock(), so calling clock() or install() from here would deadlock.
Clock* clockFromEnvironment() {
  const char* env = std::getenv("OV_CLOCK");
  if (env == nullptr || *env == '\0') return new RealClock();
  auto setting = parseClockSetting(env);
  if (!setting) {
    std::fprintf(stderr, "OV_CLOCK: %s; using the real clock\n", setting.error().message.c_str());
    return new RealClock();
  }
  switch (setting->kind) {
    case ClockKind::Virtual:
      return new VirtualClock();
    case ClockKind::Scaled:
      return new ScaledClock(setting->factor);
    case ClockKind::Real:
      break;
  }
  return new RealClock();
}

void install(Clock* c) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gClock.store(c, std::memory_order_release);
}

}  // namespace

Result<ClockSetting> parseClockSetting(std::string_view text) {
  if (text == "real") return ClockSetting{ClockKind::Real, 1.0};
  if (text == "virtual") return ClockSetting{ClockKind::Virtual, 1.0};
  constexpr std::string_view kScaled = "scaled:";
  if (text.substr(0, kScaled.size()) == kScaled) {
    std::string number(text.substr(kScaled.size()));
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success.
    errno = 0;
    // strtod alone would also take leading blanks and hexadecimal.
    bool plain = !number.empty() && number.find_first_not_of("0123456789.eE+-") == std::string::npos;
    double factor = plain ? std::strtod(number.c_str(), &end) : 0.0;
    // Catches text that has only permitted characters but is no single number: for "1-2" strtod
    // stops at the minus sign.
    bool whole = plain && end == number.c_str() + number.size();
    if (!whole || errno != 0 || !std::isfinite(factor) || factor <= 0.0 || factor > 1e6) {
      return makeError("scaled clock needs a factor above 0 and at most 1000000, not '" + number + "'",
                       EINVAL);
    }
    return ClockSetting{ClockKind::Scaled, factor};
  }
  return makeError("unknown clock '" + std::string(text) + "' (real, virtual or scaled:FACTOR)", EINVAL);
}

Clock& clock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  std::lock_guard<std::mutex> lock(gClockMutex);
  // Another thread may have installed a clock while this one waited for the mutex, which already
  // orders the read.
  c = gClock.load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = clockFromEnvironment();
    gClock.store(c, std::memory_order_release);
  }
  return *c;
}

void useRealClock() { install(new RealClock()); }

void useScaledClock(double factor) {
  // Written as a negation so that NaN also falls back to 1.
  if (!(factor > 0.0) || !std::isfinite(factor)) factor = 1.0;
  install(new ScaledClock(factor));
}

void useVirtualClock() { install(new VirtualClock()); }

Duration deadlineAfter(Duration d) { return saturatingAdd(now(), d); }

int pollFor(struct pollfd* fds, unsigned long nfds, Duration timeout) {
  Clock& c = clock();
  if (c.kind() == ClockKind::Virtual && timeout >= Duration::zero()) {
    int r = ::poll(fds, nfds, 0);
    // Time moves only when nothing was ready; a ready descriptor or an error leaves the clock as
    // it was.
    if (r == 0) c.advance(timeout);
    return r;
  }
  if (timeout < Duration::zero() || timeout >= kForever) return ::ppoll(fds, nfds, nullptr, nullptr);
  Duration real = c.toReal(timeout);
  struct timespec ts;
  // tv_nsec must stay below one second: 1.5 s splits into 1 and 500000000.
  ts.tv_sec = static_cast<time_t>(real.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(real.count() % 1000000000);
  return ::ppoll(fds, nfds, &ts, nullptr);
}

}  // namespace plat
