// A TXT record off the network: its wire form read by avahi into pairs as the resolver does,
// then the plug-in's TXT rules over them. Values taken obey their bounds.
#include <avahi-common/strlst.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/avahi_txt.h"
#include "ioplex/dnssd/dns_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(data, size, &list) != 0) return 0;
  DNSSDResolved record;
  record.type = "_printer._tcp.";
  record.hasTXT = true;
  record.txt = TXTPairsOfAvahiList(list);
  avahi_string_list_free(list);
  for (const char* key : {"product", "mdl", "rp", "ty", "usb_MFG", "usb_MDL", "usb_CMD", "usb_CLS", "usb_DES"}) {
    const plat::Value v = AnalyzeTXTRecord(record, key);
    if (v.isNull()) continue;
    if (v.kind() != plat::ValueKind::String) std::abort();
    const size_t bound = std::string(key) == "product" ? 71 - 8 : 254;
    if (v.str().size() > bound) std::abort();
  }
  const plat::Value id = CreateDeviceIDFromTXTRecord(record);
  if (!id.isNull() && (id.kind() != plat::ValueKind::String || id.str().empty() || id.str().back() != ';')) std::abort();
  // The host rule on names of the same origin.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)CreateHostNameFromTXTRecord(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
