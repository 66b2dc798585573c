// The join sleeps a second between tries: these tests run on OV_CLOCK=scaled:50.
// A test system root with the stand-in network tool at /usr/sbin/networksetup, its answers and
// its argv record, and a scripted authority. Children find the root through OV_SYSTEM_ROOT.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kxsf/os_version.h"
#include "plat/clock.h"
#include "plat/plist.h"
#include "plat/security.h"
#include "plat/system.h"
#include "plat/text_encoding.h"
#include "sim/argv_record.h"

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plat::makeTempDirectory("kxsfrunners").value();
    previousRoot_ = plat::systemRoot();
    plat::setSystemRoot(root_);
    ::setenv("OV_SYSTEM_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(plat::makeDirectories(root_ + "/usr/sbin").ok());
    ASSERT_TRUE(plat::makeDirectories(root_ + "/var/sim/networksetup").ok());
    ASSERT_TRUE(plat::makeDirectories(root_ + "/private/tmp", 0700).ok());
    ASSERT_EQ(::symlink(OV_SIM_NETWORKSETUP, (root_ + "/usr/sbin/networksetup").c_str()), 0);
    setVersion("10.14");
    authority_ = std::make_shared<plat::security::ScriptedAuthority>();
  }
  void TearDown() override {
    plat::setSystemRoot(previousRoot_);
    ::unsetenv("OV_SYSTEM_ROOT");
    KXSFResetOSVersionForTesting();
    (void)plat::removeTree(root_);
  }
  void setVersion(const std::string& v) {
    ASSERT_TRUE(plat::writeProductVersion(v).ok());
    KXSFResetOSVersionForTesting();
  }
  struct Answer {
    std::string output;
    int exit = 0;
  };
  // The tool's answers to one subcommand, in order (the last one repeats).
  void answer(const std::string& sub, std::vector<Answer> answers) {
    answers_.set(sub, [&] {
      plat::Value list = plat::Value::array();
      for (const auto& a : answers) {
        plat::Value d = plat::Value::dictionary();
        // Bytes that are not text go in as data, which the stand-in writes as they are.
        d.set("Output", plat::isValidUtf8(a.output) ? plat::Value::string(a.output) : plat::Value::data(a.output));
        d.set("Exit", plat::Value::integer(a.exit));
        list.append(d);
      }
      return list;
    }());
    ASSERT_TRUE(plat::writePlistFile(root_ + "/var/sim/networksetup/answers.plist", answers_).ok());
  }
  std::vector<sim::Argv> runs() const { return sim::readArgvRecords(root_ + "/var/sim/networksetup/argv.record"); }
  std::string tool() const { return root_ + "/usr/sbin/networksetup"; }

  std::string root_, previousRoot_;
  plat::Value answers_ = plat::Value::dictionary();
  std::shared_ptr<plat::security::ScriptedAuthority> authority_;
};
