/*
 * Gives avahi a poll table whose functions register its watches and timeouts on a plat::RunLoop,
 * which travels in the table's userdata pointer. Creating or updating an object goes through one
 * arming routine that drops the old registration and makes a new one. When the loop reports an
 * event, a lambda passes it to avahi's callback, which may update or free the object, so the
 * lambda finishes its own bookkeeping first.
 */
#include "avahi_poll.h"

#include <sys/time.h>

#include <chrono>
#include <new>

#include "plat/clock.h"
#include "plat/runloop.h"

// The adapter's watch and timeout; avahi knows them only by pointer.
struct AvahiWatch {
  plat::RunLoop* loop;
  int fd;
  AvahiWatchEvent events;
  AvahiWatchEvent revents = static_cast<AvahiWatchEvent>(0);
  AvahiWatchCallback callback;
  void* userdata;
  plat::RunLoop::WatchId id = 0;
};

struct AvahiTimeout {
  plat::RunLoop* loop;
  AvahiTimeoutCallback callback;
  void* userdata;
  plat::RunLoop::TimerId id = 0;
};

namespace {

uint32_t toLoopEvents(AvahiWatchEvent e) {
  uint32_t out = 0;
  if (e & AVAHI_WATCH_IN) out |= plat::kReadable;
  if (e & AVAHI_WATCH_OUT) out |= plat::kWritable;
  return out;
}

AvahiWatchEvent fromLoopEvents(uint32_t e) {
  int out = 0;
  if (e & plat::kReadable) out |= AVAHI_WATCH_IN;
  if (e & plat::kWritable) out |= AVAHI_WATCH_OUT;
  if (e & plat::kHangup) out |= AVAHI_WATCH_HUP;
  if (e & plat::kError) out |= AVAHI_WATCH_ERR;
  return static_cast<AvahiWatchEvent>(out);
}

// An empty event set leaves the watch disarmed but alive, and a later watchUpdate can arm it
// again.
void armWatch(AvahiWatch* w) {
  if (w->id) w->loop->unwatch(w->id);
  w->id = 0;
  if (w->events == 0) return;
  w->id = w->loop->watchFd(w->fd, toLoopEvents(w->events), [w](uint32_t ev) {
    w->revents = fromLoopEvents(ev);
    w->callback(w, w->fd, w->revents, w->userdata);  // may free w: nothing of it is touched after
  });
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback cb, void* ud) {
  auto* w = new (std::nothrow) AvahiWatch{static_cast<plat::RunLoop*>(api->userdata), fd, event,
                                          static_cast<AvahiWatchEvent>(0), cb, ud};
  if (!w) return nullptr;
  armWatch(w);
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
  w->events = event;
  armWatch(w);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->revents; }

void watchFree(AvahiWatch* w) {
  if (w->id) w->loop->unwatch(w->id);
  delete w;
}

void armTimeout(AvahiTimeout* t, const struct timeval* tv) {
  if (t->id) t->loop->cancelTimer(t->id);
  t->id = 0;
  if (!tv) return;
  // avahi's times are absolute wall-clock times.
  timeval now{};
  gettimeofday(&now, nullptr);
  // With tv at 10 s 200000 us and now at 8 s 900000 us this gives 2 * 1000000 - 700000 = 1300000
  // us, so a negative microsecond part needs no borrow. A time already past becomes a delay of 0.
  int64_t us = (static_cast<int64_t>(tv->tv_sec) - now.tv_sec) * 1000000 + (tv->tv_usec - now.tv_usec);
  if (us < 0) us = 0;
  // Loop timers run on the process clock, which tests may scale; avahi's times are real.
  const auto delay = std::chrono::duration_cast<plat::Duration>(std::chrono::microseconds(us) * plat::clock().scale());
  t->id = t->loop->addTimer(delay, [t] {
    // The timer has fired, so its id is dropped before the callback: avahi may update or free t
    // there, and neither must cancel a spent timer.
    t->id = 0;
    t->callback(t, t->userdata);
  });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback cb, void* ud) {
  auto* t = new (std::nothrow) AvahiTimeout{static_cast<plat::RunLoop*>(api->userdata), cb, ud};
  if (!t) return nullptr;
  armTimeout(t, tv);
  return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) { armTimeout(t, tv); }

void timeoutFree(AvahiTimeout* t) {
  if (t->id) t->loop->cancelTimer(t->id);
  delete t;
}

}  // namespace

AvahiPoll MakeRunLoopAvahiPoll(plat::RunLoop& loop) {
  return AvahiPoll{&loop, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree};
}
