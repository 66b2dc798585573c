// Stands in for the tool to show what it inherits: writes the numbers of its open
// descriptors, space-separated in a 64-byte record, then waits for the end of its input.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  const int own = ::dirfd(dir);
  for (int guard = 0; guard < 4096; ++guard) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    if (!list.empty()) list += ' ';
    list += e->d_name;
  }
  ::closedir(dir);
  list.resize(64, '\0');
  if (::write(STDOUT_FILENO, list.data(), list.size()) != static_cast<ssize_t>(list.size())) return 1;
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
