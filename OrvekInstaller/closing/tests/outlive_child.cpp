// Starts the program in argv[1] (with the rest as its arguments) as an outside program and
// ends at once, as the wizard does when it quits right after such a start.
#include <cstdio>

#include "ov/closing/outside_program.h"
#include "plat/runloop.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  plat::RunLoop::setMainToCurrent();
  auto started = ov::startOutsideProgram(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  return 0;
}
