// The products the backend lists: a PPD must be installed for each, and an inkjet printing
// module, V3 printer bundle or page-printer support list must name it.
#include "ioplex/backend/driver_info.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/cf_helpers.h"
#include "plat/system.h"

using plat::Value;
using plat::ValueKind;

namespace {

// Searched in this order, after each path is placed under the system root.
constexpr const char* kV3Folders[] = {"/Library/Printers/ORVEK/InkjetPrinter2/SupportPrinters/",
                                      "/Library/Printers/ORVEK/InkjetPrinterC/SupportPrinters/"};
constexpr const char* kPageSupportFolder = "/Library/Printers/ORVEK/LaserPrinter/Generic/SupportPrinters/";
constexpr const char* kPageSupportListFile = "/Library/Printers/ORVEK/LaserPrinter/Generic/SupportPrinterList.xml";
constexpr const char* kInkjetEntityTypes[] = {"ORVEKZQ2", "ORVEKZQ2J"};
constexpr const char* kHiddenEntityType = "ORVEKZQ2";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Entries of a folder on this machine, as full paths in name order.
std::vector<std::string> entriesAt(const std::string& folder) {
  std::vector<std::string> out;
  const Value list = CreateSearchFilesAndDirectorysWithType(Value::string(folder), 0);
  for (const Value& item : list.items()) out.emplace_back(item.str());
  return out;
}
// The same for a folder named as on the original system, under the system root.
std::vector<std::string> entries(std::string_view absoluteFolder) { return entriesAt(plat::resolvePath(absoluteFolder)); }

// Trailing slashes are dropped first, so "/a/B.bundle/" gives "B.bundle" and not an empty name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Names not yet matched; a name leaves it when matched, so each is taken once.
class Pending {
 public:
  // Items that are not strings are skipped. A name given twice is held twice and can be taken
  // twice.
  explicit Pending(const Value& names) {
    for (const Value& n : names.items())
      if (n.kind() == ValueKind::String) names_.emplace_back(n.str());
  }
  bool empty() const { return names_.empty(); }
  // False means that the name was not in the list or that an earlier match has used it up.
  bool take(std::string_view name) {
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) return false;
    names_.erase(it);
    return true;
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// Keeps the order in which items were first added.
void appendUnique(Value& array, const Value& item) {
  for (const Value& v : array.items())
    if (v == item) return;
  array.append(item);
}

// Which interface a page printer's "Support Interface" list names.
bool namesInterface(std::string_view list, long interfaceKind) {
  if (interfaceKind == kBackendTest) return true;
  size_t start = 0;
  // The end position is still allowed, so an empty list or a trailing comma yields one empty part,
  // which matches nothing; the next start lies past the end and stops the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view part = list.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Whole parts are compared, case included: "USB2, TCPIP" splits into "USB2" and "TCPIP" and so
    // serves USB and TCP/IP, but not FireWire.
    if ((interfaceKind == kBackendUSB && (part == "USB" || part == "USB2")) ||
        (interfaceKind == kBackendFireWire && part == "FireWire") ||
        (interfaceKind == kBackendAppleTalk && part == "AppleTalk") || (interfaceKind == kBackendTCPIP && part == "TCPIP"))
      return true;
    start = comma + 1;
  }
  return false;
}

// The working state of one CreateList call, handed through the take functions in turn. They share
// pending, so a name matched by one source is gone for the later ones.
struct Lists {
  long interfaceKind;
  Pending pending;
  Value products = Value::array();
  Value entityTypes = Value::array();
  Value nameIDs = Value::array();
  bool inkjet = false;
};

// Matches V3 bundles by printer name, or by a PPD name that is the printer name with "PS" joined
// on.
void takeV3(Lists& l) {
  std::vector<std::string> postScript;
  // "X10PS" is remembered as "X10", while "X10 PS", "X10-PS" and "X10_PS" can match only by their
  // full names.
  for (const std::string& n : l.pending.names())
    if (endsWith(n, "PS") && !endsWith(n, " PS") && !endsWith(n, "-PS") && !endsWith(n, "_PS"))
      postScript.push_back(n.substr(0, n.size() - 2));
  for (const char* folder : kV3Folders) {
    for (const std::string& bundle : entries(folder)) {
      if (l.pending.empty()) return;
      Value printer, display, pmInfo, attribute, invitation;
      bool ps = false;
      if (!CreateInkjetNewKindBaseDataFromPMInfoPlistV3(Value::string(bundle), &printer, &display, &pmInfo, &attribute,
                                                        &invitation, &ps))
        continue;
      // The exact name is tried first; the shortened PostScript names count only for a bundle that
      // reports itself as PostScript.
      bool taken = l.pending.take(printer.str());
      if (!taken && ps) {
        const auto it = std::find(postScript.begin(), postScript.end(), printer.str());
        if (it != postScript.end()) {
          // Each shortened name serves one bundle.
          postScript.erase(it);
          taken = true;
        }
      }
      if (!taken) continue;
      // The bundle's own printer name is listed, so a match through "X10PS" adds "X10".
      appendUnique(l.products, printer);
      l.inkjet = true;
    }
  }
}

// Goes from each module to its support folder and reads the XML files there as dictionaries. A
// module, folder or file that does not fit is skipped and the search goes on.
void takeClassic(Lists& l) {
  for (const std::string& core : entries(kClassicModuleFolder)) {
    if (l.pending.empty()) return;
    const std::string name = baseName(core);
    // A name made up of the suffix alone is refused too, as nothing would precede it.
    if (!endsWith(name, kCoreSuffix) || name.size() == std::string_view(kCoreSuffix).size()) continue;
    const Value folder = CreateInkjetPrinterSupportListXMLFolder(Value::string(core));
    if (folder.kind() != ValueKind::String) continue;
    for (const std::string& file : entriesAt(std::string(folder.str()))) {
      if (l.pending.empty()) return;
      if (!endsWith(file, ".xml")) continue;
      const Value dictionary = CreatePropertyListWithCFURLRef(Value::string(file));
      if (dictionary.kind() != ValueKind::Dictionary) continue;
      Value printer, display, pmInfo, attribute, invitation;
      if (!CreateInkjetNewKindBaseDataFromPMInfoPlist(dictionary, &printer, &display, &pmInfo, &attribute, &invitation))
        continue;
      if (!l.pending.take(printer.str())) continue;
      appendUnique(l.products, printer);
      // Tells CreateList to add the inkjet entity types.
      l.inkjet = true;
    }
  }
}

void takePageItems(Lists& l, const Value& support) {
  for (const Value& item : support.get(kSupportPrinterList).items()) {
    if (l.pending.empty()) return;
    const Value deviceID = item.get(kPrinterBrowserDeviceID);
    const Value kind = item.get(kPrinterBrowserKind);
    const Value interfaces = item.get(kSupportInterface);
    const Value entity = item.get(kPrinterBrowserInfo);
    // All four must be strings on every interface, though kind and entity are used for AppleTalk
    // alone.
    if (deviceID.kind() != ValueKind::String || kind.kind() != ValueKind::String ||
        interfaces.kind() != ValueKind::String || entity.kind() != ValueKind::String)
      continue;
    // The PPD name is compared with the model in the device ID, which may stand under either key.
    const Value model = DeviceIDCreateValueList(deviceID, Value::string("MODEL:"), Value::string("MDL:"));
    // The first source that names a model judges it, whatever interface it names.
    if (model.kind() != ValueKind::String || !l.pending.take(model.str())) continue;
    // The name has already left pending: a model first listed with "USB" is dropped from a TCP/IP
    // listing here, even if a later file lists it with "TCPIP".
    if (!namesInterface(interfaces.str(), l.interfaceKind)) continue;
    appendUnique(l.products, model);
    if (l.interfaceKind != kBackendAppleTalk) continue;
    const Value nameID = CreateNameIDRefFromPMKind(kind);
    if (nameID.kind() == ValueKind::String) {
      // ID and product go in together or not at all, which keeps the flat list in pairs.
      l.nameIDs.append(nameID);
      l.nameIDs.append(model);
    }
    // Reached without a name ID as well, so the printer's entity type is still searched for.
    appendUnique(l.entityTypes, entity);
  }
}

// Reads the library bundles, then the support folder, then the single list file. The order matters
// because the first item naming a model decides about it.
void takePage(Lists& l) {
  for (const std::string& bundle : entries(kPageLibraryFolder)) {
    const std::string name = baseName(bundle);
    // The first test accepts only names that begin with "Printer".
    if (name.rfind("Printer", 0) != 0 || !endsWith(name, ".bundle")) continue;
    takePageItems(l, CreatePropertyListWithCFURLRef(Value::string(bundle + "/" + kPageSupportList)));
  }
  for (const std::string& file : entries(kPageSupportFolder))
    if (endsWith(file, ".xml")) takePageItems(l, CreatePropertyListWithCFURLRef(Value::string(file)));
  takePageItems(l, CreatePropertyListWithCFURLRef(Value::string(plat::resolvePath(kPageSupportListFile))));
}

// Callers test for null to skip a search, so an empty array must not reach them.
Value orNull(const Value& array) { return array.size() == 0 ? Value() : array; }

}  // namespace

SupportedProducts BackendBrowserDriverInfo::CreateList(long interfaceKind) {
  const Value ppd = CreateProductNameArrayFromPPDFolder(ProductPrefix::None);
  // Without an installed PPD no product can match, so the folders are not searched and all three
  // results are null.
  if (ppd.kind() != ValueKind::Array || ppd.size() == 0) return {};
  Lists l{interfaceKind, Pending(ppd)};
  // The inkjet sources run before the page-printer lists and so have first claim on a name.
  takeV3(l);
  takeClassic(l);
  if (l.inkjet)
    for (const char* t : kInkjetEntityTypes) appendUnique(l.entityTypes, Value::string(t));
  takePage(l);
  // Added for page printers too, but not to an empty list, which has to stay empty to be returned
  // as null. If inkjet products were found the type is already there and is not repeated.
  if (l.entityTypes.size() > 0) appendUnique(l.entityTypes, Value::string(kHiddenEntityType));
  return {orNull(l.products), orNull(l.entityTypes), orNull(l.nameIDs)};
}
