// The shared loopback test server as the downloader's tests use it: HTTP/1.1 with range
// requests, and the request log under the name these tests read.
#pragma once

#include <string>
#include <vector>

#include "http_server.h"

namespace ovtest {

class ImageServer : public HttpServer {
 public:
  ImageServer() : HttpServer(Options{true, true}) {}
  std::vector<std::string> requests() const { return methods(); }  // "GET /a.dmg" or "GET /a.dmg bytes=10-"
};

}  // namespace ovtest
