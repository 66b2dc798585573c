// Tests of the window model run on the virtual clock: timed alerts end at exact times and
// nothing sleeps.
#include <gtest/gtest.h>

#include "plat/clock.h"
#include "plat/runloop.h"

int main(int argc, char** argv) {
  plat::useVirtualClock();
  plat::RunLoop::setMainToCurrent();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
