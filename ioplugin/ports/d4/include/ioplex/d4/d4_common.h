// The IEEE 1284.4 channel engine: packet mode, up to five named service channels with
// credit flow, over a link that offers a control pipe and a data pipe. One worker thread
// does all pipe traffic; callers post a request on their channel and wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ioplex/d4/channel_queues.h"
#include "ioplex/d4/link_format.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

// The link the engine runs over. Read answers what has arrived (possibly nothing) without
// waiting long; KillIO ends a transfer that hangs.
class OVD4CommonLM {
 public:
  OVD4CommonLM() = default;
  virtual ~OVD4CommonLM() = default;
  OVD4CommonLM(const OVD4CommonLM&) = delete;
  OVD4CommonLM& operator=(const OVD4CommonLM&) = delete;

  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual void* GetCtrlCH() = 0;
  virtual void* GetDataCH() = 0;
  virtual void* GetMultiInterfaceSession() { return nullptr; }
  virtual int Write(void* handle, const void* data, int64_t* length) = 0;
  virtual int Read(void* handle, void* buffer, int64_t* length) = 0;
  virtual int WriteWithTimeout(void* handle, const void* data, int64_t* length, uint32_t /*ms*/) {
    return Write(handle, data, length);
  }
  virtual int ReadWithTimeout(void* handle, void* buffer, int64_t* length, uint32_t /*ms*/) {
    return Read(handle, buffer, length);
  }
  virtual void KillIO() = 0;
  virtual bool IsCancel() = 0;
  virtual bool IsNeedD4OrvekExitCommand() { return true; }
  virtual bool IsNeedD4ExitCommand() { return true; }
  virtual bool IsStopWriteData() { return false; }
  // The KXD4 engine's: pipes aborted, the printer soft-reset when reset is set.
  virtual int Abort(bool /*write*/, bool /*read*/, bool /*reset*/) {
    KillIO();
    return 0;
  }
  virtual uint32_t GetKXD4DDSSize() { return 0; }
};

struct _ChannelInfo {
  enum State : uint8_t { kFree = 0, kNeedSocketID = 1, kNeedOpen = 2, kOpen = 3, kClosing = 4 };
  enum Request : uint8_t { kNone = 0, kOpenRequest = 1, kCloseRequest = 2, kWriteRequest = 3, kReadRequest = 4 };

  _ChannelInfo* next = nullptr;
  std::atomic<_ChannelInfo*> self{nullptr};
  int slot = -1;  // -1 for the transaction record
  void* pipe = nullptr;
  std::atomic<uint8_t> socketId{0};
  uint8_t presetSocketId = 0;
  // Worker's own: credit and sizes change only on its thread once the channel opens.
  uint16_t sendCredit = 0;
  uint16_t recvCredit = 0;
  std::atomic<uint16_t> hostToPrinter{0};
  std::atomic<uint16_t> printerToHost{0};
  std::atomic<uint8_t> state{kFree};
  std::atomic<bool> callerInside{false};
  std::atomic<int32_t> error{0};
  CThread replyLock{1};
  std::mutex callMutex;  // one call at a time per channel
  uint32_t creditBackoff = 0;
  bool everyPacketEnds = false;
  bool receiveAlwaysEnds = false;
  bool multiPacket = false;
  uint16_t askHostToPrinter = 0;
  uint16_t askPrinterToHost = 0;
  ReplyRingQueue queue;
  // Buffered channels: the send ring, guarded by replyLock; the worker sends its slots.
  RingQueueD4* ring = nullptr;
  RingQueueD4* orphan = nullptr;  // a ring let go while the worker still sends from it
  int flushMode = 0;
  std::atomic<bool> sendWanted{false};
  std::atomic<bool> sending{false};
  XGTimerValue lastWake{};
  char name[d4::kMaxServiceName + 1] = {};

  // Guarded by the engine's request lock.
  uint8_t request = kNone;
  uint32_t generation = 0;  // a caller that gave up withdraws its request by it
  uint32_t completed = 0;   // the generation the worker last completed
  int32_t result = 0;
  XGTimerValue deadline{};
  const uint8_t* writeData = nullptr;
  int64_t writeRemaining = 0;  // -1: an empty end-of-message packet
  int64_t written = 0;
  bool writeEnd = false;
};

class OVD4Common {
 public:
  static constexpr int kSlotCount = 5;
  OVD4Common(OVD4CommonLM* link, int type);
  virtual ~OVD4Common();
  OVD4Common(const OVD4Common&) = delete;
  OVD4Common& operator=(const OVD4Common&) = delete;

  virtual int Open(uint32_t ms);
  virtual int Close();
  virtual int OpenChannel(void** handle, const char* name, uint32_t ms, int64_t bufferBytes, bool largePacket,
                          int flushMode, bool everyPacketEnds);
  virtual int CloseChannel(void* handle);
  virtual int WriteChannel(void* handle, const void* data, int64_t* length, bool end, uint32_t ms);
  virtual int WriteChannelBuffer(void* handle, const void* data, int64_t* length, bool end);
  virtual int FlushChannelBuffer(void* handle);
  virtual int ReadChannel(void* handle, void* buffer, int64_t* length, int* end, uint32_t ms);
  virtual int GetPacketSize(void* handle, int32_t* write, int32_t* read);
  virtual uint32_t GetBusTimeoutMilliSec() const { return busTicks_ * 1000 / 60; }

  bool LinkFailed() const { return linkFailed_.load(std::memory_order_acquire) != 0; }

 private:
  static void* WorkerEntry(void* self) noexcept;
  int OpenAttempt(uint32_t ms, bool* retry);
  void WorkerLoop();
  _ChannelInfo* Valid(void* handle);
  struct WriteArgs {
    const uint8_t* data = nullptr;
    int64_t remaining = 0;
    bool end = false;
  };
  int RunRequest(_ChannelInfo* c, uint8_t request, XGTimerValue deadline, bool ownDeadline,
                 const WriteArgs* write = nullptr, int64_t* written = nullptr);
  static constexpr uint32_t kAnyGeneration = UINT32_MAX;  // whatever request is pending
  void Complete(_ChannelInfo* c, uint32_t generation, int32_t result);
  void Serve(_ChannelInfo* c);
  void FreeRecord(_ChannelInfo* c);
  void ResetRecords();
  void ServeOpenEngine(uint32_t generation);
  void ServeCloseEngine(uint32_t generation);
  int Handshake();
  void StepOpenChannel(_ChannelInfo* c, uint32_t generation);
  int CloseOne(_ChannelInfo* c);
  void StepWrite(_ChannelInfo* c, uint32_t generation, XGTimerValue deadline);
  void StepRead(_ChannelInfo* c, uint32_t generation, XGTimerValue deadline);
  void StepSendRing(_ChannelInfo* c);
  void StepSendRingBatched(_ChannelInfo* c);
  void WakeSender(_ChannelInfo* c);
  int GetSendCredit(_ChannelInfo* c);
  int Transaction(const std::vector<uint8_t>& command, uint8_t awaited, uint32_t ms);
  int SendRaw(void* pipe, const uint8_t* data, int64_t length);
  int PipeReadWait(void* pipe, uint32_t ms);
  bool Analyse(d4::PacketReader& reader);
  bool Interpret(const d4::Packet& p);
  _ChannelInfo* BySocket(uint8_t socket);
  void FailLink(const char* why);
  bool TransferStuck();  // the current pipe transfer has taken longer than the bus time-out
  bool Pause(uint32_t ms);  // false on a cancel

  OVD4CommonLM* link_;
  int type_;
  uint32_t busTicks_, transactionMs_, firstCommandMs_, closeMs_, channelCloseMs_;
  bool repeatEnter_;
  bool multiPacketWrites_;
  std::atomic<int32_t> linkFailed_{0};
  std::atomic<uint8_t> engineState_{0};
  XThread worker_{1};
  IoplexTimer timers_;
  _ChannelInfo tx_;
  _ChannelInfo slots_[kSlotCount];
  _ChannelInfo* lastServed_ = nullptr;
  void* ctrl_ = nullptr;
  void* data_ = nullptr;
  d4::PacketReader ctrlReader_;
  d4::PacketReader dataReader_;
  std::vector<uint8_t> writeBuffer_;  // worker's own
  std::vector<uint8_t> readBuffer_;
  uint16_t txCredit_ = 0;
  _ChannelInfo* askingSocketID_ = nullptr;  // worker only: the channel whose GetSocketID waits
  uint8_t awaiting_ = d4::kNoCommand;
  bool txError_ = false;
  uint32_t readBackoff_ = 0;
  std::atomic<bool> workerRunning_{false};
  std::atomic<bool> drainOver_{false};
  std::atomic<bool> drainFailed_{false};
};
