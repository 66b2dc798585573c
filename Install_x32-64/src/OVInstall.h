// The package installation section: builds the package list from the host's ticked items,
// asks once for administrator rights when an item needs them, installs the packages one at a
// time through the package runner, shows the progress, offers to repeat a failed installation,
// writes every item's result and hands back to the host. Both objects of the bundle (the
// installation step and the cloud component's) share one set of installation state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/OVInstallItem.h"
#include "ov/wizard/OVSectionProtocol.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/window.h"

class Auth;
class InstallPackage;
using InstallPackageList = std::vector<std::shared_ptr<InstallPackage>>;

// One set for the whole bundle.
struct OVInstallState {
  bool busyInstalling = false;
  std::string identifier;
  std::shared_ptr<InstallPackageList> installationList;  // none until a run builds one
  std::shared_ptr<Auth> myAuthorization;
  bool needsAuthorization = false;
  double overallProgress = 0;
  int32_t packagesInstalled = 0;
  int32_t packagesToInstall = 0;
};
OVInstallState& installState();

class OVInstall : public plat::Object,
                  public plat::ui::Connectable,
                  public OVSectionProtocol,
                  public plat::ui::ApplicationDelegate,
                  public std::enable_shared_from_this<OVInstall> {
 public:
  static constexpr const char* kIdentifier = "com.orvek.OVInstall";

  OVInstall();  // init
  std::string className() const override { return "OVInstall"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  // OVSectionProtocol.
  std::shared_ptr<plat::ui::Window> mainWindow() override { return mainWindow_; }
  void setHostApp(OVHostApp* host) override;
  void startInstall() override;

  std::shared_ptr<plat::ui::View> contentView() const { return contentView_; }
  OVInstallItemListPtr installItems() const { return installItems_; }
  void setInstallItems(OVInstallItemListPtr items) { installItems_ = std::move(items); }
  const std::string& windowTitleText() const { return windowTitleText_; }
  void setWindowTitleText(std::string s);
  const std::optional<std::string>& titleText() const { return titleText_; }
  void setTitleText(std::optional<std::string> s);
  const std::string& progressText() const { return progressText_; }
  void setProgressText(std::string s);
  const std::string& itemProgress() const { return itemProgress_; }
  void setItemProgress(std::string line);
  const std::shared_ptr<plat::ui::ProgressIndicator>& progressBar() const { return progressBar_; }
  const std::shared_ptr<plat::ui::Button>& continueButton() const { return continueButton_; }

  void next(plat::ui::View& sender);
  void beginInstallation();
  void buildInstallationList(const OVInstallItemListPtr& items, const std::shared_ptr<Auth>& authorization);
  std::optional<std::string> packageTitle(const std::string& itemName) const;
  void installPackages(const std::shared_ptr<InstallPackageList>& list);
  void continueInstallation();
  bool checkForErrors();
  void finishInstallation(int32_t code);
  void reportResults(const OVInstallItemListPtr& items);
  void setProgress(double p);
  void observeValueForKeyPath(const std::string& keyPath, const std::string& newValue);
  plat::ui::TerminateReply applicationShouldTerminate(plat::ui::Application& app) override;
  void doStellixImageStyle();
  void stellixImageStyleForWindow(plat::ui::Window& window);

  // The section's own bundle (found by its identifier) and one of its Info.plist texts.
  static std::shared_ptr<plat::Bundle> ownBundle();
  static std::optional<std::string> ownString(const std::string& key);

 private:
  std::string progressLabel(double percent) const;

  OVHostApp* hostApp_ = nullptr;
  std::shared_ptr<plat::ui::Window> mainWindow_;
  std::shared_ptr<plat::ui::View> contentView_;
  std::shared_ptr<plat::ui::Button> continueButton_;
  std::shared_ptr<plat::ui::ProgressIndicator> progressBar_;
  std::string windowTitleText_;
  std::optional<std::string> titleText_;
  std::string progressText_;
  OVInstallItemListPtr installItems_;
  std::string itemProgress_;
};
