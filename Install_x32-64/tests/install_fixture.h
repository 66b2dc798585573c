// A system root with the installer tool stand-in at /usr/sbin/installer, an installer
// application whose folder holds the packages, the section's own bundle, a scripted authority
// and a host that records what the section hands back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Auth.h"
#include "InstallPackage.h"
#include "OVInstall.h"
#include "ov/OVInstallItem.h"
#include "ov/wizard/OVSectionProtocol.h"
#include "plat/security.h"
#include "plat/ui/window_file.h"
#include "tar_builder.h"

using ov::testing::TarMember;
using ov::testing::makeTar;

class RecordingHost : public OVHostApp {
 public:
  void sectionForward(plat::ui::View& sender) override { tags.push_back(sender.tag()); }
  void sectionBack(plat::ui::View&) override {}
  OVInstallItemListPtr installItems() override { return items; }
  void setInstallItems(OVInstallItemListPtr l) override { items = std::move(l); }
  bool isInvite() const override { return false; }
  void setIsInvite(bool) override {}
  void setOrvekQExist(bool) override {}
  void setSerialNumber(std::string) override {}
  void setTncUrl(std::string) override {}
  void setShowTnC(bool) override {}
  void setDeleteTempFolder(bool) override {}
  OVInstallItemListPtr items = makeInstallItemList();
  std::vector<int64_t> tags;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void osVersion(const std::string& v);
  // A package beside the installer application, holding one file per member.
  std::string package(const std::string& name, std::vector<TarMember> members = {});
  OVInstallItemPtr item(const std::string& name, std::vector<std::string> entries, bool ticked = true,
                        bool root = false);
  void add(const OVInstallItemPtr& i) { host_.items->push_back(i); }
  void child(const OVInstallItemPtr& parent, const OVInstallItemPtr& c);
  // A section loaded with its window file and handed the host.
  std::shared_ptr<OVInstall> section();
  // Runs the main loop until the host got n forwards (or a generous time-out).
  bool waitForForwards(size_t n);
  // The installer tool's recorded runs, each its argument list.
  std::vector<std::vector<std::string>> toolRuns() const;

  std::string root_, appFolder_;
  std::shared_ptr<plat::Bundle> bundle_;
  std::shared_ptr<plat::security::ScriptedAuthority> authority_;
  RecordingHost host_;
  std::vector<std::shared_ptr<plat::ui::LoadedWindowFile>> files_;
};
