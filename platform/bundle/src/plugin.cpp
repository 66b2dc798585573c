// The plug-in model: factories and types from a plug-in bundle's Info.plist, instances made
// by the exported factory functions, and the C functions hosts call.
#include "plat/plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "plat/bundle.h"
#include "plat/log.h"

const PlatUUIDBytes kPlatIUnknownUUID = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace plat {

Value uuidValue(const Value& uuidOrText) {
  if (uuidOrText.kind() == ValueKind::UUID) return uuidOrText;
  if (uuidOrText.kind() == ValueKind::String) return Value::uuidFromString(uuidOrText.str());
  return Value();
}

Result<std::shared_ptr<PlugIn>> PlugIn::open(const std::string& bundlePath) {
  auto bundle = Bundle::open(bundlePath);
  if (!bundle) return bundle.error();
  auto p = std::make_shared<PlugIn>();
  p->bundle_ = bundle.value();
  const Value& info = p->bundle_->infoDictionary();

  const Value factories = info.get("CFPlugInFactories");
  if (!factories.isNull() && factories.kind() != ValueKind::Dictionary) {
    p->problems_.push_back("CFPlugInFactories is not a dictionary");
  }
  for (const auto& [key, fn] : factories.entries()) {
    Value uuid = Value::uuidFromString(key);
    if (uuid.isNull()) {
      p->problems_.push_back("CFPlugInFactories: '" + key + "' is not a UUID");
    } else if (fn.kind() != ValueKind::String || fn.size() == 0) {
      p->problems_.push_back("CFPlugInFactories: factory " + key + " names no function");
    } else {
      p->factories_.push_back(Factory{std::move(uuid), std::string(fn.str())});
    }
  }

  const Value types = info.get("CFPlugInTypes");
  if (!types.isNull() && types.kind() != ValueKind::Dictionary) {
    p->problems_.push_back("CFPlugInTypes is not a dictionary");
  }
  for (const auto& [key, list] : types.entries()) {
    Value uuid = Value::uuidFromString(key);
    if (uuid.isNull()) {
      p->problems_.push_back("CFPlugInTypes: '" + key + "' is not a UUID");
      continue;
    }
    if (list.kind() != ValueKind::Array) {
      p->problems_.push_back("CFPlugInTypes: type " + key + " does not hold an array of factories");
      continue;
    }
    Type type{std::move(uuid), {}};
    for (const Value& item : list.items()) {
      Value factory = uuidValue(item);
      if (factory.isNull()) {
        p->problems_.push_back("CFPlugInTypes: type " + key + " lists a factory that is not a UUID");
      } else if (p->factoryFunctionName(factory).empty()) {
        p->problems_.push_back("CFPlugInTypes: type " + key + " lists the unknown factory " +
                               factory.uuidString());
      } else {
        type.factories.push_back(std::move(factory));
      }
    }
    p->types_.push_back(std::move(type));
  }
  return p;
}

std::vector<Value> PlugIn::factoriesForType(const Value& typeUUID) const {
  const Value type = uuidValue(typeUUID);
  if (type.isNull()) return {};
  for (const Type& t : types_) {
    if (t.uuid == type) return t.factories;
  }
  return {};
}

std::string PlugIn::factoryFunctionName(const Value& factoryUUID) const {
  const Value factory = uuidValue(factoryUUID);
  if (factory.isNull()) return {};
  for (const Factory& f : factories_) {
    if (f.uuid == factory) return f.function;
  }
  return {};
}

Result<void*> PlugIn::createInstance(const Value& factoryUUID, const Value& typeUUID) const {
  const Value factory = uuidValue(factoryUUID);
  if (factory.isNull()) return makeError("the factory identifier is not a UUID");
  const Value type = uuidValue(typeUUID);
  if (type.isNull()) return makeError("the type identifier is not a UUID");
  const std::string function = factoryFunctionName(factory);
  if (function.empty()) {
    return makeError("plug-in '" + bundle_->path() + "' has no factory " + factory.uuidString());
  }
  bool serves = false;
  for (const Value& f : factoriesForType(type)) serves = serves || f == factory;
  if (!serves) {
    return makeError("factory " + factory.uuidString() + " of plug-in '" + bundle_->path() +
                     "' does not create type " + type.uuidString());
  }
  if (auto loaded = bundle_->load(); !loaded) return loaded.error();
  void* symbol = bundle_->symbol(function.c_str());
  if (!symbol) {
    return makeError("plug-in '" + bundle_->path() + "' does not export its factory function '" +
                     function + "'");
  }
  auto fn = reinterpret_cast<PlatPlugInFactoryFunction>(symbol);
  void* instance = fn(nullptr, type.node());
  if (!instance) return makeError("factory function '" + function + "' made no instance");
  return instance;
}

}  // namespace plat

struct PlatPlugIn {
  std::shared_ptr<plat::PlugIn> plugIn;
  std::string path;
};

namespace {

struct InstanceCounts {
  std::mutex mutex;
  std::map<std::string, long> byFactory;
};

InstanceCounts& instanceCounts() {
  static InstanceCounts* counts = new InstanceCounts;
  return *counts;
}

std::string factoryKey(PlatRef factoryUUID) {
  return plat::uuidValue(plat::Value::share(factoryUUID)).uuidString();
}

}  // namespace

extern "C" {

PlatPlugInRef PlatPlugInCreate(const char* bundlePath) {
  if (!bundlePath || !*bundlePath) return nullptr;
  try {
    auto opened = plat::PlugIn::open(bundlePath);
    if (!opened) {
      plat::logError("plug-in not created: " + opened.error().message);
      return nullptr;
    }
    for (const std::string& problem : opened.value()->problems()) {
      plat::logError("plug-in '" + std::string(bundlePath) + "': " + problem);
    }
    auto* p = new (std::nothrow) PlatPlugIn;
    if (!p) return nullptr;
    p->plugIn = opened.value();
    p->path = p->plugIn->bundle()->path();
    return p;
  } catch (...) {
    return nullptr;
  }
}

void PlatPlugInRelease(PlatPlugInRef plugIn) { delete plugIn; }

const char* PlatPlugInGetBundlePath(PlatPlugInRef plugIn) { return plugIn ? plugIn->path.c_str() : nullptr; }

PlatRef PlatPlugInFindFactoriesForType(PlatPlugInRef plugIn, PlatRef typeUUID) {
  if (!plugIn || !typeUUID) return nullptr;
  try {
    auto factories = plugIn->plugIn->factoriesForType(plat::Value::share(typeUUID));
    return plat::Value::array(std::move(factories), plat::Mutability::Immutable).release();
  } catch (...) {
    return nullptr;
  }
}

void* PlatPlugInInstanceCreate(PlatPlugInRef plugIn, PlatRef factoryUUID, PlatRef typeUUID) {
  if (!plugIn || !factoryUUID || !typeUUID) return nullptr;
  try {
    auto made = plugIn->plugIn->createInstance(plat::Value::share(factoryUUID), plat::Value::share(typeUUID));
    if (!made) {
      plat::logError("plug-in instance not created: " + made.error().message);
      return nullptr;
    }
    return made.value();
  } catch (...) {
    return nullptr;
  }
}

void PlatPlugInAddInstanceForFactory(PlatRef factoryUUID) {
  try {
    const std::string key = factoryKey(factoryUUID);
    if (key.empty()) return;
    std::lock_guard lock(instanceCounts().mutex);
    ++instanceCounts().byFactory[key];
  } catch (...) {
  }
}

void PlatPlugInRemoveInstanceForFactory(PlatRef factoryUUID) {
  try {
    const std::string key = factoryKey(factoryUUID);
    if (key.empty()) return;
    std::lock_guard lock(instanceCounts().mutex);
    auto it = instanceCounts().byFactory.find(key);
    if (it == instanceCounts().byFactory.end()) return;
    if (--it->second <= 0) instanceCounts().byFactory.erase(it);
  } catch (...) {
  }
}

long PlatPlugInGetInstanceCountForFactory(PlatRef factoryUUID) {
  try {
    const std::string key = factoryKey(factoryUUID);
    if (key.empty()) return 0;
    std::lock_guard lock(instanceCounts().mutex);
    auto it = instanceCounts().byFactory.find(key);
    return it == instanceCounts().byFactory.end() ? 0 : it->second;
  } catch (...) {
    return 0;
  }
}

bool PlatUUIDBytesFromString(const char* text, PlatUUIDBytes* out) {
  if (!text || !out) return false;
  try {
    const plat::Value uuid = plat::Value::uuidFromString(text);
    const uint8_t* bytes = uuid.uuidBytes();
    if (!bytes) return false;
    std::memcpy(out->byte, bytes, sizeof out->byte);
    return true;
  } catch (...) {
    return false;
  }
}

bool PlatUUIDBytesEqual(PlatUUIDBytes a, PlatUUIDBytes b) { return std::memcmp(a.byte, b.byte, sizeof a.byte) == 0; }

}  // extern "C"
