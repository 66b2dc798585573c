// Loopback KXPC printers for the network lists: a printer as the responder plays it, and
// the addresses the browse goes to.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "kxpc_responder.h"

namespace lists_test {

// An idle printer of this model on a loopback address; last is its MAC address's last byte.
inline sim::KxpcResponder::Printer Kxpc(const char* address, uint8_t last, const char* model) {
  sim::KxpcResponder::Printer p;
  p.address = address;
  p.mac = {0x00, 0x80, 0x77, 0x00, 0x00, last};
  p.model = model;
  p.status = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n', 'S', 'T', ':', '0', '4', ';', 0x0C};
  return p;
}

inline in_addr IP(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

}  // namespace lists_test
