/*
 * Plays a sharing host on one background thread: Run() accepts a connection and Serve() reads a
 * header and payload, records the request, then sends a scripted or built-in reply. Connections
 * are served one after another, while the recorded requests, printed bytes and read offset span
 * all of them. The mutex guards that shared data against callers on other threads; the counters
 * are atomic. A byte in the stop pipe ends every blocking wait.
 */
#include "rio_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "plat/bytes.h"

namespace sim {

RioServer::Bytes RioServer::Reply(uint32_t command, uint32_t status, const uint8_t* handle, const Bytes& payload,
                                  std::optional<uint32_t> declaredLength) {
  plat::ByteWriter w;
  w.u16be(1);
  w.u16be(1);
  w.u32be(command);
  w.u32be(0);
  // A declared length may differ from the real one, for instance 100 in the header with 4 bytes
  // following, to give a client a reply that is cut short.
  w.u32be(declaredLength ? *declaredLength : static_cast<uint32_t>(payload.size()));
  w.u32be(status);
  w.bytes(handle, 4);
  w.bytes(payload);
  return w.take();
}

RioServer::RioServer() : RioServer(Options{}) {}

RioServer::RioServer(Options options, Script script) : options_(std::move(options)), script_(std::move(script)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
  // port(). If a step fails, listen_ becomes -1, which ok() reports, and no thread starts.
  if (listen_ < 0 || ::inet_pton(AF_INET, options_.bindAddress.c_str(), &a.sin_addr) != 1 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

RioServer::~RioServer() {
  if (thread_.joinable()) {
    // Nobody reads this byte, so the pipe stays readable: it first ends a wait inside Serve(),
    // then the next poll in Run(). The descriptors are closed only after the join, when the thread
    // no longer uses them.
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {listen_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<RioServer::Request> RioServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

RioServer::Bytes RioServer::printed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return printed_;
}

// Polls in steps of 10 ms. The count of ended connections is never reset, so once one has ended
// each later call returns true at once.
bool RioServer::WaitForDisconnect(int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (ended_.load() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended_.load() > 0;
}

void RioServer::Run() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    Serve(fd);
    ::close(fd);
    // Counted after the close, so a waiter that sees it knows the socket is already closed on this
    // side.
    ended_.fetch_add(1);
  }
}

bool RioServer::ReadExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void RioServer::Serve(int fd) {
  int index = 0;
  for (;; ++index) {
    uint8_t h[24];
    if (!ReadExact(fd, h, sizeof h)) return;
    plat::ByteReader r(h, sizeof h);
    Request q;
    r.u16be(q.word0);
    r.u16be(q.word1);
    r.u32be(q.command);
    r.u32be(q.reserved);
    r.u32be(q.length);
    r.u32be(q.status);
    r.copy(4, q.handle);
    // A payload may be at most 1048576 bytes; a larger claim ends the connection before anything
    // is allocated or recorded.
    if (q.length > (1u << 20)) return;
    q.payload.resize(q.length);
    if (q.length && !ReadExact(fd, q.payload.data(), q.length)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(q);
    }
    // The index starts at 0 for each connection: with a limit of 2, the request with index 1 is
    // recorded but gets no answer. Linger with a zero timeout makes the close in Run() send a
    // reset.
    if (options_.resetAfterRequests > 0 && index + 1 >= options_.resetAfterRequests) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    Bytes reply;
    std::optional<Bytes> scripted;
    if (script_) scripted = script_(q, index);
    const uint8_t* handle = options_.handle;
    if (scripted) {
      reply = std::move(*scripted);
    } else {
      plat::ByteReader p(q.payload.data(), q.payload.size());
      switch (q.command) {
        case 1: {
          const std::string queue(q.payload.begin(), q.payload.end());
          reply = Reply(1, queue == options_.queue ? 0 : 3, handle, {});
          break;
        }
        case 2:
          reply = Reply(2, 0, handle, {});
          break;
        case 3: {
          uint32_t want = 0;
          p.u32be(want);
          std::lock_guard<std::mutex> lock(mutex_);
          // The offset moves on with each read, across connections too. With 10 bytes to serve and
          // reads of 8, the replies carry 8, 2 and then 0 bytes.
          const size_t n = std::min<size_t>(want, options_.backChannel.size() - backOffset_);
          Bytes data(options_.backChannel.begin() + static_cast<long>(backOffset_),
                     options_.backChannel.begin() + static_cast<long>(backOffset_ + n));
          backOffset_ += n;
          reply = Reply(3, 0, handle, data);
          break;
        }
        case 4: {
          uint32_t take = static_cast<uint32_t>(q.payload.size());
          // With a limit of 100 and a payload of 250, the first 100 bytes are kept and the reply
          // says 100, so the client can tell that 150 were not taken.
          if (options_.takeLimit) take = std::min(take, options_.takeLimit);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            printed_.insert(printed_.end(), q.payload.begin(), q.payload.begin() + take);
          }
          plat::ByteWriter w;
          w.u32be(take);
          reply = Reply(4, 0, handle, w.take());
          break;
        }
        case 5: {
          uint32_t selector = 0, value = 0;
          p.u32be(selector);
          p.u32be(value);
          if (selector == 1 && value == 1024) {
            Bytes id(options_.deviceID.begin(), options_.deviceID.end());
            id.push_back(0);
            id.push_back(0);
            reply = Reply(5, 0, handle, id);
          } else if (selector == 3) {
            softResets_.fetch_add(1);
            reply = Reply(5, 0, handle, {});
          } else {
            reply = Reply(5, 1, handle, {});
          }
          break;
        }
        default:
          reply = Reply(q.command, 1, handle, {});
      }
    }
    // An empty scripted reply sends nothing, and the loop goes on to the next request.
    if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
      return;
    if (q.command == 2 && options_.holdAfterClose) {
      // A stuck host: neither reads nor closes until the server stops.
      pollfd p{stop_[0], POLLIN, 0};
      for (int i = 0; i < 1000 && ::poll(&p, 1, -1) < 0; ++i) {
      }
      return;
    }
    // A sharing host ends the connection after the close transaction.
    if (q.command == 2 && !scripted) return;
  }
}

}  // namespace sim
