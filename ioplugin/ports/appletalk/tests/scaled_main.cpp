// Threaded tests run on the scaled clock: the product's waits pass quickly.
#include <gtest/gtest.h>

#include "plat/clock.h"

int main(int argc, char** argv) {
  plat::useScaledClock(20);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
