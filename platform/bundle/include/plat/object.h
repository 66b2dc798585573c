// Classes created by name. A bundle registers its classes when it is loaded
// (OV_REGISTER_CLASS at namespace scope in the bundle's sources); the host creates them
// by name and finds the bundle that holds a class.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"

namespace plat {

class Bundle;

// Base of every object created by name; interfaces are reached with dynamic_cast.
class PLAT_API Object {
 public:
  virtual ~Object() = default;
  virtual std::string className() const { return {}; }
};

using ObjectFactory = std::function<std::shared_ptr<Object>()>;

class PLAT_API ClassRegistry {
 public:
  // Registers a class; while a bundle is being loaded, the class is recorded as that bundle's.
  static bool add(const std::string& name, ObjectFactory factory);
  static bool has(std::string_view name);
  static std::shared_ptr<Object> create(std::string_view name);  // nullptr when unknown
  static std::shared_ptr<Bundle> bundleForClass(std::string_view name);
  static std::vector<std::string> classesOf(const Bundle& bundle);
};

template <typename T>
std::shared_ptr<T> createObject(std::string_view name) {
  return std::dynamic_pointer_cast<T>(ClassRegistry::create(name));
}

}  // namespace plat

#define OV_REGISTER_CLASS_AS(Type, Name)                                                   \
  namespace {                                                                              \
  const bool ov_registered_##Type = ::plat::ClassRegistry::add(                            \
      Name, [] { return std::static_pointer_cast<::plat::Object>(std::make_shared<Type>()); }); \
  }
#define OV_REGISTER_CLASS(Type) OV_REGISTER_CLASS_AS(Type, #Type)
