// Classes created by name: the host's own classes, a bundle's classes seen by the host once
// the bundle is loaded, and the registry under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/system.h"
#include "test_bundle_api.h"

namespace {

class HostWidget : public plat::Object {
 public:
  std::string className() const override { return "HostWidget"; }
};
OV_REGISTER_CLASS(HostWidget)

class Other : public plat::Object {};

TEST(ClassRegistry, CreatesTheProgramsOwnClasses) {
  EXPECT_TRUE(plat::ClassRegistry::has("HostWidget"));
  auto w = plat::createObject<HostWidget>("HostWidget");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->className(), "HostWidget");
  EXPECT_NE(w, plat::createObject<HostWidget>("HostWidget"));  // a new object each time
  EXPECT_EQ(plat::createObject<Other>("HostWidget"), nullptr);  // wrong type
  EXPECT_EQ(plat::ClassRegistry::create("NoSuchClass"), nullptr);
  EXPECT_EQ(plat::ClassRegistry::bundleForClass("NoSuchClass"), nullptr);
  // A class of the program belongs to the main bundle.
  EXPECT_EQ(plat::ClassRegistry::bundleForClass("HostWidget"), plat::Bundle::main());
  auto mine = plat::ClassRegistry::classesOf(*plat::Bundle::main());
  EXPECT_NE(std::find(mine.begin(), mine.end(), "HostWidget"), mine.end());
}

TEST(ClassRegistry, RefusesDuplicatesAndEmptyRegistrations) {
  EXPECT_FALSE(plat::ClassRegistry::add("HostWidget", [] { return std::make_shared<Other>(); }));
  EXPECT_TRUE(plat::createObject<HostWidget>("HostWidget"));  // the first one stays
  EXPECT_FALSE(plat::ClassRegistry::add("", [] { return std::make_shared<Other>(); }));
  EXPECT_FALSE(plat::ClassRegistry::add("NoFactory", nullptr));
  EXPECT_FALSE(plat::ClassRegistry::has("NoFactory"));
}

TEST(ClassRegistry, ABundlesClassIsSeenByTheHost) {
  auto opened = plat::Bundle::open(OV_TEST_BUNDLE_PATH);
  ASSERT_TRUE(opened) << opened.error().message;
  auto bundle = opened.value();
  // Nothing of the bundle is known before it is loaded.
  EXPECT_FALSE(plat::ClassRegistry::has("OVTestGreeter"));
  ASSERT_TRUE(bundle->load());
  ASSERT_TRUE(plat::ClassRegistry::has("OVTestGreeter"));
  EXPECT_EQ(plat::ClassRegistry::bundleForClass("OVTestGreeter"), bundle);
  EXPECT_EQ(plat::ClassRegistry::classesOf(*bundle), std::vector<std::string>{"OVTestGreeter"});

  auto object = plat::ClassRegistry::create(bundle->principalClass());
  ASSERT_TRUE(object);
  EXPECT_EQ(object->className(), "OVTestGreeter");
  auto greeter = std::dynamic_pointer_cast<OVTestGreeting>(object);
  ASSERT_TRUE(greeter);  // the interface's type is the same across the bundle boundary
  bundle->setPreferredLocalizationForTesting("fr");
  EXPECT_EQ(greeter->greeting(), "Bonjour");
  bundle->setPreferredLocalizationForTesting(std::nullopt);
}

TEST(ClassRegistry, ConcurrentRegistrationsAndCreations) {
  auto bundle = plat::Bundle::open(OV_TEST_BUNDLE_PATH);
  ASSERT_TRUE(bundle);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, b = bundle.value()] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "Threaded" + std::to_string(t) + "_" + std::to_string(i);
        if (!plat::ClassRegistry::add(name, [] { return std::make_shared<HostWidget>(); })) ++failures;
        if (!plat::createObject<HostWidget>(name)) ++failures;
        if (!plat::createObject<HostWidget>("HostWidget")) ++failures;
        // Loading from many threads at once loads once.
        if (!b->load()) ++failures;
        if (b->localizedString("Greeting").empty()) ++failures;
      }
    });
  }
  // A bundle opened for the first time from many threads at once gives one object.
  auto dir = plat::makeTempDirectory("ov-registry-test");
  ASSERT_TRUE(dir);
  const std::string fresh = dir.value() + "/Fresh.bundle";
  ASSERT_TRUE(plat::makeDirectories(fresh + "/Contents"));
  std::vector<std::shared_ptr<plat::Bundle>> opened(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &opened, &fresh] {
      auto b = plat::Bundle::open(fresh);
      if (b) opened[t] = b.value();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(opened[0]);
  for (const auto& b : opened) EXPECT_EQ(b, opened[0]);
  EXPECT_TRUE(plat::removeTree(dir.value()));
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(plat::ClassRegistry::has("Threaded" + std::to_string(t) + "_0"));
}

}  // namespace
