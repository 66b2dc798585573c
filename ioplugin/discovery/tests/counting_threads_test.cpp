// Hosts take and give back interfaces from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "plugin_host/ioplex_host.h"

using ovsim::IoplexHost;

namespace {

constexpr int kThreads = 8;
// With 8 threads this makes 40000 rounds, which gives a lost count update many chances to show.
constexpr int kRounds = 5000;

// Each round takes three references, by QueryInterface, CommonRetain and AddRef, and gives back
// three. The record's slots and the instance's own calls work on one shared count, so only the
// host's reference is left at the end.
TEST(IoplexCountingThreads, ConcurrentQueriesAndReleasesKeepTheCount) {
  std::string error;
  auto host = IoplexHost::Load(&error);
  ASSERT_TRUE(host) << error;
  const PlatPlugInInterface* unknown = host->unknown();
  void* instance = host->instance();
  PlatUUIDBytes iid{};
  ASSERT_TRUE(PlatUUIDBytesFromString(kIoplexChannelInterfaceID2, &iid));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        void* out = nullptr;
        if (unknown->QueryInterface(instance, iid, &out) != 0) {
          failures.fetch_add(1);
          // A failed query took no reference, so skipping the rest keeps the round balanced.
          continue;
        }
        auto* record = static_cast<IoplexInterfaceRecord*>(out);
        auto* slots = static_cast<const IoplexCommonSlots*>(record->table);
        slots->CommonRetain(record);
        slots->CommonRelease(record);
        unknown->AddRef(instance);
        slots->CommonRelease(record);
        unknown->Release(instance);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(host->RefCount(), 1u);
}

TEST(IoplexCountingThreads, OnlyOneOfConcurrentLastReleasesFrees) {
  std::string error;
  auto host = IoplexHost::Load(&error);
  ASSERT_TRUE(host) << error;
  const PlatPlugInInterface* unknown = host->unknown();
  void* instance = host->instance();
  // The host already holds one reference; seven more make eight, one for each thread to release.
  for (int i = 1; i < kThreads; ++i) unknown->AddRef(instance);

  std::atomic<int> zeros{0};
  // Holds the threads until all eight have arrived, so that their releases overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (unknown->Release(instance) == 0) zeros.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // Two zeros would mean two threads each believed they had to free the instance; none would mean
  // it leaked.
  EXPECT_EQ(zeros.load(), 1);
  EXPECT_EQ(host->InstanceCount(), 0);
  // The threads also gave back the host's own reference, so this must come before the host is
  // destroyed.
  host->Forget();
}

}  // namespace
