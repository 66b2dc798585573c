// The child the process tests start: argv[1] says what to do.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

void put(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) _exit(100);
    off += static_cast<size_t>(n);
  }
}

void pause(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "args") {  // every further argument, each followed by a NUL byte
    for (int i = 2; i < argc; ++i) put(1, std::string(argv[i]) + '\0');
    return 0;
  }
  if (mode == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) put(1, std::string(buf, static_cast<size_t>(n)));
    return 0;
  }
  if (mode == "split") {  // lines cut across writes, a last line without newline, exit code 3
    put(1, "hel");
    pause(20);
    put(1, "lo\nwor");
    put(2, "warn");
    pause(20);
    put(2, "ing\n");
    put(1, "ld\n\nlast");
    return 3;
  }
  if (mode == "sleep") {
    pause(argc > 2 ? atoi(argv[2]) : 30000);
    return 0;
  }
  if (mode == "exit") return argc > 2 ? atoi(argv[2]) : 0;
  if (mode == "signal") {
    put(1, "going\n");
    raise(SIGUSR1);
    return 0;
  }
  if (mode == "env") {
    const char* v = getenv(argc > 2 ? argv[2] : "");
    put(1, v ? std::string(v) + "\n" : "(unset)\n");
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    put(1, getcwd(buf, sizeof buf) ? std::string(buf) + "\n" : "(none)\n");
    return 0;
  }
  if (mode == "fds") {  // the open descriptors, one a line
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 4;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
      put(1, std::string(e->d_name) + "\n");
    }
    closedir(d);
    return 0;
  }
  if (mode == "sigpipe") {  // is SIGPIPE at its default?
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    put(1, sa.sa_handler == SIG_DFL ? "default\n" : "changed\n");
    return 0;
  }
  if (mode == "long") {  // one line of N bytes, then "end"
    put(1, std::string(static_cast<size_t>(atol(argv[2])), 'x') + "\nend\n");
    return 0;
  }
  if (mode == "count") {  // lines "ID i" for i < N, exit code N % 256
    int n = atoi(argv[3]);
    for (int i = 0; i < n; ++i) put(1, std::string(argv[2]) + " " + std::to_string(i) + "\n");
    return n % 256;
  }
  if (mode == "orphan") {  // leaves a grandchild holding stdout open
    pid_t g = fork();
    if (g == 0) {
      pause(argc > 2 ? atoi(argv[2]) : 30000);
      _exit(0);
    }
    put(1, "grandchild " + std::to_string(g) + "\nparent done\n");
    return 0;
  }
  if (mode == "noread") {  // exits at once without reading its stdin
    return 0;
  }
  return 2;
}
