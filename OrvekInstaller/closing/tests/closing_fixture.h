// The closing services on a test system root: an application bundle with the Info.plist keys
// a test gives, the host's fields as plain members, the summary and registration windows, a
// cloud-service plug-in that records its calls, and the application delegate.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ov/closing/OVClosingServices.h"
#include "ov/wizard/QRMTProtocol.h"
#include "plat/ui/application.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"
#include "plat/value.h"

class RecordingQRMT : public plat::Object, public QRMTProtocol {
 public:
  std::string className() const override { return "QRMT"; }
  bool inviteWithDeviceID(const std::string&) override { return true; }
  bool registerWithSerialID(const std::string& serial, const std::string& device) override {
    calls.push_back(serial + "|" + device);
    return answer;
  }
  std::vector<std::string> calls;
  bool answer = true;
};

class ClosingTest : public ::testing::Test, public OVHostApp, public plat::ui::ApplicationDelegate {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Info.plist keys; call before start().
  void info(const std::string& key, const std::string& value) { info_.set(key, plat::Value::string(value)); }
  void noInfo(const std::string& key) { info_.remove(key); }
  // Writes the bundle (a new one each time: bundles are cached by path), makes it the main bundle, shows the summary windows, creates the services.
  void start();
  plat::ui::Application& app() { return plat::ui::Application::shared(); }
  bool terminated() { return app().isTerminated(); }

  // Host fields, as OVInstallMaster holds them.
  bool hasOReg = true;
  bool isOregAllowed = true;
  bool isRegRedirect = false;
  std::string regUrlString;
  std::shared_ptr<plat::ui::Window> oRegWindow;
  std::string oRegWindowTitle = "Registration";
  std::shared_ptr<plat::ui::WebView> aWebView;
  int32_t oRegWidth = 700, oRegHeight = 680;
  std::string oRegAlertText = "Launching registration";
  int32_t oRegAlertTimer = 0;
  bool hasZQV = false;
  std::string zqvPath;
  std::string zqvAlertText = "Starting the monitoring agent";
  int32_t zqvTimerValue = 0;
  bool showTnC = false;
  std::string serialNumber, tncUrl;
  bool willLaunchZQV = false, orvekQExist = false;
  std::shared_ptr<plat::Object> qrmtPlugin;
  std::string model = "KX-100";
  bool isDownload = false, deleteTempFolder = false, isAtLeastMavericks = true, internetIsAvailable = false;
  std::shared_ptr<plat::ui::Window> summaryWindow, softwareSummaryWindow;
  std::string controlFilePath;
  bool invite = false;

  std::unique_ptr<OVClosingServices> closing;
  std::shared_ptr<RecordingQRMT> qrmt;
  std::string root;     // the system root
  std::string appPath;  // the installer application

  // OVHostApp: only isInvite matters here.
  void sectionForward(plat::ui::View&) override {}
  void sectionBack(plat::ui::View&) override {}
  OVInstallItemListPtr installItems() override { return nullptr; }
  void setInstallItems(OVInstallItemListPtr) override {}
  bool isInvite() const override { return invite; }
  void setIsInvite(bool v) override { invite = v; }
  void setOrvekQExist(bool v) override { orvekQExist = v; }
  void setSerialNumber(std::string s) override { serialNumber = std::move(s); }
  void setTncUrl(std::string u) override { tncUrl = std::move(u); }
  void setShowTnC(bool v) override { showTnC = v; }
  void setDeleteTempFolder(bool v) override { deleteTempFolder = v; }

  // The host forwards its delegate questions to the closing services.
  plat::ui::TerminateReply applicationShouldTerminate(plat::ui::Application& a) override {
    ++quitAsked;
    return closing->applicationShouldTerminate(a);
  }
  int quitAsked = 0;

 private:
  plat::Value info_ = plat::Value::dictionary();
  int launches_ = 0;
};

// A file the test writes under the system root (parent folders made).
void writeUnder(const std::string& root, const std::string& path, const std::string& text);
