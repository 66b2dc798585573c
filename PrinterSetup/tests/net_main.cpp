// The network roads' tests with real programs and threads run on the scaled clock.
#include <gtest/gtest.h>

#include "plat/clock.h"
#include "plat/runloop.h"

int main(int argc, char** argv) {
  plat::useScaledClock(20);
  plat::RunLoop::setMainToCurrent();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
