// The installed-driver catalogue as the list sessions ask for it. The catalogue component
// installs its builder at start-up; without one the catalogue is empty.
#pragma once

#include <cstdint>
#include <functional>

#include "plat/value.h"

// A new catalogue dictionary ("InfoPrinterList", ...) for module versions within [minimum,
// maximum] (0: no bound); *pmCount gets the number of its entries, -1 when unknown.
using IoplexCatalogueBuilder =
    std::function<plat::Value(uint32_t minimum, uint32_t maximum, bool skipProbe, long* pmCount)>;

void IoplexSetCatalogueBuilder(IoplexCatalogueBuilder builder);
plat::Value IoplexBuildCatalogue(uint32_t minimum, uint32_t maximum, bool skipProbe, long* pmCount);
