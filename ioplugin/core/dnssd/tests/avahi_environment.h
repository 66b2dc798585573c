// One avahi-daemon for a whole test program: started before the first test with the
// program's services published, stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "avahi_fixture.h"

// Each entry is one avahi-publish argument list.
using AvahiServices = std::vector<std::vector<std::string>>;

class AvahiEnvironment : public ::testing::Environment {
 public:
  // daemon points at the program's own pointer to the running fixture.
  AvahiEnvironment(AvahiFixture** daemon, AvahiServices services) : daemon_(daemon), services_(std::move(services)) {}
  void SetUp() override {
    *daemon_ = new AvahiFixture();
    AvahiFixture* avahi = *daemon_;
    ASSERT_TRUE(avahi->ok()) << avahi->error();
    for (const auto& args : services_) ASSERT_TRUE(avahi->Publish(args)) << args[args.size() > 3 ? 3 : 0];
    ASSERT_TRUE(avahi->WaitForPublished());
  }
  void TearDown() override {
    delete *daemon_;
    *daemon_ = nullptr;
  }

 private:
  AvahiFixture** daemon_;
  AvahiServices services_;
};

// The program's main: its tests with the daemon up.
inline int RunWithAvahi(int argc, char** argv, AvahiFixture** daemon, AvahiServices services) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new AvahiEnvironment(daemon, std::move(services)));
  return RUN_ALL_TESTS();
}
