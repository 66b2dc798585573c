// A host that links none of our libraries: it opens the plug-in executable given, creates an
// instance through the plug-in's factory, and prints the files mapped into the process, so the
// install test can tell where each of our libraries came from.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kPlugInType = "0A4EA960-53B8-11D6-9E3D-003065F95C1E";
using Factory = void* (*)(void*, void*);
using UUIDFromString = void* (*)(const char*);
using Release = void (*)(void*);
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ov_install_probe PLUGIN-EXECUTABLE FACTORY\n");
    return 2;
  }
  void* h = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], ::dlerror());
    return 1;
  }
  // The reference functions come from the plug-in's own copy of the core library.
  auto factory = reinterpret_cast<Factory>(::dlsym(h, argv[2]));
  auto uuid = reinterpret_cast<UUIDFromString>(::dlsym(h, "PlatUUIDCreateFromString"));
  auto release = reinterpret_cast<Release>(::dlsym(h, "PlatRelease"));
  if (!factory || !uuid || !release) {
    std::fprintf(stderr, "the plug-in lacks its factory or the reference functions\n");
    return 1;
  }
  void* type = uuid(kPlugInType);
  void* instance = factory(nullptr, type);
  release(type);
  if (!instance) {
    std::fprintf(stderr, "the factory made no instance\n");
    return 1;
  }
  std::printf("instance made\n");
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return 1;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) std::fputs(line, stdout);
  std::fclose(maps);
  std::fflush(stdout);
  return 0;
}
