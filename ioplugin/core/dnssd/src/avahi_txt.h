// A resolved service's TXT record as avahi hands it over, read into key and value pairs
// (an entry avahi cannot split is skipped).
#pragma once

#include <avahi-common/strlst.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

std::vector<std::pair<std::string, std::vector<uint8_t>>> TXTPairsOfAvahiList(AvahiStringList* txt);
