/*
 * Answers list requests in the caller's own thread, with no background search. The constructor
 * checks the parameter for the session type and keeps what it needs; GetList then runs the
 * matching builder anew on each call. A rejected parameter leaves its member null, and GetList
 * turns that into a null result instead of calling the builder. Each result is held in a member,
 * which keeps the returned node alive until a later call replaces it.
 */
#include <cstring>
#include <new>

#include "ioplex/cf_helpers.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/catalogue_hooks.h"
#include "ioplex/lists/info_session.h"

using plat::Value;

namespace {

// Both bits of this mask must be set: options 3 or 7 skip the probe, options 1 or 2 do not.
constexpr uint32_t kCatalogueSkipProbe = 3;

Value Shared(PlatRef ref) { return ref ? Value::share(ref) : Value(); }

// A given version string must read as non-zero; 0 in *out for none.
bool ReadVersion(PlatRef ref, uint32_t* out) {
  *out = 0;
  // No version given is valid and means no bound on that side.
  if (!ref) return true;
  *out = ConvertHexVersionFromCFString(Value::share(ref));
  return *out != 0;
}

}  // namespace

IoplexXPrnInfoImmediate::IoplexXPrnInfoImmediate(long type, void* parameter)
    : IoplexXPrnInfoRoot(type), type_(type) {
  switch (type) {
    case 4: {
      const Value p = Shared(static_cast<PlatRef>(parameter));
      // The deep copy keeps the session independent of later changes to the caller's dictionary.
      if (p.kind() == plat::ValueKind::Dictionary) address_ = p.deepCopy();
      break;
    }
    case 6:
      // Here the parameter is a flag, so it is compared with null and never dereferenced.
      packetTypeOne_ = parameter != nullptr;
      break;
    case 9: {
      const auto* record = static_cast<const IoplexXPrnInfoCatalogueRecord*>(parameter);
      uint32_t minimum = 0, maximum = 0;
      if (!record || !ReadVersion(record->minimumVersion, &minimum) ||
          !ReadVersion(record->maximumVersion, &maximum))
        break;
      // The order is checked only when both bounds are given; 0x300 with 0x200 leaves the
      // catalogue null, but 0x300 with 0 is open-ended.
      if (minimum && maximum && maximum < minimum) break;
      long count = -1;
      const bool skipProbe = (static_cast<uint32_t>(record->options) & kCatalogueSkipProbe) == kCatalogueSkipProbe;
      const Value built = IoplexBuildCatalogue(minimum, maximum, skipProbe, &count);
      if (!built.isNull()) catalogue_ = IsolationCFPropertyCreate(built);
      break;
    }
    case 20: {
      const Value p = Shared(static_cast<PlatRef>(parameter));
      if (p.kind() == plat::ValueKind::Dictionary) v3Catalogue_ = p.deepCopy();
      v3Interfaces_ = kInfoInterfaceUSB;
      break;
    }
    case 21: {
      const auto* record = static_cast<const IoplexXPrnInfoV3Record*>(parameter);
      if (!record) break;
      const Value c = Shared(record->catalogue);
      if (c.kind() != plat::ValueKind::Dictionary) break;
      if (record->pluginPath) {
        const size_t n = ::strnlen(record->pluginPath, sizeof v3Path_);
        // A length equal to the buffer size is refused too, as it leaves no room for the
        // terminator. This check comes before any member is set, so a bad path leaves the whole
        // request null.
        if (n == 0 || n >= sizeof v3Path_) break;
        std::memcpy(v3Path_, record->pluginPath, n);
        v3PathGiven_ = true;
      }
      v3Catalogue_ = c.deepCopy();
      v3Interfaces_ = static_cast<uint32_t>(record->interfaces);
      v3Options_ = static_cast<uint32_t>(record->options);
      break;
    }
    default:
      break;
  }
}

IoplexXPrnInfoImmediate::~IoplexXPrnInfoImmediate() = default;

PlatRef IoplexXPrnInfoImmediate::GetList() {
  switch (type_) {
    case 3:
      zoneResult_ = CreateIoplexIAppleTalkZoneList();
      return zoneResult_.node();
    case 4:
      addressResult_ = address_.isNull() ? Value() : CreateIoplexITCPIPAddress(address_);
      return addressResult_.node();
    case 6:
      listResult_ = CreateIoplexIUSBListImmediate(packetTypeOne_);
      return listResult_.node();
    case 9:
      catalogueResult_ = catalogue_.isNull() ? Value() : IsolationCFPropertyCreate(catalogue_);
      return catalogueResult_.node();
    case 20:
    case 21:
      listResult_ = v3Catalogue_.isNull()
                        ? Value()
                        : CreateIoplexIListImmediateV3(v3Catalogue_, v3Interfaces_, v3Options_,
                                                       v3PathGiven_ ? v3Path_ : nullptr);
      return listResult_.node();
    default:
      return nullptr;
  }
}
