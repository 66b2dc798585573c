// SNMPEndpoint: SNMPv1 over UDP to one network printer: its IEEE 1284 device ID and status,
// raw messages, one-binding requests, and printer commands tunnelled inside the OID.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ioplex/net/snmp_packet.h"
#include "ioplex/net/udp_endpoint.h"
#include "ioplex/status_reply.h"
#include "ioplex/thread.h"

// The maker's object identifiers; P is 1.3.6.1.4.1 and the enterprise number (a setting).
std::string IoplexSNMPOIDPrefix();
std::string IoplexSNMPDeviceIDOID();  // P.1.2.2. 1.1.1.1, GetNext: the device ID text
std::string IoplexSNMPStatusOID();    // P.1.2.2. 1.1.1.4, GetNext: the status reply
std::string IoplexSNMPStatus5OID();   // P.1.2.2.1.1.1.5
std::string IoplexSNMPTunnelOID();    // P.1.2.2.44.1.1.2, Get with 1 and the command bytes
std::string IoplexSNMPPowerOID1();    // P.1.1.3.1.32.4.1.2.1
std::string IoplexSNMPPowerOID2();    // P.1.1.3.1.32.2.1.8.1

// What the UDP and the DDP endpoint do alike with a decoded GetNext reply: the first
// binding's value into output when it answers oid itself (0 also for an empty value).
int IoplexSNMPCopyReplyValue(SNMPPacket& packet, const char* oid, char* output, long capacity, long* length);
// An endpoint's one-object GetNext exchange: (oid, output, &length, tries, timeoutMs), 0 when
// the value came.
using IoplexSNMPGetNext = std::function<int(const char*, char*, long*, long, long)>;
// The status reply into the 256 bytes of buffer.
int IoplexSNMPReadStatus(char* buffer, const IoplexSNMPGetNext& getNext);
// The device ID as the host takes it: a 2-byte big-endian total length, then the text in the
// rest of buffer; -1 and a cleared buffer when none came.
int IoplexSNMPReadDeviceID(char* buffer, long* length, const IoplexSNMPGetNext& getNext);

inline constexpr int kSNMPSendBufferSize = 512;
inline constexpr int kSNMPReplyBufferSize = 4096;
inline constexpr int kSNMPTunnelReplySize = 512;

class SNMPEndpoint : public UDPEndpoint {
 public:
  explicit SNMPEndpoint(unsigned int extraSeconds = 0);
  ~SNMPEndpoint() override;

  using UDPEndpoint::Open;
  // 512, 513, ... 65535, then 512 again.
  virtual int GetRequestID();
  // Opens on the SNMP port (161 unless a test moved it).
  virtual int Open(tcpip_addrlist_t* list, unsigned char stopAtFirst);
  // buffer: 256 bytes.
  virtual int Status(char* buffer);
  // length: capacity in; out: value + 2, which also leads the buffer big-endian.
  virtual int DeviceID(char* buffer, long* length);
  virtual int Query();
  virtual int BiDCommunicate(unsigned char matchRequestID, ControlElement* element, long tries,
                             long timeoutMs);
  // 0, 60 (timed out), -1, -1000 (error status or index), -1001 (another object).
  virtual int SendAndReplyDataWithOIDs(long tag, const char* oid, int extra, long tries,
                                       long timeoutMs, IoplexsnmpBindingValueInfo* value,
                                       unsigned char checkReply, unsigned char matchRequest,
                                       IoplexsnmpBindingValueInfo* reply);
  virtual SNMPPacket* GetSNMPPacket();
  virtual IoplexsnmpPack* GetSNMPPack();

  // The printer-command tunnel on this endpoint (request ids matched); busyRetry resends
  // ":BUSY;" replies for up to 30 s.
  int TunnelCommand(ControlElement* element, bool busyRetry, long tries, long timeoutMs);

  // The tries an exchange makes for these arguments.
  int ExchangeTries(long tries, long timeoutMs) const;

 protected:
  int SendDataWithReply(unsigned char matchRequestID, const char* message, int length, char* reply,
                        long* replyLength, long tries, long timeoutMs);
  int ReadLocal(const uint8_t* requestID, char* buffer, long* length, long timeoutMs);
  int StatusAndDeviceID(const char* oid, char* output, long* length, long tries, long timeoutMs);
  void ClearBuffers();

  CThread* exchangeLock_ = nullptr;
  CThread* requestIDLock_ = nullptr;
  uint16_t requestCounter_ = 0;
  unsigned int extraSeconds_ = 0;
  SNMPPacket* packet_ = nullptr;
  char send_[kSNMPSendBufferSize];
  char reply_[kSNMPReplyBufferSize];
  char scratch_[kSNMPReplyBufferSize];
};

// ---- the printer-command tunnel, for any transport ----

// The GetRequest of tunnel OID .1 followed by the command bytes: 0, or -1 when the command
// is empty, longer than the tail allows or the message does not fit.
int SNMPTunnelBuildRequest(SNMPPacket* packet, int requestID, const uint8_t* command, long length,
                           char* output, int* outputLength, int capacity);
// The command's reply inside a tunnel reply. out: capacity in *outLength, bytes on return.
// Any failure clears out[0, capacity) and answers -1.
int SNMPTunnelParseReply(SNMPPacket* packet, const char* reply, long replyLength, uint8_t* out,
                         int64_t* outLength);
// The reply holds ":BUSY;" and a form feed.
bool SNMPTunnelIsBusy(const uint8_t* reply, int64_t length);

// Sends a raw request, fills the raw reply: 0 or a failure.
using SNMPTunnelTransport =
    std::function<int(const char* message, int length, char* reply, long* replyLength)>;
int SNMPTunnelCommand(SNMPPacket* packet, const std::function<int()>& requestID,
                      const SNMPTunnelTransport& transport, ControlElement* element, bool busyRetry);
