/*
 * Decides whether a connection name, and optionally a device ID, is served. The name is judged
 * first, by OS version and by the version of the installed I/O module; only then does the PMInfo
 * value of the device ID count. The C entry point wraps the same check for callers that must not
 * see exceptions.
 */
#include "ioplex/catalogue/connection_type.h"

#include <string>
#include <string_view>

#include "ioplex/cf_helpers.h"
#include "ioplex/os_version.h"
#include "plat/system.h"

namespace {

constexpr IoplexResultCode kServed = 0;
constexpr IoplexResultCode kNotServed = kIoplexConnectionTypeNotServed;
// Version 3.00 of an I/O module plug-in, read digit by digit as hexadecimal.
constexpr uint32_t kMinimumModuleVersion = 0x300;
constexpr uint32_t kPMInfoMask = 0x7FF;

struct ModuleName {
  std::string_view connection;
  std::string_view bundle;
};
constexpr ModuleName kModules[] = {
    {"ORVEK USB", "/Library/Printers/ORVEK/USB.plugin"},
    {"ORVEK FireWire", "/Library/Printers/ORVEK/FireWire.plugin"},
    {"ORVEK AppleTalk", "/Library/Printers/ORVEK/PAP.plugin"},
    {"ORVEK TCP/IP", "/Library/Printers/ORVEK/TCPIP.plugin"},
};

// A name in the table is decided by its module's version alone; USB and Rendezvous need no module.
bool NameServed(std::string_view name) {
  for (const auto& m : kModules) {
    if (name == m.connection) return GetBundleVersionFromPluginInfoPlist(plat::resolvePath(m.bundle)) >= kMinimumModuleVersion;
  }
  if (name == "USB" || name == "Rendezvous") return true;
  return name == "DNSSD" && OSVersion() >= 100400;
}

}  // namespace

IoplexResultCode staticIoplexXxPrnConnectionType(const void* first, const plat::Value& name, const void* third,
                                                 const plat::Value& deviceID) {
  if (!first || !third || name.kind() != plat::ValueKind::String) return kNotServed;
  const std::string_view text = name.str();
  if (text == "ORVEK AppleTalk") {
    // Must come before NameServed, which would accept a recent enough PAP module on any system. An
    // unknown version, 0, is refused too.
    const int32_t os = OSVersion();
    if (os == 0 || os >= 100500) return kNotServed;
  }
  if (text == "ORVEK Test") return kServed;
  if (!NameServed(text)) return kNotServed;
  if (deviceID.isNull()) return kServed;
  const uint32_t pmInfo =
      HexCFStringToUInt(DeviceIDCreateValueList(deviceID, plat::Value::string("PMInfo:"), plat::Value()));
  // Only bits 0 to 10 may be set: 0x7FF is served, 0x800 and 0 are not.
  if (pmInfo == 0 || (pmInfo & ~kPMInfoMask) != 0) return kNotServed;
  return kServed;
}

extern "C" IoplexResultCode IoplexXxPrnConnectionTypeInternal(IoplexInterfaceRecord* record, PlatRef name,
                                                              void* third, void*, PlatRef deviceID) noexcept {
  // An exception leaving a noexcept function would end the process, so it becomes "not served".
  try {
    return staticIoplexXxPrnConnectionType(record, plat::Value::share(name), third, plat::Value::share(deviceID));
  } catch (...) {
    return kNotServed;
  }
}
