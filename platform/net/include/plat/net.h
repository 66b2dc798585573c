// plat::net: HTTP(S) and file:// requests on libcurl. Every request has a total time-out
// (connect, send and the whole reply), so a server that accepts and never answers costs at
// most that time. Requests are synchronous on the calling thread; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/clock.h"
#include "plat/result.h"

namespace plat::net {

enum class CachePolicy {
  Default,
  ReloadIgnoringCache,  // asks caches on the way for a fresh copy
};

struct RequestOptions {
  Duration timeout = std::chrono::seconds(10);  // total, real time
  CachePolicy cache = CachePolicy::Default;
  size_t maxBodyBytes = 16u << 20;  // a longer reply is an error
  int maxRedirects = 5;
  // Off: a redirect is answered as it came, with its target in redirectUrl, so a caller can
  // check each hop before it is taken.
  bool followRedirects = true;
};

struct Response {
  long status = 0;  // the HTTP status; 0 for file://
  std::string body;
  std::string effectiveUrl;  // after redirects
  std::string redirectUrl;   // the redirect's target when redirects are not followed
  bool isSuccess() const { return status == 0 || (status >= 200 && status < 300); }
};

// GET. Any reply that arrives is a Response (404 too); no reply, a refused connection, a
// time-out, a scheme other than http, https or file, or a body over the limit is an error.
PLAT_API Result<Response> fetch(std::string_view url, const RequestOptions& options = {});
// HEAD: the same without a body.
PLAT_API Result<Response> head(std::string_view url, const RequestOptions& options = {});

// Whether text forms an absolute URL: a scheme, then no blanks or control characters.
PLAT_API bool isValidUrl(std::string_view text);

}  // namespace plat::net
