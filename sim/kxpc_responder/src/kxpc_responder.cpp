/*
 * Plays a set of network printers over UDP from one background thread. The constructor binds a
 * listening socket and one socket per printer to a shared port, then starts Run, which logs each
 * datagram and hands it to Answer. Answer sends scripted or built-in replies, or queues a probe
 * reply in delayed_ for SendDue to send once it is due. The log is shared with callers under
 * mutex_, while delayed_ belongs to the thread alone. The destructor stops the loop through the
 * stop_ pipe before it closes the sockets.
 */
#include "kxpc_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "plat/bytes.h"
#include "plat/clock.h"

namespace sim {

namespace {

// Builds the 14 bytes in front of every message: five of text, the type at byte 5, then big-endian
// 16-bit fields at 6, 8, 10 and 12. The last, n, counts the bytes after the header, so the caller
// must add exactly that many.
Bytes header(char type, uint16_t cls, uint16_t command, uint16_t n) {
  plat::ByteWriter w;
  w.text("ORVEK");
  w.u8(static_cast<uint8_t>(type));
  w.u16be(cls);
  w.u16be(command);
  w.u16be(0);
  w.u16be(n);
  return w.take();
}

// Returns a socket the caller must close, or -1 with nothing left open. For port 0 the system
// picks one, which getsockname writes back into a.
int bindUdp(const std::string& address, uint16_t port, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(a.sin_port);
  // Arrival stamps: the request log holds when a request came, not when this thread,
  // late on a loaded machine, got round to reading it.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  return fd;
}

double seconds() { return std::chrono::duration<double>(plat::now()).count(); }

// Clock time at which the datagram just read arrived, from its kernel stamp (wall time),
// or now when it has none or the clock is virtual.
double arrivedAt(const msghdr& m) {
  const double now = seconds();
  if (plat::clock().kind() == plat::ClockKind::Virtual) return now;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{}, wall{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const double late = static_cast<double>(wall.tv_sec - stamp.tv_sec) + (wall.tv_nsec - stamp.tv_nsec) / 1e9;
    // With a stamp 0.25 s old and a clock scale of 2, the arrival is now - 0.5. The clamp keeps a
    // step of the wall clock from putting an arrival in the future or far in the past.
    return now - std::clamp(late, 0.0, 10.0) * plat::clock().scale();
  }
  return now;
}

}  // namespace

Bytes KxpcProbeReply(const std::array<uint8_t, 6>& mac, uint16_t dataLength) {
  Bytes b = header('p', 0x0001, 0x0010, dataLength);
  Bytes data(dataLength, 0);
  // The address takes data bytes 1 to 6, which are bytes 15 to 20 of the message. A dataLength
  // below 7 cuts it short.
  for (size_t i = 0; i < 6 && 1 + i < data.size(); ++i) data[1 + i] = mac[i];
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes KxpcNameReply(const std::string& name, uint16_t offset) {
  // Byte 17 holds the offset; the name starts at 17 + offset (0 counts as 2).
  const uint16_t o = offset == 0 ? 2 : offset;
  const size_t nameAt = 17 + o;
  // n runs from byte 14 through the zero after the name. A 5-letter name at offset 2 has nameAt 19
  // and n = 19 + 5 + 1 - 14 = 11, so the message is 25 bytes long.
  const uint16_t n = static_cast<uint16_t>(nameAt + name.size() + 1 - 14);
  Bytes b = header('q', 0x0200, 0x0000, n);
  b.resize(14 + n, 0);
  // The field keeps offset as it was given: a 0 is sent as 0 although the name is placed as for 2.
  b[17] = static_cast<uint8_t>(offset >> 8);
  b[18] = static_cast<uint8_t>(offset);
  std::copy(name.begin(), name.end(), b.begin() + static_cast<long>(nameAt));
  return b;
}

Bytes KxpcScannerNameReply(const std::string& name, uint16_t offset) {
  const uint16_t o = offset == 0 ? 2 : offset;
  // Laid out like the name reply, but the offset field sits at byte 23 and is counted from there:
  // offset 2 puts the name at byte 25.
  const size_t nameAt = 23 + o;
  const uint16_t n = static_cast<uint16_t>(nameAt + name.size() + 1 - 14);
  Bytes b = header('q', 0x0400, 0x0000, n);
  b.resize(14 + n, 0);
  b[23] = static_cast<uint8_t>(offset >> 8);
  b[24] = static_cast<uint8_t>(offset);
  std::copy(name.begin(), name.end(), b.begin() + static_cast<long>(nameAt));
  return b;
}

Bytes KxpcStatusReply(const Bytes& status) {
  // Two zero bytes and a 16-bit length precede the status, hence the 4. A 16-byte status gives n =
  // 20 and a message of 34 bytes.
  Bytes b = header('c', 0x0200, 0x0013, static_cast<uint16_t>(4 + status.size()));
  plat::ByteWriter w;
  w.u8(0);
  w.u8(0);
  w.u16be(static_cast<uint16_t>(status.size()));
  w.bytes(status);
  const Bytes tail = w.take();
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

KxpcResponder::KxpcResponder(std::string listenAddress, std::vector<Printer> printers, Script script,
                             uint16_t port)
    : printers_(std::move(printers)), script_(std::move(script)) {
  // Sized before the thread starts, because Run indexes it by printer without a check.
  log_.resize(printers_.size());
  // The same port on every address: the browse sends to it, the printers answer from it.
  for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
    // An attempt that failed halfway leaves sockets open on a port that is of no use, so they go
    // before the next one is tried.
    for (int fd : sockets_) ::close(fd);
    sockets_.clear();
    if (listen_ >= 0) ::close(listen_);
    listen_ = bindUdp(listenAddress, port, &port_);
    if (listen_ < 0) break;
    ok_ = true;
    for (const Printer& p : printers_) {
      const int fd = bindUdp(p.address, port_, nullptr);
      if (fd < 0) {
        ok_ = false;
        break;
      }
      sockets_.push_back(fd);
    }
    // A fixed port gets a single attempt, as another would only ask for the same port again.
    if (port != 0) break;
  }
  if (!ok_ || ::pipe2(stop_, O_CLOEXEC) != 0) {
    ok_ = false;
    return;
  }
  // Must be set before the thread starts: Run and Answer read it without a lock.
  start_ = seconds();
  thread_ = std::thread([this] { Run(); });
}

KxpcResponder::~KxpcResponder() {
  // The thread polls these descriptors, so it has to be joined before they are closed. Replies
  // still waiting in delayed_ are dropped.
  if (thread_.joinable()) {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
  }
  for (int fd : sockets_) ::close(fd);
  for (int fd : {listen_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

int KxpcResponder::requests(size_t printer, char type) {
  return static_cast<int>(requestTimes(printer, type).size());
}

// Copies the matching times under the lock, since Run may be adding to the log meanwhile. An
// unknown printer gives an empty list, and so a count of 0 in requests.
std::vector<double> KxpcResponder::requestTimes(size_t printer, char type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<double> out;
  if (printer >= log_.size()) return out;
  for (const auto& e : log_[printer])
    if (e.first == type) out.push_back(e.second);
  return out;
}

// Called by Run after the request is logged and with mutex_ released, so a script may itself call
// requests or requestTimes.
void KxpcResponder::Answer(int fd, size_t printer, const Bytes& request, const void* to, unsigned toLength) {
  const Printer& p = printers_[printer];
  std::vector<Reply> replies;
  std::optional<std::vector<Reply>> scripted;
  if (script_) scripted = script_(printer, request);
  // An empty list from the script counts as an answer and sends nothing; only nullopt leads to the
  // built-in replies.
  if (scripted) {
    replies = std::move(*scripted);
  } else if (request.size() >= 8) {
    // The type is byte 5 and cls bytes 6 and 7, hence the minimum of 8 bytes. A script is also
    // given shorter requests.
    const char type = static_cast<char>(request[5]);
    const uint16_t cls = static_cast<uint16_t>(request[6] << 8 | request[7]);
    if (type == 'P' && p.answersProbe && seconds() - start_ >= p.probeAfterSeconds) {
      if (p.probeReplyDelaySeconds > 0) {
        const auto* b = static_cast<const uint8_t*>(to);
        // The sender's address is copied because to points at a local of Run that will be gone
        // when the reply is due.
        delayed_.push_back({seconds() + p.probeReplyDelaySeconds, fd, KxpcProbeReply(p.mac), {b, b + toLength}});
        return;
      }
      replies.push_back({KxpcProbeReply(p.mac)});
    }
    else if (type == 'Q' && cls == 0x0200 && !p.model.empty())
      replies.push_back({KxpcNameReply(p.model)});
    else if (type == 'Q' && cls == 0x0400 && !p.scanner.empty())
      replies.push_back({KxpcScannerNameReply(p.scanner)});
    else if (type == 'C' && !p.status.empty())
      replies.push_back({KxpcStatusReply(p.status)});
  }
  for (const Reply& r : replies) {
    // An index past the last printer is treated like -1.
    const int from = r.fromPrinter >= 0 && static_cast<size_t>(r.fromPrinter) < sockets_.size()
                         ? sockets_[static_cast<size_t>(r.fromPrinter)]
                         : fd;
    ::sendto(from, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL, static_cast<const sockaddr*>(to), toLength);
  }
}

// The list is not sorted by due time, so each entry is checked; those due in the same pass go out
// in the order they were queued.
void KxpcResponder::SendDue() {
  const double now = seconds();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    ::sendto(it->fd, it->bytes.data(), it->bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(it->to.data()), static_cast<socklen_t>(it->to.size()));
    it = delayed_.erase(it);
  }
}

void KxpcResponder::Run() {
  std::vector<pollfd> fds;
  // The order matters below: index 0 is the stop pipe, 1 the listening socket, and 2 + k the
  // socket of printer k.
  fds.push_back({stop_[0], POLLIN, 0});
  fds.push_back({listen_, POLLIN, 0});
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    for (auto& f : fds) f.revents = 0;
    // Clock time until the next delayed reply is due.
    plat::Duration wait = plat::Duration(-1);
    for (const Delayed& d : delayed_) {
      const auto left = std::chrono::duration_cast<plat::Duration>(
          std::chrono::duration<double>(std::max(0.0, d.due - seconds())));
      // A negative wait means nothing has been chosen yet. With replies due in 0.5 s and 0.2 s it
      // ends at 0.2 s; an overdue one counts as 0, so it cannot be mistaken for the unset value.
      if (wait < plat::Duration::zero() || left < wait) wait = left;
    }
    if (plat::pollFor(fds.data(), fds.size(), wait) < 0) continue;
    // Checked first, so a stop comes before due replies and unread datagrams.
    if (fds[0].revents) return;
    SendDue();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t buf[2048];
      sockaddr_storage from{};
      iovec io{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fds[i].fd, &m, 0);
      if (n <= 0) continue;
      const socklen_t fromLength = m.msg_namelen;
      const Bytes request(buf, buf + n);
      // Too short to hold a type: it is logged as '?', which keeps it out of the counts for 'P',
      // 'Q' and 'C'.
      const char type = n > 5 ? static_cast<char>(buf[5]) : '?';
      const double t = arrivedAt(m) - start_;
      if (i == 1) {
        // The broadcast: every printer hears it and answers from its own socket.
        for (size_t k = 0; k < printers_.size(); ++k) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            log_[k].push_back({type, t});
          }
          Answer(sockets_[k], k, request, &from, fromLength);
        }
      } else {
        const size_t k = i - 2;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          log_[k].push_back({type, t});
        }
        Answer(sockets_[k], k, request, &from, fromLength);
      }
    }
  }
}

}  // namespace sim
