// KXPCEndpoint: the maker's printer protocol on UDP port 3289. A browse probes every local
// IPv4 interface's broadcast address and asks each printer that answers for its model and
// scanner names; unicast exchanges ask one known printer for its name or its status.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ioplex/net/addrlist.h"
#include "ioplex/net/udp_endpoint.h"
#include "ioplex/thread.h"
#include "plat/value.h"

inline constexpr uint16_t kIoplexKXPCPort = 3289;
inline constexpr long kKXPCMaxPacket = 512;
inline constexpr long kKXPCHeaderSize = 14;
inline constexpr long kKXPCMaxData = 498;
inline constexpr long kKXPCMaxName = 63;
inline constexpr long kKXPCMaxStatus = 256;

// What a received datagram is checked as.
enum KXPCReplyKind : int {
  kKXPCProbeReply = 0,        // "p": the MAC address
  kKXPCNameReply = 1,         // "q" class 2: the model name
  kKXPCScannerNameReply = 2,  // "q" class 4: the scanner name
  kKXPCStatusReply = 3,       // "c": the printer status bytes
};

struct KXPCReplyInfo {
  uint8_t mac[6] = {};
  char name[kKXPCMaxName + 1] = {};
  uint8_t status[kKXPCMaxStatus] = {};
  long statusLength = 0;
  std::string error;  // why a datagram was refused
};

// The requests, byte for byte.
std::vector<uint8_t> KXPCProbeRequest();
std::vector<uint8_t> KXPCNameQuery();
std::vector<uint8_t> KXPCScannerNameQuery();
std::vector<uint8_t> KXPCStatusQuery();

// 0 when the datagram is a valid reply of that kind (info filled), -1 otherwise (info's
// error says why; no field is read outside the datagram or its data length).
int AnalyzeKXPCReadData(const uint8_t* data, long length, int kind, KXPCReplyInfo* info);

// A printer or scanner found by the browse, as the callback and CreateScanner give it:
// "InfoScannerName", "InfoTargetName" (IPv4 text), "InfoMACAddress", "InfoScannerTargetType".
plat::Value CreateResolvedDictionary(const std::string& name, const sockaddr_in& address,
                                     const uint8_t* mac, uint8_t macLength);

using KXPCBrowseCallback = void (*)(void* context, const plat::Value& resolved);

class KXPCEndpoint {
 public:
  explicit KXPCEndpoint(unsigned int extraSeconds = 0);
  virtual ~KXPCEndpoint();
  KXPCEndpoint(const KXPCEndpoint&) = delete;
  KXPCEndpoint& operator=(const KXPCEndpoint&) = delete;

  // host: numeric or name; name: 64 bytes out; receive: 512 bytes or NULL for the own buffer.
  virtual int QueryDeviceID(char* host, char* name, char* receive);
  // status: 256 bytes out (zero-filled past the status; LastStatusLength says how many).
  virtual int GetStatus(tcpip_addrlist_t* list, char* status);
  // List mode: a one-shot browse (8 s at most) over the interfaces (NULL: the machine's) and
  // the manual addresses (an array of IPv4 texts, or null).
  virtual int Open(_LocalIPList* interfaces, const plat::Value& manual, unsigned char scannerNames);
  // Callback mode: browses until Close, reporting each name once as it becomes known.
  virtual int Open(_LocalIPList* interfaces, KXPCBrowseCallback callback, void* context,
                   unsigned char printerNames, unsigned char scannerNames);
  virtual int Close();
  virtual int Cancel();
  // kind 0: printers found by the probe; 1: printers from the manual list. Null when empty.
  virtual plat::Value CreateList(unsigned char kind);
  // 1 when no browse runs (finished or never started).
  virtual int IsFirstBrowsing();
  virtual plat::Value CreateScanner();
  virtual int SetBroadcastIntervalMilliSec(int ms);
  virtual int SetUnicastIntervalMilliSec(int ms);

  long LastStatusLength() const { return statusLength_; }
  // The tries of one unicast exchange.
  int ExchangeTries() const;

  struct Node;
  struct Context;

 private:
  int StartBrowse(_LocalIPList* interfaces);
  int WriteAndRead(char* receive, const char* host, tcpip_addrlist_t* list,
                   const std::vector<uint8_t>& request, int kind, KXPCReplyInfo* info);
  static void* BrowseThread(void* self);
  void Browse();
  bool CreateContexts(std::vector<Context*>& contexts);
  void WriteContext(Context& c, uint32_t now);
  void WriteProbeBC(Context& c, uint32_t now);
  void WriteQuery(Context& c, uint32_t now);
  void SendPending(Context& c, uint32_t now);
  void ReadSub(Context& c);
  void ImmediateCallBack(std::vector<Context*>& contexts);
  bool IsLoopEnd(std::vector<Context*>& contexts, uint32_t now);
  uint32_t Elapsed(uint32_t now) const { return now - startTick_; }

  KXPCBrowseCallback callback_ = nullptr;
  void* context_ = nullptr;
  bool continuous_ = false;
  std::atomic<uint32_t> broadcastInterval_{0};
  std::atomic<uint32_t> unicastInterval_{0};
  int probeLimit_ = 2;
  _LocalIPList* interfaces_ = nullptr;
  bool ownsInterfaces_ = false;
  uint32_t startTick_ = 0;
  std::atomic<bool> browsing_{false};
  bool noNewPrinters_ = false;
  std::atomic<bool> cancel_{false};
  bool wantNames_ = true;
  bool wantScanners_ = false;
  plat::Value manual_;
  XThread* thread_ = nullptr;
  std::mutex resultMutex_;
  std::vector<Node*> results_;
  CThread* lock_ = nullptr;  // guards the unicast endpoint, so Cancel can reach it
  std::mutex exchangeMutex_;  // one unicast exchange at a time over the shared buffer
  UDPEndpoint* unicast_ = nullptr;
  char buffer_[kKXPCMaxPacket] = {};
  long statusLength_ = 0;
  unsigned int extraSeconds_ = 0;
};
