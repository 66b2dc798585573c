// The control-file reader on any text: it never reads outside what it was given, and a
// chosen section always holds the printer type (once carriage returns are gone).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ov/wizard/control_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first line is the printer type, the rest the file.
  size_t nl = all.find('\n');
  std::string_view type = all.substr(0, nl == std::string_view::npos ? 0 : nl);
  std::string_view text = nl == std::string_view::npos ? all : all.substr(nl + 1);
  std::string plain;
  for (char c : text)
    if (c != '\r') plain.push_back(c);
  for (auto form : {ov::ControlValueForm::UpToSecondEquals, ov::ControlValueForm::KeepEquals}) {
    auto s = ov::parseControlFile(text, type, form);
    if (s.found && plain.find(type) == std::string::npos) __builtin_trap();
  }
  return 0;
}
