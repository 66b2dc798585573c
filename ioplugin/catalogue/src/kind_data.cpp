// Reading a driver's kind data: classic modules, V3 printer bundles, the master kind string.
#include <string>

#include "folder_entries.h"
#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/cf_helpers.h"

using plat::Value;
using plat::ValueKind;
using namespace ioplex::catalogue;

namespace {

// Parts 1 to 3 are read; the first and the last only have to be there.
constexpr size_t kKindParts = 5;
constexpr std::string_view kV3Suffix = ".data";

bool NonEmptyString(const Value& v) { return v.kind() == ValueKind::String && v.size() != 0; }

// Turns an empty string or a value of another kind into null, so that later code has one case to
// test for.
Value StringOrNull(const Value& v) { return NonEmptyString(v) ? v : Value(); }

}  // namespace

// Accepts a name only if it stays one component of a path: "Z100" passes, ".." and "a/b" do not. A
// NUL is refused because C path calls would stop reading there.
bool IsSafePathPart(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The outputs are written only after every check has passed, so a false return leaves the caller's
// values as they were. A null output pointer is skipped.
bool CreateInkjetNewKindBaseDataFromPMInfoPlist(const Value& dictionary, Value* printerName, Value* displayName,
                                                Value* pmInfo, Value* attribute, Value* invitationKind) {
  if (dictionary.kind() != ValueKind::Dictionary) return false;
  const Value name = dictionary.get(kOVPrinterName);
  // The printer name becomes part of PPD and bundle paths.
  if (!NonEmptyString(name) || !IsSafePathPart(name.str())) return false;
  Value kind = dictionary.get(kOVIJPrinterKind);
  // The inkjet key is preferred; the general one is used when that is missing, empty or not a
  // string.
  if (!NonEmptyString(kind)) kind = dictionary.get(kOVPrinterKind);
  const Value parts = CreateDevidePartsListWithSeparater1Charactor(StringOrNull(kind), ',', 1);
  if (parts.size() != kKindParts) return false;
  // "IJ, four, 20, 3" has four parts and never gets this far. The attribute may be empty, but the
  // display name and PM info may not.
  const Value display = parts.at(1), info = parts.at(2), attr = parts.at(3);
  if (!NonEmptyString(display) || !NonEmptyString(info)) return false;
  if (printerName) *printerName = name;
  if (displayName) *displayName = display;
  if (pmInfo) *pmInfo = info;
  if (attribute) *attribute = attr;
  if (invitationKind) *invitationKind = StringOrNull(dictionary.get(kOVInvitationKind));
  return true;
}

// The printer name comes from the bundle's file name, so "V300.data" gives "V300"; the description
// inside supplies the rest. Unlike in a classic module, the attribute is required.
bool CreateInkjetNewKindBaseDataFromPMInfoPlistV3(const Value& bundleURL, Value* printerName, Value* displayName,
                                                  Value* pmInfo, Value* attribute, Value* invitationKind,
                                                  bool* postScript) {
  const std::string path = PathFromFileURL(bundleURL);
  const std::string file = BaseName(path);
  if (!EndsWith(file, kV3Suffix) || file.size() == kV3Suffix.size()) return false;
  const std::string name = file.substr(0, file.size() - kV3Suffix.size());
  if (!IsSafePathPart(name)) return false;
  const Value description = CreatePropertyListWithCFURLRef(Value::string(path + kV3Description));
  if (description.kind() != ValueKind::Dictionary) return false;
  const Value display = description.get(kOVBrowserName);
  const Value attr = description.get(kOVIoplexAttribute);
  if (!NonEmptyString(display) || !NonEmptyString(attr)) return false;
  if (printerName) *printerName = Value::string(name);
  if (displayName) *displayName = display;
  // The last hex digit is 0, which lets the printer through MakeParamList without a core path.
  if (pmInfo) *pmInfo = Value::string("20");
  if (attribute) *attribute = attr;
  if (invitationKind) *invitationKind = StringOrNull(description.get(kOVInvitationKind));
  if (postScript) {
    const Value ps = description.get(kOVPostScriptOptionSupport);
    *postScript = ps.kind() == ValueKind::String && ps.str() == "1";
  }
  return true;
}

// The kind string has the same "key:value;" form as a device ID, so the same reader serves; no
// second key is tried.
Value CreateNameIDRefFromPMKind(const Value& kind) {
  return DeviceIDCreateValueList(kind, Value::string("NameID:"), Value());
}

// "Z100 series" with PM info "20" and attribute "3" gives "Kind:ORVEK Inkjet;Name:Z100
// series;PMInfo:20;IoplexAttribute:3".
Value CreateInkjetPMKindMasterRef(const Value& displayName, const Value& pmInfo, const Value& attribute) {
  if (!NonEmptyString(displayName) || !NonEmptyString(pmInfo)) return {};
  std::string kind = "Kind:ORVEK Inkjet;Name:";
  kind.append(displayName.str()).append(";PMInfo:").append(pmInfo.str());
  // An attribute of zero is left out, so it gives the same string as no attribute.
  if (attribute.kind() == ValueKind::String && HexCFStringToUInt(attribute) != 0)
    kind.append(";IoplexAttribute:").append(attribute.str());
  return Value::string(kind);
}
