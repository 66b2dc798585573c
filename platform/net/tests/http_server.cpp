/*
 * Serves canned replies over loopback TCP. The constructor opens the listener and starts a thread
 * whose loop accepts a connection and passes it to handle, which reads the request head, picks a
 * route and answers. Tests change routes and read the request log under mutex_, while the list of
 * parked sockets belongs to the server thread until the destructor has joined it. refusedPort
 * stands apart and only reserves a port.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ovtest {

HttpServer::HttpServer(Options options) : options_(options) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // The address was bound with port 0, so the kernel chose a free port; this reads back which one.
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because loop uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { loop(); });
}

// The byte in the pipe ends the poll in loop. Descriptors are closed only after the join, since
// the thread may still be using them or adding to hung_.
HttpServer::~HttpServer() {
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  for (int fd : hung_) ::close(fd);
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HttpServer::route(const std::string& path, Route r) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(r);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::methods() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void HttpServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so shutdown wins over a waiting connection.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) handle(fd);
    }
  }
}

namespace {

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a client that
    // has gone away into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// Takes over fd: it is either closed here or parked in hung_ for the destructor to close.
void HttpServer::handle(int fd) {
  std::string request;
  char buf[4096];
  // The request head only; bounded by size and by a short wait for each piece.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  ++requests_;
  std::string method, path, range;
  size_t sp1 = request.find(' ');
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, giving "GET" and "/x". With fewer than two
  // spaces both strings stay empty.
  size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    method = request.substr(0, sp1);
    path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  if (options_.ranges) {
    size_t r = request.find("\r\nRange: bytes=");
    if (r != std::string::npos) {
      // 15 is the length of the searched text, line break included; "bytes=10-" leaves "10-" in
      // range.
      size_t start = r + 15;
      range = request.substr(start, request.find("\r\n", start) - start);
    }
  }
  Route route{404, "not found", false};
  {
    // The route is copied under the lock and sent after its release, so a slow client does not
    // block route() or methods().
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(method + " " + path + (range.empty() ? "" : " bytes=" + range));
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      route = it->second;
      if (method == "GET") {
        // Only the stored route is changed; the copy taken above still stalls this reply. A HEAD
        // uses up neither the stall nor a 503. With failFirst 2, two GETs get 503 and the third
        // gets the route.
        it->second.stallAfter.reset();  // a stall happens once; the retry is served
        if (it->second.failFirst > 0) {
          --it->second.failFirst;
          route = Route{503, "busy", false};
        }
      }
    }
  }
  if (route.hang) {
    hung_.push_back(fd);  // closed when the server goes
    return;
  }
  std::string body = route.body;
  int status = route.status;
  std::string extra;
  if (!range.empty() && status == 200 && method == "GET") {
    // stoul stops at the dash, so "10-" gives 10. For a 100-byte body the header says 10-99/100
    // and 90 bytes are sent.
    size_t from = std::stoul(range);
    if (from < body.size()) {
      extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
              std::to_string(body.size()) + "\r\n";
      body = body.substr(from);
      status = 206;
    }
  }
  // Taken after any range cut, so it counts the bytes left. An announced length above that makes
  // the client see the connection close too early.
  uint64_t length = route.announce ? *route.announce : body.size();
  std::string head = std::string(options_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) +
                     " X\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra;
  for (const auto& h : route.headers) head += h + "\r\n";
  head += "\r\n";
  if (method == "HEAD") {
    sendAll(fd, head);
    ::close(fd);
    return;
  }
  // Content-Length still states the full length, so a client given only part of the body keeps
  // waiting on the open socket.
  if (route.stallAfter) {
    sendAll(fd, head + body.substr(0, std::min(*route.stallAfter, body.size())));
    hung_.push_back(fd);
    return;
  }
  sendAll(fd, head + body);
  ::close(fd);
}

int refusedPort() {
  // The socket stays bound, never listening, until the program ends: a closed port could be
  // taken by another program meanwhile, or be picked as a connect's own source port. With
  // SO_REUSEADDR a child of the test (socat's reuseaddr) may still listen on it.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // s is left open on purpose, as the open descriptor is what keeps the port reserved.
  return ntohs(a.sin_port);
}

}  // namespace ovtest
