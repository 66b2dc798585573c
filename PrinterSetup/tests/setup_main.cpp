// The printer setup tests run on the virtual clock.
#include <gtest/gtest.h>

#include "plat/clock.h"
#include "plat/runloop.h"

int main(int argc, char** argv) {
  plat::useVirtualClock();
  plat::RunLoop::setMainToCurrent();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
