#include "ioplex/lists/run_loop_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "plat/runloop.h"

struct XRunLoopEvent::Context {
  Callback callback = nullptr;
  void* userData = nullptr;
  plat::RunLoop* loop = nullptr;
  plat::RunLoop::WatchId watch = 0;
  int fd = -1;
  // Starts at 2: the creation and one reference; each signal adds one, each handler run
  // takes one away.
  std::atomic<long> pending{2};
  std::atomic<bool> live{true};
  ~Context() {
    if (fd >= 0) ::close(fd);
  }
};

XRunLoopEvent::XRunLoopEvent(Callback callback, void* userData, int* error, bool commonModes) {
  if (error) *error = -1;
  auto context = std::make_shared<Context>();
  context->callback = callback;
  context->userData = userData;
  context->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (context->fd < 0) return;
  plat::RunLoop& loop = plat::RunLoop::current();
  if (!loop.usable()) return;
  context->loop = &loop;
  std::weak_ptr<Context> weak = context;
  context->watch = loop.watchFd(
      context->fd, plat::kReadable,
      [weak](uint32_t) {
        // The handler's own reference keeps the context while the callback may delete the event.
        std::shared_ptr<Context> c = weak.lock();
        if (!c) return;
        uint64_t count = 0;
        if (::read(c->fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;
        if (c->live.load() && c->callback) c->callback(c->userData);
        // Signals that came together are served by this one run: each of them is taken.
        c->pending.fetch_sub(static_cast<long>(count));
      },
      commonModes ? plat::kCommonModes : plat::kDefaultModes);
  if (context->watch == 0) return;
  context_ = std::move(context);
  if (error) *error = 0;
}

XRunLoopEvent::~XRunLoopEvent() {
  if (!context_) return;
  context_->live.store(false);
  context_->loop->unwatch(context_->watch);
}

long XRunLoopEvent::Signal() {
  if (!context_) return 0;
  const long before = context_->pending.fetch_add(1);
  const uint64_t one = 1;
  if (::write(context_->fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) context_->pending.fetch_sub(1);
  return before;
}

bool XRunLoopEvent::IsFired(long mark) {
  if (mark <= 0 || !context_) return true;
  return context_->pending.load() <= mark;
}
