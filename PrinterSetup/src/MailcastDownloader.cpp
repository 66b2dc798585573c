/*
 * Reports each outcome of a run to the caller: fail marks the run ended, stops the transfer and
 * asks for the failure screen, while finishRun hands over the item list and then closes the
 * download window. The caller is held weakly, so if it is gone, the report is skipped.
 */
#include "MailcastDownloader.h"

#include "plat/log.h"

void MailcastDownloader::copyItems(const OVInstallItemList& list) {
  // Emptied first, so a repeated call does not add to the earlier items.
  installItemsCopy.clear();
  for (const auto& item : list) {
    // The caller's own item, with a size and path list of its own.
    std::string size = item->itemSize();
    item->setItemSize(size);
    std::vector<std::string> paths = item->itemPaths();
    item->itemPaths() = paths;
    installItemsCopy.push_back(item);
  }
}

void MailcastDownloader::fail() {
  ended_ = true;
  stopTransfer();
  if (auto caller = std::dynamic_pointer_cast<OVMailcastCaller>(callingObject.lock())) caller->showMailcastFailScreen();
}

void MailcastDownloader::endRun() { fail(); }

void MailcastDownloader::refuseMapEntry(const std::string& title) {
  plat::logError("cloud component download: " + title);
  fail();
}

void MailcastDownloader::finishRun() {
  if (auto caller = std::dynamic_pointer_cast<OVMailcastCaller>(callingObject.lock())) {
    setEmailItem(installItemsReference);
    caller->closeEmailDownloadWindow();
  }
}

OV_REGISTER_CLASS(MailcastDownloader)
