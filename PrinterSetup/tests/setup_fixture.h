// A printer setup section on a written installer application: its Info.plist keys, the demo
// strings in English and French, the section's window files, an OS version and a recording host.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OVPrinterSetup.h"
#include "OVWindowControllerSU.h"
#include "ov/wizard/testing/section_host.h"
#include "plat/ui/window_file.h"
#include "plat/value.h"

class PrinterSetupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void info(const std::string& key, const std::string& value) { info_.set(key, plat::Value::string(value)); }
  void os(const std::string& version) { version_ = version; }
  void locale(const std::string& lang);
  // A control file under the root, named by "CtlFilePath".
  void controlFile(const std::string& text);
  void load();

  // Each holder holds at most one view, and an open sheet exactly one.
  void expectHolderInvariant(const std::string& when);
  // The screen view in the sheet: its window-file id, "" when none.
  std::string sheetScreen() const;
  std::string screenOf(const OVPrinterSetup::WindowPtr& holder) const;
  std::vector<std::string> logLines() const { return log_; }

  std::string root_;
  std::string version_ = "10.10";
  plat::Value info_ = plat::Value::dictionary();
  std::shared_ptr<OVPrinterSetup> section_;
  std::shared_ptr<OVWindowControllerSU> texts_;
  std::shared_ptr<plat::ui::LoadedWindowFile> file_;
  ov::testing::RecordingHost host_;
  std::vector<std::string> log_;
};

// The view with that window-file id in a window.
plat::ui::View* findId(const std::string& id, plat::ui::Window* in);

// The merged strings the demo carries for a language ("en", "fr").
plat::StringTable demoStrings(const std::string& lang);
