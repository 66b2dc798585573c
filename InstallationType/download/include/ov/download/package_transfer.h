// One disk-image transfer over HTTP(S) on a worker thread of its own, its events delivered
// on a run loop. Redirects are never followed here: they come back as an event and the
// downloader decides. Bytes go to a partial file that is renamed onto the destination when
// the transfer ends well, and kept when it fails (a later transfer may resume it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/clock.h"
#include "plat/result.h"
#include "plat/runloop.h"

struct TransferRequest {
  std::string url;          // http or https only
  std::string partialPath;  // where bytes are written
  std::string destination;  // the finished file
  // When set, the two files are opened by their last names inside this folder (so a folder
  // swapped under its path cannot redirect them); the paths above then only name them.
  int folderFd = -1;
  bool resume = false;      // continue partialPath with a range request
  plat::Duration idleTimeout = std::chrono::seconds(15);  // no byte for this long fails
  plat::Duration totalTimeout = std::chrono::hours(2);
  uint64_t maxBytes = uint64_t{4} << 30;
};

struct TransferEvents {
  // A 2xx reply: offset is what the partial file already holds, length the bytes announced
  // after it (-1 when not announced). The transfer waits for proceed() or cancel().
  std::function<void(int64_t offset, int64_t length)> response;
  std::function<void(long status, const std::string& location)> redirect;  // transfer ended
  std::function<void(size_t bytes)> data;
  std::function<void()> finished;
  std::function<void(const std::string& why)> failed;
};

class PLAT_API PackageTransfer {
 public:
  static std::shared_ptr<PackageTransfer> start(TransferRequest request, TransferEvents events,
                                                plat::RunLoop& loop);
  ~PackageTransfer();
  PackageTransfer(const PackageTransfer&) = delete;
  PackageTransfer& operator=(const PackageTransfer&) = delete;

  void proceed();
  // Stops the transfer and waits for its thread; no event arrives after this. The partial
  // file stays.
  void cancel();

  struct State;

 private:
  PackageTransfer() = default;
  std::shared_ptr<State> state_;
};

// The announced length of url by a HEAD request (0 when not announced); an error when no
// HTTP reply came. Up to five redirects are followed, each one checked by isAllowedRedirect.
PLAT_API plat::Result<int64_t> headContentLength(const std::string& url, plat::Duration timeout);

// What is downloaded gets installed as root, so only https is fetched, certificates checked.
// Plain http is allowed for loopback servers only, and only when this says so (tests, the
// demo): OV_DOWNLOAD_ALLOW_LOOPBACK_HTTP=1 in the environment at first use.
struct DownloadSettings {
  bool allowLoopbackHttp = false;
};
PLAT_API DownloadSettings& downloadSettings();

// Whether url names a loopback host (localhost, 127.0.0.0/8, ::1).
PLAT_API bool isLoopbackUrl(const std::string& url);

// Whether url is one we fetch packages and the download map from: https, or http to a
// loopback host when the settings allow it.
PLAT_API bool isPackageUrl(const std::string& url);

// Whether a transfer of from may go on to to: an address we fetch from, never from https to http.
PLAT_API bool isAllowedRedirect(const std::string& from, const std::string& to);
