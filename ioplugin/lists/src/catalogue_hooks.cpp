/*
 * Builds the printer catalogue for a version range with the builder that was set, or with
 * IoplexIPMAuto when there is none; the builder is copied under the mutex and run outside it, so a
 * long build does not hold up a change of builder.
 */
#include "ioplex/lists/catalogue_hooks.h"

#include <mutex>

#include "ioplex/catalogue/ipm_auto.h"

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
  if (builder) return builder(minimum, maximum, skipProbe, pmCount);
  plat::Value catalogue;
  int64_t count = -1;
  {
    IoplexIPMAuto build(minimum, maximum, &catalogue, &count,
                        skipProbe ? IoplexIPMAuto::Probe::Skip : IoplexIPMAuto::Probe::Ask,
                        IoplexIPMAuto::Purpose::Full);
  }
  if (pmCount) *pmCount = static_cast<long>(count);
  return catalogue;
}
