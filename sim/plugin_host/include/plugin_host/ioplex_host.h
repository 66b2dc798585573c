// A host of the printer I/O plug-in for tests: loads IoplexP.plugin through the plug-in
// model (Info.plist, factory for the plug-in type, instance), as a printer driver, a list
// client or a printing backend does, and hands out the interfaces with their typed tables.
//
//   auto host = IoplexHost::Load();             // the bundle of the build tree
//   auto conn = host->Connection();             // queried once, one count
//   conn.table->IoplexXPrnOpen(conn.record);
//
// Each interface taken through the accessors is given back (CommonRelease) when the host
// is destroyed, then the host's own reference to the instance.
#pragma once

#include <memory>
#include <string>

#include "ioplex/plugin_interfaces.h"

namespace ovsim {

// ${OV_BINARY_DIR}/bundles/IoplexP.plugin, else the bundle of the tree this host was built in.
std::string DefaultIoplexBundlePath();

template <typename Table>
struct IoplexInterface {
  IoplexInterfaceRecord* record = nullptr;
  const Table* table = nullptr;
  explicit operator bool() const { return record != nullptr; }
};

class IoplexHost {
 public:
  // nullptr, with the reason in *error, when the bundle does not load, lists no factory
  // for the plug-in type, or the factory gives no instance.
  static std::unique_ptr<IoplexHost> Load(std::string* error = nullptr,
                                          const std::string& bundlePath = DefaultIoplexBundlePath());
  ~IoplexHost();
  IoplexHost(const IoplexHost&) = delete;
  IoplexHost& operator=(const IoplexHost&) = delete;

  const std::string& bundlePath() const { return bundlePath_; }
  // The plug-in's executable, as named by the bundle.
  std::string executablePath() const;

  // The instance (its IUnknown record) and its table; nullptr after GiveUpInstance.
  void* instance() const { return instance_; }
  const PlatPlugInInterface* unknown() const;

  // Raw IUnknown calls on the instance.
  int32_t QueryInterface(const char* interfaceID, void** out);
  int32_t QueryInterface(const PlatUUIDBytes& interfaceID, void** out);
  uint32_t AddRef();
  uint32_t Release();
  // The count as AddRef then Release report it.
  uint32_t RefCount();

  // Interfaces, queried on first use (one count each) and kept until destruction.
  IoplexInterface<IoplexConnectionTable> Connection();
  IoplexInterface<IoplexPrinterListTable> PrinterList();
  IoplexInterface<IoplexConnectionTypeExportTable> ConnectionTypeExport();
  IoplexInterface<IoplexConnectionTypeTable> ConnectionType();
  IoplexInterface<IoplexExtensionTable> Extension();
  IoplexInterface<IoplexExtensionV2Table> ExtensionV2();
  IoplexInterface<IoplexChannelTable> Channel();

  // The factory as the plug-in model calls it, for tests of its own checks
  // (another type, NULL). What it creates belongs to the caller.
  IoplexPlugInFactoryProc Factory() const;
  // Instances the plug-in has registered under its factory.
  long InstanceCount() const;

  // Gives back every interface taken and the host's reference: the count the last
  // release reported (0 when the instance was freed). The host then holds nothing.
  uint32_t GiveUpInstance();
  // Drops the instance without releasing anything, for tests that gave back every
  // reference themselves.
  void Forget();

 private:
  IoplexHost() = default;
  template <typename Table>
  IoplexInterface<Table> Take(int index, const char* interfaceID);

  std::string bundlePath_;
  PlatPlugInRef plugIn_ = nullptr;
  void* instance_ = nullptr;
  static constexpr int kInterfaces = 7;
  IoplexInterfaceRecord* taken_[kInterfaces] = {};
};

}  // namespace ovsim
