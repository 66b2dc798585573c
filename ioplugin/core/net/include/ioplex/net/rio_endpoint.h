// RIOEndpoint: a USB printer shared over the network ("_riousbprint._tcp."). One TCP
// connection carries request/reply transactions with a 24-byte header: open the shared
// printer by its queue name, write print data, read the back channel, ask for the IEEE 1284
// device ID, soft reset, close.
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/net/tcp_endpoint.h"

inline constexpr long kRIOHeaderSize = 24;
inline constexpr long kRIOMaxPayload = 8192;
// Beyond this a reply's payload is not even discarded: the connection is given up.
inline constexpr uint32_t kRIOMaxDiscard = 65536;
// How long a write waits on a printer that takes nothing ("0 bytes taken"), as long as a
// busy printer command is asked again.
inline constexpr long kRIOBusyWaitSeconds = 30;

enum : uint32_t {
  kRIOOpen = 1,
  kRIOClose = 2,
  kRIORead = 3,
  kRIOWrite = 4,
  kRIOControl = 5,
};

struct RIOHeader {
  uint16_t word0 = 1;
  uint16_t word1 = 1;
  uint32_t command = 0;
  uint32_t reserved = 0;
  uint32_t length = 0;  // payload bytes that follow
  uint32_t status = 0;  // replies: 0 success, else the transaction's result
  uint8_t handle[4] = {};
};

// 24 bytes, big-endian.
void RIOEncodeHeader(const RIOHeader& header, uint8_t* out);
// false when fewer than 24 bytes are given.
bool RIODecodeHeader(const uint8_t* data, long length, RIOHeader* out);
// The count a write reply reports, kept within the chunk sent: -1 when the reply is too
// short to hold one.
long RIOWriteTaken(const uint8_t* payload, long length, long chunk);
// A device-ID reply as the IEEE 1284 form (big-endian total length, then the text) into out;
// -1 when empty or too big for the capacity.
int RIODeviceIDFromReply(const uint8_t* payload, long length, char* out, long capacity, long* outLength);

class RIOEndpoint : public TCPEndpoint {
 public:
  explicit RIOEndpoint(unsigned int extraConnectSeconds = 0);
  ~RIOEndpoint() override;

  using TCPEndpoint::Open;
  using TCPEndpoint::Write;

  // Sets the cancel request: the open loop and every later operation give up, and a
  // transaction in progress ends at its next wait.
  int Cancel() override;
  int Close(long drainTimeoutMs) override;
  int Write(const char* data, long length) override;
  int Read(char* buffer, long* length, long timeoutMs) override;
  // The list carries the port DNS-SD resolved; queue: the TXT key "rp".
  virtual int Open(tcpip_addrlist_t* list, const char* queue);
  virtual int Open(const char* host, const char* queue);
  virtual int SoftReset();
  virtual int DeviceID(char* buffer, long* length);
  virtual void SetArbitrationTimeout(long seconds);
  // Seconds a write waits while the printer takes nothing; negative: the default.
  void SetBusyWait(long seconds);

  bool IsOpened() const { return opened_; }
  bool IsConnected() const { return connected_; }
  bool IsFailed() const { return failed_.load(); }
  long ArbitrationTicks() const { return arbitrationTicks_; }
  const RIOHeader& LastReply() const { return reply_; }

 protected:
  int OpenTry(tcpip_addrlist_t* list, const char* queue);
  int Transaction(uint32_t command, const uint8_t* payload, long length);
  int SendAll(const uint8_t* data, long length);
  int ReadALL(uint8_t* buffer, long count);
  bool Usable() const { return opened_ && !failed_.load() && !rioCancel_.load(); }
  void Disconnect();

  bool connected_ = false;
  bool opened_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> rioCancel_{false};
  uint8_t handle_[4] = {};
  long arbitrationTicks_ = 900;
  std::atomic<long> busyWaitTicks_{kRIOBusyWaitSeconds * 60};
  RIOHeader reply_;
  long replyLength_ = 0;
  uint8_t replyBuffer_[kRIOMaxPayload] = {};
  uint8_t request_[kRIOHeaderSize + kRIOMaxPayload] = {};
};
