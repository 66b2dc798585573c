// A small HTTP/1.0 server on 127.0.0.1 for tests: fixed routes, a route that never
// answers, and a count of requests. It runs on its own thread until destroyed.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovtest {

class HttpServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    bool hang = false;  // accept, read the request, never answer
  };

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(const std::string& path, Route r);
  void serve(const std::string& path, const std::string& body) { route(path, Route{200, body, false}); }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int requests() const { return requests_.load(); }
  std::vector<std::string> methods() const;  // "GET /x", in order

 private:
  void loop();
  void handle(int fd);
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> seen_;
  std::vector<int> hung_;
  std::thread thread_;
};

// A loopback port that refuses connections (bound, never listened on, then closed).
int refusedPort();

}  // namespace ovtest
