// A program that starts another and ends at once, as the wizard does when it hands a program
// off and quits: argv[1] is "detached" or "attached", argv[2] the program, the rest its
// arguments. Prints the started program's pid. Its loop and the handle go away at exit.
#include <cstdio>
#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/runloop.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  plat::LaunchSpec spec;
  spec.detached = std::string(argv[1]) == "detached";
  spec.path = argv[2];
  spec.args = std::vector<std::string>(argv + 3, argv + argc);
  auto p = plat::Process::start(spec, {}, plat::RunLoop::current());
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().message.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(p->pid()));
  return 0;
}
