// Tests of the desktop front end: the offscreen platform, the virtual clock, and one front end
// for the process (Qt keeps one application per process).
#include <gtest/gtest.h>

#include "plat/clock.h"
#include "plat/runloop.h"
#include "qt_test_support.h"

plat::ui::QtFrontEnd* gFrontEnd = nullptr;
std::vector<std::string> gOpened;

int main(int argc, char** argv) {
  plat::useVirtualClock();
  plat::RunLoop::setMainToCurrent();
  ::testing::InitGoogleTest(&argc, argv);
  plat::ui::QtFrontEndOptions options;
  options.openUrl = [](const std::string& url) { gOpened.push_back(url); };
  int code = 0;
  {
    plat::ui::QtFrontEnd fe(argc, argv, options);
    gFrontEnd = &fe;
    fe.start();
    code = RUN_ALL_TESTS();
    gFrontEnd = nullptr;
  }
  return code;
}
