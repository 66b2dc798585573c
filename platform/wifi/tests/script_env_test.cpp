#include <gtest/gtest.h>

#include "plat/wifi.h"

// OV_WIFI_SCRIPT names the world the process starts with (set by the test's environment).
TEST(ScriptedWorldFromEnvironment, IsTheInitialBackend) {
  auto b = plat::wifi::backend();
  EXPECT_EQ(b->interfaceNames(), std::vector<std::string>{"wlan0"});
  auto seen = b->scan("wlan0", nullptr);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 2u);
}
