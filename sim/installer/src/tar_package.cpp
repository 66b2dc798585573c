/*
 * Parses a tar archive held in memory into a list of members, and in a separate call writes that
 * list to disk. readArchive steps through headers and bodies, takes long names from pax records
 * and normalises a name before it keeps the member. extract depends on that: openFolders splits
 * names at single slashes and opens each part relative to the folder before it. File contents are
 * not copied in between, so the archive's bytes must stay alive and unchanged until extract has
 * returned.
 */
#include "tar_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plat/bytes.h"

namespace siminstaller {

namespace {

constexpr size_t kBlock = 512;

// A field that uses its full width has no NUL, so the string is built from len bytes first and
// then cut at a NUL if there is one.
std::string field(std::span<const uint8_t> h, size_t off, size_t len) {
  std::string s(reinterpret_cast<const char*>(h.data() + off), len);
  auto nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// Skips leading spaces and stops at the first space after a digit, so "  644 " gives 420 (octal
// 644). An empty field counts as 0. On false, out may hold a partial value.
bool octal(std::span<const uint8_t> h, size_t off, size_t len, uint64_t& out) {
  std::string s = field(h, off, len);
  out = 0;
  bool any = false;
  for (char c : s) {
    if (c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return false;
    // Multiplying by 8 shifts left three bits, so the top three must still be clear.
    if (out > (UINT64_MAX >> 3)) return false;
    out = out * 8 + static_cast<uint64_t>(c - '0');
    any = true;
  }
  return true;
}

// "a/./b/" -> "a/b"; empty for a name that must be refused.
plat::Result<std::string> normalise(const std::string& raw) {
  if (raw.empty()) return plat::makeError("a member has no name");
  if (raw[0] == '/') return plat::makeError("member '" + raw + "' has an absolute name");
  std::string out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    std::string comp = raw.substr(i, j - i);
    if (comp == "..") return plat::makeError("member '" + raw + "' leads out of the target with '..'");
    // Dropping empty and "." parts turns "./Applications//b.txt" into "Applications/b.txt". A
    // slash is added only between parts, which gives openFolders no empty component to deal with.
    if (!comp.empty() && comp != ".") {
      if (!out.empty()) out += '/';
      out += comp;
    }
    i = j + 1;
  }
  // Names such as "." or "./" have nothing left after the clean-up.
  if (out.empty()) return plat::makeError("member '" + raw + "' names no file");
  return out;
}

// The "path" record of a pax header ("LEN path=VALUE\n" records).
std::string paxPath(std::string_view data) {
  // LEN counts the whole record: its own digits, the space and the newline. "12 path=a/b\n" is 3 +
  // 5 + 3 + 1 = 12 bytes. A malformed record ends the scan and keeps the path found before it; a
  // later path record replaces an earlier one.
  std::string path;
  size_t i = 0;
  while (i < data.size()) {
    size_t sp = data.find(' ', i);
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    for (size_t k = i; k < sp; ++k) {
      if (data[k] < '0' || data[k] > '9') return path;
      len = len * 10 + static_cast<size_t>(data[k] - '0');
      // Checked after each digit, so a long run of digits cannot overflow len.
      if (len > data.size()) return path;
    }
    if (len == 0 || i + len > data.size()) break;
    std::string_view rec = data.substr(sp + 1, i + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    if (rec.substr(0, 5) == "path=") path = std::string(rec.substr(5));
    i += len;
  }
  return path;
}

}  // namespace

plat::Result<std::vector<Member>> readArchive(std::string_view archive) {
  plat::ByteReader r(archive.data(), archive.size());
  std::vector<Member> out;
  std::string nextName;  // from a pax header
  for (;;) {
    std::span<const uint8_t> h;
    if (!r.bytes(kBlock, h)) {
      if (r.atEnd() && !out.empty()) break;  // no end blocks: accept what was whole
      return plat::makeError(r.atEnd() ? "the package is empty" : "the package ends inside a header");
    }
    bool zero = true;
    for (uint8_t b : h) zero = zero && b == 0;
    // One zero block is enough to end the archive; whatever follows it is not read.
    if (zero) break;  // end of archive
    uint64_t size = 0, mode = 0, sum = 0;
    if (!octal(h, 124, 12, size) || !octal(h, 100, 8, mode) || !octal(h, 148, 8, sum))
      return plat::makeError("a header has a malformed number");
    uint64_t calc = 0;
    // The checksum was computed before its own field was filled in, so those eight bytes count as
    // spaces.
    for (size_t i = 0; i < kBlock; ++i) calc += (i >= 148 && i < 156) ? ' ' : h[i];
    if (calc != sum) return plat::makeError("a header's checksum does not match");
    std::string name = field(h, 0, 100);
    // Only ustar headers define the prefix field; in others these bytes are left alone.
    if (field(h, 257, 5) == "ustar") {
      std::string prefix = field(h, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::span<const uint8_t> body;
    // The size is compared as 64 bits first, so the cast to size_t cannot shorten it.
    if (size > r.remaining() || !r.bytes(static_cast<size_t>(size), body))
      return plat::makeError("member '" + name + "' is cut short");
    // The outer modulo makes the padding 0 for full blocks: 700 bytes need 324 more, 1024 need
    // none.
    size_t pad = (kBlock - size % kBlock) % kBlock;
    if (!r.skip(pad) && !r.atEnd()) return plat::makeError("member '" + name + "' is cut short");
    std::string_view data(reinterpret_cast<const char*>(body.data()), body.size());
    char type = static_cast<char>(h[156]);
    // A pax header describes the member after it, so its name is kept for the next round.
    if (type == 'x') {
      nextName = paxPath(data);
      continue;
    }
    if (type == 'g') continue;
    // The pax name replaces prefix and name together, and is cleared so that only one member gets
    // it.
    if (!nextName.empty()) {
      name = nextName;
      nextName.clear();
    }
    if (type == '1' || type == '2') return plat::makeError("member '" + name + "' is a link");
    // '\0' is the old mark for a plain file and '7' a contiguous file; both are handled like '0'.
    if (type != '0' && type != '\0' && type != '7' && type != '5')
      return plat::makeError("member '" + name + "' is of an unsupported kind '" + std::string(1, type) + "'");
    auto norm = normalise(name);
    if (!norm) return norm.error();
    Member m;
    m.name = *norm;
    m.directory = type == '5';
    m.mode = static_cast<unsigned>(mode & 0755);  // no set-id bits, nothing writable by others
    m.data = data;
    out.push_back(std::move(m));
  }
  if (out.empty()) return plat::makeError("the package holds no files");
  return out;
}

namespace {

// Opens (making when missing) each folder of rel beneath dirfd, never following a link.
int openFolders(int dirfd, const std::string& rel, std::string& leaf, bool lastIsFolder) {
  // Works on a duplicate, so the loop can close each folder as it moves on without closing the
  // caller's descriptor.
  int fd = ::dup(dirfd);
  size_t i = 0;
  for (;;) {
    size_t j = rel.find('/', i);
    bool last = j == std::string::npos;
    std::string comp = rel.substr(i, last ? std::string::npos : j - i);
    // A file's last part is handed back instead of being made: "a/b.txt" returns folder "a" and
    // leaf "b.txt". For a folder member the last part is made and opened as well.
    if (last && !lastIsFolder) {
      leaf = comp;
      return fd;
    }
    // An existing entry is accepted here; the openat below then fails unless it is a real folder
    // and not a link.
    if (::mkdirat(fd, comp.c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
    if (last) {
      leaf.clear();
      return fd;
    }
    i = j + 1;
  }
}

}  // namespace

plat::Status extract(const std::vector<Member>& members, const std::string& targetDir,
                     const std::function<void(double)>& progress) {
  int root = ::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return plat::makeError("cannot open the target " + targetDir + ": " + std::strerror(errno), errno);
  uint64_t total = 0, done = 0;
  // The extra 1 per member lets folders and empty files advance the progress and keeps total above
  // zero. A folder and a 9-byte file make 11, so progress reports 1/11 and then exactly 1.
  for (const auto& m : members) total += m.data.size() + 1;
  for (const auto& m : members) {
    std::string leaf;
    int dir = openFolders(root, m.name, leaf, m.directory);
    if (dir < 0) {
      // errno is saved first because close may change it. Members already written stay on disk.
      int e = errno;
      ::close(root);
      return plat::makeError("cannot make the folders of '" + m.name + "': " + std::strerror(e), e);
    }
    if (!m.directory) {
      // The owner can always read and write the result. The mode applies only when the file is
      // created, and the umask still narrows it.
      int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, m.mode | 0600);
      if (fd < 0) {
        int e = errno;
        ::close(dir);
        ::close(root);
        return plat::makeError("cannot write '" + m.name + "': " + std::strerror(e), e);
      }
      const char* p = m.data.data();
      size_t left = m.data.size();
      while (left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken; an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          int e = errno;
          ::close(fd);
          ::close(dir);
          ::close(root);
          return plat::makeError("cannot write '" + m.name + "': " + std::strerror(e), e);
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      ::close(fd);
    }
    ::close(dir);
    done += m.data.size() + 1;
    if (progress) progress(static_cast<double>(done) / static_cast<double>(total));
  }
  ::close(root);
  return plat::okStatus();
}

}  // namespace siminstaller
