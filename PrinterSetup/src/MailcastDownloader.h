// The cloud print component's downloader: the package downloader, working on its caller's
// own items (so the local path lands in them), and ending every failed or cancelled run in
// the caller's failure screen instead of quitting the installer.
#pragma once

#include <memory>
#include <string>

#include "ov/download/OVDownloader.h"

// What the downloader's caller answers.
class OVMailcastCaller : public OVDownloadClient {
 public:
  virtual void closeEmailDownloadWindow() = 0;
  virtual void showMailcastFailScreen() = 0;
};

class MailcastDownloader : public OVDownloader {
 public:
  std::string className() const override { return "MailcastDownloader"; }
  // The caller's list (the same field as the downloader's reference to it).
  const OVInstallItemListPtr& emailItem() const { return installItemsReference; }
  void setEmailItem(OVInstallItemListPtr list) { installItemsReference = std::move(list); }

  void copyItems(const OVInstallItemList& list) override;

 protected:
  void endRun() override;
  void refuseMapEntry(const std::string& title) override;
  void finishRun() override;

 private:
  void fail();
};
