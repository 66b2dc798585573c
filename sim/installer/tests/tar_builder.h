// Builds the demo's package and disk-image format in tests: a ustar archive of the members
// given, in order, written byte for byte so a test can also build what a reader must refuse.
#pragma once

#include <string>
#include <vector>

namespace ov::testing {

struct TarMember {
  std::string name;  // the header's name field, cut at 100 bytes
  // The body of a file ('0') or a pax header ('x'); the target of a link ('1', '2').
  std::string data;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link, 'x' pax header
};

// Folders get mode 0755, everything else 0644; owners and times are zero. The archive ends
// with its two zero blocks.
std::string makeTar(const std::vector<TarMember>& members);

}  // namespace ov::testing
