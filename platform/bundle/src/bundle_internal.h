// What the bundle, the class registry and the plug-in model share inside the library.
#pragma once

#include <memory>
#include <string>

namespace plat {

class Bundle;

namespace detail {

// The bundle whose executable the calling thread is loading (innermost), or null.
// Classes registered meanwhile belong to it.
std::shared_ptr<Bundle> bundleBeingLoaded();

// Marks the calling thread as loading bundle for the lifetime of the guard.
class LoadingScope {
 public:
  explicit LoadingScope(std::shared_ptr<Bundle> bundle);
  ~LoadingScope();
  LoadingScope(const LoadingScope&) = delete;
  LoadingScope& operator=(const LoadingScope&) = delete;
};

}  // namespace detail
}  // namespace plat
