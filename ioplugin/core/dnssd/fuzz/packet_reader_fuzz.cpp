// The pipe packet reader and the request payload parsers on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "ioplex/dnssd/packet.h"

// Feeds the input to one packet reader in two pieces and runs three payload parsers on each packet
// that comes out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DNSHelperPacketReader reader;
  // A first byte of 50 in 20 bytes gives 50 % 21 = 8, so the 12-byte header arrives in two pieces.
  const size_t split = size ? data[0] % (size + 1) : 0;
  reader.Feed(std::span<const uint8_t>(data, split));
  reader.Feed(std::span<const uint8_t>(data + split, size - split));
  _DNSHelperPacket p;
  while (reader.Next(&p) == DNSHelperPacketReader::Status::Packet) {
    NameScoutNameRequest n;
    ParseNameScoutNameRequest(p.payload, &n, nullptr);
    NameScoutReverseRequest r;
    ParseNameScoutReverseRequest(p.payload, &r, nullptr);
    int32_t ints[2];
    ParseNameScoutIntegers(p.payload, ints, 2, nullptr);
  }
  return 0;
}
