// Loads an outside plug-in bundle, creates one instance from its first factory for a
// plug-in type, and hands out the instance's interfaces.
#pragma once

#include <string>

#include "plat/cref.h"
#include "plat/plugin.h"
#include "plat/value.h"

class XPlugin {
 public:
  XPlugin(const plat::Value& bundlePath, const plat::Value& typeUUID);
  // Path in UTF-8, UUID text in Mac Roman; both non-empty.
  XPlugin(const char* bundlePath, const char* typeUUID);
  virtual ~XPlugin();
  XPlugin(const XPlugin&) = delete;
  XPlugin& operator=(const XPlugin&) = delete;

  virtual void* GetInterface(const char* interfaceUUID);
  virtual void* GetInterface(const plat::Value& interfaceUUID);

  bool HasInstance() const { return instance_ != nullptr; }

 private:
  void Load(const std::string& path, const plat::Value& typeUUID);
  PlatPlugInRef plugIn_ = nullptr;
  void* instance_ = nullptr;
};
