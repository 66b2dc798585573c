// Printer bytes cut into reads by the input's own first bytes: the collector must stay within
// its cap and answer only a serial number that the bytes hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ioplex/lists/serial_number_collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = 1 + data[0] % 64;
  SerialNumberCollector c;
  const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 1; at < size; at += cut) c.Feed(data + at, std::min(cut, size - at));
  if (c.state() == SerialNumberCollector::State::Answered) {
    if (c.serial().empty() || all.find("@OJL ANSWER SERIALNUMBER=" + c.serial() + "\r\n") == std::string::npos) abort();
  } else if (!c.serial().empty()) {
    abort();
  }
  return 0;
}
