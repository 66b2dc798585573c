// SNMPDDPEndpoint: SNMPv1 to an AppleTalk printer in DDP datagrams of type 8 sent to the
// printer's socket 8: its status, its IEEE 1284 device ID, and raw printer-command exchanges.
#pragma once

#include <cstdint>
#include <mutex>

#include "ioplex/appletalk/ddp_endpoint.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/status_reply.h"

class SNMPDDPEndpoint : public DDPEndpoint {
 public:
  static constexpr long kRequestSize = 512;
  static constexpr long kReplySize = 586;

  SNMPDDPEndpoint();
  ~SNMPDDPEndpoint() override;

  using DDPEndpoint::Open;
  int Close() override;
  // Wakes an exchange waiting for its reply; it answers -27.
  int Cancel() override;
  // The printer's network and node; the socket is always 8.
  int Open(const _XDDPAddress* printer, _XDDPAddress* local) override;
  int SetupTargetAddress(const _XDDPAddress* address) override;
  int ReadComplete(int error, const _XDDPAddress* source, const uint8_t* data, long length) override;

  virtual uint16_t GetRequestID();
  // buffer: 256 bytes. 0 or -1.
  virtual int Status(char* buffer);
  // The device ID behind a 2-byte big-endian length that counts itself. 0, or -1 with the
  // buffer zeroed and length 0. The capacity must exceed 2.
  virtual int DeviceID(char* buffer, long* length);
  // The element's command bytes as a raw SNMP message, the raw reply back. match 1: only a
  // reply with the request's identifier counts. A reply larger than the caller's area
  // answers 0 with reply length 0.
  virtual int BiDCommunicate(unsigned char match, ControlElement* element, long tries, long timeoutMs);

 private:
  int SendDataWithReply(bool match, long tries, long timeoutMs);
  int StatusAndDeviceID(const char* oid, char* buffer, long* length, long tries, long timeoutMs);

  SNMPPacket* packet_ = nullptr;
  CThread* exchangeLock_ = nullptr;
  CThread* idLock_ = nullptr;
  CThread* replyLock_ = nullptr;  // slot 0: reply arrived
  std::mutex replyLockGuard_;     // Cancel from another thread against Close and Open
  uint16_t requestID_ = 0;
  uint8_t request_[kRequestSize] = {};
  long requestLength_ = 0;
  uint8_t reply_[kReplySize] = {};
  long replyLength_ = 0;
  uint8_t received_[kReplySize] = {};
  long receivedLength_ = 0;
  uint8_t expected_[130] = {};  // the request identifier replies must carry (length byte first)
  bool expecting_ = false;
};
