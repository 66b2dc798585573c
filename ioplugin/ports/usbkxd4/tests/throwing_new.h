// Makes this thread's allocations above a size throw while a FailAbove lives: how a test
// meets an allocation that cannot be had without asking the machine for it.
#pragma once

#include <cstddef>

namespace test_alloc {

void SetFailAbove(std::size_t bytes);  // 0: never

struct FailAbove {
  explicit FailAbove(std::size_t bytes) { SetFailAbove(bytes); }
  ~FailAbove() { SetFailAbove(0); }
  FailAbove(const FailAbove&) = delete;
  FailAbove& operator=(const FailAbove&) = delete;
};

}  // namespace test_alloc
