// The bundle's executable: its classes register themselves when it is loaded.
#include "OVInstall.h"

namespace {
// Keeps the section's objects in the bundle even when nothing else refers to them.
[[maybe_unused]] const auto* const kSectionClass = &typeid(OVInstall);
}  // namespace
