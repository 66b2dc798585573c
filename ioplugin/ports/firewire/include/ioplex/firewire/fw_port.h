// The FireWire printer port. OVFWControlPort finds a printer's logical-unit services by GUID,
// builds the unit of its protocol (SBP-2 or PPDT) and forwards every call to it; OVFWPort
// drops and rebuilds the unit after errors and, from OS 10.3 on, at every open.
//
// Threads: one caller makes every call except Cancel and CancelOpen, which may come from
// another thread at any time, also during Close or Terminate: the unit is shared with them,
// so it is freed only when the last of them has left it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ioplex/firewire/match_port.h"
#include "ioplex/firewire/units.h"
#include "ioplex/io_procs.h"
#include "plat/value.h"

using MakeFireWireListCallBack = void (*)(void* context, const _MakeFireWireListCallBackResult* result);

class OVFWControlPort {
 public:
  static constexpr int32_t kNoUnitOpen = static_cast<int32_t>(0xE00002BCu);
  static constexpr int kSearchPasses = 6;
  static constexpr uint32_t kSearchPauseMs = 500;
  static constexpr uint32_t kCancelPollMs = 50;

  OVFWControlPort() = default;
  virtual ~OVFWControlPort();
  OVFWControlPort(const OVFWControlPort&) = delete;
  OVFWControlPort& operator=(const OVFWControlPort&) = delete;

  virtual int32_t Initialize(const plat::Value& guid);  // 0, -1, -27 or the unit's error
  virtual int32_t Terminate();
  virtual int32_t Open();
  virtual int32_t Close(int kill);
  virtual int32_t Cancel();
  virtual int32_t Write(void* buffer, long* length);
  virtual int32_t Read(void* buffer, long* length);
  // A 2-byte big-endian length that counts itself, then the device ID text.
  virtual int32_t GetDeviceID(void* buffer, long* length);
  virtual int32_t Status(char* status256);
  virtual int32_t GetInfo(_IOMInfo* info);
  virtual int32_t SetOperateMode(int32_t mode, uint32_t value);
  virtual int32_t SetArbitrationTimeout(long seconds);
  // The callback gets each printer once; what it keeps it must retain (copy).
  virtual int32_t MakeFireWireList(MakeFireWireListCallBack callback, void* context);
  virtual int32_t ForceUniD();
  virtual void CancelOpen();

  // 0 once ms have passed, -27 as soon as the cancel flag is seen.
  int32_t SleepWithCancel(uint32_t ms);

  uint32_t ProtocolKind() const { return protocol_.load(); }
  bool HasUnit() const { return Unit() != nullptr; }

 protected:
  std::shared_ptr<OVFWSBP2PPDT> Unit() const;
  std::atomic<bool> cancel_{false};

 private:
  void ReleaseServices();

  mutable std::mutex unitMutex_;  // the unit pointer against Cancel from another thread
  // Held shared by a Cancel inside the unit; Terminate waits for those before it frees the
  // unit's parts.
  std::shared_mutex cancelGate_;
  std::shared_ptr<OVFWSBP2PPDT> unit_;
  std::atomic<uint32_t> protocol_{0};
  OVFWService services_[2];
  bool forceUniD_ = false;
  int32_t arbitrationSeconds_ = -1;
};

class OVFWPort : public OVFWControlPort {
 public:
  static constexpr int32_t kOldSystemLimit = 100299;

  OVFWPort();
  ~OVFWPort() override;

  int32_t Initialize(const plat::Value& guid) override;
  int32_t Terminate() override;
  int32_t Open() override;
  int32_t Close(int kill) override;
  int32_t Write(void* buffer, long* length) override;
  int32_t Read(void* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t MakeFireWireList(MakeFireWireListCallBack callback, void* context) override;
  virtual void SetQuickTerminate();

  bool RebuildPending() const { return rebuild_; }

 private:
  int32_t Note(int32_t result);

  plat::Value target_;
  bool rebuild_ = true;
  bool oldSystem_ = false;
  std::atomic<bool> quickTerminate_{false};
  int64_t dropMs_ = 0;  // process-clock time of the last drop of the unit
};
