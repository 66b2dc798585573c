// The remote control file: sections that begin with a line starting "[", then key=value
// lines. The section of a printer type is the first one whose text holds the type anywhere.
// It is fetched again at every read; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/strings_file.h"

namespace ov {

enum class ControlValueForm {
  UpToSecondEquals,  // the host and the package selection: "a=b=c" gives "b"
  KeepEquals,        // the printer setup: "a=b=c" gives "b=c"
};

struct ControlFileSection {
  bool found = false;           // a section holds the printer type
  plat::StringTable values;     // a repeated key keeps its last value
  std::vector<std::string> problems;  // lines that were skipped for being unreadable
};

PLAT_API ControlFileSection parseControlFile(std::string_view text, std::string_view printerType,
                                             ControlValueForm form = ControlValueForm::UpToSecondEquals);

// The file's text, or nothing when it cannot be fetched (no reply, an HTTP error status, a
// time-out: the fetch time-out setting).
PLAT_API std::optional<std::string> fetchControlFileText(std::string_view url);

// The printer type's whole section; empty when the file or the section is missing.
PLAT_API plat::StringTable getControlfileData(std::string_view url, std::string_view printerType,
                                              ControlValueForm form = ControlValueForm::UpToSecondEquals);
// One key of the section, or nothing.
PLAT_API std::optional<std::string> getControlfileData(std::string_view url, std::string_view printerType,
                                                       std::string_view key,
                                                       ControlValueForm form = ControlValueForm::UpToSecondEquals);

}  // namespace ov
