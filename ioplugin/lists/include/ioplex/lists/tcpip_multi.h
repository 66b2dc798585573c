// IoplexITCPIPMulti: asks many network printers at once over SNMP, one non-blocking UDP socket
// per address family and one poll over all of them, and writes each answer into its printer's
// entry (status, the "cd" command reply, a page printer's serial number or the device ID).
//
// A reply counts only when it comes from the socket address its request went to. A target is
// given up after a send error or a bad reply; nothing is reported but the entries' keys.
// Runs on its caller's thread; a close request on the stop thread ends it within one poll.
#pragma once

#include <cstdint>
#include <memory>

#include "ioplex/thread.h"
#include "plat/value.h"

class IoplexITCPIPMulti {
 public:
  enum Kind : int { kStatus = 1, kByPrinterType = 2, kDeviceID = 3 };
  enum Command : int { kCommandStatus = 1, kCommandCD = 2, kCommandPageSerial = 3, kCommandDeviceID = 4 };

  // retryTicks: how long a target waits for its answer before it is asked again.
  IoplexITCPIPMulti(XThread* stop, uint32_t retryTicks);
  virtual ~IoplexITCPIPMulti();
  IoplexITCPIPMulti(const IoplexITCPIPMulti&) = delete;
  IoplexITCPIPMulti& operator=(const IoplexITCPIPMulti&) = delete;

  // entries: mutable printer entries with "IPList"; at most totalTicks in all.
  virtual void Run(int kind, plat::Value& entries, uint32_t totalTicks);

  // The command an entry of this kind gets, 0 for none.
  static int CommandFor(int kind, const plat::Value& entry);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

void AppendInfoIoplexITCPIPMulti(int kind, plat::Value& entries, XThread* stop, uint32_t retryTicks,
                                 uint32_t totalTicks);
