// SNMP replies come from the network: the decoder, the request-id locator and the OID
// text parser must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ioplex/net/snmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int n = static_cast<int>(size > 4096 ? 4096 : size);
  SNMPPacket packet;
  for (unsigned char bare : {0, 1}) {
    if (packet.Decode(bytes, n, bare) == 0) {
      for (int i = 0; i < kSNMPMaxBindings; ++i) {
        const IoplexsnmpBinding* b = packet.GetBinding(i);
        if (!b) break;
        CompareOIDStrAndOID(b->text, b->subids, b->count);
      }
    }
    const uint8_t* id = SNMPPacket_GetRequestID(bytes, n, bare);
    SNMPPacket_CompareRequestID(id, id);
  }
  const std::string text(bytes, static_cast<size_t>(n));
  int subids[kSNMPMaxSubIDs];
  const int count = SNMPStrToOID(text.c_str(), 1, subids);
  if (count > 0) CompareOIDStrAndOID(text.c_str(), subids, count);
  return 0;
}
