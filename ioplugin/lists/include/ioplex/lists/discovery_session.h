// IoplexXPrnInfo: the periodic printer search behind list types 1, 2, 5, 10, 11 and 10001.
//
// One lookup thread settles the catalogue, narrows the interfaces to those some installed
// driver supports, then repeats passes over USB, FireWire, AppleTalk and TCP/IP until Close.
// Every pass publishes one result ("InfoPrinterList", "InfoScanCount", "InfoPMCount") as XML
// data under the thread's lock, also when nothing is left to search; with a notify callback
// the host is called on the run loop of the thread that opened the session, at most once per
// pass and at least 60 ticks apart. Without one, Open returns after the first result.
//
// Threads: the host's thread constructs, calls GetList and deletes; the lookup thread runs
// the builders and the filter callback. Deleting ends the lookup thread within about 100 ms,
// also while it waits for a first KXPC or DNS-SD browse. The notify callback may delete the
// session (through Close) from inside the notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ioplex/lists/periodic_session.h"
#include "ioplex/thread.h"
#include "plat/value.h"

class mDNSClient;

class IoplexXPrnInfo : public IoplexXPrnInfoPeriodic {
 public:
  IoplexXPrnInfo(long type, void* parameter);
  ~IoplexXPrnInfo() override;

  // The requested bits whose I/O plug-in file exists under the system root.
  static uint32_t CheckIoplexXPrnInfoExistIOMPlugin(uint32_t bits);
  uint32_t GetSupportInterfaceSelector(const plat::Value& catalogue) const;

  // Tests: the per-interface builders every session runs (default: the real ones).
  struct Builders {
    std::function<void(const plat::Value& catalogue, plat::Value& result)> usb, firewire, appletalk, test;
    std::function<void(const plat::Value& catalogue, plat::Value& result, mDNSClient* facade, XThread* stop)> tcpip;
  };
  static void SetBuildersForTesting(Builders builders);

 private:
  void Lookup() override;
  void Pass(mDNSClient* facade) override;
  plat::Value BuildResult() const override;
  bool ReadParameter(long type, void* parameter);

  uint32_t dnssdFlags_ = 0;
  plat::Value catalogue_;
  plat::Value arrays_[5];  // USB, FireWire, AppleTalk, TCP/IP, test
  uint32_t interfaces_ = 15;
  long pmCount_ = -1;
  uint32_t minimum_ = 0, maximum_ = 0;
  bool skipProbe_ = false;
  bool builtCatalogue_ = false;
  Builders builders_;
};
