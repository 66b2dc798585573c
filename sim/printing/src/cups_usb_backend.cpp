// Stand-in for CUPS's usb backend in a private server: each job goes, byte for byte, where the
// file "usb-sink" beside the backend folder says:
//   dir:PATH    a file job-<id>.prn in that folder
//   tcp:PORT    a connection to 127.0.0.1:PORT, closed at the end of the job
// Without arguments it lists no device, as a backend with nothing plugged in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return 0;
  if (argc < 6) {
    std::fprintf(stderr, "Usage: usb job-id user title copies options [file]\n");
    return 1;
  }
  const char* bin = std::getenv("CUPS_SERVERBIN");
  std::string sink;
  std::ifstream(std::string(bin ? bin : ".") + "/usb-sink") >> sink;
  int in = argc > 6 ? open(argv[6], O_RDONLY | O_CLOEXEC) : 0;
  if (in < 0) return 1;
  int out = -1;
  if (sink.rfind("dir:", 0) == 0) {
    std::string path = sink.substr(4) + "/job-" + argv[1] + ".prn";
    out = open((path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return 1;
    char buf[65536];
    ssize_t r;
    bool ok = true;
    while ((r = read(in, buf, sizeof buf)) > 0) ok = ok && writeAll(out, buf, static_cast<size_t>(r));
    close(out);
    // Whole jobs only: the reader sees the file once it is complete.
    if (!ok || r < 0 || rename((path + ".part").c_str(), path.c_str()) != 0) return 1;
    return 0;
  }
  if (sink.rfind("tcp:", 0) == 0) {
    out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(sink.c_str() + 4)));
    if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    char buf[65536];
    ssize_t r;
    bool ok = true;
    while ((r = read(in, buf, sizeof buf)) > 0) ok = ok && writeAll(out, buf, static_cast<size_t>(r));
    close(out);
    return ok && r == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "ERROR: no usb-sink for the stand-in backend\n");
  return 1;
}
