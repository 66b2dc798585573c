// What the builders share: the catalogue's printer array and the facade seam.
#pragma once

#include "ioplex/info_keys.h"
#include "plat/value.h"

namespace ioplex_lists {

// The catalogue's "InfoPrinterList" when it is an array, else null.
inline plat::Value CataloguePrinters(const plat::Value& catalogue) {
  const plat::Value printers = catalogue.get(kInfoPrinterList);
  return printers.kind() == plat::ValueKind::Array ? printers : plat::Value();
}

inline bool IsString(const plat::Value& v) { return v.kind() == plat::ValueKind::String; }
inline bool IsNonEmptyString(const plat::Value& v) { return IsString(v) && v.size() > 0; }

}  // namespace ioplex_lists
