// One IEEE 1284.4 packet-mode link over a link manager's byte stream: packet mode, the
// socket IDs of one command service and of the data service, their channels, print data
// with credit flow and request/reply exchanges on the command channel.
//
// Threads: every call below may be made from any handler thread; a worker thread does all
// printer I/O. A call posts its request and waits for the worker to clear it (2 ms back-off
// up to 25 ms), so one call of each kind runs at a time. Calls must not be made from the
// worker (none of its own callbacks reach a handler).
// Results: 0 success, -1 failure, unless said.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ioplex/d4/link_format.h"
#include "ioplex/ring_queue.h"
#include "ioplex/status_reply.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHLM;

class IoplexHUSBD4Common {
 public:
  enum Kind : long { kKindControl = 1, kKindMIB = 2 };

  // Without a link manager (the parser's fuzz target) the settings of "any other link" hold.
  IoplexHUSBD4Common(IoplexHLM* linkManager, long kind);
  virtual ~IoplexHUSBD4Common();
  IoplexHUSBD4Common(const IoplexHUSBD4Common&) = delete;
  IoplexHUSBD4Common& operator=(const IoplexHUSBD4Common&) = delete;

  int32_t OpenTransaction();
  int32_t CloseTransaction(unsigned char hard);
  // 0 opened, 1 refused by the printer, -1 failure or cancel.
  int32_t OpenControlTransaction();
  int32_t OpenDataTransaction();
  int32_t CloseControlTransaction();
  int32_t CloseDataTransaction();
  // ticks 0: the bus time-out. A command longer than one command packet holds is refused.
  int32_t ControlTransaction(ControlElement* element, unsigned ticks);
  int32_t WriteTransaction(const char* data, long* length);
  int32_t FlushTransaction();  // 0 all sent, 1 still on its way
  int32_t ReadTransaction(char* buffer, long* length);
  int32_t TabCommon();
  int32_t WriteToFIFO(const char* data, long length);
  int32_t WriteToFIFO(char fill, long count);
  bool IsWriteTimerFired(unsigned ticks);
  void ResetWriteTimer();
  // 0 when the time ran out, -27 at once when closing or (watchCancel) cancelled.
  int32_t ShortWaitTimer(unsigned ms, unsigned stepMs, unsigned char watchCancel);

  // Read by the handlers and tests.
  bool IsFailed() const { return failed_.load() != 0; }
  bool IsPacketMode() const { return packetMode_.load(); }
  bool IsControlOpen() const { return control_.open.load(); }
  bool IsDataOpen() const { return data_.open.load(); }
  bool IsPrinterExit() const { return printerExit_.load(); }
  void SetWriteStop(bool stop) { writeStop_.store(stop); }
  uint32_t BusTimeoutTicks() const { return busTimeout_; }
  uint16_t DataPacketSize() const { return data_.hostToPrinter.load(); }
  RingQueue* SendQueue() const { return queue_; }
  bool IsClosingLink() const { return closing_.load(); }
  void SetClosingLink(bool closing) { closing_.store(closing); }
  // Waits, bounded, until calls is 0: callers leave on the closing flag.
  static void WaitForCallers(const std::atomic<int>& calls);
  int DrainState() const { return drainState_.load(); }
  // How often a flush had to post its data write again after 60 ticks (a wake-up that did
  // not bring the last chunk out).
  uint32_t FlushResignals() const { return flushResignals_.load(); }
  // Run once on the worker when a data write finds no full chunk, just before it ends: how
  // a test puts a caller's post at that moment. Set it before the post that leads there.
  void SetIdleWriteHookForTesting(std::function<void()> hook) { idleWriteHook_ = std::move(hook); }

  // The parser over received bytes, for the fuzz target: pendingControl and pendingRead
  // stand for the requests a worker would have waiting, awaited for the transaction whose
  // reply it waits for. 0, 1 (refused) or -1.
  int32_t ParseForTesting(std::span<const uint8_t> bytes, bool pendingControl, bool pendingRead,
                          uint8_t awaited = d4::kOpenChannel);

 protected:
  void MarkLinkFailed() { failed_.store(-1); }
  IoplexHLM* lm_;

 private:
  struct ChannelInfo {
    std::atomic<bool> open{false};
    uint8_t socket = 0;
    int16_t sendCredit = 0;
    int16_t owed = 0;  // granted to the printer and not used yet; -1 after an unasked packet
    std::atomic<uint16_t> hostToPrinter{0};
    uint16_t printerToHost = 0;
    uint16_t grantedAtOpen = 0;
    uint16_t askHostToPrinter = 0, askPrinterToHost = 0;
    uint32_t backoffMs = 0;
  };
  enum Request : uint32_t {
    kLeave = 1u << 0,
    kCloseControl = 1u << 1,
    kCloseData = 1u << 2,
    kEnter = 1u << 3,
    kExchange = 1u << 4,
    kOpenControl = 1u << 5,
    kOpenData = 1u << 6,
    kDataWrite = 1u << 7,
    kDataRead = 1u << 8,
  };
  enum class Await { None, Transaction, Control, Data };

  static void* WorkerEntry(void* self) noexcept;
  void Worker();
  void Serve(Request r);
  // Requests are latched: a request posted again while the worker serves it (a flush's
  // data write while the last one found no full chunk) is served once more rather than
  // cleared with the one that ran.
  static constexpr int kRepostShift = 16;
  bool Post(Request r);  // false when the worker is not there
  bool Pending(Request r) const { return (requests_.load() & r) != 0; }
  // The worker's end of a request: cleared unless it was posted again meanwhile.
  void Clear(Request r);
  // A caller's withdrawal: gone, reposts and all.
  void Drop(uint32_t r) { requests_.fetch_and(~(r | (r << kRepostShift))); }
  // Waits until the worker cleared r or stop() holds. True when it was cleared.
  template <typename Stop>
  bool WaitFor(Request r, Stop stop);
  void MarkFailed();
  bool IsUSBLike() const;

  // Worker side.
  int32_t OpenTask();
  int32_t OpenChannelTask(ChannelInfo* ch, int tries);
  int32_t CloseChannelTask(ChannelInfo* ch);
  int32_t ControlTask();
  int32_t DataWriteTask();
  int32_t DataReadTask();
  int32_t CloseTask();
  // mode 0 write and read the answer, 1 write only, 2 read only. 1 after a soft time-out.
  int32_t D4Transaction(int mode, const uint8_t* packet, size_t length, uint32_t ticks, bool soft, Await await,
                        uint8_t command);
  int32_t SendTransaction(const d4::Transaction& t, uint32_t ticks, bool soft = false);
  int32_t CBT_Credit(ChannelInfo* ch, uint16_t n);
  int32_t CBT_RequestCredit(ChannelInfo* ch);
  int32_t WriteRaw(const uint8_t* bytes, size_t length);
  int32_t ParseReceived();
  int32_t ParseTransaction(const d4::Packet& p);
  int32_t ParseChannel(const d4::Packet& p);
  ChannelInfo* BySocket(uint8_t socket);
  void ResetState();
  void FreeQueue();

  const long kind_;
  std::vector<uint8_t> service_;  // the command service's name
  ChannelInfo transaction_, control_, data_;

  // Settings.
  uint32_t busTimeout_ = 3600, answerTimeout_ = 2100, leaveWait_ = 600;
  uint16_t dataAsk_ = 4096;
  bool batch_ = false, slowReading_ = false, softFirst_ = false, usb_ = false, dropLoneByte_ = false;
  uint32_t firstBackoffMs_ = 4;
  int packetType_ = 0;

  XThread* worker_ = nullptr;
  IoplexTimer* timers_ = nullptr;
  RingQueue* queue_ = nullptr;
  std::atomic<uint32_t> requests_{0};
  std::atomic<bool> dataWriteRunning_{false}, writeStop_{false}, printerExit_{false};
  std::atomic<bool> initSeen_{false}, waitingInit_{false}, flushPosted_{false};
  std::atomic<bool> closing_{false}, packetMode_{false}, entering_{false};
  std::atomic<int32_t> failed_{0};
  std::atomic<int> drainState_{0};
  std::atomic<int32_t> exchangeResult_{0}, openResult_{0}, readResult_{0}, closeResult_{0};
  std::atomic<uint32_t> flushResignals_{0};
  std::function<void()> idleWriteHook_;

  // Worker's own, copied out by callers after the flag is cleared.
  d4::PacketReader reader_;
  int16_t transactionCredit_ = 2;
  Await await_ = Await::None;
  uint8_t awaitedCommand_ = d4::kNoCommand;
  bool answered_ = false;
  bool controlReplied_ = false, dataArrived_ = false;  // a channel packet came for the pending request
  bool testExchangePending_ = false, testReadPending_ = false;
  int32_t verdict_ = 0;  // of the last answered transaction
  uint8_t commandPacket_[512] = {};
  size_t commandLength_ = 0;
  uint8_t reply_[512] = {};
  long replyExpected_ = 0;  // -1 after an overflow
  bool replyWanted_ = false;
  long replyLength_ = 0;
  uint8_t readArea_[4096] = {};
  long readCapacity_ = 0, readLength_ = 0;
  std::vector<uint8_t> batch_buffer_;
  uint8_t receive_[4096] = {};
};
