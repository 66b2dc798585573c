/*
 * Decides whether a named connection can be served over the interfaces a driver lists. The entry
 * point first screens out null arguments, unsuitable OS versions and special names, then leaves
 * the rest to CheckInterface. That check pairs each known name with the interface words it needs
 * and, for four of the names, with a minimum version of an installed module.
 */
#include "connection_page_printer.h"

#include <string>
#include <string_view>

#include "ioplex/cf_helpers.h"
#include "ioplex/os_version.h"
#include "plat/system.h"

namespace {

// 768 is 0x300; bundle versions are compared with it as plain numbers.
constexpr uint32_t kModuleVersion300 = 768;

bool hasWord(const plat::Value& list, const char* word) {
  return !(SearchPartsListWithOneKey(list, plat::Value::string(word), 0) == kIoplexRangeNotFound);
}

bool moduleAtLeast300(const char* bundle) {
  return GetBundleVersionFromPluginInfoPlist(plat::resolvePath(bundle)) >= kModuleVersion300;
}

bool isString(const plat::Value& v) { return v.kind() == plat::ValueKind::String; }

}  // namespace

// Names are tried from top to bottom and an unknown one is refused. A value that is not a string
// is refused before its text is read.
bool ConnectionPagePrinter::CheckInterface(const plat::Value& connectionName, const plat::Value& interfaceList) const {
  if (!isString(connectionName) || !isString(interfaceList)) return false;
  const std::string_view name = connectionName.str();
  if (name == "ORVEK Test") return true;
  // Only the DNSSD name depends on 10.4; on 10.3 the same list can still be served under
  // Rendezvous.
  if (name == "DNSSD" && OSVersion() < 100400) return false;
  if (name == "DNSSD" || name == "Rendezvous")
    return hasWord(interfaceList, "TCPIP") || hasWord(interfaceList, "USB") || hasWord(interfaceList, "USB2");
  // Only a USB 2 list serves the plain "USB" name.
  if (name == "USB") return hasWord(interfaceList, "USB2");
  if (name == "ORVEK USB")
    return (hasWord(interfaceList, "USB") || hasWord(interfaceList, "USB2")) &&
           moduleAtLeast300("/Library/Printers/ORVEK/USB.plugin");
  if (name == "ORVEK FireWire")
    return hasWord(interfaceList, "FireWire") && moduleAtLeast300("/Library/Printers/ORVEK/FireWire.plugin");
  if (name == "ORVEK AppleTalk")
    return hasWord(interfaceList, "AppleTalk") && moduleAtLeast300("/Library/Printers/ORVEK/PAP.plugin");
  if (name == "ORVEK TCP/IP")
    return hasWord(interfaceList, "TCPIP") && moduleAtLeast300("/Library/Printers/ORVEK/TCPIP.plugin");
  return false;
}

// Third is only tested for null and otherwise unused. Any exception becomes the not-served answer.
IoplexResultCode PagePrinterConnectionType(IoplexInterfaceRecord* record, PlatRef connectionName, void* third,
                                           void* interfaceList, PlatRef fifth) noexcept {
  try {
    if (!record || !connectionName || !third || !interfaceList) return kIoplexConnectionTypeNotServed;
    const int32_t os = OSVersion();
    // Accepts versions below 10.7: 100608 (10.6.8) goes on, 100700 is refused.
    if (os < 1 || os >= 100700) return kIoplexConnectionTypeNotServed;
    const plat::Value name = plat::Value::share(connectionName);
    const plat::Value list = plat::Value::share(static_cast<PlatRef>(interfaceList));
    // AppleTalk has a tighter limit than the other names and ends at 10.5.
    if (isString(name) && name.str() == "ORVEK AppleTalk" && os >= 100500) return kIoplexConnectionTypeNotServed;
    // Answered before fifth and the list are looked at, so this name is served even with a fifth
    // argument or a list that is not a string.
    if (isString(name) && name.str() == "ORVEK Test") return kIoplexNoErr;
    if (fifth) return kIoplexConnectionTypeNotServed;
    return ConnectionPagePrinter().CheckInterface(name, list) ? kIoplexNoErr : kIoplexConnectionTypeNotServed;
  } catch (...) {
    return kIoplexConnectionTypeNotServed;
  }
}
