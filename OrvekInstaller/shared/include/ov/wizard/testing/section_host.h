// Test support for section bundles: a host that records what a section asks of it, and
// the installer application a section reads its settings and texts from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ov/wizard/OVSectionProtocol.h"
#include "plat/bundle.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/ui/view.h"
#include "plat/value.h"

namespace ov::testing {

struct RecordingHost : OVHostApp {
  void sectionForward(plat::ui::View& sender) override {
    forward.push_back(sender.tag());
    calls.push_back("sectionForward: " + std::to_string(sender.tag()));
  }
  void sectionBack(plat::ui::View& sender) override {
    back.push_back(sender.tag());
    calls.push_back("sectionBack: " + std::to_string(sender.tag()));
  }
  OVInstallItemListPtr installItems() override { return items; }
  void setInstallItems(OVInstallItemListPtr list) override { items = std::move(list); }
  bool isInvite() const override { return invite; }
  void setIsInvite(bool on) override { invite = on; }
  void setOrvekQExist(bool on) override { calls.push_back(std::string("setOrvekQExist: ") + (on ? "YES" : "NO")); }
  void setSerialNumber(std::string serial) override { calls.push_back("setSerialNumber: " + serial); }
  void setTncUrl(std::string url) override { calls.push_back("setTncUrl: " + url); }
  void setShowTnC(bool on) override { calls.push_back(std::string("setShowTnC: ") + (on ? "YES" : "NO")); }
  void setDeleteTempFolder(bool on) override {
    calls.push_back(std::string("setDeleteTempFolder: ") + (on ? "YES" : "NO"));
  }

  std::vector<int64_t> forward, back;
  std::vector<std::string> calls;  // every call in order, with its argument
  OVInstallItemListPtr items;
  bool invite = false;
};

// Writes "<root>/Installer/Orvek Installer.app" with the Info.plist keys and English strings
// given, and makes it the main bundle. Returns the app's Contents folder, empty on failure.
inline std::string writeInstallerApp(const std::string& root, const plat::Value& info,
                                     const std::map<std::string, std::string>& strings) {
  const std::string app = root + "/Installer/Orvek Installer.app";
  const std::string contents = app + "/Contents";
  if (!plat::makeDirectories(contents + "/Resources/en.lproj").ok()) return {};
  plat::Value plist = plat::Value::dictionary();
  plist.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.installer"));
  plist.set("CFBundleDevelopmentRegion", plat::Value::string("en"));
  for (const auto& [k, v] : info.entries()) plist.set(k, v);
  if (!plat::writePlistFile(contents + "/Info.plist", plist).ok()) return {};
  std::string table;
  for (const auto& [k, v] : strings) table += "\"" + k + "\" = \"" + v + "\";\n";
  if (!plat::writeFileAtomic(contents + "/Resources/en.lproj/Localizable.strings", table).ok()) return {};
  auto bundle = plat::Bundle::open(app);
  if (!bundle.ok()) return {};
  plat::Bundle::setMain(*bundle);
  return contents;
}

}  // namespace ov::testing
