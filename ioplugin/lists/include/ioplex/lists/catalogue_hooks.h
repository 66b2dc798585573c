// The installed-driver catalogue as the list sessions ask for it: the installed drivers'
// catalogue, or what a test sets in its place.
#pragma once

#include <cstdint>
#include <functional>

#include "plat/value.h"

// A new catalogue dictionary ("InfoPrinterList", ...) for module versions within [minimum,
// maximum] (0: no bound); *pmCount gets the number of its entries, -1 when unknown.
using IoplexCatalogueBuilder =
    std::function<plat::Value(uint32_t minimum, uint32_t maximum, bool skipProbe, long* pmCount)>;

// Tests: an empty builder restores the installed drivers' catalogue.
void IoplexSetCatalogueBuilder(IoplexCatalogueBuilder builder);
plat::Value IoplexBuildCatalogue(uint32_t minimum, uint32_t maximum, bool skipProbe, long* pmCount);
