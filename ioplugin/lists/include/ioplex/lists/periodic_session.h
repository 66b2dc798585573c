// IoplexXPrnInfoPeriodic: what the periodic sessions (discovery, setup assistant) share.
//
// A subclass reads its parameter, then calls Start from its constructor: the run-loop event
// when the host gave a notify callback, then the lookup thread running Lookup. Every pass
// hands its result to Publish, which runs the host's filter, stores the result as XML data
// under the thread's lock and notifies the host at most once per pass and at least 60 ticks
// apart. Without a notify callback Start returns after the first result.
//
// Threads: the host's thread constructs, calls GetList and deletes; the lookup thread runs
// Lookup, Publish and the filter callback. A subclass's destructor calls Stop first, so the
// lookup thread never runs on a half-destroyed session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ioplex/lists/info_session.h"
#include "ioplex/lists/run_loop_event.h"
#include "ioplex/thread.h"
#include "plat/value.h"

class mDNSClient;

class IoplexXPrnInfoPeriodic : public IoplexXPrnInfoRoot {
 public:
  explicit IoplexXPrnInfoPeriodic(long type) : IoplexXPrnInfoRoot(type) {}
  ~IoplexXPrnInfoPeriodic() override;

  PlatRef GetList() override;
  int32_t IOCTL(long, void*) override { return -1; }
  bool IsValid() override { return type_ != 0; }

  // Read by tests.
  uint32_t SearchedInterfaces() const { return searched_.load(); }
  long PassCount() const { return scanCount_.load(); }

 protected:
  static constexpr uint32_t kTicksPerSecond = 60;

  // The lookup thread's work: passes until Closing, each ending in Publish.
  virtual void Lookup() = 0;
  // One pass over the searched interfaces; facade is null without TCP/IP.
  virtual void Pass(mDNSClient* facade) = 0;
  virtual plat::Value BuildResult() const = 0;

  // What every periodic record carries; true when the plug-in path was taken.
  bool ReadSearch(int32_t intervalSeconds, IoplexXPrnInfoNotifyProc notify, void* notifyData,
                  IoplexXPrnInfoFilterProc filter, void* filterData, const char* pluginPath);
  // Null, empty or too long leaves the path as it was.
  bool SetPluginPath(const char* path);
  bool Start();
  // Ends the lookup thread and drops the event; safe to call more than once.
  void Stop();
  // Pass, Publish and wait the interval until Closing; browses DNS-SD with flags for TCP/IP.
  void RunPasses(int dnssdFlags);
  void Publish(plat::Value result);
  bool WaitTicks(uint32_t ticks);  // false when a close came first
  bool Closing() const { return thread_ && thread_->IsCloseRequested(); }

  long type_ = 0;
  XThread* thread_ = nullptr;
  std::atomic<uint32_t> searched_{0};
  std::atomic<long> scanCount_{0};
  uint32_t intervalTicks_ = 300;
  bool commonModes_ = false;
  IoplexXPrnInfoNotifyProc notify_ = nullptr;
  void* notifyData_ = nullptr;
  IoplexXPrnInfoFilterProc filter_ = nullptr;
  void* filterData_ = nullptr;
  char path_[256] = {};

 private:
  static void* LookupPrinterThread(void* self) noexcept;
  static void Notified(void* self);
  void Notify();

  plat::Value returned_;
  plat::Value stored_;  // XML data of the published result, under the thread's lock
  std::unique_ptr<XRunLoopEvent> event_;
  uint32_t lastNotify_ = 0;
  bool notified_ = false;
  bool unwritableLogged_ = false;  // the lookup thread's own
};
