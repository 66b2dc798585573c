// The benchmark's network printers, in a child process so that their CPU counts for neither
// side: per printer a KXPC responder, an SNMP agent on port 161 answering what both sides ask
// (device type and description, the 1284 device ID, our status and device-ID objects), and a
// raw print port on 9100 that takes connections. All on the private network's 10.77.0.x.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace discbench {

std::string PrinterModel(int i);     // "PX-100", "PX-101", ...
std::string PrinterDeviceID(int i);  // its IEEE 1284 device ID

class NetPrinters {
 public:
  // Forks; call while the process has one thread. answerTime: how long a printer's SNMP agent
  // takes per request (one at a time), as a printer's processor would.
  NetPrinters(int count, std::chrono::microseconds answerTime);
  ~NetPrinters();
  NetPrinters(const NetPrinters&) = delete;
  NetPrinters& operator=(const NetPrinters&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int count() const { return count_; }

 private:
  int count_;
  std::chrono::microseconds answerTime_;
  pid_t pid_ = -1;
  int control_ = -1;  // closing it ends the child
  std::string error_;
};

}  // namespace discbench
