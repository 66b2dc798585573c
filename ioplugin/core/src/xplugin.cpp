/*
 * Opens a plug-in bundle and creates one instance of a given type in it, then hands out interfaces
 * of that instance. Both constructors lead to Load, which leaves the members unset at the first
 * step that fails, so a failed load shows only when GetInterface answers null. The text arguments
 * given as char pointers are UUIDs in Mac Roman and are converted before use.
 */
#include "ioplex/xplugin.h"

#include <cstring>

#include "plat/text_encoding.h"

namespace {

struct Ref {
  PlatRef ref = nullptr;
  explicit Ref(PlatRef r) : ref(r) {}
  ~Ref() { PlatRelease(ref); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// An instance is a pointer to a pointer to its function table, hence the double indirection; a
// null instance must not get here.
const PlatPlugInInterface* table(void* instance) { return *static_cast<PlatPlugInInterface**>(instance); }

}  // namespace

XPlugin::XPlugin(const plat::Value& bundlePath, const plat::Value& typeUUID) {
  if (bundlePath.kind() != plat::ValueKind::String || bundlePath.size() == 0) return;
  Load(std::string(bundlePath.str()), typeUUID);
}

XPlugin::XPlugin(const char* bundlePath, const char* typeUUID) {
  if (!bundlePath || !typeUUID || !*bundlePath || !*typeUUID) return;
  Load(bundlePath, plat::Value::string(plat::macRomanToUtf8(typeUUID)));
}

void XPlugin::Load(const std::string& path, const plat::Value& typeUUID) {
  if (typeUUID.kind() != plat::ValueKind::String) return;
  const std::string typeText(typeUUID.str());
  Ref type(PlatUUIDCreateFromString(typeText.c_str()));
  if (!type.ref) return;
  plugIn_ = PlatPlugInCreate(path.c_str());
  if (!plugIn_) return;
  Ref factories(PlatPlugInFindFactoriesForType(plugIn_, type.ref));
  if (!factories.ref || PlatArrayGetCount(factories.ref) == 0) return;
  // With several factories for the type, only the first is tried.
  instance_ = PlatPlugInInstanceCreate(plugIn_, PlatArrayGetValueAtIndex(factories.ref, 0), type.ref);
}

XPlugin::~XPlugin() {
  if (!plugIn_) return;
  // The instance is released through its own table, so this comes before the plug-in itself is let
  // go.
  if (instance_) table(instance_)->Release(instance_);
  instance_ = nullptr;
  PlatPlugInRelease(plugIn_);
  plugIn_ = nullptr;
}

void* XPlugin::GetInterface(const plat::Value& interfaceUUID) {
  if (!plugIn_ || !instance_ || interfaceUUID.kind() != plat::ValueKind::String) return nullptr;
  const std::string text(interfaceUUID.str());
  Ref uuid(PlatUUIDCreateFromString(text.c_str()));
  if (!uuid.ref) return nullptr;
  PlatUUIDBytes iid{};
  if (!PlatUUIDGetBytes(uuid.ref, iid.byte)) return nullptr;
  const PlatPlugInInterface* t = table(instance_);
  // For IUnknown the count is not raised, so the later Release takes back what the query added and
  // the caller gets a borrowed pointer, valid only while this object holds its instance.
  const bool unknown = std::memcmp(iid.byte, kPlatIUnknownUUID.byte, sizeof iid.byte) == 0;
  // QueryInterface adds a reference and Release takes one: raising the count first leaves the
  // caller owning exactly one reference of a non-IUnknown interface.
  if (!unknown) t->AddRef(instance_);
  void* result = nullptr;
  const int32_t rc = t->QueryInterface(instance_, iid, &result);
  t->Release(instance_);
  if (rc != 0) return nullptr;
  return result;
}

void* XPlugin::GetInterface(const char* interfaceUUID) {
  if (!interfaceUUID) return nullptr;
  return GetInterface(plat::Value::string(plat::macRomanToUtf8(interfaceUUID)));
}
