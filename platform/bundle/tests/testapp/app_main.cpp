// Prints what the program knows of its own bundle, one "key=value" line each.
#include <cstdio>

#include "plat/bundle.h"
#include "plat/object.h"

namespace {
class AppClass : public plat::Object {};
OV_REGISTER_CLASS(AppClass)
}  // namespace

int main() {
  auto main = plat::Bundle::main();
  const bool loaded = main->load().ok();
  std::printf("identifier=%s\n", main->identifier().c_str());
  std::printf("path=%s\n", main->path().c_str());
  std::printf("plugins=%s\n", main->plugInsPath().c_str());
  std::printf("title=%s\n", main->localizedString("Title").c_str());
  std::printf("loaded=%d\n", loaded ? 1 : 0);
  std::printf("classbundle=%s\n", plat::ClassRegistry::bundleForClass("AppClass") == main ? "main" : "other");
  return 0;
}
