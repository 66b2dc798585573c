/*
 * Runs scripted SNMP agents on one UDP socket per address, all on the same port. The constructor
 * binds the sockets and then starts a single thread, which polls them, counts each request and
 * sends back what the handler returns. A pipe ends that thread: the destructor writes to it,
 * joins, and only then closes the descriptors. If any set-up step fails, the thread is not started
 * and ok() stays false.
 */
#include "snmp_agents.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace lists_test {

namespace {

// A colon decides for IPv6. Names are not resolved: text that isn't a numeric address makes this
// return false.
bool Fill(const std::string& text, uint16_t port, sockaddr_storage* out, socklen_t* length) {
  std::memset(out, 0, sizeof *out);
  if (text.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    *length = sizeof *a;
    return ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  *length = sizeof *a;
  return ::inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
}

}  // namespace

SnmpAgents::SnmpAgents(std::vector<std::string> addresses, Handler handler)
    : addresses_(std::move(addresses)), handler_(std::move(handler)) {
  if (::pipe(stop_) != 0) return;
  // The first agent picks a free port; the others take the same one on their own address.
  for (const std::string& text : addresses_) {
    sockaddr_storage a{};
    socklen_t length = 0;
    if (!Fill(text, port_, &a, &length)) return;
    const int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Kept before the bind, so the destructor also closes a socket whose bind fails.
    fds_.push_back(fd);
    counts_.push_back(std::make_unique<std::atomic<int>>(0));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) return;
    // Port 0 let the system choose; the choice is read back once and used for the remaining
    // addresses.
    if (port_ == 0) {
      sockaddr_storage bound{};
      socklen_t n = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n);
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    }
  }
  ok_ = true;
  // Started last: the thread reads the sockets and counters without a lock, so they must be
  // complete and stay unchanged.
  thread_ = std::thread([this] { Run(); });
}

SnmpAgents::~SnmpAgents() {
  if (stop_[1] >= 0 && ::write(stop_[1], "x", 1) != 1) {
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) ::close(fd);
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void SnmpAgents::Run() {
  // Bounded by the stop pipe, which the destructor always writes.
  for (;;) {
    // The stop pipe takes slot 0, so agent i is found at slot i + 1.
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}};
    for (int fd : fds_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents) return;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (!(fds[i + 1].revents & POLLIN)) continue;
      uint8_t buffer[2048];
      sockaddr_storage from{};
      socklen_t n = sizeof from;
      const ssize_t got = ::recvfrom(fds_[i], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got <= 0) continue;
      // Counted before the handler runs, so requests that get no answer count too.
      counts_[i]->fetch_add(1);
      for (const Reply& r : handler_(i, Bytes(buffer, buffer + got))) {
        // Sending from another agent's socket gives the reply that agent's source address.
        const int out = r.from < 0 ? fds_[i] : fds_[static_cast<size_t>(r.from)];
        ::sendto(out, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    }
  }
}

Bytes SnmpAgents::Answer(const Bytes& request, const std::string& oid, const Bytes& value, int errorStatus) {
  ionet_test::Var v;
  v.oid = ionet_test::ParseOID(oid);
  // 0x04 is the BER type of an octet string, and 0xA2 below marks a GetResponse.
  v.type = 0x04;
  v.value = value;
  return ionet_test::BerMessage("public", 0xA2, ionet_test::RequestIdOf(request), errorStatus, 0, {v});
}

}  // namespace lists_test
