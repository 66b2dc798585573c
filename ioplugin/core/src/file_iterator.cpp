/*
 * Lists a folder's entries as path strings, file URLs or bundles. XFileIteratorNew reads and sorts
 * the names when constructed, and NextPath then hands them out one by one for the three Create
 * methods. XFileIteratorOpen picks an iterator by OS version, and the search functions drain it
 * into a list.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ioplex/cf_helpers.h"
#include "ioplex/os_version.h"
#include "plat/bundle.h"

using plat::Value;

// The names are a snapshot, so later changes in the folder do not disturb the walk. The Create
// methods share the one position in next, and mixing them skips nothing and repeats nothing.
struct XFileIteratorNew::Impl {
  std::string folder;
  std::vector<std::string> names;
  size_t next = 0;
};

XFileIteratorNew::XFileIteratorNew(const std::string& folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = folder;
  while (impl_->folder.size() > 1 && impl_->folder.back() == '/') impl_->folder.pop_back();
  DIR* dir = opendir(impl_->folder.c_str());
  // A folder that cannot be opened looks like an empty one: the first NextPath returns false.
  if (!dir) return;
  // Bounded: a folder of more entries than this is not one the plug-in reads.
  for (int guard = 0; guard < 100000; ++guard) {
    dirent* e = readdir(dir);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    impl_->names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the walk repeatable.
  std::sort(impl_->names.begin(), impl_->names.end());
}

XFileIteratorNew::~XFileIteratorNew() = default;

bool XFileIteratorNew::NextPath(std::string* path, bool* isDirectory) {
  if (impl_->next >= impl_->names.size()) return false;
  *path = impl_->folder + "/" + impl_->names[impl_->next++];
  // stat follows links, so a link to a folder counts as a directory. If stat fails, the entry is
  // still returned, as a non-directory.
  struct stat st {};
  *isDirectory = stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return true;
}

Value XFileIteratorNew::CreateURL() {
  std::string path;
  bool dir = false;
  if (!NextPath(&path, &dir)) return {};
  return CreateFileURLWithPath(path, dir);
}

std::shared_ptr<plat::Bundle> XFileIteratorNew::CreateBundle() {
  std::string path;
  bool dir = false;
  // Entries that are not bundles are passed over.
  while (NextPath(&path, &dir)) {
    if (!dir) continue;
    auto b = plat::Bundle::open(path);
    if (b) return *b;
  }
  return nullptr;
}

Value XFileIteratorNew::CreateString() {
  std::string path;
  bool dir = false;
  if (!NextPath(&path, &dir)) return {};
  return Value::string(path);
}

std::unique_ptr<XFileIteratorBase> XFileIteratorOpen(const Value& folderPath) {
  if (folderPath.kind() != plat::ValueKind::String) return nullptr;
  const std::string path(folderPath.str());
  if (OSVersion() > 100599) return std::make_unique<XFileIteratorNew>(path);
  return std::make_unique<XFileIteratorOld>(path);
}

// Kind 0 gives paths, 1 URLs and 2 bundle paths. Null stands for an unknown kind, a folder value
// that is no string, and an empty result.
Value CreateSearchFilesAndDirectorysWithType(const Value& folderPath, int kind) {
  auto it = XFileIteratorOpen(folderPath);
  if (!it) return {};
  Value list = Value::array(plat::Mutability::Mutable);
  for (int guard = 0; guard < 100000; ++guard) {
    Value entry;
    if (kind == 0) {
      entry = it->CreateString();
    } else if (kind == 1) {
      entry = it->CreateURL();
    } else if (kind == 2) {
      auto b = it->CreateBundle();
      if (b) entry = Value::string(b->path());
    } else {
      return {};
    }
    if (entry.isNull()) break;
    list.append(entry);
  }
  if (list.size() == 0) return {};
  return list;
}

Value CreateSearchFilesAndDirectorysWithCFStringRef(const Value& folderPath, int bundles) {
  return CreateSearchFilesAndDirectorysWithType(folderPath, bundles ? 2 : 1);
}
