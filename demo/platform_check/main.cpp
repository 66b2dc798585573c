// The platform check of `make demo`: bundle, localization, classes by name and the run loop.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/runloop.h"

namespace {

// Opens a bundle, prints its greeting in two languages, loads it, creates its principal class by
// name and waits for a run loop timer. Loading comes before creation because the bundle registers
// the class. A failed step returns through fail(), whose 1 becomes the exit code; the greetings
// are only printed, not compared.
int fail(const std::string& why) {
  std::fprintf(stderr, "platform check failed: %s\n", why.c_str());
  return 1;
}

std::string greetingIn(const plat::Bundle& bundle, const char* lang) {
  // Both variables outrank LANG in the POSIX locale order, so either one left set could override
  // the language chosen here.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", lang, 1);
  return bundle.localizedString("Greeting", std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path =
      argc > 1 ? argv[1] : plat::Bundle::main()->path() + "/../bundles/OVTestBundle.bundle";
  auto opened = plat::Bundle::open(path);
  if (!opened) return fail(opened.error().message);
  const auto& bundle = *opened.value();
  std::printf("bundle %s\n", bundle.identifier().c_str());
  std::printf("  en: %s\n", greetingIn(bundle, "en_US.UTF-8").c_str());
  std::printf("  fr: %s\n", greetingIn(bundle, "fr_FR.UTF-8").c_str());

  if (auto loaded = opened.value()->load(); !loaded) return fail(loaded.error().message);
  auto object = plat::ClassRegistry::create(bundle.principalClass());
  if (!object) return fail("class " + bundle.principalClass() + " was not registered by its bundle");
  std::printf("created %s\n", object->className().c_str());

  auto& loop = plat::RunLoop::current();
  bool fired = false;
  loop.addTimer(std::chrono::milliseconds(20), [&] {
    fired = true;
    loop.stop();
  });
  // Five seconds is only the upper limit: the 20 ms timer stops the loop early, and fired tells
  // that from a timeout.
  loop.runFor(std::chrono::seconds(5));
  if (!fired) return fail("the run loop timer did not fire");
  std::printf("run loop timer fired\n");
  std::printf("platform check passed\n");
  return 0;
}
