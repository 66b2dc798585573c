// What the host offers when the wizard's road ends: the timed alerts, the closing of the two
// summary windows, product registration (the web window or the outside application), the
// registration with the cloud-service plug-in, the monitoring agent's terms request and the
// wait for it, and the quit handler (download folder, launch agent).
//
// The closing services work on the host's own fields, which they are given by reference when
// the host creates them, so both always see the same values. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov/wizard/OVSectionProtocol.h"
#include "ov/wizard/agent_notifications.h"
#include "plat/api.h"
#include "plat/object.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/ui/alert.h"
#include "plat/ui/application.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"

// The host's fields the closing services read and write. Built with designated
// initialisers only, so two neighbours of one type cannot change places unnoticed.
struct OVClosingFields {
  OVHostApp& host;  // isInvite
  bool& hasOReg;
  bool& isOregAllowed;
  bool& isRegRedirect;
  std::string& regUrlString;
  std::shared_ptr<plat::ui::Window>& oRegWindow;
  std::string& oRegWindowTitle;
  std::shared_ptr<plat::ui::WebView>& aWebView;
  int32_t& oRegWidth;
  int32_t& oRegHeight;
  std::string& oRegAlertText;
  int32_t& oRegAlertTimer;
  bool& hasZQV;
  std::string& zqvPath;
  std::string& zqvAlertText;
  int32_t& zqvTimerValue;
  bool& showTnC;
  std::string& serialNumber;
  std::string& tncUrl;
  bool& willLaunchZQV;
  bool& orvekQExist;
  std::shared_ptr<plat::Object>& qrmtPlugin;
  std::string& model;
  bool& isDownload;
  bool& deleteTempFolder;
  bool& isAtLeastMavericks;
  bool& internetIsAvailable;
  std::shared_ptr<plat::ui::Window>& softwareSummaryWindow;
  std::string& controlFilePath;
};

class PLAT_API OVClosingServices : public ov::AgentNotificationObserver,
                                   public plat::ui::WebPolicyDelegate,
                                   public plat::ui::WebUIDelegate,
                                   public plat::ui::WebFrameLoadDelegate {
 public:
  explicit OVClosingServices(OVClosingFields fields);
  ~OVClosingServices() override;
  OVClosingServices(const OVClosingServices&) = delete;
  OVClosingServices& operator=(const OVClosingServices&) = delete;

  // The internet probe (keeps the Info.plist "CtlFilePath" in controlFilePath).
  bool CheckInternetConnection();

  // Summary windows' close buttons.
  void closeSummary(plat::ui::View* sender);
  void closeSoftwareSummary(plat::ui::View* sender);

  void sendHubrinRegistrationInfo();
  void launchOreg(bool wait);

  // Timed alerts: shown modally with no button until their time passes.
  void showORegAlertPanel();
  void showZQVAlertPanel();
  void killWindow();
  plat::ui::Alert* alert() const { return alert_.get(); }

  // The registration web window.
  void doInitialWindowWithSize();
  void loadLocation(const std::string& location);
  void decidePolicyForNavigation(plat::ui::WebView& view, const plat::ui::NavigationAction& action,
                                 const plat::ui::WebRequest& request, plat::ui::WebFrame& frame,
                                 plat::ui::PolicyListener& listener) override;
  plat::ui::WebView* createWebView(plat::ui::WebView& sender, const plat::ui::WebRequest& request) override;
  void didFinishLoad(plat::ui::WebView& view, plat::ui::WebFrame& frame) override;

  // The monitoring agent.
  void launchZQV();
  // Starts the terms request; true when the agent runs and its end is awaited.
  bool startZqvTnCRequest();
  // Observes the agent's closing notifications, which come from the session bus; false when
  // no bus can be reached (then only what is posted in this process arrives).
  bool observeAgentNotifications();
  void stopObservingAgentNotifications();
  bool isObservingAgent() const { return observer_ != 0; }
  bool isWaitingForAgent() const { return waiting_; }
  void zqvDidClose(std::string_view notificationName) override;
  static void enableQuit(bool enable);

  // Application and window delegate answers, while the host holds those roles.
  plat::ui::TerminateReply applicationShouldTerminate(plat::ui::Application& app);
  bool applicationShouldTerminateAfterLastWindowClosed(plat::ui::Application& app);
  bool windowShouldClose(plat::ui::Window& window);

 private:
  void runTimedAlert(const std::string& text, int32_t seconds);
  void endAgentWait(const std::string& why);

  OVClosingFields f_;
  std::unique_ptr<plat::ui::Alert> alert_;
  uint64_t observer_ = 0;  // in the agent notification centre
  bool waiting_ = false;
  plat::RunLoop::TimerId waitTimer_ = 0;
  std::shared_ptr<bool> alive_;  // callbacks of the agent's process check it
};
