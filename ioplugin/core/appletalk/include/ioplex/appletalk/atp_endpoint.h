// ATPEndpoint: the AppleTalk Transaction Protocol over a DDP endpoint, as requester (requests
// with retries, responses of up to 8 packets, exactly-once transactions with release) and as
// responder (the peer's requests, our responses, release timers).
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/appletalk/ddp_endpoint.h"

struct _ResponseTCB;

// Offered a response still waiting for its release when a new exactly-once request comes;
// true releases it.
using ATPRespondingCallBack = bool (*)(void* context, const uint8_t* pendingRequest, long pendingLength,
                                       const uint8_t* newRequest, long newLength);

class ATPEndpoint : public DDPEndpoint {
 public:
  static constexpr long kStoredPacketSize = 588;
  // Requests from peers kept at once; more are dropped until some are answered.
  static constexpr int kMaxResponseRecords = 32;

  explicit ATPEndpoint(int kind);
  ~ATPEndpoint() override;

  using DDPEndpoint::Open;
  int Open(const _XDDPAddress* target, _XDDPAddress* local) override;
  int Close() override;
  int Cancel() override;
  int ReadComplete(int error, const _XDDPAddress* source, const uint8_t* data, long length) override;

  // 0, -1 (no answer after the last try, a send failure, a reply too large), -27 cancelled.
  virtual int SendRequest(const _XDDPAddress* target, const uint8_t userBytes[4], const void* data, long length,
                          uint8_t userBytesOut[4], void* reply, long* replyLength, bool exactlyOnce,
                          int timerCode, long timeoutSeconds, long retries);
  // Waits for the next new request. length: in, the buffer's capacity (up to one packet);
  // out, the data length. 0, -1 cancelled, -50 without identifier or user bytes.
  virtual int GetRequest(uint32_t* identifier, uint8_t userBytes[4], void* data, long* length);
  // 0 once the transaction ended; -50 for an unknown identifier or more than 8 packets.
  virtual int SendResponse(uint32_t identifier, const uint8_t userBytes[4], const void* data, long length);
  virtual void SetupRespondingCallBack(ATPRespondingCallBack callback, void* context);
  virtual void ClearReceiveRequest(uint32_t identifier);
  virtual int SendTickle(const _XDDPAddress* address, uint8_t connectionID);
  // Whether a request not yet handed out carries these first two user bytes.
  bool HasNewRequest(uint8_t user0, uint8_t user1);

  long PacketDataSize() const { return packetDataSize_; }
  int ResponseRecordCount();

 protected:
  virtual int SendRequestTransaction();
  virtual int SendTReqToDDP();
  virtual int SendTReleaseToDDP();
  virtual void ReceiveResponse(const _XDDPAddress* source, const uint8_t* packet, long length);
  virtual int SendResponseTransaction(_ResponseTCB* record);
  virtual void ReceiveTRelease(const _XDDPAddress* source, const uint8_t* packet, long length);
  virtual void ReceiveRequest(const _XDDPAddress* source, const uint8_t* packet, long length);

 private:
  enum class RequestState { Idle, Sent, Receiving, Complete, Released };
  _ResponseTCB* FindRecord(const _XDDPAddress& source, uint16_t tid);
  void FreeRecords();

  // Requester.
  RequestState state_ = RequestState::Idle;
  uint8_t control_ = 0;
  uint16_t tid_ = 0;
  uint8_t user_[4] = {};
  uint8_t requestData_[kATPMaxData] = {};
  long requestLength_ = 0;
  _XDDPAddress requestTarget_{};
  int expected_ = 1;
  bool received_[kATPMaxPackets] = {};
  long lengths_[kATPMaxPackets] = {};
  uint8_t store_[kATPMaxPackets][kStoredPacketSize] = {};
  bool eomSeen_ = false;
  int32_t tryTimeoutMs_ = 0;
  long triesLeft_ = 0;

  // Responder.
  _ResponseTCB* records_ = nullptr;
  uint32_t nextRecordID_ = 0;
  ATPRespondingCallBack callback_ = nullptr;
  void* callbackContext_ = nullptr;

  CThread requestLock_{1};   // slot 0: response complete
  CThread responseLock_{2};  // slot 0: release or repeated request; slot 1: new request
  CThread listLock_{0};
  std::atomic<bool> cancel_{false};
  const long packetDataSize_;
};
