/*
 * Lists folders for the catalogue code and supplies the path and text tests it filters the entries
 * with. A path of the original system is resolved first and then takes the same route as a folder
 * that is already resolved.
 */
#include "folder_entries.h"

#include "ioplex/cf_helpers.h"
#include "plat/system.h"

namespace ioplex::catalogue {

std::vector<std::string> FolderEntries(std::string_view absolutePath) {
  return FolderEntriesAt(plat::resolvePath(absolutePath));
}

std::vector<std::string> FolderEntriesAt(const std::string& folder) {
  std::vector<std::string> out;
  const plat::Value list = CreateSearchFilesAndDirectorysWithType(plat::Value::string(folder), 0);
  for (const auto& item : list.items()) out.emplace_back(item.str());
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/b.plugin/" gives "b.plugin"; "/" alone gives an empty
  // name.
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: the offset is unsigned and would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace ioplex::catalogue
