// Entries of an installed-driver folder, as full paths in name order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ioplex::catalogue {

// absolutePath is a path of the original system; it is read under the system root.
std::vector<std::string> FolderEntries(std::string_view absolutePath);
// The same for a folder already resolved (a path on this machine).
std::vector<std::string> FolderEntriesAt(const std::string& folder);
std::string BaseName(std::string_view path);
bool EndsWith(std::string_view text, std::string_view suffix);
bool StartsWith(std::string_view text, std::string_view prefix);

}  // namespace ioplex::catalogue
