/*
 * Waits for a caller's descriptor to become ready, with a time limit and a way for another thread
 * to break the wait. Open makes a socket pair; Cancel raises cancel_ and sends one byte into the
 * pair, and Select polls the pair's other end beside the caller's descriptor. Select takes no lock
 * and leaves the byte unread, so one Cancel wakes every thread waiting on the pair.
 */
#include "ioplex/net/async_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plat/clock.h"

XAsyncSocket::~XAsyncSocket() { XAsyncSocket::Close(); }

int XAsyncSocket::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_.store(0);
  // A second Open must not leak the first pair.
  for (auto* end : {&wakeSend_, &wakeReceive_}) {
    const int fd = end->exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return -1;
  wakeSend_.store(pair[0]);
  wakeReceive_.store(pair[1]);
  return 0;
}

int XAsyncSocket::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* end : {&wakeSend_, &wakeReceive_}) {
    const int fd = end->exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

int XAsyncSocket::Cancel() {
  cancel_.store(1);
  std::lock_guard<std::mutex> lock(mutex_);
  // An Open that held the lock may have cleared the flag after the first store; setting it again
  // keeps this cancel.
  cancel_.store(1);
  const int fd = wakeSend_.load();
  if (fd < 0) return 0;
  const char zero = 0;
  const ssize_t n = ::send(fd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A full pair already holds unread wake-up bytes: the waiters see them.
  if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return -1;
  return 0;
}

void XAsyncSocket::ClearCancel() { cancel_.store(0); }

bool XAsyncSocket::IsCancel() { return cancel_.load() != 0; }

int XAsyncSocket::Select(int fd, long kind, long timeoutMs) {
  const int wake = wakeReceive_.load();
  if (wake < 0 || cancel_.load() != 0 || fd < 0) return -1;
  short events = 0;
  switch (kind) {
    case kSelectWritable: events = POLLOUT; break;
    case kSelectReadable:
    case kSelectReadable2: events = POLLIN; break;
    case kSelectConnect: events = POLLIN | POLLOUT; break;
    default: return -1;
  }
  // Zero or a negative timeout waits without limit.
  const plat::Duration deadline =
      timeoutMs > 0 ? plat::deadlineAfter(std::chrono::milliseconds(timeoutMs)) : plat::kNever;
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    plat::Duration wait = plat::Duration(-1);
    if (deadline != plat::kNever) {
      // Recomputed on each pass, so interrupted polls don't stretch the total wait.
      wait = deadline - plat::now();
      if (wait < plat::Duration::zero()) wait = plat::Duration::zero();
    }
    const int r = plat::pollFor(fds, 2, wait);
    // Tested before the poll result: a cancel wins over a descriptor that became ready at the same
    // time.
    if (cancel_.load() != 0) return -27;
    if (r > 0) {
      if (fds[0].revents != 0) return -27;
      const short got = fds[1].revents;
      if (got & POLLNVAL) return -1;
      // As select() does, a socket in error counts as ready for what was asked.
      if (got & (events | POLLERR | POLLHUP)) return 0;
      continue;
    }
    if (r == 0) {
      if (deadline != plat::kNever && plat::now() < deadline) continue;
      return 60;
    }
    if (errno == EINTR) continue;
    if (errno == ECANCELED) return -27;
    return -1;
  }
}
