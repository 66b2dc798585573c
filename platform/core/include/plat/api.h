// Visibility of shared-library interfaces. Bundles and plug-ins are built with hidden
// visibility; classes and functions of our shared libraries that they use are marked
// PLAT_API so their type information and entry points are the same object everywhere.
#pragma once

#define PLAT_API __attribute__((visibility("default")))
// Marks the entry symbols of a bundle or plug-in executable (everything else is hidden).
#define OV_EXPORT extern "C" __attribute__((visibility("default")))
