// Shared fixture: a fresh application per test, every testing failure reported to gtest.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "plat/system.h"
#include "plat/ui/testing.h"

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports are non-fatal failures, so the test body runs on after one.
    plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  }
  void TearDown() override { plat::ui::testing::uninstall(); }
};

// Without OV_SOURCE_DIR the path is relative to the current directory.
inline std::string testDataPath(const std::string& name) {
  const char* src = std::getenv("OV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/platform/ui/tests/data/" + name;
}

// A failed read records a non-fatal failure and gives an empty string, so the caller carries on.
inline std::string readTestData(const std::string& name) {
  auto r = plat::readFile(testDataPath(name));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : std::string();
}
