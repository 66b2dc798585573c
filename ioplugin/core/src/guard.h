// Allocation failures inside the value layer answer NULL, as the callers expect, instead of
// leaving through them as exceptions.
#pragma once

#include <utility>

#include "plat/value.h"

template <typename F>
plat::Value nullOnFailure(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return {};
  }
}
