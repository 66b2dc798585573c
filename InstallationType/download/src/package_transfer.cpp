/*
 * Fetches a package over HTTP into a partial file and renames it to its destination once the reply
 * is complete. start() checks the address and launches a worker thread that drives libcurl. That
 * thread reports through callbacks posted to the caller's run loop, and after a good reply header
 * it waits for proceed() before it stores any body. Redirects are handed to the caller instead of
 * being followed, and cancel(), which the destructor also calls, wakes and joins the worker.
 * headContentLength() stands apart: it blocks its caller and follows redirects itself, checking
 * each one.
 */
#include "ov/download/package_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

// libcurl's global set-up has to come before any handle is made; call_once also makes a second
// thread wait until the first has finished it.
void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds down but gives at least 1, because libcurl reads a time-out of 0 as "no limit" or "use
// the default". A duration of 300 microseconds becomes 1.
long millis(plat::Duration d) {
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return ms > 0 ? ms : 1;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

DownloadSettings& downloadSettings() {
  // The environment is read once, at the first call, and the exact text "1" is needed. Callers get
  // a reference to the one shared object, so a change made through it holds for the whole process.
  static DownloadSettings s = [] {
    DownloadSettings d;
    const char* v = std::getenv("OV_DOWNLOAD_ALLOW_LOOPBACK_HTTP");
    d.allowLoopbackHttp = v && std::string(v) == "1";
    return d;
  }();
  return s;
}

bool isLoopbackUrl(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  // With no "/", "?" or "#" after the host the search gives npos; the difference is then still a
  // huge count, which substr cuts at the end of the text.
  std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  // A user part could hide the real host from a careless reader: none is taken.
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // inet_pton wants the bare address, so "[::1]:80" is reduced to "::1".
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {
// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string lastName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
// With an open folder the name is looked up inside that folder, whatever its path has become
// since. Neither branch follows a symbolic link, so a link fails the callers' test for a regular
// file.
int statIn(const TransferRequest& r, const std::string& path, struct stat* st) {
  return r.folderFd >= 0 ? ::fstatat(r.folderFd, lastName(path).c_str(), st, AT_SYMLINK_NOFOLLOW)
                         : ::lstat(path.c_str(), st);
}
}  // namespace

bool isPackageUrl(const std::string& url) {
  if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
  if (startsWith(url, "https://")) return url.size() > 8;
  return startsWith(url, "http://") && downloadSettings().allowLoopbackHttp && isLoopbackUrl(url);
}

// A chain that has reached https cannot drop back to http; one that starts on loopback http may go
// to either, as far as isPackageUrl allows it.
bool isAllowedRedirect(const std::string& from, const std::string& to) {
  if (!isPackageUrl(to)) return false;
  return !startsWith(from, "https://") || startsWith(to, "https://");
}

// Shared by the worker and the loop thread. The mutex guards go for the wait in decide();
// cancelled is atomic because the progress callback and the posted deliveries read it without the
// lock.
struct PackageTransfer::State {
  TransferRequest request;
  TransferEvents events;
  plat::RunLoop* loop = nullptr;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  CURLM* multi = nullptr;
  std::thread thread;

  // Worker side.
  bool decided = false;
  bool stop = false;  // redirect, refusal or failure already reported
  int fd = -1;
  // Bytes of the partial file that this reply continues; 0 when the reply brings the whole file.
  int64_t offset = 0;
  // Body length of this reply alone, without offset; -1 when the server gave none.
  int64_t announced = -1;
  uint64_t written = 0;

  // Weak, since a shared pointer to itself would keep the state alive for ever. start() must set
  // it before anything is posted, because post() does nothing without it.
  std::weak_ptr<State> weakSelf;

  // Runs fn on the loop unless the transfer was cancelled by then; the state lives as long
  // as a delivery is under way, even when the handler lets the transfer go.
  void post(std::function<void(State&)> fn) {
    auto self = weakSelf.lock();
    if (!self) return;
    loop->post([self, fn = std::move(fn)] {
      if (self->cancelled.load()) return;
      fn(*self);
    });
  }

  void fail(const std::string& why) {
    stop = true;
    post([why](State& st) {
      if (auto cb = st.events.failed) cb(why);
    });
  }
};

namespace {

using State = PackageTransfer::State;

// Decides what the reply is, once: a redirect, a failure or bytes for the file.
bool decide(State& s, CURL* c) {
  if (s.decided) return !s.stop;
  s.decided = true;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // stop is set, so run() does not report the write error that follows when onBody refuses the
  // redirect's own body. A reply without a target passes on an empty text.
  if (status >= 300 && status <= 399) {
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    std::string to = location ? location : "";
    s.stop = true;
    s.post([status, to](State& st) {
      if (auto cb = st.events.redirect) cb(status, to);
    });
    return false;
  }
  if (status < 200 || status > 299) {
    s.fail(s.request.url + ": the server answered " + std::to_string(status));
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Status 206 alone means that the server continues the file. A 200 brings everything from the
  // start, so the partial file is truncated below.
  bool append = s.request.resume && status == 206;
  s.offset = 0;
  if (append) {
    struct stat st {};
    if (statIn(s.request, s.request.partialPath, &st) == 0 && S_ISREG(st.st_mode)) s.offset = st.st_size;
  }
  s.announced = length >= 0 ? static_cast<int64_t>(length) : -1;
  // The limit holds for the finished file: with 600 bytes present, 500 announced and a limit of
  // 1000, the sum of 1100 is refused before anything is opened.
  if (s.announced >= 0 && static_cast<uint64_t>(s.offset + s.announced) > s.request.maxBytes) {
    s.fail(s.request.url + ": the image is larger than " + std::to_string(s.request.maxBytes) + " bytes");
    return false;
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  s.fd = s.request.folderFd >= 0 ? ::openat(s.request.folderFd, lastName(s.request.partialPath).c_str(), flags, 0644)
                                 : ::open(s.request.partialPath.c_str(), flags, 0644);
  if (s.fd < 0) {
    s.fail(s.request.partialPath + ": cannot write the download");
    return false;
  }
  int64_t offset = s.offset, announced = s.announced;
  s.post([offset, announced](State& st) {
    if (auto cb = st.events.response) cb(offset, announced);
  });
  // Holds the worker inside curl's write callback, so no body is taken until proceed() or
  // cancel(). The predicate also catches a proceed() that came before the wait began.
  std::unique_lock<std::mutex> lock(s.mutex);
  s.cv.wait_for(lock, std::chrono::milliseconds(millis(s.request.totalTimeout)),
                [&s] { return s.go || s.cancelled.load(); });
  return s.go && !s.cancelled.load();
}

// Returning anything but n makes curl end the transfer with a write error. Where fail() was called
// first, stop keeps run() from reporting a second time.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* pair = static_cast<std::pair<State*, CURL*>*>(user);
  State& s = *pair->first;
  size_t n = size * count;
  if (!decide(s, pair->second)) return 0;
  // Tested before writing, so the block that goes too far is not stored. With a limit of 1000, an
  // offset of 600 and 390 bytes written, 20 more make 410 against the 400 that are left.
  if (s.written + n > s.request.maxBytes - static_cast<uint64_t>(s.offset) ||
      (s.announced >= 0 && s.written + n > static_cast<uint64_t>(s.announced))) {
    s.fail(s.request.url + ": more bytes than announced or allowed");
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    // write may take part of the block or be interrupted by a signal; the loop goes on from the
    // first byte not yet stored.
    ssize_t w = ::write(s.fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      s.fail(s.request.partialPath + ": cannot write the download");
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  s.written += n;
  s.post([n](State& st) {
    if (auto cb = st.events.data) cb(n);
  });
  return n;
}

// A non-zero answer makes curl abort, which is how a cancel reaches a transfer that is busy
// receiving.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<State*>(user)->cancelled.load() ? 1 : 0;
}

void run(State& s) {
  CURL* c = curl_easy_init();
  if (!c) {
    s.fail("cannot create a request");
    return;
  }
  std::pair<State*, CURL*> pair{&s, c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string range;  // lives as long as the handle uses it
  curl_easy_setopt(c, CURLOPT_URL, s.request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which is needed when it runs on a thread
  // of its own.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(s.request.totalTimeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(s.request.idleTimeout));
  // No byte for the idle time-out ends the transfer.
  long idle = millis(s.request.idleTimeout) / 1000;
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl counts this time in whole seconds: 2500 ms gives 2, and anything under a second gives 1,
  // because 0 would switch the check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle > 0 ? idle : 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &pair);
  // curl leaves out the progress callback unless this is set to 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  if (s.request.resume) {
    struct stat st {};
    // A plain range request: a server that ignores it answers 200 with the whole file, which
    // then replaces the partial one (the resume option would fail the transfer instead).
    if (::lstat(s.request.partialPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // A partial file of 1000 bytes asks for "1000-", that is, from the first missing byte to the
      // end.
      range = std::to_string(static_cast<long long>(st.st_size)) + "-";
      curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    }
  }
  curl_multi_add_handle(s.multi, c);
  int running = 1;
  CURLcode rc = CURLE_OK;
  // Ends by the transfer's own time-outs, or at once on cancel (the wake-up below).
  while (!s.cancelled.load()) {
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) break;
    if (!running) break;
    curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(s.multi, &left))
    if (m->msg == CURLMSG_DONE) rc = m->data.result;
  curl_multi_remove_handle(s.multi, c);
  // An empty body never reached the writer: the reply is decided now.
  if (!s.cancelled.load() && !s.stop && rc == CURLE_OK) (void)decide(s, c);
  // Flush and close come before the rename, so the final name is not given to a file that is still
  // being written.
  if (s.fd >= 0) {
    ::fsync(s.fd);
    ::close(s.fd);
    s.fd = -1;
  }
  if (!s.cancelled.load() && !s.stop) {
    if (rc != CURLE_OK) {
      s.fail(s.request.url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    } else if (s.announced >= 0 && s.written != static_cast<uint64_t>(s.announced)) {
      // For example 300 bytes stored of 500 announced. The partial file stays where it is, so a
      // later request with resume can continue it.
      s.fail(s.request.url + ": the reply ended early");
    } else if ((s.request.folderFd >= 0
                    ? ::renameat(s.request.folderFd, lastName(s.request.partialPath).c_str(), s.request.folderFd,
                                 lastName(s.request.destination).c_str())
                    : ::rename(s.request.partialPath.c_str(), s.request.destination.c_str())) != 0) {
      s.fail(s.request.destination + ": cannot place the download");
    } else {
      // Posted after the rename, so the handler finds the package under its destination name.
      s.post([](State& st) {
        if (auto cb = st.events.finished) cb();
      });
    }
  }
  curl_easy_cleanup(c);
}

}  // namespace

std::shared_ptr<PackageTransfer> PackageTransfer::start(TransferRequest request, TransferEvents events,
                                                        plat::RunLoop& loop) {
  curlInit();
  std::shared_ptr<PackageTransfer> t(new PackageTransfer());
  t->state_ = std::make_shared<State>();
  State& s = *t->state_;
  s.weakSelf = t->state_;
  s.request = std::move(request);
  s.events = std::move(events);
  s.loop = &loop;
  s.multi = curl_multi_init();
  if (!isPackageUrl(s.request.url)) {
    s.decided = true;
    s.fail(s.request.url + ": not an address packages are fetched from");
    return t;
  }
  // The thread holds a plain reference to the state; this is sound because the transfer owns the
  // state and joins the thread in cancel() before letting it go.
  s.thread = std::thread([&s] { run(s); });
  return t;
}

void PackageTransfer::proceed() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->go = true;
  state_->cv.notify_all();
}

// The order matters: the flag is set and both possible waits are woken, then the thread is joined,
// and the multi handle is freed last because the worker uses it to its end. A second call finds
// nothing left to join or free.
void PackageTransfer::cancel() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    state_->cv.notify_all();
  }
  if (state_->multi) curl_multi_wakeup(state_->multi);
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->multi) curl_multi_cleanup(state_->multi);
  state_->multi = nullptr;
}

PackageTransfer::~PackageTransfer() { cancel(); }

// The time-out holds for each request, so a chain of redirects may take several times as long. A
// length that the server does not give is returned as 0.
plat::Result<int64_t> headContentLength(const std::string& url, plat::Duration timeout) {
  curlInit();
  if (!isPackageUrl(url)) return plat::makeError(url + ": not an address packages are fetched from");
  std::string current = url;
  // Each hop is checked here, so a redirect cannot lead to plain http elsewhere.
  for (int hop = 0; hop <= 5; ++hop) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return plat::makeError("cannot create a request");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(timeout));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return plat::makeError(current + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (status >= 300 && status <= 399 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
      std::string next = location;
      // The test is against the hop just made, not the first address, so the chain stays on https
      // from the moment it gets there.
      if (!isAllowedRedirect(current, next)) return plat::makeError(current + ": redirect to \"" + next + "\" refused");
      current = next;
      continue;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return static_cast<int64_t>(length > 0 ? length : 0);
  }
  // Hops 0 to 5 make six requests: five redirects are followed and a sixth ends here.
  return plat::makeError(url + ": too many redirects");
}
