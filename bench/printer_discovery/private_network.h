// A network of the benchmark's own: a new network namespace whose loopback also carries
// 10.77.0.0/24, so that agents may take port 161 on fifty addresses without touching the host.
#pragma once

#include <string>

namespace discbench {

// Moves the calling process (still single-threaded) into a new network namespace with lo up
// and 10.77.0.0/24 local. Empty on success, else why it could not.
std::string EnterPrivateNetwork();

// 10.77.0.(i + 1), i < 200.
std::string PrinterAddress(int i);
// Where the KXPC browse goes: the responder's stand-in for the broadcast.
inline constexpr const char* kBrowseAddress = "10.77.0.250";

}  // namespace discbench
