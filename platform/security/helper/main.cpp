// ov-privileged-helper: started once per run through pkexec, it runs the privileged programs
// of that run, one at a time, as its parent asks over stdin, and reports their output lines
// and exit on stdout (frames of plat/security.h). It ends at the end of its input or when its
// lifetime (at most an hour, the right's time-out) is over.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plat/bytes.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/security.h"

namespace hp = plat::security::helper_protocol;

namespace {

std::mutex outMutex;

bool writeAll(const std::string& s) {
  std::lock_guard lock(outMutex);
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void send(char kind, std::string_view payload) {
  std::string f;
  hp::writeFrame(f, kind, payload);
  writeAll(f);
}

void run(const std::vector<std::string>& argv, const std::string& systemRoot) {
  // Only programs named by an absolute path: nothing is looked up, nothing goes through a shell.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || !plat::isExecutableFile(argv[0])) {
    send('E', "not an executable program: " + (argv.empty() ? std::string() : argv[0]));
    return;
  }
  plat::LaunchSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  if (!systemRoot.empty()) spec.env.emplace_back("OV_SYSTEM_ROOT", systemRoot);
  plat::ProcessCallbacks cb;
  // Output goes on as it came; the parent makes lines of it when it wants lines.
  cb.onStdoutData = [](std::string_view bytes) { send('D', bytes); };
  cb.onStderr = [](const std::string& line) { ::dprintf(2, "%s\n", line.c_str()); };
  cb.onExit = [](const plat::ExitStatus& st) {
    plat::ByteWriter w;
    w.u32be(st.kind == plat::ExitStatus::Kind::Exited ? 0 : 1);
    w.u32be(static_cast<uint32_t>(st.kind == plat::ExitStatus::Kind::Exited ? st.code : st.signal));
    send('X', std::string_view(reinterpret_cast<const char*>(w.data()), w.size()));
  };
  auto p = plat::Process::startOnWorker(spec, cb);
  if (!p) {
    send('E', p.error().message);
    return;
  }
  send('S', {});
  // A parent that hangs up does not want the program any more: it ends with us.
  while (!p->waitFor(std::chrono::milliseconds(200))) {
    struct pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0 && (in.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(in.revents & POLLIN)) {
      p->kill(SIGKILL);
      p->waitFor();
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int64_t lifetime = 3600;
  std::string root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--lifetime") lifetime = std::strtoll(argv[i + 1], nullptr, 10);
    else if (k == "--system-root") root = argv[i + 1];
  }
  if (lifetime <= 0 || lifetime > 3600) lifetime = 3600;
  const plat::Duration deadline = plat::deadlineAfter(std::chrono::seconds(lifetime));
  send('H', {});
  std::string buffer;
  bool bad = false;
  char chunk[8192];
  while (plat::now() < deadline) {
    struct pollfd pfd{0, POLLIN, 0};
    int r = plat::pollFor(&pfd, 1, deadline - plat::now());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    while (auto f = hp::takeFrame(buffer, bad)) {
      if (f->kind != 'R') {
        send('E', "unknown request");
        continue;
      }
      auto args = hp::decodeArgv(f->payload);
      if (!args) {
        send('E', "malformed request");
        continue;
      }
      run(*args, root);
      if (plat::now() >= deadline) break;
    }
    if (bad) break;
  }
  return 0;
}
