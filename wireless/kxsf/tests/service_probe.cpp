// Prints the network services the library sees, one "name type enabled" line each, so a
// test can look from inside a network namespace of its own.
#include <cstdio>

#include "kxsf/network_interface.h"

int main() {
  auto list = KXSFNetworkInterface::NetworkInterfaces();
  if (!list) return 1;
  for (const auto& n : *list)
    std::printf("%s %s %d\n", n->BSDName().c_str(), n->Type().c_str(), n->IsNetworkEnabled() ? 1 : 0);
  return 0;
}
