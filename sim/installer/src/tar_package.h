// The demo's package format: a tar archive (ustar, with pax headers) of plain files and
// folders. Links, absolute names and names with ".." are refused; every member is checked
// before anything is written, and writing never follows a link, so nothing lands outside
// the target folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/result.h"

namespace siminstaller {

struct Member {
  std::string name;  // relative, normalised ("a/b.txt")
  bool directory = false;
  unsigned mode = 0644;
  std::string_view data;  // into the archive
};

// Reads the whole archive; an error names the first bad member.
plat::Result<std::vector<Member>> readArchive(std::string_view archive);

// Writes the members beneath targetDir (which must exist), calling progress with the
// fraction done after each member.
plat::Status extract(const std::vector<Member>& members, const std::string& targetDir,
                     const std::function<void(double)>& progress);

}  // namespace siminstaller
