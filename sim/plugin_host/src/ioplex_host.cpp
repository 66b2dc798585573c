/*
 * Loads a plug-in bundle, creates one instance through its first matching factory and keeps the
 * interfaces queried from it. Load fills in the plug-in and then the instance; the accessors go
 * through Take, which stores each record in its own slot of taken_. GiveUpInstance returns those
 * counts and then the host's own, and the destructor calls it before letting go of the plug-in.
 * The raw IUnknown calls need a live instance, so they must not be used after GiveUpInstance or
 * Forget.
 */
#include "plugin_host/ioplex_host.h"

#include <dlfcn.h>

#include <cstdlib>

#include "plat/bundle.h"

namespace ovsim {
namespace {

// Releases the reference it holds at the end of the scope, on early returns too. Copying is off
// because a copy would release it a second time.
struct Ref {
  PlatRef ref;
  explicit Ref(PlatRef r) : ref(r) {}
  ~Ref() { PlatRelease(ref); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::string DefaultIoplexBundlePath() {
  if (const char* binary = std::getenv("OV_BINARY_DIR")) {
    return std::string(binary) + "/bundles/IoplexP.plugin";
  }
  return OV_PLUGIN_HOST_BUNDLE_PATH;
}

// On each early return the half-built host is destroyed: instance_ is still null, so only the
// plug-in reference, if there is one, is released.
std::unique_ptr<IoplexHost> IoplexHost::Load(std::string* error, const std::string& bundlePath) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<IoplexHost> host(new IoplexHost);
  host->bundlePath_ = bundlePath;
  host->plugIn_ = PlatPlugInCreate(bundlePath.c_str());
  if (!host->plugIn_) {
    SetError(error, "not a plug-in bundle: " + bundlePath);
    return nullptr;
  }
  Ref type(PlatUUIDCreateFromString(kIoplexPlugInTypeID));
  Ref factories(PlatPlugInFindFactoriesForType(host->plugIn_, type.ref));
  if (PlatArrayGetCount(factories.ref) == 0) {
    SetError(error, "no factory for the plug-in type in " + bundlePath);
    return nullptr;
  }
  // The factory is read out of the array and not released here; it is used while factories still
  // holds it.
  PlatRef factory = PlatArrayGetValueAtIndex(factories.ref, 0);
  host->instance_ = PlatPlugInInstanceCreate(host->plugIn_, factory, type.ref);
  if (!host->instance_) {
    SetError(error, "the factory created no instance: " + bundlePath);
    return nullptr;
  }
  return host;
}

IoplexHost::~IoplexHost() {
  // The instance goes first, because its release functions live in the plug-in's executable.
  GiveUpInstance();
  if (plugIn_) PlatPlugInRelease(plugIn_);
}

std::string IoplexHost::executablePath() const {
  auto bundle = plat::Bundle::open(bundlePath_);
  return bundle ? (*bundle)->executablePath() : std::string();
}

const PlatPlugInInterface* IoplexHost::unknown() const {
  // An instance points to a record whose first word is the table pointer, hence the double
  // indirection.
  return instance_ ? *static_cast<PlatPlugInInterface**>(instance_) : nullptr;
}

int32_t IoplexHost::QueryInterface(const char* interfaceID, void** out) {
  PlatUUIDBytes bytes{};
  if (!PlatUUIDBytesFromString(interfaceID, &bytes)) {
    // Text that is not a UUID never reaches the plug-in, so the output is cleared here.
    if (out) *out = nullptr;
    return kIoplexQueryUnexpected;
  }
  return QueryInterface(bytes, out);
}

int32_t IoplexHost::QueryInterface(const PlatUUIDBytes& interfaceID, void** out) {
  return unknown()->QueryInterface(instance_, interfaceID, out);
}

uint32_t IoplexHost::AddRef() { return unknown()->AddRef(instance_); }
uint32_t IoplexHost::Release() { return unknown()->Release(instance_); }

// Release reports the count after its own decrement, which is the count before AddRef. With 8
// held, AddRef makes 9 and Release returns 8.
uint32_t IoplexHost::RefCount() {
  AddRef();
  return Release();
}

// Queries on first use and answers from the slot afterwards, so repeated calls take no further
// count. A failed query leaves the slot empty and is tried again next time. The index, the
// identifier and Table must belong together, since the table pointer is cast without a check.
template <typename Table>
IoplexInterface<Table> IoplexHost::Take(int index, const char* interfaceID) {
  if (!taken_[index] && instance_) {
    void* record = nullptr;
    if (QueryInterface(interfaceID, &record) == 0) {
      taken_[index] = static_cast<IoplexInterfaceRecord*>(record);
    }
  }
  IoplexInterface<Table> result;
  result.record = taken_[index];
  if (result.record) result.table = static_cast<const Table*>(result.record->table);
  return result;
}

IoplexInterface<IoplexConnectionTable> IoplexHost::Connection() {
  return Take<IoplexConnectionTable>(0, kIoplexConnectionInterfaceID);
}
IoplexInterface<IoplexPrinterListTable> IoplexHost::PrinterList() {
  return Take<IoplexPrinterListTable>(1, kIoplexPrinterListInterfaceID);
}
IoplexInterface<IoplexConnectionTypeExportTable> IoplexHost::ConnectionTypeExport() {
  return Take<IoplexConnectionTypeExportTable>(2, kIoplexConnectionTypeExportInterfaceID);
}
IoplexInterface<IoplexConnectionTypeTable> IoplexHost::ConnectionType() {
  return Take<IoplexConnectionTypeTable>(3, kIoplexConnectionTypeInterfaceID);
}
IoplexInterface<IoplexExtensionTable> IoplexHost::Extension() {
  return Take<IoplexExtensionTable>(4, kIoplexExtensionInterfaceID);
}
IoplexInterface<IoplexExtensionV2Table> IoplexHost::ExtensionV2() {
  return Take<IoplexExtensionV2Table>(5, kIoplexExtensionV2InterfaceID);
}
IoplexInterface<IoplexChannelTable> IoplexHost::Channel() {
  return Take<IoplexChannelTable>(6, kIoplexChannelInterfaceID);
}

IoplexPlugInFactoryProc IoplexHost::Factory() const {
  // The plug-in model has loaded the executable; look the entry up in that same image.
  const std::string path = executablePath();
  if (path.empty()) return nullptr;
  // RTLD_NOLOAD only finds an image that is already loaded; otherwise the result is null and so is
  // the factory.
  void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!image) return nullptr;
  void* symbol = dlsym(image, kIoplexFactoryFunctionName);
  dlclose(image);  // drops the count RTLD_NOLOAD added; the image stays loaded
  return reinterpret_cast<IoplexPlugInFactoryProc>(symbol);
}

// Counts by factory identifier, not by this host, so it still answers after GiveUpInstance and
// includes instances made by others.
long IoplexHost::InstanceCount() const {
  Ref factory(PlatUUIDCreateFromString(kIoplexFactoryID));
  return PlatPlugInGetInstanceCountForFactory(factory.ref);
}

uint32_t IoplexHost::GiveUpInstance() {
  if (!instance_) return 0;
  for (auto*& record : taken_) {
    if (!record) continue;
    // The tables are released through the slots they have in common, so the concrete table type
    // need not be known here.
    static_cast<const IoplexCommonSlots*>(record->table)->CommonRelease(record);
    record = nullptr;
  }
  // The host's own count goes last, after the interface counts. Clearing instance_ then makes a
  // second call, such as the destructor's, return 0 without touching anything.
  const uint32_t count = Release();
  instance_ = nullptr;
  return count;
}

// plugIn_ is kept, so the destructor still releases the plug-in itself.
void IoplexHost::Forget() {
  for (auto*& record : taken_) record = nullptr;
  instance_ = nullptr;
}

}  // namespace ovsim
