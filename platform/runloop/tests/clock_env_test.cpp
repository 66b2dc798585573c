// The process clock chosen by OV_CLOCK at its first use.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "plat/clock.h"

using namespace plat;
using namespace std::chrono_literals;

TEST(ClockEnvironment, ChosenAtFirstUse) {
  EXPECT_EQ(plat::clock().kind(), ClockKind::Scaled);
  EXPECT_DOUBLE_EQ(plat::clock().scale(), 50.0);
  EXPECT_EQ(plat::clock().toReal(50ms), 1ms);
}

int main(int argc, char** argv) {
  // Set here rather than by ctest so the program gives the same answer when run by hand.
  ::setenv("OV_CLOCK", "scaled:50", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
