// The program's own operator new and delete over malloc and free, so a test can make one
// thread's large allocations fail.
#include "throwing_new.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t tFailAbove = 0;
}

void test_alloc::SetFailAbove(std::size_t bytes) { tFailAbove = bytes; }

void* operator new(std::size_t n) {
  if (tFailAbove != 0 && n > tFailAbove) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tFailAbove != 0 && n > tFailAbove) return nullptr;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
