// A wizard host on a test system root: an application bundle built per test (its Info.plist,
// the program's resources, the stub sections asked for), loaded as the program would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_server.h"
#include "ov/host/OVInstallMaster.h"
#include "plat/ui/testing.h"
#include "plat/ui/window_file.h"
#include "plat/value.h"
#include "stub_probe.h"

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Info.plist keys beyond the bundle's own; strings and integers as given.
  void info(const std::string& key, const std::string& value) { info_.set(key, plat::Value::string(value)); }
  void infoInt(const std::string& key, int64_t value) { info_.set(key, plat::Value::integer(value)); }
  void osVersion(const std::string& v) { version_ = v; }
  void locale(const std::string& lang);
  // Stub bundles under these folder names ("OVLicense", "OVPackageSelection_tg", ...).
  void sections(std::vector<std::string> names) { sections_ = std::move(names); }
  void withCloudPlugIn() { qrmt_ = true; }
  // Builds the application and loads its main window file; false when that failed.
  bool launch();

  ovtest::HttpServer& server();
  plat::ui::Window* window(const std::string& id);
  bool visible(const std::string& id);
  // Presses the control with the tag in the key window.
  void press(int64_t tag);
  void pressTitle(const std::string& title);
  // The trace without the origins, e.g. "Shown OVLicenseWindow".
  std::vector<std::string> trace() const;
  // Stub events without their instance numbers.
  static std::vector<std::string> events();
  static bool hasEvent(const std::string& e);

  std::string root_;
  std::string appPath_;
  std::shared_ptr<plat::ui::LoadedWindowFile> file_;
  std::shared_ptr<OVInstallMaster> master_;

 private:
  plat::Value info_ = plat::Value::dictionary();
  std::string version_ = "10.14.6";
  std::vector<std::string> sections_;
  bool qrmt_ = false;
  std::unique_ptr<ovtest::HttpServer> server_;
};
