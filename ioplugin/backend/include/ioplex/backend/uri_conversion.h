// Printer URIs of network queues turned into the Bonjour URI of the same printer, so that a
// queue keeps its printer when the printer's address changes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plat/value.h"

inline constexpr size_t kBackendURIBufferSize = 1025;

// Splits "lpd://host[:port][/...]", "socket://..." and "riousbprint://host[:port]/queue[/...]";
// an IPv6 literal is bracketed ("[v1." is skipped, the first '+' names the interface as
// '%'). %20 reads as a blank in every part. Outputs are kBackendURIBufferSize-byte buffers;
// false for another scheme, a missing host or a part that does not fit.
bool SeparateUriAppleTCPIP_IPandPort(const char* uri, char* host, char* port, char* queue);

// The reverse lookup: the printer's full Bonjour name for a service type flag, host, port
// text and queue name, or null. The product asks DNS-SD; tests give their own.
using ReverseBonjourLookup =
    std::function<plat::Value(int typeFlag, const char* host, const char* port, const char* queue, int timeoutMs)>;

// 0 with the Bonjour URI ("dnssd://", or "mdns://" before 10.6) or, for lpd and socket URIs
// whose printer has no Bonjour name, the source unchanged; -1 otherwise, also when the
// answer would not fit the kBackendURIBufferSize-byte destination.
int ConvertPrinterURIToBonjour(const char* source, char* destination, int timeoutMs,
                               const ReverseBonjourLookup& lookup);
// The same through DNS-SD (the plug-in bundle path finds the name tool where one is used).
int ConvertPrinterURIToBonjour(const char* source, char* destination, int timeoutMs);
