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

#include "ioplex/lists/info_session.h"
#include "ioplex/lists/run_loop_event.h"
#include "ioplex/thread.h"
#include "plat/value.h"

class mDNSClient;

class IoplexXPrnInfo : public IoplexXPrnInfoRoot {
 public:
  IoplexXPrnInfo(long type, void* parameter);
  ~IoplexXPrnInfo() override;

  PlatRef GetList() override;
  int32_t IOCTL(long, void*) override { return -1; }
  bool IsValid() override { return type_ != 0; }

  // The requested bits whose I/O plug-in file exists under the system root.
  static uint32_t CheckIoplexXPrnInfoExistIOMPlugin(uint32_t bits);
  uint32_t GetSupportInterfaceSelector(const plat::Value& catalogue) const;

  // Tests: the per-interface builders every session runs (default: the real ones).
  struct Builders {
    std::function<void(const plat::Value& catalogue, plat::Value& result)> usb, firewire, appletalk, test;
    std::function<void(const plat::Value& catalogue, plat::Value& result, mDNSClient* facade, XThread* stop)> tcpip;
  };
  static void SetBuildersForTesting(Builders builders);

  // Read by tests.
  uint32_t SearchedInterfaces() const { return searched_.load(); }
  long PassCount() const { return scanCount_.load(); }

 private:
  static void* LookupPrinterThread(void* self) noexcept;
  static void Notified(void* self);
  void Lookup();
  void LookupPrinterThread_Sub();
  void LookupPrinterThread_Browse(mDNSClient* facade);
  void Publish(plat::Value result);
  void Notify();
  bool WaitTicks(uint32_t ticks);  // false when a close came first
  bool Closing() const { return thread_ && thread_->IsCloseRequested(); }
  plat::Value BuildResult() const;
  bool ReadParameter(long type, void* parameter);
  bool Start();

  long type_ = 0;
  uint32_t dnssdFlags_ = 0;
  plat::Value catalogue_;
  plat::Value returned_;
  plat::Value stored_;  // XML data of the published result, under the thread's lock
  plat::Value arrays_[5];  // USB, FireWire, AppleTalk, TCP/IP, test
  XThread* thread_ = nullptr;
  uint32_t interfaces_ = 15;
  std::atomic<uint32_t> searched_{0};
  std::atomic<long> scanCount_{0};
  long pmCount_ = -1;
  uint32_t minimum_ = 0, maximum_ = 0;
  uint32_t intervalTicks_ = 300;
  bool skipProbe_ = false;
  bool commonModes_ = false;
  bool builtCatalogue_ = false;
  std::unique_ptr<XRunLoopEvent> event_;
  IoplexXPrnInfoNotifyProc notify_ = nullptr;
  void* notifyData_ = nullptr;
  IoplexXPrnInfoFilterProc filter_ = nullptr;
  void* filterData_ = nullptr;
  uint32_t lastNotify_ = 0;
  bool notified_ = false;
  char path_[256] = {};
  Builders builders_;
};
