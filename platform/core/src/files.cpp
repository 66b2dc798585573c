// The few file-system services the system needs. Trees are walked through directory
// descriptors with O_NOFOLLOW, so a symbolic link is never followed out of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/system.h"

namespace plat {
namespace {

// Deep enough for any real tree, shallow enough that descriptors never run out.
constexpr int kMaxTreeDepth = 128;

// Gives messages such as "cannot open /x: No such file or directory" and keeps e as the error
// code. Callers that clean up first must save errno before doing so.
Error errnoError(const std::string& what, const std::string& path, int e) {
  return makeError(what + " " + path + ": " + std::strerror(e), e);
}

// Owns one descriptor and closes it at scope exit, so early error returns leak nothing. A negative
// number means none. Copying is disabled because a second close could hit a number already reused
// for another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // For callers that need the result of close() themselves; afterwards the destructor has nothing
  // to close.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A single write() may take only part of the data, so this repeats until all is written. On
// failure errno describes the cause, and part of the data may already be out.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero result sets no errno and would loop forever, so it becomes EIO for the caller to
    // report.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Works on the text alone: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string stripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Directory entries of an open directory, without "." and "..". Takes its own descriptor.
bool listDirectory(int dirFd, std::vector<std::string>& names) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is used; removeContents
  // still needs its own for the unlinkat calls that follow.
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return false;
  }
  ::rewinddir(d);
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0) names.emplace_back(n);
    errno = 0;
  }
  // closedir may change errno, which callers read after a false result.
  const int e = errno;
  ::closedir(d);
  errno = e;
  return e == 0;
}

// Empties the directory open as dirFd; `shown` names it in errors.
Status removeContents(int dirFd, const std::string& shown, int depth) {
  // Each level of the recursion keeps its directory open, so this limit also bounds the
  // descriptors in use.
  if (depth > kMaxTreeDepth) return makeError("folder tree too deep at " + shown, ELOOP);
  std::vector<std::string> names;
  // The names are collected before anything is removed, so the deletions cannot disturb the
  // directory scan.
  if (!listDirectory(dirFd, names)) return errnoError("cannot list", shown, errno);
  for (const std::string& name : names) {
    const std::string child = shown + "/" + name;
    struct stat st {};
    // A link is examined as a link and so goes to the plain unlinkat branch; its target is not
    // touched.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already what the caller wanted.
      if (errno == ENOENT) continue;
      return errnoError("cannot inspect", child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // Opening relative to dirFd keeps the step inside this directory even if a folder higher in
      // the path is renamed meanwhile.
      Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        // Replaced by a link or a file since fstatat: remove it as what it is now.
        if (errno == ELOOP || errno == ENOTDIR) {
          if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return errnoError("cannot remove", child, errno);
          continue;
        }
        return errnoError("cannot open", child, errno);
      }
      if (Status s = removeContents(sub.get(), child, depth + 1); !s) return s;
      sub.reset();
      // An entry added after the listing makes this fail as not empty, and that is reported rather
      // than retried.
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return errnoError("cannot remove folder", child, errno);
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errnoError("cannot remove", child, errno);
    }
  }
  return okStatus();
}

Status copyFile(const std::string& from, const std::string& to, const struct stat& st) {
  // Fails if the name has become a link since copyAny looked at it.
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return errnoError("cannot open", from, errno);
  // Never write through whatever sits at the target: replace it.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errnoError("cannot replace", to, errno);
  // O_EXCL fails if something reappears at the name after the unlink, and 0600 keeps the contents
  // private until the final mode is set.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errnoError("cannot create", to, errno);
  std::vector<char> buf(1u << 16);
  // Bounded by the file: every pass consumes bytes or ends.
  for (;;) {
    const ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved because the unlink that follows may overwrite it.
      const int e = errno;
      ::unlink(to.c_str());
      return errnoError("cannot read", from, e);
    }
    if (r == 0) break;
    if (!writeAll(out.get(), buf.data(), static_cast<size_t>(r))) {
      const int e = errno;
      ::unlink(to.c_str());
      return errnoError("cannot write", to, e);
    }
  }
  // Set through the descriptor once the contents are in; unlike the mode given to open, it is not
  // reduced by the umask.
  const bool moded = ::fchmod(out.get(), st.st_mode & 07777) == 0;
  int e = errno;
  // close() can report a delayed write error, so its result counts. release() keeps the destructor
  // from closing the number again.
  const bool closed = ::close(out.release()) == 0;
  if (!closed) e = errno;
  if (!moded || !closed) {
    ::unlink(to.c_str());  // no half-made copy left behind
    return errnoError(moded ? "cannot write" : "cannot set permissions of", to, e);
  }
  return okStatus();
}

Status copyLink(const std::string& from, const std::string& to) {
  // readlink cuts long targets silently and adds no terminator. The extra byte lets a completely
  // filled buffer be treated as a cut target.
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
  if (n < 0) return errnoError("cannot read link", from, errno);
  if (static_cast<size_t>(n) >= target.size()) return makeError("link target too long: " + from, ENAMETOOLONG);
  // The target text is copied as it stands, so a relative link resolves from its new place.
  const std::string dest(target.data(), static_cast<size_t>(n));
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return errnoError("cannot replace", to, errno);
  if (::symlink(dest.c_str(), to.c_str()) != 0) return errnoError("cannot create link", to, errno);
  return okStatus();
}

// Copies by the type lstat reports: links are recreated, files copied, folders descended into; a
// pipe, socket or device stops the copy with an error. A failure midway leaves what was already
// copied in place.
Status copyAny(const std::string& from, const std::string& to, int depth) {
  if (depth > kMaxTreeDepth) return makeError("folder tree too deep at " + from, ELOOP);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errnoError("cannot inspect", from, errno);
  if (S_ISLNK(st.st_mode)) return copyLink(from, to);
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st);
  if (!S_ISDIR(st.st_mode)) return makeError("not a file, folder or link: " + from, EINVAL);

  struct stat existing {};
  // An existing folder is merged into: entries with other names stay, files of the same name are
  // replaced. With lstat, a link to a folder at the target counts as no folder and is refused.
  if (::lstat(to.c_str(), &existing) == 0) {
    if (!S_ISDIR(existing.st_mode)) return makeError("cannot copy a folder over a file: " + to, EEXIST);
  } else if (errno != ENOENT) {
    return errnoError("cannot inspect", to, errno);
  } else if (::mkdir(to.c_str(), 0700) != 0) {
    return errnoError("cannot create folder", to, errno);
  }
  Fd dir(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errnoError("cannot open", from, errno);
  std::vector<std::string> names;
  if (!listDirectory(dir.get(), names)) return errnoError("cannot list", from, errno);
  // Closed before descending, so unlike removeContents the copy holds no directory descriptor per
  // level.
  dir.reset();
  for (const std::string& name : names) {
    if (Status s = copyAny(from + "/" + name, to + "/" + name, depth + 1); !s) return s;
  }
  // Last, so a read-only folder still receives its contents.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return errnoError("cannot set permissions of", to, errno);
  return okStatus();
}

}  // namespace

// Looks at the name itself, so a dangling link exists. A failed lookup, such as for a parent
// without search permission, also answers false.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, so a link to a folder counts; makeDirectories relies on this to pass through
// linked components.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errnoError("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("cannot inspect", path, errno);
  if (S_ISDIR(st.st_mode)) return makeError("cannot read " + path + ": it is a folder", EISDIR);
  // An early refusal for regular files, whose size is known; a file of exactly maxBytes is
  // accepted.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxBytes) {
    return makeError(path + " is larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
  }
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1u << 16];
  // The file may grow while we read, or be a pipe: the bound holds either way.
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("cannot read", path, errno);
    }
    if (r == 0) break;
    // Checked before the append, so out never grows past maxBytes.
    if (out.size() + static_cast<size_t>(r) > maxBytes) {
      return makeError(path + " is larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Writes a temporary file beside the target, then renames it over the target, so a reader finds
// either the old contents or the new, never a part. The same folder is used because rename cannot
// cross file systems.
Status writeFileAtomic(const std::string& path, std::string_view contents, unsigned mode) {
  const std::string dir = parentOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash, such as "a/b/", leaves no name to write to.
  if (base.empty()) return makeError("no file name in " + path, EINVAL);

  // A replaced regular file keeps its permissions; a new one gets `mode`. A link at the name
  // never lends its target's mode (the rename replaces the link, not the target).
  unsigned finalMode = mode & 07777;
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) finalMode = old.st_mode & 07777;

  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  // A bare name stays relative: "conf" gives ".conf.XXXXXX", while "/x" gives "/.x.XXXXXX".
  if (slash == std::string::npos) temp = "." + base + ".XXXXXX";
  // mkostemp replaces the X characters in place, so from here temp holds the real name that unlink
  // and rename need.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errnoError("cannot create a temporary file for", path, errno);

  auto failWith = [&](const char* what) {
    // Taken first, since the close and unlink below may change it.
    const int e = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return Status(errnoError(what, path, e));
  };
  if (!writeAll(fd.get(), contents.data(), contents.size())) return failWith("cannot write");
  // mkostemp creates the file as 0600; setting the mode before the rename means the target name
  // never shows the temporary permissions.
  if (::fchmod(fd.get(), finalMode) != 0) return failWith("cannot set permissions of");
  // The data must be on disk before the rename, or a crash could leave the name pointing at an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failWith("cannot flush");
  if (::close(fd.release()) != 0) return failWith("cannot write");
  if (::rename(temp.c_str(), path.c_str()) != 0) return failWith("cannot replace");
  // Make the rename itself durable; a failure here loses nothing already written.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return okStatus();
}

Status makeDirectories(const std::string& rawPath, unsigned mode) {
  const std::string path = stripTrailingSlashes(rawPath);
  if (path.empty()) return makeError("empty folder path", EINVAL);
  // Each pass handles one more component, so the loop ends at the path's length.
  size_t pos = path.front() == '/' ? 1 : 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string prefix = path.substr(0, next);
    // An empty component, as in "a//b", creates nothing.
    if (next > pos) {
      if (::mkdir(prefix.c_str(), mode & 07777) != 0) {
        const int e = errno;
        // An existing folder is fine, including one another process made a moment ago. For "/a/b"
        // the prefixes tried are "/a" and then "/a/b".
        if (e != EEXIST) return errnoError("cannot create folder", prefix, e);
        if (!isDirectory(prefix)) return makeError("not a folder: " + prefix, ENOTDIR);
      }
    }
    pos = next + 1;
  }
  return okStatus();
}

Status copyPath(const std::string& rawFrom, const std::string& rawTo) {
  // Stripping first makes "a/" and "a" compare equal. The test below adds a slash to the prefix,
  // so copying "/a" to "/ab" is allowed while "/a/b" is refused.
  const std::string from = stripTrailingSlashes(rawFrom);
  const std::string to = stripTrailingSlashes(rawTo);
  // A folder copied into itself would grow until the depth limit.
  if (to == from || to.rfind(from == "/" ? from : from + "/", 0) == 0) {
    return makeError("cannot copy " + from + " into itself (" + to + ")", EINVAL);
  }
  return copyAny(from, to, 0);
}

Status removeTree(const std::string& rawPath) {
  const std::string path = stripTrailingSlashes(rawPath);
  if (path.empty()) return makeError("empty path", EINVAL);
  // As rm does: never the whole file system, never "." or ".." (which would empty a parent).
  const std::string last = path.substr(path.rfind('/') + 1);
  if (path == "/" || last == "." || last == "..") return makeError("refusing to remove " + path, EINVAL);
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return okStatus();  // already gone is what the caller wanted
    return errnoError("cannot inspect", path, errno);
  }
  // A link to a folder lands here as well, so the link goes and the folder behind it stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("cannot remove", path, errno);
    return okStatus();
  }
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // The folder was replaced by a link or a file since the check, so it is removed as what it is
    // now.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("cannot remove", path, errno);
      return okStatus();
    }
    return errnoError("cannot open", path, errno);
  }
  if (Status s = removeContents(dir.get(), path, 0); !s) return s;
  dir.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errnoError("cannot remove folder", path, errno);
  return okStatus();
}

Result<std::string> makeTempDirectory(std::string_view prefix) {
  // A slash would place the folder somewhere other than directly in the base.
  if (prefix.find('/') != std::string_view::npos) return makeError("a temporary folder prefix has no '/'", EINVAL);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string base = tmp && *tmp ? stripTrailingSlashes(tmp) : "/tmp";
  std::string templ = (base == "/" ? "" : base) + "/" + std::string(prefix.empty() ? "tmp" : prefix) + ".XXXXXX";
  // mkdtemp fills in the X characters in templ and creates the folder for the owner alone;
  // removing it is up to the caller.
  if (!::mkdtemp(templ.data())) return errnoError("cannot create a temporary folder in", base, errno);
  return templ;
}

}  // namespace plat
