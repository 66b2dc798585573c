// The web installer's package downloader: turns the keys of the ticked items into URLs from
// the download map, fetches one disk image per entry with progress, a stall timer and retry
// questions, copies each package out of its attached image and writes the local paths into
// the items; then its caller gets the list. Variants change how a run ends (endRun,
// refuseMapEntry, finishRun) and whose items are rewritten (copyItems).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "ov/OVInstallItem.h"
#include "ov/download/package_transfer.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/runloop.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/view.h"

// Who starts a run and hears of its end.
class PLAT_API OVDownloadClient {
 public:
  virtual ~OVDownloadClient() = default;
  // The run ended well: items is the caller's own list, its ticked entries now local paths.
  virtual void downloadDidFinish(const OVInstallItemListPtr& items) { (void)items; }
};

class PLAT_API OVDownloader : public plat::Object,
                     public plat::ui::Connectable,
                     public std::enable_shared_from_this<OVDownloader> {
 public:
  OVDownloader();  // init
  ~OVDownloader() override;
  std::string className() const override { return "OVDownloader"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  // True when a transfer started; success ends in finishRun (the caller's downloadDidFinish).
  virtual bool startWithItems(const OVInstallItemListPtr& items, const std::shared_ptr<OVDownloadClient>& caller);
  virtual void cancelDownload(plat::ui::View& sender);

  virtual void copyItems(const OVInstallItemList& list);
  bool retrievePathForItems(OVInstallItemList& list);
  bool setFileSizeForItems(OVInstallItemList& list);
  // Both start a transfer; how it ends arrives as transfer events.
  void downloadFromPath(const std::string& url);
  void downloadNext();
  void setProgressTimer();
  // False when the transfer had stalled and the user cancelled.
  bool isDataMoving();
  // False when a package could not be taken out of its image and the user cancelled.
  bool extractPackages();
  std::optional<std::string> attachAndCopy(const std::string& imagePath);
  void updatePathsForInstall();

  const std::string& progressText() const { return progressText_; }
  void setProgressText(std::string text);
  uint32_t currentProgress() const { return currentProgress_; }
  void setCurrentProgress(uint32_t p);

  // Fields.
  std::shared_ptr<plat::Bundle> appBundle;
  OVInstallItemListPtr installItemsReference;
  OVInstallItemList installItemsCopy;
  uint64_t totalExpectedSize = 0, totalBytesReceived = 0, timerBytes = 0;
  int32_t itemIndex = 0, itemPathsIndex = 0;
  int32_t itemsToDownload = 0, itemsDownloaded = 0;
  std::string downloadFolder;
  std::string requestURL;
  std::string dmgFilename;
  int32_t totalRedirects = 0, maxRedirects = 5;
  float timeOut = 15;
  std::shared_ptr<PackageTransfer> theDownload;
  uint64_t bytesReceived = 0;
  int64_t expectedLength = 0;
  plat::RunLoop::TimerId progressTimer = 0;
  std::shared_ptr<plat::ui::ProgressIndicator> progressMeter;
  std::shared_ptr<plat::ui::TextField> downloadTitle;
  std::shared_ptr<plat::ui::Button> downloadCancelButton;
  std::string preparingDownload, downloading, resumingDownload, localizedProgress, stoppedDownloadTitle,
      stoppedDownloadMessage, errorTitle, errorMessage, retryText, cancelText, prepareToInstall;
  bool retryOK = true;
  std::weak_ptr<OVDownloadClient> callingObject;

  // Bounds of what we accept from the network and the disk-image tool.
  uint64_t maxImageBytes = uint64_t{4} << 30;
  plat::Duration toolTimeout = std::chrono::minutes(5);
  // How long the title shows that a file was already complete.
  plat::Duration resumePause = std::chrono::seconds(1);

 protected:
  // The user gave up (or the run cannot go on): the whole application ends.
  virtual void endRun();
  // A selected entry has no usable address in the map, or two entries would land on one file.
  virtual void refuseMapEntry(const std::string& title);
  // Every package is local and the items rewritten.
  virtual void finishRun();
  void stopTransfer();
  // The run was ended by endRun: nothing more happens in it.
  bool ended_ = false;

 private:
  void startTransfer(const std::string& url, bool resume);
  void didReceiveResponse(int64_t offset, int64_t length);
  void didRedirect(long status, const std::string& location);
  void didReceiveData(size_t bytes);
  void didFail(const std::string& why);
  void didFinish();
  void updateProgress();
  void setTitle(const std::string& text);
  void invalidateTimer();
  std::string partialPath() const;
  std::string destinationPath() const;
  // 1000: the first button (Retry); anything else: Cancel.
  int ask(const std::string& title, const std::string& message, const std::string& first, const std::string& second);
  // Retry or Cancel: true for Retry; Cancel ends the application and answers false.
  bool askRetry(const std::string& title, const std::string& message);

  // Transfer events wait while the cancel question is open, so the run neither moves on
  // nor ends behind it.
  void deliver(std::function<void()> fn);

  // The download folder, made or checked and then held open for the run ("" when usable).
  std::string openDownloadFolder();
  bool folderIsStillOurs() const;
  int folderFd_ = -1;

  std::string progressText_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  uint32_t currentProgress_ = 0;
  bool finishing_ = false;
};
