// The link manager of one connection: the link mode, the connection's copy of the I/O
// procs, opening with arbitration retries, cancel and its time-outs, status reporting to
// the host (error callback or status record) and the job-cancel command. Every handler
// reaches the printer only through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "ioplex/address.h"
#include "ioplex/plugin_interfaces.h"
#include "ioplex/io_procs.h"
#include "ioplex/ports/link_numbers.h"
#include "ioplex/status_reply.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexALM;  // I/O module adapter
class IoplexRLM;  // Bonjour LPR interposer

class IoplexHLMCommon {
 public:
  IoplexHLMCommon(long kind);
  virtual ~IoplexHLMCommon() = default;
  int64_t RingQueueTotalSize() const { return ringQueueTotal_; }
  void SetRingQueueTotalSize_MB(long megabytes);

 protected:
  int64_t ringQueueTotal_;
  int64_t ringQueueFloor_;
};

class IoplexHLM : public IoplexHLMCommon {
 public:
  static constexpr uint32_t kDefaultCancelTimeoutTicks = 480;
  static constexpr uint32_t kCloseWaitTicks = 900;
  // The handlers' read wait, until the host or the resynchroniser sets another.
  static constexpr long kDefaultReadTimeoutSec = 20;

  IoplexHLM(long kind, PlatRef addressData, void* hostContext, const Dep_PMIOProcs* procs,
            IoplexErrorCallback callback, void* userData, PlatRef attributeString, const char* modulePath);
  ~IoplexHLM() override;
  IoplexHLM(const IoplexHLM&) = delete;
  IoplexHLM& operator=(const IoplexHLM&) = delete;

  // The real native type of a socket or raw-printing address, found over TCP/IP at the
  // first call. cancelled(context) answers -1 while a cancel of either stage is pending;
  // a non-zero answer is handed back and the resolution runs again at the next call.
  using NativeTypeResolver = int32_t (*)(const IoplexAddress& address, int32_t (*cancelled)(void* context),
                                         void* context, int32_t* resolved);
  static void SetNativeTypeResolver(NativeTypeResolver resolver);

  bool IsReady() const { return ready_; }
  IoplexLinkMode LinkMode() const { return linkMode_; }

  // Attribute keys: name is what follows "Supports ORVEK Printer ", or a whole key when
  // prefixed is false. The value's type belongs to the key.
  int32_t SetAttribute(const char* name, const void* value, bool prefixed = true);
  int32_t GetAttribute(const char* name, void* slot, bool prefixed = true);

  // Port.
  int32_t Open(_IOMInfo* descriptor);
  int32_t Close();
  int32_t Write(const void* buffer, long* length);
  int32_t Read(void* buffer, long* length);
  int32_t Status(char* status256);
  int32_t KillIO();
  int32_t USBSoftReset();
  bool IsPortOpen() const { return portOpen_.load(); }

  // Cancel and time-outs.
  int32_t SetCancel(int flag);
  int32_t SetCancel2(long seconds);
  void SetCancelTimeout(long seconds);
  bool IsCancel() const { return cancel_.load(); }
  bool IsCancel2() const { return cancel2_.load(); }
  bool IsCancelTimeout();
  void StartTimerIoplexHCloseWait(uint32_t ticks);
  bool IsFiredTimerIoplexHCloseWait();
  void SetOpening(bool opening) { opening_.store(opening); }
  bool IsOpening() const { return opening_.load(); }

  // Reports to the host. ErrorHandlerWithoutNotifyError leaves the link error flag alone.
  int32_t ErrorHandler(int32_t code, const char* status256, PrinterStatusResult* result);
  int32_t ErrorHandlerWithoutNotifyError(int32_t code, const char* status256, PrinterStatusResult* result);
  int32_t LinkError() const { return linkError_.load(); }

  // Job-cancel command: "JH" or "rj", 16-bit little-endian length L (7..38), L bytes.
  int32_t SetupJobCancelCommand(const uint8_t* bytes);
  const uint8_t* GetJHCommand() const;
  const uint8_t* GetRJCommand(long* length) const;
  bool IsSetupJobCancel() const;
  void CleanupJobCancelCommand();
  bool IsJobCancel20() const { return jobCancelType_ != 0; }
  bool IsJobCancel20Type2() const { return jobCancelType_ == kIoplexAttributeJobCancelType2; }
  void SetJobCancelType2();
  void SetProductName(PlatRef productName);
  static bool IsJobCancel20Type2RecoverPrinter(std::string_view productName);

  // Settings.
  void SetManualPacketType(long n);
  int32_t SetD4Mode(long n);
  int32_t SetBlackPrintMode(long code, const void* value);
  void SetOpenStatusMode(long mode);
  void SetDisableWriteStatus(bool flag);
  void SetReadTimeoutSec(long seconds);
  void SetSyncRecvRemoteMode(long mode);
  void SetKeepOpen(bool flag) { keepOpen_.store(flag); }

  // Read by the dispatcher and the handlers.
  bool IsKeepOpen() const { return keepOpen_.load(); }
  bool IsCloseRequested() const { return closeRequested_.load(); }
  void SetCloseRequested(bool flag) { closeRequested_.store(flag); }
  void ClearCloseRequested() { closeRequested_.store(false); }
  bool IsForceUniD() const { return forceUniD_; }
  bool IsIndirectLink() const { return indirectLink_.load(); }
  long D4Mode() const { return d4Mode_; }
  long ManualPacketType() const { return manualPacketType_; }
  long BlackPrintMode() const { return blackPrintMode_; }
  long OpenStatusMode() const { return openStatusMode_; }
  bool IsWriteStatusDisabled();
  long ReadTimeoutSec() const { return readTimeoutSec_.load(); }
  long SyncRecvRemoteMode() const { return remoteResyncMode_; }
  int32_t ArbitrationTimeout() const { return arbitrationTimeout_.load(); }
  int32_t AppendDelayTimeout() const { return appendDelayTimeout_; }
  uint32_t AttributeBits() const { return attributeBits_; }
  // The bits came from the connection's attribute string alone, not from the address.
  bool IsAttributeFromStringOnly() const { return attributeFromStringOnly_; }
  uint32_t JobCancelType() const { return jobCancelType_; }
  const _IOMInfo& Descriptor() const { return descriptor_; }
  IoplexStatusRecord* StatusRecord() const { return statusRecord_; }
  int32_t NativeType() const { return nativeType_; }
  bool IsUSBAddress() const { return transport_ == IoplexLinkTransport::kUSB; }
  bool IsBonjourLPR() const { return transport_ == IoplexLinkTransport::kBonjourLPR; }
  // The host gave its own I/O procs table.
  bool IsHostProcsGiven() const { return hostProcsGiven_; }
  bool IsUSBSharingRemoteIO() const { return usbSharingRemoteIO_; }
  bool IsTestSaveQuit() const { return testSaveQuit_; }

  // A handler that stopped writing because of a cancel or a failure says so here; Open
  // clears it.
  void SetWriteAborted(bool flag) { writeAborted_.store(flag); }
  bool IsWriteAborted() const { return writeAborted_.load(); }

  // The write status checks of the handlers run one at a time under the link manager's
  // lock, and SetDisableWriteStatus waits for a running one. Inside the scope the setting
  // is read without taking the lock again; a host callback reached from inside the check
  // may change it on the same thread without waiting for itself.
  class WriteStatusScope {
   public:
    explicit WriteStatusScope(IoplexHLM* linkManager);
    ~WriteStatusScope();
    WriteStatusScope(const WriteStatusScope&) = delete;
    WriteStatusScope& operator=(const WriteStatusScope&) = delete;
    bool IsWriteStatusDisabled() const;

   private:
    IoplexHLM* lm_;
    bool locked_ = false;
  };

 private:
  int32_t DelayedInitialize(const char* name, const void* value);
  static int32_t ResolutionCancelled(void* self);
  int32_t OpenAndRetry();
  int32_t GetIOMInfo(_IOMInfo* descriptor);
  int32_t Report(int32_t code, const char* status256, PrinterStatusResult* result, bool markLinkError);
  int32_t UpdateStatusRecord(int32_t code, const char* status256, PrinterStatusResult* result);
  int32_t ProcsSetAttribute(const std::string& key, const void* value);
  int32_t ProcsGetAttribute(const std::string& key, void* slot);
  void ReleaseAll();

  _IOMInfo descriptor_{};
  void* procsContext_ = nullptr;
  void* savedHostContext_ = nullptr;
  Dep_PMIOProcs procs_{};
  const Dep_PMIOProcs* hostProcs_ = nullptr;
  uint32_t attributeBits_ = 0;
  uint32_t jobCancelType_ = 0;
  IoplexALM* adapter_ = nullptr;
  IoplexRLM* interposer_ = nullptr;
  IoplexLinkMode linkMode_ = kIoplexLinkModeNone;
  long manualPacketType_ = 1;
  long d4Mode_ = -1;
  std::atomic<uint32_t> cancelTimeout_{kDefaultCancelTimeoutTicks};
  std::atomic<uint32_t> cancel2Timeout_{0};
  CThread* lock_ = nullptr;
  IoplexTimer* timers_ = nullptr;
  IoplexAddress address_;
  plat::Value addressData_;
  IoplexErrorCallback callback_ = nullptr;
  IoplexStatusRecord* statusRecord_ = nullptr;
  void* userData_ = nullptr;
  std::atomic<int32_t> linkError_{0};
  std::atomic<int32_t> arbitrationTimeout_{-1};
  int32_t appendDelayTimeout_ = 0;
  long blackPrintMode_ = 0;
  std::atomic<uint32_t> closeWaitDeadline_{0};
  std::atomic<long> readTimeoutSec_{kDefaultReadTimeoutSec};  // the resynchroniser lowers it while the read side reads it
  long remoteResyncMode_ = 0;
  long openStatusMode_ = 0;
  int32_t nativeType_ = 0;

  bool writeStatusDisabled_ = false;
  std::atomic<std::thread::id> writeStatusOwner_{};
  std::atomic<bool> writeAborted_{false};
  std::atomic<bool> keepOpen_{false};
  std::atomic<bool> portOpen_{false};
  std::atomic<bool> closeRequested_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> cancel2_{false};
  bool ready_ = false;
  std::atomic<bool> opening_{false};
  bool hostProcsGiven_ = false;
  std::atomic<bool> indirectLink_{false};
  // The native type as the link treats it; a late resolution may turn it into USB sharing.
  std::atomic<IoplexLinkTransport> transport_{IoplexLinkTransport::kOther};
  bool usbSharingRemoteIO_ = false;
  bool forceUniD_ = false;
  bool descriptorCached_ = false;
  bool testSaveQuit_ = false;
  // A write status check and a Status on another host thread may report at once.
  std::atomic<bool> errorNotified_{false};
  std::atomic<bool> jobCancelNotified_{false};
  bool attributeFromStringOnly_ = false;
  bool d4ResetSent_ = false;
  // The late resolution runs once however many threads call in; the procs table and its
  // context change only under procsMutex_ held alone, every call through them shares it.
  std::atomic<bool> delayedInitDone_{false};
  std::mutex delayedInitMutex_;
  std::shared_mutex procsMutex_;
  bool packetType5or7_ = false;

  uint8_t jhCommand_[64] = {};
  uint8_t rjCommand_[64] = {};
};
