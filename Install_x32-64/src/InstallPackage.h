// One entry of the installation section's package list: one package path of an install item,
// the item it was made from, and the result of its run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ov/OVInstallItem.h"

class Auth;
class OVInstall;

class InstallPackage : public std::enable_shared_from_this<InstallPackage> {
 public:
  static constexpr const char* kEndMarker = "execution_terminated";
  // A package is always made with a sender: the section that receives its progress.
  static std::shared_ptr<InstallPackage> initWithSender(const std::shared_ptr<OVInstall>& sender);

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  const std::string& path() const { return path_; }
  // Normal build: joined to the folder that holds the installer; web installer: as given.
  void setPath(const std::string& entry);
  const std::string& progress() const { return progress_; }
  void setProgress(std::string line);
  bool authorization() const { return authorization_; }
  void setAuthorization(bool on) { authorization_ = on; }
  bool packageInstalled() const { return installed_; }
  void setPackageInstalled(bool on) { installed_ = on; }
  int32_t resultCode() const { return result_; }
  void setResultCode(int32_t code) { result_ = code; }
  const std::shared_ptr<Auth>& authorizationReference() const { return auth_; }
  void setAuthorizationReference(std::shared_ptr<Auth> auth) { auth_ = std::move(auth); }
  bool downloader() const { return downloader_; }
  // The item whose entry this package is.
  OVInstallItemPtr item() const { return item_.lock(); }
  void setItem(const OVInstallItemPtr& item) { item_ = item; }

  void install();

 private:
  InstallPackage() = default;
  void observeValueForKeyPath(const std::string& keyPath);

  std::string name_;
  std::optional<std::string> title_;
  std::string path_;
  std::string progress_;
  bool authorization_ = false;
  bool installed_ = false;
  int32_t result_ = 0;
  std::shared_ptr<Auth> auth_;
  bool downloader_ = false;
  std::weak_ptr<OVInstallItem> item_;
};

// The section that receives every package's progress: the sender of the package made last.
std::shared_ptr<OVInstall> packageCaller();
