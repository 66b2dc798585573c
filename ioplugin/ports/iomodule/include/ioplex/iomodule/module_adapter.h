// The I/O module adapter: serves the link manager's I/O procs entries 2 to 8 from an I/O
// module, a built-in one chosen by the address's native type or, for test addresses
// (native type 1000), the test I/O module plug-in. Every call comes from the
// connection's thread except SetAbort and SetAttribute, which the cancelling thread makes:
// the module and its table change only under the adapter's lock held alone, while every
// call into the module shares it.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "ioplex/io_module.h"
#include "ioplex/io_procs.h"
#include "ioplex/plugin_interfaces.h"
#include "plat/value.h"

class XPlugin;

// Where the test I/O module plug-in is loaded from: the system root's kIoplexTestModulePath
// (build_traits.h) unless set. Only an absolute path is loaded. An empty path restores the
// default.
std::string OVTestIOModulePath();
void OVSetTestIOModulePath(std::string path);

class IoplexALM {
 public:
  // The longest module path kept; a longer one is dropped.
  static constexpr size_t kModulePathMax = 255;

  // Writes entries 2 to 8 of procs (when given); each takes this adapter as its context.
  IoplexALM(PlatRef addressData, Dep_PMIOProcs* procs, const char* modulePath);
  ~IoplexALM();
  IoplexALM(const IoplexALM&) = delete;
  IoplexALM& operator=(const IoplexALM&) = delete;

  // 0, -1 or the module Initialize's code; run once.
  int32_t Initialize();
  int32_t Terminate();
  // From the cancelling thread: the next Close asks the module to kill pending I/O.
  int32_t SetAbort();
  int32_t SetAttribute(PlatRef key, const void* value);

  // Read by tests.
  const std::string& ModulePath() const { return modulePath_; }
  const std::string& TestPlugInPath() const { return testPlugInPath_; }
  const std::string& FactoryType() const { return factoryType_; }
  uint32_t BufferSize() const { return bufferSize_; }
  bool HasModule() const {
    std::shared_lock lock(moduleMutex_);
    return module_ != nullptr;
  }

  // The seven procs entries.
  static int32_t Open(void* self) noexcept;
  static int32_t Read(void* self, void* buffer, uint32_t* length, uint8_t* flag) noexcept;
  static int32_t Write(void* self, const void* buffer, uint32_t* length, uint8_t flag) noexcept;
  static int32_t Status(void* self, void* status256) noexcept;
  static int32_t GetAttribute(void* self, PlatRef key, void* slot) noexcept;
  static int32_t SetAttributeEntry(void* self, PlatRef key, const void* value) noexcept;
  static int32_t Close(void* self) noexcept;

 private:
  const IoplexIOModuleTable* Table() const { return table_ ? *table_ : nullptr; }
  int32_t DoOpen();
  int32_t DoRead(void* buffer, uint32_t* length, uint8_t* flag);
  int32_t DoWrite(const void* buffer, uint32_t* length, uint8_t flag);
  int32_t DoClose();
  int32_t LoadTestPlugIn();
  int32_t TerminateLocked();

  mutable std::shared_mutex moduleMutex_;

  std::string modulePath_;
  std::string testPlugInPath_;
  std::string factoryType_ = kIoplexIOModuleDefaultTypeID;
  XPlugin* plugIn_ = nullptr;
  IoplexIOModuleTable** table_ = nullptr;
  void* module_ = nullptr;
  IoplexIOModuleTable* builtInTablePointer_ = nullptr;
  IoplexIOModuleTable builtInTable_{};
  uint32_t bufferSize_ = 0;
  std::atomic<bool> abort_{false};
  std::atomic<bool> opened_{false};
  plat::Value addressData_;
};
