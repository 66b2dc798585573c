// Printers with an installed PPD file: product names from the file names, and the check
// for one printer name.
#include <string>
#include <vector>

#include "folder_entries.h"
#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/os_version.h"
#include "plat/system.h"

using plat::Value;
using namespace ioplex::catalogue;

namespace {

constexpr size_t kMaxModel = 63;
// The first match ends the search, so the longest ending comes first: with ".gz" ahead, "X.drv.gz"
// would become "X.drv".
const std::vector<std::string_view> kSuffixesSince106 = {".drv.gz", ".drv", ".gz"};
const std::vector<std::string_view> kGzOnly = {".gz"};

// Turns file names into models: "ORVEK Z100.gz" gives "Z100", or "MODEL:Z100" with the model
// prefix. A file without a known ending keeps its whole name.
void AddModels(std::string_view folder, const std::vector<std::string_view>& suffixes, ProductPrefix prefix,
               Value& out) {
  for (const auto& path : FolderEntries(folder)) {
    const std::string file = BaseName(path);
    std::string_view model = file;
    if (!StartsWith(model, kPPDPrefix)) continue;
    model.remove_prefix(std::string_view(kPPDPrefix).size());
    for (const auto suffix : suffixes) {
      if (EndsWith(model, suffix)) {
        model.remove_suffix(suffix.size());
        break;
      }
    }
    if (model.empty() || model.size() > kMaxModel) continue;
    const Value product = Value::string(prefix == ProductPrefix::Model ? "MODEL:" + std::string(model) : std::string(model));
    // The same model can turn up in both folders, or plain and compressed in one, so the check
    // covers what earlier calls added.
    bool listed = false;
    for (const auto& item : out.items()) listed = listed || item == product;
    if (!listed) out.append(product);
  }
}

}  // namespace

// 100400 stands for 10.4. That system reads only the English folder, 10.5 adds the general one,
// and 10.6 accepts more endings there. An older system and an empty result both give null.
Value CreateProductNameArrayFromPPDFolder(ProductPrefix prefix) {
  const int32_t os = OSVersion();
  if (os < 100400) return {};
  Value out = Value::array(plat::Mutability::Mutable);
  if (os >= 100600)
    AddModels(kPPDFolder, kSuffixesSince106, prefix, out);
  else if (os >= 100500)
    AddModels(kPPDFolder, kGzOnly, prefix, out);
  AddModels(kPPDFolderEnglish, kGzOnly, prefix, out);
  if (out.size() == 0) return {};
  return out;
}

// The name becomes part of a file name, so it must be a single path component. Either folder will
// do, with the file plain or compressed, whatever the system version.
bool IoplexIPMAuto::IsExistPPDFile(const Value& printerName) {
  if (printerName.kind() != plat::ValueKind::String || !IsSafePathPart(printerName.str())) return false;
  const std::string file = std::string(kPPDPrefix) + std::string(printerName.str());
  for (const std::string_view folder : {std::string_view(kPPDFolder), std::string_view(kPPDFolderEnglish)}) {
    const std::string base = plat::resolvePath(folder) + file;
    if (plat::pathExists(base) || plat::pathExists(base + ".gz")) return true;
  }
  return false;
}
