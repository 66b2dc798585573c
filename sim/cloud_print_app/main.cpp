// Stand-in for the outside cloud print application: it records how it was started and quits,
// after a while when told to.
//   OV_CLOUD_PRINT_ARGV_FILE   record of every run (see sim/argv_record.h)
//   OV_CLOUD_PRINT_STAY_MS     how long it stays open (default 0, at most a minute)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/argv_record.h"

int main(int argc, char** argv) {
  if (!sim::recordArgv("OV_CLOUD_PRINT_ARGV_FILE", argc, argv)) {
    std::fprintf(stderr, "Orvek Connect: cannot write the record\n");
    return 1;
  }
  const char* stay = std::getenv("OV_CLOUD_PRINT_STAY_MS");
  long ms = stay ? std::strtol(stay, nullptr, 10) : 0;
  if (ms > 0) usleep(static_cast<useconds_t>(std::min(ms, 60000L)) * 1000);
  return 0;
}
