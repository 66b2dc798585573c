// Stand-in for the maker's fax utility: it records how it was started and, when asked, stays
// open until the test lets it go.
//   OV_FAX_ARGV_FILE   record of every run (see sim/argv_record.h)
//   OV_FAX_HOLD_FILE   when set, the utility runs until this file exists (at most 30 s)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/argv_record.h"

int main(int argc, char** argv) {
  if (!sim::recordArgv("OV_FAX_ARGV_FILE", argc, argv)) {
    std::fprintf(stderr, "fax utility: cannot write the record\n");
    return 1;
  }
  if (const char* hold = std::getenv("OV_FAX_HOLD_FILE"))
    for (int i = 0; i < 600 && access(hold, F_OK) != 0; ++i) usleep(50000);
  return 0;
}
