// A small HTTP server on 127.0.0.1 for tests: fixed routes with headers of their own
// (redirects), a route that never answers, a reply that stops after some bytes and stays
// open, an announced length that differs from the body, optional range requests, and a
// count of requests. One connection at a time on its own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovtest {

class HttpServer {
 public:
  struct Route {
    Route(int s = 200, std::string b = {}, bool h = false) : status(s), body(std::move(b)), hang(h) {}
    Route(int s, std::string b, std::vector<std::string> hd, bool h, std::optional<size_t> stall,
          std::optional<uint64_t> ann, int fail)
        : status(s), body(std::move(b)), hang(h), headers(std::move(hd)), stallAfter(stall), announce(ann),
          failFirst(fail) {}
    int status = 200;
    std::string body;
    bool hang = false;                  // accept, read the request, never answer
    std::vector<std::string> headers;   // extra header lines ("Location: ...")
    std::optional<size_t> stallAfter;   // send this many body bytes, then stay silent (once)
    std::optional<uint64_t> announce;   // Content-Length other than the body's
    int failFirst = 0;                  // this many GETs are answered 503 first
  };
  struct Options {
    bool http11 = false;  // status line version; HTTP/1.0 otherwise
    bool ranges = false;  // honour "Range: bytes=N-" with a 206 and log it with the request
  };

  HttpServer() : HttpServer(Options{}) {}
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(const std::string& path, Route r);
  void serve(const std::string& path, const std::string& body) { route(path, Route{200, body, false}); }
  void redirect(const std::string& path, const std::string& to) {
    route(path, Route{302, "", {"Location: " + to}, false, {}, {}, 0});
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int requests() const { return requests_.load(); }
  std::vector<std::string> methods() const;  // "GET /x" or "GET /x bytes=10-", in order

 private:
  void loop();
  void handle(int fd);
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  Options options_;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> seen_;
  std::vector<int> hung_;
  std::thread thread_;
};

// A loopback port that refuses connections: bound and never listened on, and kept so
// until the program ends; only a listener with SO_REUSEADDR (a child the test starts) can
// take it over.
int refusedPort();

}  // namespace ovtest
