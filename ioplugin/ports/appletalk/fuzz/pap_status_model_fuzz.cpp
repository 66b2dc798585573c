// Printer models read from status texts that come over the network: the length byte may
// claim more than the buffer holds, the digits may be anything. The model stays within its
// 64 bytes and is terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ioplex/pap/pap_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OVPAPPort* port = [] {
    auto* p = new OVPAPPort;
    plat::Value table = plat::Value::array();
    for (const char* s : {"42", "PP-42", "4A", "PP-4A"}) table.append(plat::Value::string(s));
    p->SetPagePrinterTable(table);
    return p;
  }();
  uint8_t status[256] = {};
  std::memcpy(status, data, size < sizeof status ? size : sizeof status);
  char model[OVPAPPort::kModelSize + 1];
  model[OVPAPPort::kModelSize] = 0x7F;  // a canary past the end
  if (port->GetPrinterModel(status, model) == 0 && (std::strlen(model) == 0 || std::strlen(model) > 63)) __builtin_trap();
  if (model[OVPAPPort::kModelSize] != 0x7F) __builtin_trap();
  char id[3];
  if (port->GetPagePrinterNameID(status, id) == 0 && std::strlen(id) != 2) __builtin_trap();
  return 0;
}
