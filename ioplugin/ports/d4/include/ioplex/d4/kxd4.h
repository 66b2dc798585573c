// The KXD4 channel engine: a fixed table of channels over the one bulk data pipe of a
// link, write frames from a write thread, reply frames and status blocks sorted by a read
// thread. Callers post one request at a time on either thread and wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ioplex/d4/channel_queues.h"
#include "ioplex/d4/d4_common.h"
#include "ioplex/d4/kxd4_format.h"

struct KXD4ChannelRow {
  int32_t id;
  const char* name;
  const char* alias;
  uint8_t alwaysEnd;
};
extern const KXD4ChannelRow gKXD4ChannelTable[];

struct _KXD4Channel {
  _KXD4Channel* next = nullptr;
  int32_t id = -1;
  ReplyRingQueue queue;
  const KXD4ChannelRow* row = nullptr;
  std::mutex readMutex;  // one reader of the queue at a time
  // The number of this channel's write that passed its caller's deadline and is still the
  // write thread's to finish (0 none; under the engine's mutex). Only this channel's next
  // write confirms it: another channel's caller has its own bytes to send.
  uint64_t carriedOver = 0;
};

class KXD4 : private kxd4::ReplyReader::Sink {
 public:
  // A message on a channel that never ends its messages stops growing here.
  static constexpr int64_t kMaxMessageBytes = 1 << 20;

  explicit KXD4(OVD4CommonLM* link);
  virtual ~KXD4();
  KXD4(const KXD4&) = delete;
  KXD4& operator=(const KXD4&) = delete;

  virtual int Open(int writeOnly);
  virtual int Close();
  virtual int Abort(bool write, bool read, bool reset);
  virtual int Write(void* channel, const void* data, int64_t* length, bool end, int32_t ms);
  virtual int Read(void* channel, void* buffer, int64_t* length, int* end, int32_t ms);
  virtual int ReadPrinterStatus(char* buffer256, int32_t ms);
  virtual int GetPacketSize(void* channel, int32_t* write, int32_t* read);
  virtual int GetKXD4Channel(const char* name, void** channel);
  virtual void RequestResetAtClose() { resetAtClose_.store(true); }
  virtual int WriteSub(_KXD4Channel* channel, const void* data, int64_t* length, bool end, int32_t ms);
  virtual int Flush(int32_t ms);

  bool IsConstructed() const { return constructed_; }
  bool IsOpen() const { return open_.load(); }
  uint32_t StatusCaptures() const { return statusCount_.load(); }
  uint64_t DroppedReplies();

 private:
  enum ReadKind : int { kNoRead = 0, kChannelRead = 1, kStatusRead = 2 };
  _KXD4Channel* Valid(void* handle) const;
  void WriteLoop();
  int ServeWrite();
  int SendAll(const uint8_t* data, size_t n);
  void ReadLoop();
  void ServeRead(int kind, _KXD4Channel* channel);
  int PostRead(int kind, _KXD4Channel* channel, int64_t deadlineMs);
  // 0 once write request n is finished, 1 when it still runs at the deadline, -1 closed,
  // aborted or failed.
  int AwaitWrite(uint64_t n, int32_t ms);
  bool Frame(const kxd4::ReplyFrame& frame) override;
  void Status(std::span<const uint8_t> block) override;
  bool StatusReady(uint32_t countAtStart);

  OVD4CommonLM* link_;
  bool constructed_ = false;
  _KXD4Channel* channels_ = nullptr;
  void* data_ = nullptr;
  std::vector<uint8_t> frame_;  // write frame, then the read area

  std::mutex mutex_;  // guards the requests and the status buffer
  std::condition_variable writeCv_, writeDone_, readCv_, readDone_;
  std::thread writer_, reader_;
  bool closing_ = false;
  bool drained_ = false;  // the read thread's opening drain is over: requests may go out
  // Write request, owned by the engine from posting on.
  bool writePending_ = false;
  _KXD4Channel* writeChannel_ = nullptr;
  std::vector<uint8_t> writeData_;
  bool writeEmpty_ = false;
  bool writeEnd_ = false;
  std::atomic<int32_t> writeResult_{0};
  uint64_t writePosted_ = 0;  // numbers the write requests of this open
  uint64_t writeServed_ = 0;  // the last one the write thread finished
  // Read request.
  int readKind_ = kNoRead;
  _KXD4Channel* readChannel_ = nullptr;
  uint64_t readGeneration_ = 0;
  uint64_t readServed_ = 0;
  std::atomic<int32_t> readResult_{0};
  bool readFailedFrame_ = false;  // read thread only
  // Status capture.
  uint8_t status_[kxd4::kStatusCapacity] = {};
  size_t statusLength_ = 0;
  uint32_t statusTick_ = 0;
  std::atomic<uint32_t> statusCount_{0};

  kxd4::ReplyReader replies_;  // read thread only
  std::vector<uint8_t> fill_;
  std::atomic<bool> open_{false};
  std::atomic<bool> hasReader_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> entrySent_{false};
  std::atomic<bool> resetAtClose_{false};
  std::atomic<bool> writeInProgress_{false};
  std::atomic<bool> readInProgress_{false};
  std::atomic<uint64_t> dropped_{0};
};
