#include "ioplex/lists/catalogue_hooks.h"

#include <mutex>

namespace {
std::mutex gMutex;
IoplexCatalogueBuilder gBuilder;
}  // namespace

void IoplexSetCatalogueBuilder(IoplexCatalogueBuilder builder) {
  std::lock_guard<std::mutex> lock(gMutex);
  gBuilder = std::move(builder);
}

plat::Value IoplexBuildCatalogue(uint32_t minimum, uint32_t maximum, bool skipProbe, long* pmCount) {
  IoplexCatalogueBuilder builder;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    builder = gBuilder;
  }
  if (pmCount) *pmCount = -1;
  if (!builder) return {};
  return builder(minimum, maximum, skipProbe, pmCount);
}
