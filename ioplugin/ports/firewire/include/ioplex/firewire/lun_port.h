// One SBP-2 logical unit of a FireWire printer: open, login and logout, a small pool of
// ORBs, one command per ORB with its data and status block, and bus resets ridden out
// (suspend, reconnect, resume) without failing the transfers in flight.
//
// Threads: every library callback runs on the unit's private run-loop thread; DoTransaction,
// Login, Logout and Cancel come from the callers' threads. Cancel (and Close) wake every
// waiting transfer. A command the printer holds is waited for as long as it holds it: a
// printer out of paper may keep an ORB for hours. An ORB woken without an abort of the task
// set keeps its own copy of the data and stays out of the pool until the printer completes
// it or the login ends, so the printer never touches the caller's memory after the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ioplex/firewire/device_port.h"
#include "ioplex/thread.h"
#include "ioplex/xrunloop.h"
#include "plat/clock.h"
#include "plat/firewire.h"

// The native CPU type the payload rule asks for on systems before 10.7; a setting, since
// this system has no such question to ask. Types up to 267 get the small payload.
int32_t OVFWNativeCPUType();
void OVFWSetNativeCPUType(int32_t type);

enum : int32_t {
  kOVFWResultGeneral = static_cast<int32_t>(0xE00002BC),
  kOVFWResultBusy = static_cast<int32_t>(0xE00002D5),
  kOVFWResultExclusive = static_cast<int32_t>(0xE00002C5),
  kOVFWResultIOError = static_cast<int32_t>(0xE00002CA),
  kOVFWResultNotReady = static_cast<int32_t>(0xE00002D8),
  kOVFWResultBusReset = static_cast<int32_t>(0xE0008020),
};

class OVFWORB : public CThread {
 public:
  enum State : int32_t { kFree = 0, kReserved, kSetUp, kBuilt, kAppended, kCompleted, kSuspended };
  enum Direction : uint32_t { kFromPrinter = 1, kToPrinter = 2 };

  OVFWORB(plat::firewire::Login* login, uint32_t commandTimeout);
  ~OVFWORB() override;

  int InitCheck() override;
  // Copies the command block and the data to be sent; direction 1 from the caller means to the printer.
  virtual int SetupData(const void* command, uint32_t commandLength, void* data, uint32_t dataLength,
                        uint32_t directionFlag);
  virtual int BuildORB();
  virtual void SetImmediateFlag(bool on);
  virtual bool GetImmediateFlag() const;
  virtual void releaseCommandBuffers();
  virtual void SetStatusBlock(const uint8_t* block, int32_t length);
  virtual int GetStatusBlock(uint8_t* buffer, uint32_t* length) const;
  virtual uint32_t GetResidual() const;
  virtual void SetState(int32_t state) { state_ = state; }
  virtual int32_t GetState() const { return state_; }
  virtual void SetError(int32_t error) { error_ = error; }
  virtual int32_t GetError() const { return error_; }
  virtual plat::firewire::Orb* GetORBInterface() const { return orb_.get(); }
  virtual OVFWORB* Next() const { return next_; }
  virtual void SetNext(OVFWORB* next) { next_ = next; }

  // The ORB's own data buffer (4-byte aligned) and what the caller gave.
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(data_.data()); }
  uint32_t DataLength() const { return dataLength_; }
  void* CallerData() const { return callerData_; }
  uint32_t GetDirection() const { return direction_; }
  // Woken without an abort: out of the pool until completed or the login ends. Under the lock.
  bool abandoned = false;

 private:
  std::unique_ptr<plat::firewire::Orb> orb_;
  std::vector<uint8_t> command_;
  std::vector<uint32_t> data_;
  uint32_t dataLength_ = 0;
  void* callerData_ = nullptr;
  uint32_t direction_ = kFromPrinter;
  int32_t state_ = kFree;
  int32_t error_ = 0;
  bool immediate_ = false;
  bool buffersSet_ = false;
  uint8_t status_[32] = {};
  uint32_t statusLength_ = 0;
  OVFWORB* next_ = nullptr;
};

class OVFWLUNPort {
 public:
  OVFWLUNPort(const OVFWService& service, bool exclusiveLogin, uint32_t extraORBs);
  virtual ~OVFWLUNPort();
  OVFWLUNPort(const OVFWLUNPort&) = delete;
  OVFWLUNPort& operator=(const OVFWLUNPort&) = delete;

  virtual int32_t Initialize();
  virtual void Terminate();
  virtual int32_t Open(int32_t arbitrationSeconds);
  virtual void Close();
  virtual int32_t Login();
  virtual int32_t Logout();
  virtual bool IsOpen() const { return open_.load(); }
  virtual bool IsLogin() const { return loggedIn_.load(); }
  // Ends the open under way, or the next one to start when none is; never a later one.
  virtual void CancelOpen() { cancelledOpen_.store(opensEnded_.load()); }
  virtual void CleanupTransaction();
  // On success *dataLength becomes the residual the printer reported.
  virtual int32_t DoTransaction(const void* command, uint32_t commandLength, void* data, uint32_t* dataLength,
                                uint8_t* statusBlock, uint32_t* statusLength, uint32_t directionFlag);
  // 0 when the abort of the task set went through; 0xE00002BC otherwise.
  virtual int32_t Cancel(int abortFlag);
  virtual int32_t GetDeviceID(uint8_t* buffer, uint32_t* length);
  virtual int GetFreeORBIndex();
  virtual int32_t SetupORBData(int index, const void* command, uint32_t commandLength, void* data,
                               uint32_t dataLength, uint32_t directionFlag);
  virtual int32_t TransferORB(int index, uint32_t* residual, uint8_t* statusBlock, uint32_t* statusLength,
                              bool* transactionLockHeld);
  virtual bool IsReconnectFailed() const { return reconnectFailed_.load(); }

  // Library callbacks (on the run-loop thread).
  virtual void LoginCompletion(const plat::firewire::LoginCompleteParams& p);
  virtual void LogoutCompletion(const plat::firewire::LoginCompleteParams& p);
  virtual void StatusNotify(const plat::firewire::NotifyParams& p);
  virtual void UnsolicitedStatusNotify(const plat::firewire::NotifyParams& p);
  virtual void FetchAgentResetCompletion(int32_t status);
  virtual void FetchAgentWriteCompletion(int32_t status);
  virtual void Message(uint32_t type);
  virtual void ManageCompletion(int32_t status);

  uint32_t MaxPayload() const { return maxPayload_; }
  bool ManagementAllowed() const { return managementAllowed_; }
  size_t ORBCount() const { return orbs_.size(); }

 private:
  int32_t AppendORB(OVFWORB* orb, bool enqueue);
  void EnqueueORBList(OVFWORB* orb);
  void DequeueORBList(OVFWORB* orb);
  void CompleteTransferORB(OVFWORB* orb, int32_t result, const uint8_t* status, uint32_t length);
  void SuspendALLORB();
  void ResumeALLORB();
  void FailedALLORB();
  void FreeAbandonedORBs();
  int32_t AllocateNormalORB();
  void DeallocateNormalORB();
  void InitParameter();
  OVFWORB* PoolORB(void* refCon) const;
  // Waits for abandoned callers to leave (Close).
  void WaitForTransfersToLeave();

  OVFWService service_;
  const bool exclusiveLogin_;
  const uint32_t extraORBs_;
  uint32_t maxPayload_ = 2048;
  bool managementAllowed_ = true;
  uint32_t busyOpenLimitTicks_ = 180;

  std::unique_ptr<plat::firewire::LogicalUnit> unit_;
  std::unique_ptr<plat::firewire::Login> login_;
  std::unique_ptr<plat::firewire::ManagementOrb> management_;
  std::unique_ptr<OVFWDevicePort> devicePort_;
  std::unique_ptr<XRunLoop> runLoop_;
  std::unique_ptr<CThread> appendLock_, loginLock_, logoutLock_, transactionLock_;
  std::vector<std::unique_ptr<OVFWORB>> orbs_;
  OVFWORB* pending_ = nullptr;       // under the append lock
  std::atomic<OVFWORB*> lastAppended_{nullptr};  // written under the append lock
  bool initialized_ = false;

  std::atomic<bool> open_{false}, unitOpened_{false}, dispatcherAdded_{false}, closing_{false};
  std::atomic<bool> loggedIn_{false}, loginValid_{false}, fetchAgentRunning_{false};
  std::atomic<bool> reconnecting_{false}, suspended_{false}, reconnectFailed_{false};
  std::atomic<bool> cancelled_{false}, appendInProgress_{false};
  // Each Open is numbered by the opens that ended before it; CancelOpen names one of them.
  std::atomic<uint64_t> opensEnded_{0}, cancelledOpen_{UINT64_MAX};
  std::atomic<bool> abortInProgress_{false}, fetchAgentResetRequested_{false};
  std::atomic<int32_t> fetchAgentWriteStatus_{0};
  std::atomic<uint64_t> abortCount_{0};  // moves when the printer dropped its task set
  std::atomic<int32_t> inTransfer_{0};
  plat::Duration lastRelease_{plat::Duration::min()};  // under the transaction lock
};
