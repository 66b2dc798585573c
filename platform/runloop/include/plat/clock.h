// plat::Clock: all time of the system goes through the process clock.
//  - Real: the monotonic clock (the product).
//  - Scaled: real time multiplied by a factor (threaded tests: 50 times faster).
//  - Virtual: time moves only when something waits; a run loop that is idle jumps to its
//    next timer, a sleep or timed wait advances time at once (single-threaded tests).
// The kind is chosen once per process, before any thread reads the clock (a test's main).
#pragma once

#include "plat/api.h"
#include "plat/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

struct pollfd;

namespace plat {

using Duration = std::chrono::nanoseconds;

enum class ClockKind { Real, Scaled, Virtual };

class PLAT_API Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockKind kind() const = 0;
  // Monotonic time since the clock's origin.
  virtual Duration now() const = 0;
  virtual void sleepFor(Duration d) = 0;
  // Waits until pred() holds or the clock reaches deadline; returns pred().
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         Duration deadline, const std::function<bool()>& pred) = 0;
  // Real time that a wait of clock time d takes (for poll and epoll time-outs).
  virtual Duration toReal(Duration d) const = 0;
  // Virtual clock only: moves time forward (no-op elsewhere).
  virtual void advance(Duration d) {}
  double scale() const { return scale_; }

 protected:
  double scale_ = 1.0;
};

// The process clock (Real unless configured).
PLAT_API Clock& clock();
// Chooses the process clock; call before any other thread uses it.
PLAT_API void useRealClock();
PLAT_API void useScaledClock(double factor);
PLAT_API void useVirtualClock();

// What OV_CLOCK holds: "real", "virtual" or "scaled:FACTOR" (FACTOR a number above 0).
struct ClockSetting {
  ClockKind kind = ClockKind::Real;
  double factor = 1.0;
};
PLAT_API Result<ClockSetting> parseClockSetting(std::string_view text);

// now() + d without overflow (a huge d means "never").
PLAT_API Duration deadlineAfter(Duration d);
inline constexpr Duration kNever = Duration::max();

inline Duration now() { return clock().now(); }
inline void sleepFor(Duration d) { clock().sleepFor(d); }
// poll() whose time-out is clock time (negative: no time-out). Same return as poll().
PLAT_API int pollFor(struct pollfd* fds, unsigned long nfds, Duration timeout);

}  // namespace plat
