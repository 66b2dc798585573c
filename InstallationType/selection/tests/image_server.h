// A loopback HTTP/1.1 server for the downloader's tests: fixed routes with headers of their
// own (redirects), range requests, a reply that stops after some bytes and stays open, one
// that never answers, and an announced length that differs from the body. One connection at
// a time on its own thread until destroyed.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovtest {

class ImageServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;        // extra header lines ("Location: ...")
    bool hang = false;                       // read the request, never answer
    std::optional<size_t> stallAfter;        // send this many body bytes, then stay silent (once)
    std::optional<uint64_t> announce;        // Content-Length other than the body's
    int failFirst = 0;                       // this many GETs are answered 503 first
  };

  ImageServer();
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  void route(const std::string& path, Route r);
  void serve(const std::string& path, std::string body) { route(path, Route{200, std::move(body), {}, false, {}, {}, 0}); }
  void redirect(const std::string& path, const std::string& to) { route(path, Route{302, "", {"Location: " + to}, false, {}, {}, 0}); }
  std::string url(const std::string& path) const;
  std::vector<std::string> requests() const;  // "GET /a.dmg" or "GET /a.dmg bytes=10-", in order

 private:
  void loop();
  void handle(int fd);
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> seen_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace ovtest
