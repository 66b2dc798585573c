// The inkjet catalogue: V3 printer bundles first, then classic printing modules; the first
// entry per printer name wins.
#include <string>
#include <vector>

#include "folder_entries.h"
#include "ioplex/catalogue/connection_type.h"
#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/info_keys.h"
#include "plat/system.h"

using plat::Value;
using plat::ValueKind;
using namespace ioplex::catalogue;

// One candidate printer, filled by either scan and judged by MakeParamList. An invitation kind,
// version, core path, module name or ink set version left null is omitted from the entry.
struct IoplexIPMAuto::Module {
  Value printerName, displayName, pmInfo, attribute, invitationKind;
  Value version;        // the bundle's version text
  Value corePath;       // classic modules only
  Value pmName;         // classic modules only
  Value inkSetVersion;  // "V2" for support-list files
  // For a classic module the companion plug-in exists; for a V3 bundle some installed module lists
  // the printer name.
  bool present = false;
};

namespace {

constexpr uint32_t kAllInterfaces = kInfoInterfaceUSB | kInfoInterfaceAppleTalk | kInfoInterfaceFireWire |
                                    kInfoInterfaceTCPIP;

struct ProbedConnection {
  const char* name;
  uint32_t bit;
};
constexpr ProbedConnection kProbed[] = {
    {"ORVEK USB", kInfoInterfaceUSB},
    {"ORVEK FireWire", kInfoInterfaceFireWire},
    {"ORVEK AppleTalk", kInfoInterfaceAppleTalk},
    {"ORVEK TCP/IP", kInfoInterfaceTCPIP},
};

bool TestIOPluginInstalled() { return plat::pathExists(plat::resolvePath(kTestIOPlugin)); }

Value BundleVersionText(const std::string& bundlePath) {
  return InfoPlistCreateWithCFStringBundlePath(Value::string(bundlePath), Value::string(kCFBundleVersion));
}

// Interface bits the installed I/O modules serve for this printer.
uint32_t ProbeInterfaces(const Value& printerName, const Value& masterKind) {
  // The printer is asked for as a device ID fragment, so Z100 becomes "MODEL:Z100".
  const Value model = Value::string("MODEL:" + std::string(printerName.str()));
  uint32_t bits = 0;
  for (const auto& c : kProbed) {
    // The check only needs a first argument to be present.
    if (staticIoplexXxPrnConnectionType(&bits, Value::string(c.name), &model, masterKind) == 0) bits |= c.bit;
  }
  // The answers are combined bit by bit; 0 means that no connection serves the printer.
  return bits;
}

}  // namespace

// All the work happens during construction, so both results are complete when it ends, and either
// pointer may be null. The V3 scan has to run first because AppendParamList keeps the earlier of
// two entries with the same name.
IoplexIPMAuto::IoplexIPMAuto(uint32_t minimum, uint32_t maximum, Value* catalogue, int64_t* count, Probe probe,
                             Purpose purpose)
    : minimum_(minimum), maximum_(maximum), probe_(probe), purpose_(purpose), entries_(Value::array()) {
  CreateInkjetPMV3();
  CreateNewInkjetPM();
  if (count) *count = static_cast<int64_t>(entries_.size());
  if (!catalogue) return;
  // With no printers the caller gets an empty dictionary, not null; the zone and the lists appear
  // only beside at least one entry.
  Value result = Value::dictionary();
  if (entries_.size() != 0) {
    result.set(kInfoAppleTalkZone, Value::string("*"));
    Value entities = Value::array();
    entities.append(Value::string("ORVEKZQ2"));
    entities.append(Value::string("ORVEKZQ2J"));
    result.set(kInfoEntityList, entities);
    result.set(kInfoPrinterList, entries_);
  }
  *catalogue = result;
}

IoplexIPMAuto::~IoplexIPMAuto() = default;

// Both bounds are inclusive and 0 leaves that side open. A version of 0 is refused even without
// bounds, which drops bundles whose version text gives no number.
bool IoplexIPMAuto::InRange(uint32_t version) const {
  return version != 0 && (minimum_ == 0 || version >= minimum_) && (maximum_ == 0 || version <= maximum_);
}

void IoplexIPMAuto::CreateInkjetPMV3() {
  const std::vector<std::string> bundles = FolderEntries(kV3SupportPrinterFolder);
  if (bundles.empty()) return;
  // The names from all modules are gathered before any bundle is looked at, since any one of the
  // modules may list a given bundle's printer.
  std::vector<std::string> supported;
  for (const auto& pm : FolderEntries(kV3ModuleFolder)) {
    if (!EndsWith(pm, ".plugin")) continue;
    const Value list = CreatePropertyListWithCFURLRef(Value::string(pm + kV3DeviceIDList));
    for (const auto& name : list.get(kOVPrinterNameList).items())
      if (name.kind() == ValueKind::String) supported.emplace_back(name.str());
  }
  for (const auto& path : bundles) {
    Module m;
    m.version = BundleVersionText(path);
    if (!InRange(ConvertHexVersionFromCFString(m.version))) continue;
    bool postScript = false;
    if (!CreateInkjetNewKindBaseDataFromPMInfoPlistV3(Value::string(path), &m.printerName, &m.displayName, &m.pmInfo,
                                                      &m.attribute, &m.invitationKind, &postScript))
      continue;
    // An unlisted printer is not dropped here: MakeParamList may still accept it for its PPD file
    // or the test plug-in.
    for (const auto& name : supported) m.present = m.present || name == m.printerName.str();
    MakeParamList(m);
  }
}

void IoplexIPMAuto::CreateNewInkjetPM() {
  for (const auto& core : FolderEntries(kClassicModuleFolder)) {
    const std::string file = BaseName(core);
    const std::string_view suffix = kCoreSuffix;
    // What precedes the suffix also names the companion plug-in, so a file name that is nothing
    // but the suffix is refused.
    if (!EndsWith(file, suffix) || file.size() == suffix.size()) continue;
    const Value version = BundleVersionText(core);
    if (!InRange(ConvertHexVersionFromCFString(version))) continue;
    const std::string companion =
        plat::resolvePath(kClassicCompanionFolder) + file.substr(0, file.size() - suffix.size()) + ".plugin";
    const bool present = plat::pathExists(companion);
    const Value info = CreatePropertyListWithCFURLRef(Value::string(core + "/Contents/Info.plist"));
    // This check comes before the support lists, so a core without a readable Info.plist gives no
    // printers even if it has lists.
    if (info.kind() != ValueKind::Dictionary) continue;

    // Shared by both sources of kind data. Version, core path, file name and presence belong to
    // the core and are the same for all its printers; the rest comes from the kind data, and data
    // that does not parse adds nothing.
    auto add = [&](const Value& kindData, const Value& inkSetVersion) {
      Module m;
      if (!CreateInkjetNewKindBaseDataFromPMInfoPlist(kindData, &m.printerName, &m.displayName, &m.pmInfo,
                                                      &m.attribute, &m.invitationKind))
        return;
      m.version = version;
      m.corePath = Value::string(core);
      m.pmName = Value::string(file);
      m.inkSetVersion = inkSetVersion;
      m.present = present;
      MakeParamList(m);
    };
    const Value folder = CreateInkjetPrinterSupportListXMLFolder(Value::string(core));
    if (folder.isNull()) {
      add(info, Value());
      continue;
    }
    // Once the folder exists, the kind data in Info.plist is ignored, even if no list here yields
    // a printer. Each list file can add its own printer under the same core.
    for (const auto& list : FolderEntriesAt(std::string(folder.str()))) {
      if (!EndsWith(list, ".xml")) continue;
      const Value kindData = CreatePropertyListWithCFURLRef(Value::string(list));
      if (kindData.kind() == ValueKind::Dictionary) add(kindData, Value::string("V2"));
    }
  }
}

// Decides whether a candidate is listed and with which interfaces, then builds its entry. The
// order of the cases matters: a PPD file settles it first, then a missing module, and only then
// are the I/O modules asked.
void IoplexIPMAuto::MakeParamList(const Module& m) {
  const bool invitationOnly = purpose_ == Purpose::InvitationOnly;
  // Only the last character counts: "01" passes and "10" does not.
  if (invitationOnly && (m.invitationKind.isNull() || !EndsWith(m.invitationKind.str(), "1"))) return;
  // A nonzero last hex digit in the PM info calls for a core path: "21" leaves 1 and needs one,
  // "20" leaves 0 and does not. V3 printers have no core path and pass because their PM info is
  // fixed at "20".
  if ((HexCFStringToUInt(m.pmInfo) & 0xF) != 0 && m.corePath.isNull()) return;

  uint32_t interfaces = 0;
  if (IsExistPPDFile(m.printerName)) {
    interfaces = kAllInterfaces;
  } else if (!m.present) {
    // With the test plug-in the printer stays in the catalogue, with no interface bits set.
    if (!TestIOPluginInstalled()) return;
  } else if (probe_ == Probe::Skip || invitationOnly) {
    // An invitation entry carries no interface key, so the modules are not asked and cannot rule
    // the printer out.
    interfaces = kAllInterfaces;
  } else {
    interfaces = ProbeInterfaces(m.printerName, CreateInkjetPMKindMasterRef(m.displayName, m.pmInfo, m.attribute));
    if (interfaces == 0 && !TestIOPluginInstalled()) return;
  }

  Value entry = Value::dictionary();
  entry.set(kInfoPrinterName, m.printerName);
  entry.set(kInfoAttribute, m.attribute);
  if (!m.invitationKind.isNull()) entry.set(kInfoInvitationKind, m.invitationKind);
  entry.set(kInfoPrinterType, Value::string(kInfoPrinterTypeInkjet));
  if (!invitationOnly) {
    if (!m.version.isNull()) entry.set(kInfoPMCoreVersion, m.version);
    if (!m.corePath.isNull()) entry.set(kInfoCorePath, m.corePath);
    if (!m.pmName.isNull()) entry.set(kInfoPMName, m.pmName);
    // The bits are written as hex text, so 0xD becomes "D".
    entry.set(kInfoInterface, CreateHexCFStringFromUInt(interfaces));
    entry.set(kInfoDisplayName, m.displayName);
    entry.set(kInfoPMInfo, m.pmInfo);
    if (!m.inkSetVersion.isNull()) entry.set(kOVBrowserInkSetAPIVersion, m.inkSetVersion);
  }
  AppendParamList(entry);
}

// Only the printer name is compared, so a later entry is dropped whole even if its display name or
// core path differs.
void IoplexIPMAuto::AppendParamList(Value entry) {
  const Value name = entry.get(kInfoPrinterName);
  for (const auto& e : entries_.items())
    if (e.get(kInfoPrinterName) == name) return;
  entries_.append(entry);
}

// A null result sends the caller back to Info.plist. A folder that exists but is empty is still
// returned, and then Info.plist is not used.
Value CreateInkjetPrinterSupportListXMLFolder(const Value& corePath) {
  const std::string core = PathFromFileURL(corePath);
  if (core.empty()) return {};
  const std::string folder = core + kSupportListSubfolder;
  if (!plat::isDirectory(folder)) return {};
  return Value::string(folder);
}
