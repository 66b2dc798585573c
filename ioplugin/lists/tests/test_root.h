// A system root of the test's own, with an OS version file, for the builders' version rules.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ioplex/os_version.h"
#include "plat/system.h"

namespace lists_test {

class TestRoot {
 public:
  explicit TestRoot(const char* version) : previous_(plat::systemRoot()) {
    auto dir = plat::makeTempDirectory("lists-root");
    EXPECT_TRUE(dir.ok());
    path_ = dir.value();
    plat::setSystemRoot(path_);
    EXPECT_TRUE(plat::writeProductVersion(version).ok());
    ResetOSVersionCacheForTesting();
  }
  ~TestRoot() {
    plat::setSystemRoot(previous_);
    ResetOSVersionCacheForTesting();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Makes an empty file or folder at an absolute path under the root.
  void Touch(const std::string& absolute) const {
    const std::filesystem::path p = path_ + absolute;
    std::filesystem::create_directories(p);
  }

 private:
  std::string previous_;
  std::string path_;
};

}  // namespace lists_test
