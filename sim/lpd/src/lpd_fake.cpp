/*
 * Plays the daemon's side of a print job over TCP, one connection at a time, on a background
 * thread. Run accepts a connection, resets job_, lets Serve read it to its end, then calls the
 * sink and wakes WaitForJob. Serve goes through four announcement steps, answers each from acks_
 * and takes the rest as print data. Callers share job_, sink_ and ended_ under mutex_, and the
 * stop_ pipe ends both loops so the destructor can join.
 */
#include "lpd_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace sim {

LpdFake::LpdFake(std::vector<int> acks, uint16_t port) : acks_(std::move(acks)) {
  // Steps without an entry are answered with 0, and answer can index all four.
  acks_.resize(4, 0);
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (listen_ >= 0) ::close(listen_);
    // ok() looks only at listen_, so each failure here must leave it at -1.
    listen_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LpdFake::~LpdFake() {
  if (stop_[1] >= 0) {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

bool LpdFake::WaitForJob(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // ended_ is not reset between jobs: once one has ended, later calls return true at once.
  return done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; });
}

LpdFake::Job LpdFake::job() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_;
}

void LpdFake::SetJobSink(std::function<void(const Job&)> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void LpdFake::Run() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = Job{};  // each connection is one job
    }
    Serve(fd);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // The sink runs with mutex_ held, so it must not call job, SetJobSink or WaitForJob on this
    // object.
    if (sink_) sink_(job_);
    ended_ = true;
    done_.notify_all();
  }
}

void LpdFake::Serve(int fd) {
  std::string in;       // received and not yet parsed
  int step = 0;         // the announcement step being read
  size_t controlLeft = 0;
  bool silent = false;  // after a silent step nothing more is answered
  auto answer = [&](int s) -> bool {
    const int a = acks_[static_cast<size_t>(s)];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A step met with silence or a close is counted too.
      job_.stepsAnswered = s + 1;
    }
    if (a == kClose) return false;
    if (a == kSilent) {
      silent = true;
      return true;
    }
    const char b = static_cast<char>(a);
    return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1;
  };
  auto takeLine = [&](std::string& out) -> bool {
    const size_t lf = in.find('\n');
    if (lf == std::string::npos) return false;
    out = in.substr(0, lf);
    in.erase(0, lf + 1);
    return true;
  };
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_.raw.append(buf, static_cast<size_t>(n));
      if (step == 4) job_.data.append(buf, static_cast<size_t>(n));
    }
    // After the last step, or once silent, nothing is parsed; bytes that follow a silent step
    // reach only raw.
    if (step == 4 || silent) continue;
    in.append(buf, static_cast<size_t>(n));
    bool progress = true;
    // One read may bring several steps, or part of one, so this goes on until in holds no complete
    // step.
    while (progress && step < 4 && !silent) {
      progress = false;
      std::string line;
      if (step == 0 && takeLine(line)) {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.queue = line.size() > 1 ? line.substr(1) : "";
      } else if (step == 1 && takeLine(line)) {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.controlCommand = line;
        // The count starts after the one-byte command and ends at the first non-digit: "120 cfA"
        // after that byte gives 120.
        controlLeft = static_cast<size_t>(std::strtoull(line.c_str() + 1, nullptr, 10));
      } else if (step == 2 && in.size() >= controlLeft + 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        // One byte follows the file: for a count of 120, in[120] is that byte and 121 bytes are
        // removed.
        job_.controlFile = in.substr(0, controlLeft);
        job_.controlZero = in[controlLeft] == '\0';
        in.erase(0, controlLeft + 1);
      } else if (step == 3 && takeLine(line)) {
        std::lock_guard<std::mutex> lock(mutex_);
        job_.dataCommand = line;
        job_.data = in;  // print data that came with the command
        in.clear();
      } else {
        break;
      }
      // The branches' locks are released by here, which they must be, as answer takes mutex_
      // itself.
      if (!answer(step)) return;
      ++step;
      progress = true;
    }
  }
}

}  // namespace sim
