// ov_sim_lpd: a line printer daemon on 127.0.0.1 for the demo, until SIGTERM or SIGINT.
//   ov_sim_lpd OUTPUT-FILE
// Prints "port N" once it listens; each job's print data is appended to the file.
#include <signal.h>

#include <pthread.h>

#include <cstdio>
#include <fstream>

#include "lpd_fake.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sim::LpdFake lpd;
  if (!lpd.ok()) return 1;
  lpd.SetJobSink([path = std::string(argv[1])](const sim::LpdFake::Job& job) {
    std::ofstream(path, std::ios::binary | std::ios::app) << job.data;
  });
  std::printf("port %u\n", lpd.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
