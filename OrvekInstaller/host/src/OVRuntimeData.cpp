/*
 * Keeps the main bundle, its path and its plug-ins path in members from awakeFromWindowFile on;
 * without a bundle both paths are empty strings.
 */
#include "ov/host/OVRuntimeData.h"

OV_REGISTER_CLASS(OVRuntimeData)

void OVRuntimeData::awakeFromWindowFile() {
  mainBundle_ = mainBundle();
  bundlePath_ = bundlePath();
  pluginsPath_ = pluginsPath();
}

std::shared_ptr<plat::Bundle> OVRuntimeData::mainBundle() { return plat::Bundle::main(); }

std::string OVRuntimeData::bundlePath() {
  auto b = mainBundle();
  return b ? b->path() : std::string();
}

std::string OVRuntimeData::pluginsPath() {
  auto b = mainBundle();
  return b ? b->plugInsPath() : std::string();
}
