// The process-wide class registry. It lives in this shared library so that a bundle and
// its host see the same one.
#include "plat/object.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "bundle_internal.h"
#include "plat/bundle.h"
#include "plat/log.h"

namespace plat {
namespace detail {
namespace {

// A stack: a bundle's initializers may load another bundle.
thread_local std::vector<std::shared_ptr<Bundle>> tLoading;

}  // namespace

std::shared_ptr<Bundle> bundleBeingLoaded() { return tLoading.empty() ? nullptr : tLoading.back(); }

LoadingScope::LoadingScope(std::shared_ptr<Bundle> bundle) { tLoading.push_back(std::move(bundle)); }
LoadingScope::~LoadingScope() { tLoading.pop_back(); }

}  // namespace detail

namespace {

struct Entry {
  ObjectFactory factory;
  std::shared_ptr<Bundle> bundle;  // null: registered by the program or a linked library
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, Entry, std::less<>> classes;
};

Registry& registry() {
  // Never destroyed: registrations run from static initializers and the registry must
  // outlive every static destructor that might still create an object.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool ClassRegistry::add(const std::string& name, ObjectFactory factory) {
  if (name.empty() || !factory) return false;
  auto bundle = detail::bundleBeingLoaded();
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  auto [it, inserted] = r.classes.emplace(name, Entry{std::move(factory), std::move(bundle)});
  lock.unlock();
  if (!inserted) logError("class " + name + " is registered twice; the first registration stays");
  return inserted;
}

bool ClassRegistry::has(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  return r.classes.find(name) != r.classes.end();
}

std::shared_ptr<Object> ClassRegistry::create(std::string_view name) {
  ObjectFactory factory;
  {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.classes.find(name);
    if (it == r.classes.end()) return nullptr;
    factory = it->second.factory;
  }
  // Outside the lock: a constructor may create other objects by name.
  return factory();
}

std::shared_ptr<Bundle> ClassRegistry::bundleForClass(std::string_view name) {
  std::shared_ptr<Bundle> bundle;
  {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.classes.find(name);
    if (it == r.classes.end()) return nullptr;
    bundle = it->second.bundle;
  }
  return bundle ? bundle : Bundle::main();
}

std::vector<std::string> ClassRegistry::classesOf(const Bundle& bundle) {
  std::vector<std::string> names;
  const bool isMain = Bundle::main().get() == &bundle;
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  for (const auto& [name, entry] : r.classes) {
    if (entry.bundle.get() == &bundle || (isMain && !entry.bundle)) names.push_back(name);
  }
  return names;
}

}  // namespace plat
