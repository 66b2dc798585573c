/*
 * Runs one blocking libcurl transfer per call. fetch and head both go through perform, which sets
 * up a fresh handle, gathers the body in a Sink on its own stack and turns the outcome into a
 * Response or an error. Calls share nothing but the one-time global set-up. isValidUrl is a
 * separate check of the text that perform does not apply.
 */
#include "plat/net.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace plat::net {
namespace {

void initOnce() {
  // Concurrent first requests wait here for a single global set-up, which not every libcurl build
  // lets threads run at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t limit = 0;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // A body of exactly the limit passes: with limit 10 and 8 bytes held, 2 more fit, while 3 set
  // overflow and none of them is kept.
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

Result<Response> perform(std::string_view url, const RequestOptions& options, bool headOnly) {
  initOnce();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return makeError("cannot create a request");
  std::string u(url);
  if (u.empty()) return makeError("empty URL");
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count());
  // libcurl reads 0 as no time-out at all, so zero, negative and sub-millisecond values (500
  // microseconds truncates to 0) become 1 ms.
  if (ms <= 0) ms = 1;
  Sink sink;
  sink.limit = options.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded process
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // file is left out here, so a followed redirect cannot lead from a server to a local file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOBODY, headOnly ? 1L : 0L);
  curl_slist* headers = nullptr;
  if (options.cache == CachePolicy::ReloadIgnoringCache) {
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(c);
  // libcurl does not copy the list, so it is freed only after the transfer; a null list is fine.
  curl_slist_free_all(headers);
  // Tested before rc, which would show only a general write error.
  if (sink.overflow) return makeError(u + ": reply longer than " + std::to_string(options.maxBodyBytes) + " bytes");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return makeError(u + ": " + why, static_cast<int>(rc));
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* eff = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up.
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.effectiveUrl = eff;
  char* next = nullptr;
  if (!options.followRedirects && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
    r.redirectUrl = next;
  r.body = std::move(sink.body);
  return r;
}

}  // namespace

Result<Response> fetch(std::string_view url, const RequestOptions& options) { return perform(url, options, false); }
Result<Response> head(std::string_view url, const RequestOptions& options) { return perform(url, options, true); }

// "a:b" passes; "http:" fails because nothing follows the colon, and "1x:y" because a scheme
// starts with a letter.
bool isValidUrl(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch == 0x7f) return false;
  return colon + 1 < text.size();
}

}  // namespace plat::net
