// A package selection on a test system: an application bundle written per test (its item
// keys and strings), the section's own window file loaded with a section object as owner,
// and a host that records what the section asks of it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OVItemsManager.h"
#include "OVPackageSelection.h"
#include "OVWindowControllerIT.h"
#include "ov/wizard/OVSectionProtocol.h"
#include "ov/wizard/testing/section_host.h"
#include "plat/ui/window_file.h"
#include "plat/system.h"
#include "plat/value.h"

using ov::testing::RecordingHost;

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void info(const std::string& key, const std::string& value) { info_.set(key, plat::Value::string(value)); }
  void noInfo(const std::string& key) { info_.remove(key); }
  void infoInt(const std::string& key, int64_t value) { info_.set(key, plat::Value::integer(value)); }
  void infoBool(const std::string& key, bool value) { info_.set(key, plat::Value::boolean(value)); }
  // One top-level or child item: name, size, help and its first path ("subPath" for a child).
  void item(int n, const std::string& name, const std::string& size, const std::string& path, bool child = false);
  void osVersion(const std::string& v) { version_ = v; }
  void locale(const std::string& lang);
  void strings(const std::string& key, const std::string& value) { strings_[key] = value; }
  // A control file served from the test root; "CtlFilePath" points at it.
  void controlFile(const std::string& text);
  // Writes the application, loads the window file; the host is set last, as the host does.
  void load();

  OVInstallItem& top(size_t i) { return *manager_->items()->at(i); }
  OVInstallItem& childOf(size_t i, size_t c) { return *top(i).children()->at(c); }
  std::vector<std::string> names() const;
  // Clicks the tick box of the row that shows item.
  void tick(OVInstallItem& item);
  std::string total() const { return manager_->itemsSpace->stringValue(); }

  std::string root_;
  RecordingHost host_;
  std::shared_ptr<OVPackageSelection> section_;
  std::shared_ptr<OVItemsManager> manager_;
  std::shared_ptr<OVWindowControllerIT> texts_;
  std::shared_ptr<plat::ui::LoadedWindowFile> file_;
  std::vector<std::string> log_;

 private:
  plat::Value info_ = plat::Value::dictionary();
  std::map<std::string, std::string> strings_;
  std::string version_ = "10.14.6";
};
