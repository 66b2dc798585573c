// The wizard driver: start-up checks and configuration, the section loader, the step switch
// that every forward and back button reaches, and the host methods sections call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ov/OVInstallItem.h"
#include "ov/closing/OVClosingServices.h"
#include "ov/host/OVWindowController.h"
#include "ov/wizard/OVSectionProtocol.h"
#include "ov/wizard/QRMTProtocol.h"
#include "plat/api.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/strings_file.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"

// The tags of the section buttons that reach the step switch, as the window files carry
// them; sectionBack: reads 1 and 2 only.
enum class OVStepTag : uint64_t {
  kIntroductionContinue = 0,  // forward: licence
  kLicense = 1,               // forward: package selection; back: introduction
  kPackageSelection = 2,      // forward: installation; back: licence
  kInstallEnded = 3,          // the installation's end (also the cloud installation's)
  kPrinterSetupFinish = 4,    // forward: summary
  kCloudContinue = 5,         // forward: cloud installation
};

// Values of the host kept once per process, outside the object.
struct PLAT_API OVHostProcessValues {
  std::string controlFilePath;
  plat::StringTable oRegDict;
  bool hasORegDict = false;
  int32_t oRegHeight = 0;
  int32_t oRegWidth = 0;
  std::string mailcastAlertMessage;
  bool isRegRedirect = false;
};
PLAT_API OVHostProcessValues& hostProcessValues();

class PLAT_API OVInstallMaster : public plat::Object,
                                 public plat::ui::Connectable,
                                 public OVHostApp,
                                 public plat::ui::ApplicationDelegate,
                                 public plat::ui::WindowDelegate {
 public:
  using WindowPtr = std::shared_ptr<plat::ui::Window>;

  OVInstallMaster();  // init: an empty install item list
  std::string className() const override { return "OVInstallMaster"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();  // the start-up sequence

  // Small services.
  bool isOregSupported(const std::string& limit) const;
  bool isRegionSupported(const std::string& list) const;
  bool userBelongsToAdmin() const;
  void runTask(const std::string& path, const std::vector<std::string>& args, bool waiting) const;
  void checkInviteStatus();

  // The section loader. A non-empty bundle reference returns nothing at once. Every caller
  // passes none (loadBundle(nullptr, ...)): the unused parameter is the loader's own shape,
  // kept on purpose.
  WindowPtr loadBundle(const std::shared_ptr<plat::Bundle>& bundle, const std::string& name);
  WindowPtr loadBundleTiger(const std::shared_ptr<plat::Bundle>& bundle, const std::string& name);

  // OVHostApp.
  void sectionForward(plat::ui::View& sender) override;
  void sectionBack(plat::ui::View& sender) override;
  OVInstallItemListPtr installItems() override { return installItems_; }
  void setInstallItems(OVInstallItemListPtr items) override;
  bool isInvite() const override { return isInvite_; }
  void setIsInvite(bool invite) override { isInvite_ = invite; }
  void setOrvekQExist(bool exists) override { orvekQExist = exists; }
  void setSerialNumber(std::string serial) override { serialNumber = std::move(serial); }
  void setTncUrl(std::string url) override { tncUrl = std::move(url); }
  void setShowTnC(bool show) override { showTnC = show; }
  void setDeleteTempFolder(bool remove) override { deleteTempFolder = remove; }

  // Steps; only the origin of a rectangle is used.
  void displayIntroduction(plat::ui::Rect frame);
  void displayLicense(bool forward, plat::ui::Rect frame);
  void displayInstallationType(bool forward, plat::ui::Rect frame);
  void displayInstall(bool forward, plat::ui::Rect frame);
  void displayPrinterSetup(bool forward, plat::ui::Rect frame);
  void displaySummary(plat::ui::Rect frame);
  void displayInstallFailed(plat::ui::Rect frame);
  void displayOrvekConnectInstall(plat::ui::View& sender);
  void nextFromInstall(plat::ui::Rect frame);
  void nextFromOrvekConnectInstall();
  int checkInstallResult() const;
  void exit(plat::ui::View* sender);

  // Window style.
  void doStellixImageStyle();
  void stellixImageStyleForWindow(plat::ui::Window& window);

  // The end of the road, handed to the closing services.
  bool CheckInternetConnection();
  void closeSummary(plat::ui::View* sender);
  void closeSoftwareSummary(plat::ui::View* sender);
  plat::ui::TerminateReply applicationShouldTerminate(plat::ui::Application& app) override;
  bool applicationShouldTerminateAfterLastWindowClosed(plat::ui::Application& app) override;
  bool windowShouldClose(plat::ui::Window& window) override;

  // Fields.
  int32_t osMajor = 0;
  int32_t osMinor = 0;
  // "10.9 or later", under the system's own name, kept on purpose.
  bool isAtLeastMavericks = false;
  WindowPtr introductionWindow, summaryWindow, softwareSummaryWindow, networkSetupFailed, installFailedWindow;
  std::shared_ptr<plat::ui::Button> oRegButton, softwareSummaryoRegButton;
  bool isDownload = false;
  bool deleteTempFolder = false;
  bool hasZQV = false;
  std::string zqvAlertText;
  bool hasOReg = false;
  std::string oRegAlertText;
  bool showTnC = false;
  std::string zqvPath;
  std::string serialNumber;
  std::string tncUrl;
  bool willLaunchZQV = false;
  bool orvekQExist = false;
  WindowPtr licenseWindow, installationTypeWindow, installWindow, printerSetupWindow;
  bool driverSelected = false;
  WindowPtr cloudInstallWindow;
  bool cloudInstallerRun = false;
  std::shared_ptr<plat::Object> MailcastPlugIn;
  std::shared_ptr<plat::Object> pluginObject;
  std::shared_ptr<OVWindowController> windowControllerObject;
  std::shared_ptr<plat::ui::TextField> ZQVSummaryText;
  std::string SummaryTextKey;
  std::string ZQVSummaryMsg;
  int32_t zqvTimerValue = 0;
  std::string printerType;
  bool internetIsAvailable = false;
  int32_t oRegAlertTimer = 0;
  std::string regUrlString;
  WindowPtr oRegWindow;
  std::string oRegWindowTitle;
  std::shared_ptr<plat::ui::WebView> aWebView;
  bool isOregAllowed = false;
  std::shared_ptr<plat::Object> qrmtPlugin;
  bool isHubrin = false, isHubrinAllowed = false;
  std::string oRegWebString;
  std::string model;

 private:
  void show(const WindowPtr& w, plat::ui::Point origin);
  static void closeWindow(const WindowPtr& w);
  WindowPtr loadSection(const std::string& bundleFile, const std::string& name);

  OVInstallItemListPtr installItems_;
  bool isInvite_ = false;
  std::vector<std::shared_ptr<plat::Object>> sections_;  // never released
  // Works on the fields above by reference: declared last, so it goes first.
  std::unique_ptr<OVClosingServices> closing_;
};
