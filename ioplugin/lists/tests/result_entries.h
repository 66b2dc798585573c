// Reading a list session's result: one printer's entry by name, and a data value as text.
#pragma once

#include <string>

#include "ioplex/info_keys.h"
#include "plat/value.h"

namespace lists_test {

inline plat::Value Entry(const plat::Value& result, const char* name) {
  for (const plat::Value& e : result.get(kInfoPrinterList).items())
    if (e.get(kInfoPrinterName).str() == name) return e;
  return {};
}

inline std::string Text(const plat::Value& data) {
  const auto b = data.bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace lists_test
