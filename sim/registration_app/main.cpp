// Stand-in for the outside registration application: it records how it was started.
//   OV_REGISTRATION_ARGV_FILE   record of every run (see sim/argv_record.h)
#include <cstdio>

#include "sim/argv_record.h"

int main(int argc, char** argv) {
  if (!sim::recordArgv("OV_REGISTRATION_ARGV_FILE", argc, argv)) {
    std::fprintf(stderr, "Orvek Registration: cannot write the record\n");
    return 1;
  }
  return 0;
}
