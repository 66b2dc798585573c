// The shared handle asked from several threads while another cleans it up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kxsf/device_info.h"

// Four threads each make 200 lookups in one XML file while a fifth runs 100 cleanups; mismatches
// go into an atomic count that is checked once, after the joins.
TEST(DeviceFileHandleThreads, QueriesSurviveCleanup) {
  // Without OV_SOURCE_DIR the path is relative, so the test must then start in the source root.
  const char* src = std::getenv("OV_SOURCE_DIR");
  const std::string file = std::string(src ? src : ".") + "/wireless/devicefile/tests/data/device_utf8.xml";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto handle = KXSFDeviceInfoHandle::SharedDeviceInfoHandle();
        plat::Value a = handle->GetDevicePropertyForXMLPath(plat::Value::string(file),
                                                            plat::Value::string(t % 2 ? "HardwareType" : "kx:Region"));
        // Threads 0 and 2 expect "JP", 1 and 3 "1A2B".
        if (a.get("PropertyValue").str() != (t % 2 ? "1A2B" : "JP")) ++wrong;
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 100; ++i) KXSFDeviceInfoHandle::CleanupSharedDeviceInfoHandle();
  });
  // The threads use file and wrong by reference, so they must end first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  KXSFDeviceInfoHandle::CleanupSharedDeviceInfoHandle();
}
