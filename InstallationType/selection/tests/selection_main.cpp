// The selection tests run on the virtual clock.
#include <gtest/gtest.h>

#include "plat/clock.h"

int main(int argc, char** argv) {
  plat::useVirtualClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
