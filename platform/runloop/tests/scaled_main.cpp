// The main of every test program built with ov_test(... SCALED_CLOCK): threaded tests run on
// the scaled clock, so waits of the product's lengths (seconds) pass in milliseconds.
#include <gtest/gtest.h>

#include "plat/clock.h"

int main(int argc, char** argv) {
  plat::useScaledClock(20);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
