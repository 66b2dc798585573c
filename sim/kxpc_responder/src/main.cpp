// ov_sim_kxpc_printers: KXPC printers on loopback for the demo, until SIGTERM or SIGINT.
//   ov_sim_kxpc_printers LISTEN-ADDRESS PORT ADDRESS=MODEL[=SCANNER]...
// Prints "port N" once the printers listen (PORT 0: a free port).
#include <signal.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kxpc_responder.h"

// Turns the arguments into printers, runs a KxpcResponder for them and waits in sigwait, so that a
// stop signal leads to a normal return and the responder's destructor. The signals are blocked
// before the responder exists because its thread inherits the mask; otherwise one delivered there
// would end the process at once.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LISTEN-ADDRESS PORT ADDRESS=MODEL[=SCANNER]...\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<sim::KxpcResponder::Printer> printers;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t a = arg.find('=');
    if (a == std::string::npos) return 2;
    const size_t b = arg.find('=', a + 1);
    sim::KxpcResponder::Printer p;
    p.address = arg.substr(0, a);
    // For "X=AB=C", a is 1 and b is 4, so the model is the 4 - 1 - 1 = 2 characters "AB".
    p.model = arg.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) p.scanner = arg.substr(b + 1);
    p.mac = {0x00, 0x80, 0x77, 0x00, 0x00, static_cast<uint8_t>(i)};
    p.status = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n', 'S', 'T', ':', '0', '4', ';', 0x0C};
    printers.push_back(p);
  }
  sim::KxpcResponder r(argv[1], printers, {}, static_cast<uint16_t>(std::atoi(argv[2])));
  if (!r.ok()) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("port %u\n", r.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
