// PAPEndpoint: the client side of the Printer Access Protocol over ATP. Opens a connection to
// a printer's listener, hands print data over when the printer asks for it, reads the back
// channel, asks the status, tickles, and ends with end of file and CloseConn.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ioplex/appletalk/atp_endpoint.h"
#include "ioplex/thread.h"

class PAPEndpoint {
 public:
  // openTimeoutSeconds: how long busy or silent printers are asked again (negative: 60 s, 0: no limit).
  explicit PAPEndpoint(long openTimeoutSeconds);
  virtual ~PAPEndpoint();
  PAPEndpoint(const PAPEndpoint&) = delete;
  PAPEndpoint& operator=(const PAPEndpoint&) = delete;

  virtual void InitParameter();
  virtual int Open(const _XDDPAddress* printer);  // no packet is sent
  virtual int Close();
  virtual int Cancel();
  virtual int Connect();
  virtual int Disconnect();
  // length in/out. The first call connects.
  virtual int Write(const char* data, long* length);
  virtual int Read(char* buffer, long* length);
  // buffer: 256 bytes, the status text with its length byte in front.
  virtual int Status(char* buffer);
  virtual int SetStatusIntervalAndRetry(long seconds, long retries);

  uint8_t ConnectionID() const { return connectionID_; }
  uint8_t FlowQuantum() const { return quantum_; }
  bool IsConnected() const { return connected_.load(); }

 private:
  int SendOpenConnection();
  int SendCloseConnection();
  void ResponseTask();
  void DoResponseData(uint32_t identifier);
  bool Ending() const;
  // Write and Read enter as users of the reader and the hand-over lock; Disconnect cancels
  // them and waits until the last user left before it deletes either.
  bool EnterUse();
  void LeaveUse();
  bool WaitForUsers();
  static void* ResponseThread(void* self) noexcept;
  static void* TickleThread(void* self) noexcept;
  static bool RespondingCallBack(void* context, const uint8_t* pending, long pendingLength, const uint8_t* request,
                                 long requestLength);

  _XDDPAddress listener_{};
  _XDDPAddress connection_{};
  _XDDPAddress status_{};
  ATPEndpoint* request_ = nullptr;
  ATPEndpoint* responder_ = nullptr;
  ATPEndpoint* reader_ = nullptr;
  ATPEndpoint* statusEndpoint_ = nullptr;
  CThread* statusLock_ = nullptr;
  CThread* connectionLock_ = nullptr;
  CThread* openLock_ = nullptr;
  CThread* handOver_ = nullptr;  // slot 0: piece offered, slot 1: piece taken
  XThread* responseThread_ = nullptr;
  XThread* tickleThread_ = nullptr;

  uint8_t connectionID_ = 0;
  uint8_t clientSocket_ = 0;
  uint8_t quantum_ = 1;
  std::atomic<uint16_t> lastSequence_{0};
  uint16_t readSequence_ = 0;
  const char* piece_ = nullptr;
  long pieceLength_ = 0;

  const uint32_t openTimeoutTicks_;
  long statusTimeout_ = 4;
  long statusRetries_ = 4;

  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> writeWaiting_{false};
  std::atomic<bool> dataSent_{false};
  std::atomic<bool> printerClosed_{false};
  std::atomic<int> endState_{0};  // 0 open, 1 end of file pending, 2 closed
  std::atomic<int32_t> responderError_{0};
  std::mutex usersMutex_;
  int users_ = 0;
  uint8_t buffer_[1024] = {};
  // Back-channel bytes that did not fit the caller's buffer wait for the next Read.
  std::vector<uint8_t> readSurplus_;
};
