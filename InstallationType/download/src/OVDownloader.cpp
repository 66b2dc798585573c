/*
 * Runs one download as a chain of events on the main run loop: startWithItems checks the folder,
 * turns keys into URLs in a private copy of the list and starts the first transfer, whose events
 * lead to didFinish and from there to the next entry. itemIndex and itemPathsIndex point at the
 * entry in progress in installItemsCopy; its string goes from key to URL to image path to package
 * path. The caller's list is rewritten at the end, by updatePathsForInstall just before finishRun.
 * awakeFromNib must run first, since it sets the folder and the time limit.
 */
#include "ov/download/OVDownloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>

#include "ov/wizard/config.h"
#include "plat/log.h"
#include "plat/net.h"
#include "plat/plist.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/ui/alert.h"
#include "plat/ui/application.h"

namespace {

constexpr const char* kTool = "/usr/bin/hdiutil";

// The negated test also catches NaN, which a plain s <= 0 would let through; zero, negative and
// NaN all become 15 seconds.
plat::Duration seconds(float s) {
  if (!(s > 0)) s = 15;
  return std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(s));
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The file name a URL proposes: its last path component, without query or fragment. It
// names a file in our download folder, so only plain names pass.
std::optional<std::string> proposedName(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t scheme = path.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  size_t slash = path.find('/', scheme + 3);
  if (slash == std::string::npos) return std::nullopt;
  std::string name = path.substr(path.rfind('/') + 1);
  // Refusing a leading dot rules out "." and "..", and keeps an image from taking the dotted name
  // partialPath gives to unfinished files.
  if (name.empty() || name.size() > 200 || name[0] == '.') return std::nullopt;
  // The unsigned type matters: std::isalnum is undefined for negative values. Percent signs pass
  // undecoded, so "a%2Fb.dmg" stays one plain name and never turns into a path.
  for (unsigned char ch : name)
    if (!(std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-' || ch == '+' || ch == '%')) return std::nullopt;
  return name;
}

// Zero stands for a missing file, a link or anything else that is not a regular file, as well as
// for an empty one.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

OVDownloader::OVDownloader() : appBundle(plat::Bundle::main()) {}

// The transfer and the timer hold a plain this pointer. Cancelling waits for the worker thread and
// lets no further event arrive, and only then is the folder descriptor closed that the transfer
// was given.
OVDownloader::~OVDownloader() {
  invalidateTimer();
  if (theDownload) theDownload->cancel();
  if (folderFd_ >= 0) ::close(folderFd_);
}

// Answers an empty string on success, otherwise the reason for the log. A descriptor from an
// earlier start is closed first; the new one is kept in folderFd_ only after every check has
// passed.
std::string OVDownloader::openDownloadFolder() {
  if (folderFd_ >= 0) ::close(folderFd_);
  folderFd_ = -1;
  // For "/a/b/dl" this is "/a/b"; for "/dl" it is empty and there is nothing to make.
  const std::string parent = downloadFolder.substr(0, downloadFolder.find_last_of('/'));
  if (!parent.empty())
    if (auto made = plat::makeDirectories(parent); !made.ok()) return made.error().message;
  // Made in one step with a mode only we can write; whatever stood there first is looked at
  // through the descriptor we keep, so nothing can be swapped in between.
  if (::mkdir(downloadFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return downloadFolder + ": " + std::strerror(errno);
  // O_NOFOLLOW makes the open fail when the last name is a link, and O_CLOEXEC keeps the
  // descriptor out of the tools started later.
  int fd = ::open(downloadFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return downloadFolder + " is not a folder of ours";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return downloadFolder + " is not a folder of ours";
  }
  // An existing folder keeps the mode it had, so the 0700 above proves nothing for it. 022 are the
  // write bits of group and others: 0755 passes, 0775 is refused.
  if ((st.st_mode & 022) != 0) {
    ::close(fd);
    return downloadFolder + " is not a folder of ours: others may write in it";
  }
  folderFd_ = fd;
  return {};
}

// Compares device and inode of the held descriptor with what the path names now. While the
// descriptor is open the inode cannot be given to another folder, so equal numbers mean the same
// folder; lstat makes a link put in its place count as different.
bool OVDownloader::folderIsStillOurs() const {
  struct stat held {}, named {};
  return folderFd_ >= 0 && ::fstat(folderFd_, &held) == 0 && ::lstat(downloadFolder.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void OVDownloader::describeConnections(plat::ui::Connections& c) {
  c.action("cancelDownload:", [this](plat::ui::View& s) { cancelDownload(s); });
  c.outlet("progressMeter", progressMeter);
  c.outlet("downloadTitle", downloadTitle);
  c.outlet("downloadCancelButton", downloadCancelButton);
  // The value is read from the field on each request, so a change has to go through
  // setProgressText or setCurrentProgress, which announce it under these same names.
  c.property("progressText", [this] { return plat::ui::PropertyValue{progressText_}; });
  c.property("currentProgress", [this] { return plat::ui::PropertyValue{static_cast<double>(currentProgress_)}; });
}

void OVDownloader::awakeFromNib() {
  preparingDownload = ov::localized("StartDownload");
  downloading = ov::localized("Downloading");
  resumingDownload = ov::localized("ResumingDownload");
  prepareToInstall = ov::localized("PrepareToInstall");
  localizedProgress = ov::localized("Progress");
  stoppedDownloadTitle = ov::localized("StoppedDownloadTitle");
  stoppedDownloadMessage = ov::localized("StoppedDownloadMessage");
  errorTitle = ov::localized("ErrorTitle");
  errorMessage = ov::localized("ErrorMessage");
  retryText = ov::localized("RetryText");
  cancelText = ov::localized("CancelText");
  setTitle(preparingDownload);
  setProgressText(localizedProgress + " " + " 0%");
  // A path of the original system, like the host's when it removes the folder at the end.
  std::string folder = ov::infoString("DownloadFolder");
  // A missing or relative setting leaves the folder empty, which startWithItems refuses before
  // anything is fetched.
  downloadFolder = folder.empty() || folder[0] != '/' ? std::string() : plat::resolvePath(folder);
  timeOut = 15;
  if (ov::infoHas("DLTimeOut")) {
    // Text without a number parses as 0 and "inf" as infinity; both fail the next test and the 15
    // seconds stay.
    float t = std::strtof(ov::infoString("DLTimeOut").c_str(), nullptr);
    if (t > 0 && std::isfinite(t)) timeOut = t;
  }
}

void OVDownloader::setProgressText(std::string text) {
  progressText_ = std::move(text);
  propertyChanged("progressText");
}

void OVDownloader::setCurrentProgress(uint32_t p) {
  currentProgress_ = p;
  if (progressMeter) progressMeter->setValue(p);
  propertyChanged("currentProgress");
}

void OVDownloader::setTitle(const std::string& text) {
  if (downloadTitle) downloadTitle->setStringValue(text);
}

// Blocks until the user answers. An empty second text gives an alert with one button, for messages
// that leave no choice.
int OVDownloader::ask(const std::string& title, const std::string& message, const std::string& first,
                      const std::string& second) {
  plat::ui::Alert alert;
  alert.setMessageText(title);
  alert.setInformativeText(message);
  alert.addButton(first);
  if (!second.empty()) alert.addButton(second);
  return alert.runModal();
}

// After false the run has already been handed to endRun, so a caller must return without starting
// or scheduling anything more.
bool OVDownloader::askRetry(const std::string& title, const std::string& message) {
  if (ask(title, message, retryText, cancelText) == plat::ui::kAlertFirstButton) return true;
  endRun();
  return false;
}

void OVDownloader::stopTransfer() {
  invalidateTimer();
  if (theDownload) theDownload->cancel();
  theDownload.reset();
}

// ended_ is set before anything else because callers further up the stack, such as startWithItems
// and the loop in cancelDownload, test it when control comes back to them.
void OVDownloader::endRun() {
  ended_ = true;
  stopTransfer();
  plat::ui::Application::shared().terminate();
}

void OVDownloader::refuseMapEntry(const std::string& title) {
  ask(title, "The application will terminate", "OK", "");
  endRun();
}

// The caller is held weakly; if it is gone by now, the run ends without a message.
void OVDownloader::finishRun() {
  if (auto m = callingObject.lock()) m->downloadDidFinish(installItemsReference);
}

// Answers false when the run was refused or cancelled. A failed size query does not stop the
// downloads, it only leaves the expected total short; its result is returned just when no transfer
// was started.
bool OVDownloader::startWithItems(const OVInstallItemListPtr& items, const std::shared_ptr<OVDownloadClient>& caller) {
  callingObject = caller;
  ended_ = false;
  // What lands in the folder is installed with administrator rights later: the folder must
  // be ours and not lead elsewhere.
  std::string refusal = downloadFolder.empty() ? "\"DownloadFolder\" is not an absolute path" : openDownloadFolder();
  if (!refusal.empty()) {
    plat::logError("downloader: " + refusal);
    ask(errorTitle, errorMessage, "OK", "");
    endRun();
    return false;
  }
  installItemsReference = items;
  copyItems(items ? *items : OVInstallItemList{});
  // Each round waits on the user's answer; Cancel ends the application.
  while (!retrievePathForItems(installItemsCopy)) {
    if (ended_ || plat::ui::Application::shared().isTerminated()) return false;
    if (!askRetry(errorTitle, errorMessage)) return false;
  }
  // retrievePathForItems also answers true after refuseMapEntry, so leaving the loop does not yet
  // mean there are URLs to fetch.
  if (ended_ || plat::ui::Application::shared().isTerminated()) return false;
  bool sized = setFileSizeForItems(installItemsCopy);
  // Moves to the first ticked copy that has entries and leaves itemIndex there for didFinish and
  // downloadNext. With an unticked copy, a ticked one without entries and a ticked one with two,
  // it stops at 2.
  itemIndex = 0;
  itemPathsIndex = 0;
  for (const auto& copy : installItemsCopy) {
    if (copy->isItemSelected() && !copy->itemPaths().empty()) {
      setTitle(downloading);
      downloadFromPath(copy->itemPaths()[0]);
      setProgressTimer();
      return true;
    }
    ++itemIndex;
  }
  // Nothing to fetch: the list goes on as it is.
  if (itemsToDownload == 0) {
    // From here on cancelDownload ignores clicks, as the list is being handed over.
    finishing_ = true;
    finishRun();
  }
  return sized;
}

// Makes new items in the same order and number, so index i means the same item in both lists;
// updatePathsForInstall depends on that.
void OVDownloader::copyItems(const OVInstallItemList& list) {
  installItemsCopy.clear();
  for (const auto& item : list) {
    auto copy = std::make_shared<OVInstallItem>();
    copy->setIsItemSelected(item->isItemSelected());
    copy->setItemSize(item->itemSize());
    copy->itemPaths() = item->itemPaths();
    installItemsCopy.push_back(copy);
  }
}

// False means the map could not be had and the user may retry; nothing has been changed then. True
// means either that the ticked copies now hold URLs or that refuseMapEntry was called, so the
// caller has to look at ended_.
bool OVDownloader::retrievePathForItems(OVInstallItemList& list) {
  std::string mapUrl = ov::infoString("DataFilePath");
  if (!plat::net::isValidUrl(mapUrl) || !isPackageUrl(mapUrl)) {
    plat::logError("downloader: the download map address \"" + mapUrl + "\" is not an https URL");
    return false;
  }
  plat::net::RequestOptions options;
  options.timeout = seconds(timeOut);
  options.maxBodyBytes = 1u << 20;
  options.followRedirects = false;
  // Each hop is checked before it is taken, as for the packages and their sizes: a redirect
  // through plain http and back would otherwise pass.
  std::string current = mapUrl;
  auto reply = plat::net::fetch(current, options);
  for (int hop = 0; reply.ok() && reply->status >= 300 && reply->status <= 399 && !reply->redirectUrl.empty(); ++hop) {
    const std::string next = reply->redirectUrl;
    // hop counts redirects already taken: with maxRedirects at 5, hops 0 to 4 are followed and the
    // sixth redirect is refused.
    if (hop >= maxRedirects) {
      plat::logError("downloader: the download map: too many redirects");
      return false;
    }
    if (!isAllowedRedirect(current, next)) {
      plat::logError("downloader: the download map's redirect from " + current + " to \"" + next + "\" refused");
      return false;
    }
    // The next check compares against the address just left, not against the first one.
    current = next;
    reply = plat::net::fetch(current, options);
  }
  if (!reply.ok() || !reply->isSuccess()) {
    plat::logError("downloader: the download map: " +
                   (reply.ok() ? "the server answered " + std::to_string(reply->status) : reply.error().message));
    return false;
  }
  auto map = plat::parsePlist(reply->body);
  if (!map.ok() || map->kind() != plat::ValueKind::Dictionary) {
    plat::logError("downloader: the download map is not a dictionary" +
                   (map.ok() ? std::string() : ": " + map.error().message));
    return false;
  }
  // Look every key up before rewriting any, so a bad map leaves the copies as they were.
  std::vector<std::vector<std::string>> urls(list.size());
  int32_t count = 0;
  // Each image lands under its own name in the folder: two entries on one name would
  // silently replace each other.
  std::map<std::string, std::string> keyOfName;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]->isItemSelected()) continue;
    for (const auto& key : list[i]->itemPaths()) {
      plat::Value v = map->get(key);
      // Only a string value counts as an address; anything else becomes empty text and is refused
      // below.
      std::string url = v.kind() == plat::ValueKind::String ? std::string(v.str()) : "";
      if (url.empty() || !isPackageUrl(url)) {
        plat::logError("downloader: key \"" + key + "\": " +
                       (url.empty() ? std::string("no address in the download map") : "\"" + url + "\" is not an https address"));
        refuseMapEntry(key + "\nInvalid key or null path");
        return true;  // the run ends here
      }
      // A URL without a usable name is not refused here; startTransfer reports it as a failed
      // transfer.
      if (auto name = proposedName(url)) {
        auto [it, fresh] = keyOfName.emplace(*name, key);
        if (!fresh) {
          plat::logError("downloader: keys \"" + it->second + "\" and \"" + key + "\" both name the file \"" + *name + "\"");
          refuseMapEntry(it->second + " and " + key + "\nSame file name " + *name);
          return true;
        }
      }
      urls[i].push_back(url);
      ++count;
    }
  }
  // URLs keep the order of their keys, so positions still match the caller's entries. Unticked
  // copies keep their keys.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->isItemSelected()) list[i]->itemPaths() = urls[i];
  // Added only on the way to success, so rounds that answered false have counted nothing and a
  // retry does not count twice.
  itemsToDownload += count;
  return true;
}

// Adds up the announced sizes as the base of the percentage. A length that is not announced adds
// 0, and the first failed query ends the sum, keeping what was added before it.
bool OVDownloader::setFileSizeForItems(OVInstallItemList& list) {
  for (const auto& copy : list) {
    if (!copy->isItemSelected()) continue;
    for (const auto& url : copy->itemPaths()) {
      auto length = headContentLength(url, seconds(timeOut));
      if (!length.ok()) {
        plat::logError("downloader: size of " + length.error().message);
        return false;
      }
      totalExpectedSize += static_cast<uint64_t>(*length);
    }
  }
  return true;
}

std::string OVDownloader::destinationPath() const { return joinPath(downloadFolder, dmgFilename); }
// For "a.dmg" this is ".a.dmg.part" in the same folder.
std::string OVDownloader::partialPath() const { return joinPath(downloadFolder, "." + dmgFilename + ".part"); }

void OVDownloader::downloadFromPath(const std::string& url) {
  requestURL = url;
  startTransfer(url, false);
}

// The old transfer is cancelled first, which waits for its thread, so two transfers never write
// one partial file.
void OVDownloader::startTransfer(const std::string& url, bool resume) {
  if (theDownload) theDownload->cancel();
  theDownload.reset();
  auto name = proposedName(url);
  if (!name) {
    // The name would become a path in our folder: a name we cannot use is a failed transfer.
    plat::RunLoop::main().post([self = weak_from_this(), url] {
      // Posted rather than called, so that the caller's setProgressTimer has run before didFail
      // clears the timer; otherwise the timer would be set behind the retry question. The weak
      // reference covers an object that is gone by then.
      if (auto me = self.lock()) me->deliver([me, url] { me->didFail(url + ": no usable file name in the address"); });
    });
    return;
  }
  // Must be set before the two paths below, which are built from it. After a redirect the name
  // comes from the new address.
  dmgFilename = *name;
  TransferRequest request;
  request.url = url;
  request.partialPath = partialPath();
  request.destination = destinationPath();
  request.folderFd = folderFd_;
  request.resume = resume;
  // The library's own idle limit stays behind the stall timer, which asks the user first.
  request.idleTimeout = seconds(timeOut) * 2;
  request.maxBytes = maxImageBytes;
  TransferEvents events;
  // Each handler copies its arguments, because deliver may keep it until the cancel question is
  // answered, long after the references passed in have ended.
  events.response = [this](int64_t offset, int64_t length) { deliver([=, this] { didReceiveResponse(offset, length); }); };
  events.redirect = [this](long status, const std::string& to) { deliver([=, this] { didRedirect(status, to); }); };
  events.data = [this](size_t n) { deliver([=, this] { didReceiveData(n); }); };
  events.failed = [this](const std::string& why) { deliver([=, this] { didFail(why); }); };
  events.finished = [this] { deliver([this] { didFinish(); }); };
  theDownload = PackageTransfer::start(std::move(request), std::move(events), plat::RunLoop::main());
}

void OVDownloader::didRedirect(long status, const std::string& location) {
  if (status < 300 || status > 399) return;
  ++totalRedirects;
  if (totalRedirects > maxRedirects) {
    didFail(requestURL + ": too many redirects, not followed");
    return;
  }
  if (!isAllowedRedirect(requestURL, location)) {
    didFail(requestURL + ": redirect to \"" + location + "\" refused");
    return;
  }
  // Retries and resumes start from the new address, and the next redirect is checked against it.
  requestURL = location;
  startTransfer(location, false);
}

void OVDownloader::didReceiveResponse(int64_t offset, int64_t length) {
  // What an earlier transfer of this file counted is replaced by what the file holds now.
  totalBytesReceived -= std::min(totalBytesReceived, bytesReceived);
  // After a stall with 1000 bytes in total, 400 of them from this file, the count falls to 600; a
  // reply at offset 400 brings it back to 1000, while one starting over at 0 leaves 600.
  bytesReceived = static_cast<uint64_t>(offset);
  totalBytesReceived += bytesReceived;
  expectedLength = length >= 0 ? offset + length : -1;
  // A file already under the final name with exactly the announced size is kept instead of fetched
  // again. This is tried only for a transfer from the start, not for a resumed one.
  if (offset == 0 && expectedLength >= 0 && fileSize(destinationPath()) == expectedLength &&
      !isLink(destinationPath())) {
    setTitle(resumingDownload);
    theDownload->cancel();
    theDownload.reset();
    (void)plat::removeTree(partialPath());
    // The offset was 0, so nothing of this file is in the total yet and its full size is added
    // once, as if it had been received.
    bytesReceived = static_cast<uint64_t>(expectedLength);
    totalBytesReceived += bytesReceived;
    updateProgress();
    // The run loop keeps turning during the pause, so the Cancel button still works.
    plat::RunLoop::main().runFor(resumePause);
    // A cancel confirmed during the pause ended the run.
    if (ended_) return;
    didFinish();
    return;
  }
  setTitle(downloading);
  // The transfer waits after its reply until this call; without it no data would arrive.
  theDownload->proceed();
}

void OVDownloader::didReceiveData(size_t bytes) {
  retryOK = true;
  bytesReceived += bytes;
  totalBytesReceived += bytes;
  updateProgress();
}

// Without a known total the display stays at 0, which also avoids a division by zero. The result
// is cut, not rounded: 199 of 300 bytes show 66%.
void OVDownloader::updateProgress() {
  uint32_t p = 0;
  if (totalExpectedSize > 0)
    p = static_cast<uint32_t>(static_cast<float>(totalBytesReceived) / static_cast<float>(totalExpectedSize) * 100.0f);
  setCurrentProgress(p);
  setProgressText(localizedProgress + " " + std::to_string(p) + "%");
}

void OVDownloader::invalidateTimer() {
  if (progressTimer) plat::RunLoop::main().cancelTimer(progressTimer);
  progressTimer = 0;
}

// Notes the byte count and sets a timer for one check; isDataMoving sets the next one. The event
// tracking mode lets it fire while the user holds a control.
void OVDownloader::setProgressTimer() {
  invalidateTimer();
  timerBytes = totalBytesReceived;
  progressTimer = plat::RunLoop::main().addTimer(
      seconds(timeOut), [this] {
        // This timer has fired, so its id is dropped before isDataMoving would try to cancel it.
        progressTimer = 0;
        isDataMoving();
      },
      plat::Duration::zero(), plat::kDefaultModes | plat::modes(plat::RunMode::EventTracking));
}

bool OVDownloader::isDataMoving() {
  invalidateTimer();
  // No transfer exists while didReceiveResponse pauses over a complete file; a tick in that time
  // just sets the timer again.
  if (totalBytesReceived == timerBytes && theDownload) {
    // Stopped while the user answers, so no byte lands in a file we are about to reopen.
    theDownload->cancel();
    theDownload.reset();
    if (!askRetry(stoppedDownloadTitle, stoppedDownloadMessage)) return false;
    // Unlike the retry in didFail, this continues the partial file from where it stopped.
    startTransfer(requestURL, true);
  }
  setProgressTimer();
  return true;
}

void OVDownloader::didFail(const std::string& why) {
  plat::logError("downloader: " + why);
  // The timer goes first, so no stall question can come up on top of the retry question.
  invalidateTimer();
  if (theDownload) theDownload->cancel();
  theDownload.reset();
  if (!askRetry(errorTitle, errorMessage)) return;
  // The retry starts the file over, so its bytes are taken back: of 900 in total with 300 from
  // this file, 600 remain. retryOK is set again when data arrives, so a second failure before that
  // leaves the total alone.
  if (retryOK) {
    totalBytesReceived -= std::min(totalBytesReceived, bytesReceived);
    bytesReceived = 0;
    retryOK = false;
  }
  downloadFromPath(requestURL);
  setProgressTimer();
}

void OVDownloader::didFinish() {
  invalidateTimer();
  theDownload.reset();
  // A difference in size is only logged; the run goes on with the file.
  if (expectedLength < 0 || bytesReceived != static_cast<uint64_t>(expectedLength))
    plat::logInfo("The current dmg does not match the expected size!");
  bytesReceived = 0;  // counted in the total; the next file starts from nothing
  // Replaces the URL by the local image path. This has to happen before downloadNext moves the
  // indexes and changes dmgFilename.
  if (itemIndex >= 0 && static_cast<size_t>(itemIndex) < installItemsCopy.size()) {
    auto& paths = installItemsCopy[static_cast<size_t>(itemIndex)]->itemPaths();
    if (itemPathsIndex >= 0 && static_cast<size_t>(itemPathsIndex) < paths.size())
      paths[static_cast<size_t>(itemPathsIndex)] = destinationPath();
  }
  ++itemsDownloaded;
  if (itemsDownloaded < itemsToDownload) {
    downloadNext();
    return;
  }
  finishing_ = true;
  setTitle(prepareToInstall);
  setProgressText("");
  if (progressMeter) {
    progressMeter->setIndeterminate(true);
    progressMeter->startAnimation();
  }
  if (downloadCancelButton) downloadCancelButton->setEnabled(false);
  // Order matters: the image paths become package paths here, then they are copied into the
  // caller's items, and only then is the caller told. False means endRun has already been called.
  if (!extractPackages()) return;
  updatePathsForInstall();
  finishRun();
}

// Goes to the next entry of the same copy, else to the next ticked copy that has entries. With two
// entries in copy 0, copy 1 unticked and one entry in copy 2, the positions are (0,0), (0,1),
// (2,0).
void OVDownloader::downloadNext() {
  auto count = static_cast<int32_t>(installItemsCopy.size());
  if (itemIndex >= count) return;
  auto current = installItemsCopy[static_cast<size_t>(itemIndex)];
  if (itemPathsIndex + 1 >= static_cast<int32_t>(current->itemPaths().size())) {
    ++itemIndex;
    // Ticked copies without entries have nothing to fetch either.
    while (itemIndex < count && (!installItemsCopy[static_cast<size_t>(itemIndex)]->isItemSelected() ||
                                 installItemsCopy[static_cast<size_t>(itemIndex)]->itemPaths().empty()))
      ++itemIndex;
    itemPathsIndex = 0;
  } else {
    ++itemPathsIndex;
  }
  if (itemIndex >= count) return;
  const auto& paths = installItemsCopy[static_cast<size_t>(itemIndex)]->itemPaths();
  if (itemPathsIndex >= static_cast<int32_t>(paths.size())) return;
  setTitle(downloading);
  downloadFromPath(paths[static_cast<size_t>(itemPathsIndex)]);
  setProgressTimer();
}

bool OVDownloader::extractPackages() {
  // Two images holding packages of one name would leave only the last one in the folder.
  std::map<std::string, std::string> imageOfPackage;
  for (const auto& copy : installItemsCopy) {
    if (!copy->isItemSelected()) continue;
    for (auto& entry : copy->itemPaths()) {
      // The installation needs every package; a user's Retry tries the image again.
      for (;;) {
        if (auto package = attachAndCopy(entry)) {
          auto [it, fresh] = imageOfPackage.emplace(*package, entry);
          // The second copy has already replaced the first package on disk, so the run ends
          // without offering Retry.
          if (!fresh) {
            std::string why = it->second + " and " + entry + " hold the same package " + *package;
            plat::logError("downloader: " + why);
            ask(errorTitle, why, "OK", "");
            endRun();
            return false;
          }
          entry = *package;
          break;
        }
        if (!askRetry(errorTitle, errorMessage)) return false;
      }
    }
  }
  return true;
}

// Answers the path of the copied package, or nothing on failure, with the reason logged. Once the
// mount point is known, each way out detaches the volume.
std::optional<std::string> OVDownloader::attachAndCopy(const std::string& imagePath) {
  std::string tool = plat::resolvePath(kTool);
  std::vector<std::pair<std::string, std::string>> env;
  // A tool under a test or demo root mounts its volumes beneath that root too.
  if (plat::systemRoot() != "/") env.emplace_back("OV_SYSTEM_ROOT", plat::systemRoot());
  // -nobrowse keeps the volume from showing up in the Finder.
  plat::LaunchSpec spec{tool, {"attach", imagePath, "-nobrowse"}, env, {}, {}};
  auto run = plat::runAndWait(spec, toolTimeout, 1u << 20);
  if (!run.ok() || !run->status.success()) {
    plat::logError("downloader: attaching " + imagePath + ": " +
                   (run.ok() ? run->status.describe() + " " + run->err : run.error().message));
    return std::nullopt;
  }
  // The mount point is the last field of the last line.
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string& out = run->out;
  // The <= lets output that ends in a newline give one more, empty line: "a\nb\n" becomes "a", "b"
  // and "". The code below counts on that.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::string mount;
  if (lines.size() >= 2) {
    // The last line with text is the one before that empty end. From
    // "/dev/disk2s1\tApple_HFS\t/Volumes/My App" the part after the last tab is "/Volumes/My App",
    // so spaces inside a volume name survive.
    const std::string& last = lines[lines.size() - 2];
    mount = last.substr(last.rfind('\t') == std::string::npos ? 0 : last.rfind('\t') + 1);
    while (!mount.empty() && (mount.back() == ' ' || mount.back() == '\r')) mount.pop_back();
  }
  if (mount.empty() || mount[0] != '/' || mount.find("/../") != std::string::npos) {
    plat::logError("downloader: attaching " + imagePath + " gave no mount point");
    return std::nullopt;
  }
  // The tool is given the mount point as it reported it; our own file access uses the resolved
  // path.
  std::string mounted = plat::resolvePath(mount);
  auto detach = [&] {
    auto d = plat::runAndWait(plat::LaunchSpec{tool, {"detach", mount}, env, {}, {}}, toolTimeout, 1u << 20);
    if (!d.ok() || !d->status.success())
      plat::logError("downloader: detaching " + mount + ": " + (d.ok() ? d->status.describe() : d.error().message));
  };
  // The listing of the volume, in name order as the image's file system keeps it.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(mounted.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(n);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  // The last match in name order wins: of "A.pkg" and "B.mpkg" it is "B.mpkg", since ".mpk" covers
  // that ending too. Links are passed over. A volume that cannot be listed ends up here as one
  // without a package.
  std::string package;
  for (const auto& n : names)
    if ((n.find(".pkg") != std::string::npos || n.find(".mpk") != std::string::npos) && !isLink(joinPath(mounted, n)))
      package = n;
  if (package.empty()) {
    plat::logError("downloader: " + imagePath + " holds no package");
    detach();
    return std::nullopt;
  }
  std::string destination = joinPath(downloadFolder, package);
  // The copy goes by path: the folder must still be the one we made.
  if (!folderIsStillOurs()) {
    plat::logError("downloader: " + downloadFolder + " was replaced while the run went on");
    detach();
    return std::nullopt;
  }
  // An older package of this name is removed first, so no files of it mix with the new ones; if
  // that fails, nothing is copied.
  bool copied = plat::removeTree(destination).ok();
  if (copied) {
    auto c = plat::copyPath(joinPath(mounted, package), destination);
    if (!c.ok()) plat::logError("downloader: copying " + package + ": " + c.error().message);
    copied = c.ok();
  }
  detach();
  // A copy that broke off is removed, so no half package stays under the final name.
  if (!copied) {
    (void)plat::removeTree(destination);
    return std::nullopt;
  }
  return destination;
}

// Pairs both lists by position and writes the local paths over the keys of ticked items. paths is
// a copy; the item itself changes only through setValueForKey.
void OVDownloader::updatePathsForInstall() {
  if (!installItemsReference) return;
  for (size_t i = 0; i < installItemsReference->size() && i < installItemsCopy.size(); ++i) {
    auto& item = (*installItemsReference)[i];
    if (!item->isItemSelected()) continue;
    std::vector<std::string> paths = item->itemPaths();
    const auto& local = installItemsCopy[i]->itemPaths();
    for (size_t p = 0; p < paths.size() && p < local.size(); ++p) paths[p] = local[p];
    plat::Value list = plat::Value::array();
    for (const auto& p : paths) list.append(plat::Value::string(p));
    item->setValueForKey("itemPaths", list);
  }
}

void OVDownloader::deliver(std::function<void()> fn) {
  if (holding_)
    held_.push_back(std::move(fn));
  else
    fn();
}

void OVDownloader::cancelDownload(plat::ui::View&) {
  // Ignores clicks once the packages are being prepared, and a second click while the question is
  // already open.
  if (finishing_ || holding_) return;
  holding_ = true;
  int answer = ask(ov::infoString("CancelConfirm"), "", ov::infoString("Yes"), ov::infoString("No"));
  holding_ = false;
  // Moved to a local list first, because a replayed event can open another cancel question, which
  // fills held_ again. When the user confirms, the waiting events are dropped.
  auto held = std::move(held_);
  held_.clear();
  if (answer == plat::ui::kAlertFirstButton) {
    endRun();
    return;
  }
  for (auto& fn : held) {
    // A replayed event may itself end the run, for example a failure answered with Cancel; the
    // rest must not run after that.
    if (ended_ || plat::ui::Application::shared().isTerminated()) break;
    deliver(std::move(fn));
  }
}

OV_REGISTER_CLASS(OVDownloader)
