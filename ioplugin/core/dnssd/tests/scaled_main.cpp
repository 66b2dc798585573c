// Threaded DNS-SD tests run on the scaled clock: the service's 5 s, 8 s and 30 s rules pass quickly.
#include <gtest/gtest.h>

#include "plat/clock.h"

int main(int argc, char** argv) {
  plat::useScaledClock(20);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
