// ov_sim_rio_server: a shared USB printer on 127.0.0.1 for the demo, until SIGTERM or SIGINT.
//   ov_sim_rio_server QUEUE OUTPUT-FILE
// Prints "port N" once it listens; what was printed goes to the file at the end.
#include <signal.h>

#include <pthread.h>

#include <cstdio>
#include <fstream>

#include "rio_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QUEUE OUTPUT-FILE\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sim::RioServer::Options o;
  o.queue = argv[1];
  sim::RioServer server(o);
  if (!server.ok()) return 1;
  std::printf("port %u\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  const auto data = server.printed();
  std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
  return 0;
}
