// SLPEndpoint: finds the maker's network scanners with SLPv2. On every local interface it
// multicasts an attribute request for the scanner service type, takes the scanner name and
// MAC address from the replies, asks each responder over SNMP for what its reply lacked, and
// reports each complete scanner once. One probe thread, non-blocking UDP sockets, one poll loop.
//
// Threads: Open, Close, Cancel and SetMulticastIntervalMilliSec come from the caller's thread;
// the callback runs on the probe thread. The address lists handed to Open are borrowed and
// must stay until Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ioplex/net/addrlist.h"
#include "ioplex/thread.h"
#include "plat/value.h"

inline constexpr uint16_t kIoplexSLPPort = 427;
inline constexpr const char* kSLPMulticastIPv4 = "224.0.2.3";
inline constexpr const char* kSLPMulticastIPv6 = "ff02::140";
inline constexpr long kSLPMessageSize = 1400;
inline constexpr long kSLPMaxName = 63;
inline constexpr long kSLPMacDigits = 12;
inline constexpr uint16_t kSLPXidIPv4 = 0;
inline constexpr uint16_t kSLPXidIPv6 = 1;
inline constexpr uint8_t kSLPFunctionAttrRqst = 6;
inline constexpr uint8_t kSLPFunctionAttrRply = 7;
// A spoofed or chatty network must not grow the probe without bound.
inline constexpr int kSLPMaxRespondersPerInterface = 64;
inline constexpr int kSLPMaxQueriesPerResponder = 10;
inline constexpr uint32_t kSLPQueryIntervalMs = 3000;
inline constexpr uint32_t kSLPDefaultIntervalMs = 10000;
inline constexpr uint32_t kSLPMinimumIntervalMs = 2000;

inline constexpr const char* kSNMPOIDHrDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.1";
inline constexpr const char* kSNMPOIDIfPhysAddress = "1.3.6.1.2.1.2.2.1.6.1";

// Writes the attribute request into buffer (kSLPMessageSize bytes); answers its length, 0
// when it does not fit.
int SetupSLPProbeCommand(uint8_t* buffer, uint16_t xid);

// Decodes one attribute reply at construction; *result 0 (a well-formed reply, whatever it
// carried) or -1 (error() says why).
class SLPParser {
 public:
  SLPParser(const uint8_t* message, long length, int* result);
  virtual ~SLPParser() = default;
  // The texts found, or NULL.
  virtual const char* GetMacAddress();
  virtual const char* GetScannerName();
  const std::string& error() const { return error_; }

 private:
  bool Parse(const uint8_t* message, long length);
  void TakeAttribute(const std::string& key, const std::string& value);
  std::string mac_;
  std::string name_;
  std::string error_;
};

// Both outputs cleared; -1 without either output, else 0 with what was found (maybe nothing).
// name: 64 bytes; mac: 13 bytes.
int AnalyzeSLPReadData(const uint8_t* message, long length, char* name, char* mac);
// Whether the datagram is an attribute reply (function 7) to the request with that XID: the
// probe takes nothing else.
bool IsSLPReplyTo(const uint8_t* message, long length, uint16_t xid);

// SNMP follow-up. The makers take the next request id of one counter shared by both, encode
// a GetRequest into buffer (kSLPMessageSize bytes) and answer its length (0 on failure).
int SNMPPacketMaker_GetModelName(int32_t* requestId, uint8_t* buffer);
int SNMPPacketMaker_GetMACAddress(int32_t* requestId, uint8_t* buffer);
// The next request id: 1, 2, ... 2147483646, then 1 again; safe from every thread.
int32_t SNMPGetRequestId();
void SNMPSetNextRequestIdForTesting(int32_t next);
// 0 when the reply answers that request (output: the model name, 64 bytes, or the MAC as 12
// hex digits, 13 bytes; empty when the value is too short), -1 otherwise (output empty).
int SMNPParser_GetModelName(int32_t requestId, const uint8_t* message, long length, char* output);
int SMNPParser_GetMACAddress(int32_t requestId, const uint8_t* message, long length, char* output);

// {"InfoScannerName", "InfoTargetName", "InfoMACAddress" (AA:BB:CC:DD:EE:FF),
//  "InfoScannerTargetType" ("IPv4" or "IPv6")}.
using SLPEndpointCallback = void (*)(void* context, const plat::Value& scanner);

class SLPEndpoint {
 public:
  SLPEndpoint();
  virtual ~SLPEndpoint();
  SLPEndpoint(const SLPEndpoint&) = delete;
  SLPEndpoint& operator=(const SLPEndpoint&) = delete;

  // -1 when both lists are absent, a probe already runs or the thread cannot start; else 0.
  virtual int Open(_LocalIPList* ipv4, _LocalIPList* ipv6, SLPEndpointCallback callback, void* context);
  // Stops and joins the probe thread; the endpoint may be opened again.
  virtual int Close();
  // The thread stops at its next check.
  virtual int Cancel();
  // 0 means 10000 ms, values below 2000 mean 2000; read each time probes are due.
  virtual int SetMulticastIntervalMilliSec(int ms);
  uint32_t MulticastIntervalMilliSec() const;

  struct Responder;
  struct Context;

 private:
  static void* ProbeThread(void* self);
  void Probe();
  void SetupContexts(std::vector<Context*>& contexts);
  void SendProbe(Context& c, uint64_t now, bool writable);
  void SendQueries(Context& c, uint64_t now, bool writable);
  void ReadMulticast(Context& c);
  void ReadQuery(Context& c);
  void Report(std::vector<Context*>& contexts);

  SLPEndpointCallback callback_ = nullptr;
  void* context_ = nullptr;
  _LocalIPList* ipv4_ = nullptr;
  _LocalIPList* ipv6_ = nullptr;
  XThread* thread_ = nullptr;
  std::atomic<int> interval_{0};
  std::atomic<bool> cancel_{false};
  uint8_t request4_[kSLPMessageSize] = {};
  uint8_t request6_[kSLPMessageSize] = {};
  int request4Length_ = 0;
  int request6Length_ = 0;
  uint8_t receive_[kSLPMessageSize] = {};
};
