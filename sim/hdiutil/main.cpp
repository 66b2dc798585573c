// The disk-image tool as the package downloader sees it. An "image" is a ustar archive of
// regular files and folders. attach unpacks it under $OV_SYSTEM_ROOT/Volumes/<name> and
// prints the two-line attach table whose last field is the mount point ("/Volumes/<name>",
// a path of the original system); detach removes that folder again.
//
// OV_SIM_HDIUTIL_FAIL=attach|detach makes that command fail; OV_SIM_HDIUTIL_OUTPUT=none
// makes attach succeed without printing the table.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Caps the image at 1 GiB before any header is read. Member lengths are compared with the image
// size, so this bounds each of them too.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// Returns the prefix to put before an absolute path. Trailing slashes go and a bare "/" becomes
// empty, so root() + "/Volumes" gives "/Volumes" and not "//Volumes"; "/tmp/sys/" gives
// "/tmp/sys". An unset or empty variable counts as "/".
std::string root() {
  const char* r = std::getenv("OV_SYSTEM_ROOT");
  std::string s = (r && *r) ? r : "/";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s == "/" ? "" : s;
}

// The whole value must match, so one setting can fail either attach or detach, not both.
bool failing(const char* what) {
  const char* f = std::getenv("OV_SIM_HDIUTIL_FAIL");
  return f && std::strcmp(f, what) == 0;
}

// Returns the exit code so that callers can write "return fail(...)". The text goes to stderr,
// which leaves stdout to the attach table.
int fail(const std::string& why) {
  std::cerr << "hdiutil: " << why << "\n";
  return 1;
}

// Reads at most n octal digits, stopping at a NUL and skipping spaces: "00000001750" gives 1000.
// UINT64_MAX marks a bad character; the widest field read here has 12 digits (36 bits), so no real
// value can equal it.
uint64_t octal(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p[i]; ++i) {
    if (p[i] == ' ') continue;
    if (p[i] < '0' || p[i] > '7') return UINT64_MAX;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
  }
  return v;
}

// A member name we unpack: relative, no "..", no empty or "." parts after the first.
bool safeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash yields one last empty part instead of ending early.
  // Parts are compared whole: "a/../b" is refused, "a..b" is not.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

int unpack(const std::string& image, const fs::path& dest) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return fail("attach failed - No such file or directory");
  std::error_code ec;
  uint64_t size = fs::file_size(image, ec);
  // Tar data comes in 512-byte blocks, so any other size cannot be a complete archive.
  if (ec || size > kMaxImageBytes || size % 512 != 0) return fail("attach failed - image not recognized");
  std::vector<char> header(512);
  while (in.read(header.data(), 512)) {
    if (header[0] == 0) return 0;  // end of archive
    if (std::memcmp(header.data() + 257, "ustar", 5) != 0) return fail("attach failed - image not recognized");
    // A name of exactly 100 bytes fills its field without a NUL, hence strnlen. The same goes for
    // the 155-byte prefix below.
    std::string name(header.data(), strnlen(header.data(), 100));
    std::string prefix(header.data() + 345, strnlen(header.data() + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    uint64_t length = octal(header.data() + 124, 12);
    char type = header[156];
    if (length == UINT64_MAX || length > size) return fail("attach failed - image not recognized");
    if (!safeName(name)) return fail("attach failed - refused member name '" + name + "'");
    fs::path target = dest / name;
    if (type == '5') {
      fs::create_directories(target, ec);
      if (ec) return fail("attach failed - " + ec.message());
      continue;
    }
    if (type != '0' && type != '\0') return fail("attach failed - refused member '" + name + "' (not a file or folder)");
    fs::create_directories(target.parent_path(), ec);
    if (fs::is_symlink(fs::symlink_status(target.parent_path()))) return fail("attach failed - link in path");
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail("attach failed - cannot write '" + name + "'");
    uint64_t left = length;
    std::vector<char> block(512);
    // Member data is padded to full blocks, so whole blocks are read but only the remaining bytes
    // written. A length of 700 writes 512 and then 188, and leaves the stream at the next header.
    while (left > 0) {
      if (!in.read(block.data(), 512)) return fail("attach failed - image truncated");
      size_t n = left < 512 ? static_cast<size_t>(left) : 512;
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // The mask drops set-id bits and write access for group and others: 0666 becomes 0644. An
    // unreadable mode leaves the file as it was created.
    uint64_t mode = octal(header.data() + 100, 8);
    if (mode != UINT64_MAX) ::chmod(target.c_str(), static_cast<mode_t>(mode & 0755));
  }
  // Reached when the blocks run out without an end marker, which counts as a complete archive.
  return 0;
}

int attach(const std::string& image) {
  if (failing("attach")) return fail("attach failed - Resource temporarily unavailable");
  fs::path volumes = fs::path(root() + "/Volumes");
  std::error_code ec;
  fs::create_directories(volumes, ec);
  // The volume is named after the image file: "/tmp/Printer.dmg" mounts as "Printer".
  std::string name = fs::path(image).stem().string();
  if (name.empty() || name == "." || name == "..") name = "Untitled";
  std::string chosen = name;
  // A taken name gets a number: "Printer", then "Printer 1" up to "Printer 99". The check after
  // the loop is needed because the loop also ends when the last candidate is taken.
  for (int i = 1; fs::exists(volumes / chosen) && i < 100; ++i) chosen = name + " " + std::to_string(i);
  if (fs::exists(volumes / chosen)) return fail("attach failed - no free mount point");
  fs::path mount = volumes / chosen;
  fs::create_directories(mount, ec);
  if (ec) return fail("attach failed - " + ec.message());
  if (int rc = unpack(image, mount); rc != 0) {
    // Removes what was unpacked so far, so a failed attach leaves no mount point that would take
    // the name next time.
    fs::remove_all(mount, ec);
    return rc;
  }
  const char* out = std::getenv("OV_SIM_HDIUTIL_OUTPUT");
  if (out && std::strcmp(out, "none") == 0) return 0;
  // Fields are separated by tabs because the mount point itself may hold a space, as in "Printer
  // 1". It is printed without the system root, the form that detach expects back.
  std::cout << "/dev/disk4          \tGUID_partition_scheme          \t\n"
            << "/dev/disk4s1        \tApple_HFS                      \t/Volumes/" << chosen << "\n";
  return 0;
}

int detach(const std::string& mount) {
  if (failing("detach")) return fail("couldn't unmount \"disk4\" - Resource busy");
  // rfind with position 0 is a prefix test. The leading slash is cut off for safeName, which
  // refuses absolute names.
  if (mount.rfind("/Volumes/", 0) != 0 || !safeName(mount.substr(1)))
    return fail("detach failed - no such volume");
  fs::path p = root() + mount;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link at "/Volumes/Disk" is reported as no
  // volume.
  if (!fs::is_directory(fs::symlink_status(p))) return fail("detach failed - no such volume");
  fs::remove_all(p, ec);
  if (ec) return fail("detach failed - " + ec.message());
  std::cout << "\"disk4\" ejected.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "attach") {
    bool nobrowse = false;
    // Options are accepted only after the image path, and an unknown one stops the run before
    // anything is mounted.
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] != "-nobrowse") return fail("unknown option " + args[i]);
      nobrowse = true;
    }
    // The installer never shows its images to the user; a browsable attach is a fault here.
    if (!nobrowse) return fail("attach without -nobrowse refused");
    return attach(args[1]);
  }
  // Arguments after the mount point are ignored here, unlike those of attach.
  if (args.size() >= 2 && (args[0] == "detach" || args[0] == "eject")) return detach(args[1]);
  return fail("usage: hdiutil attach IMAGE -nobrowse | detach MOUNTPOINT");
}
