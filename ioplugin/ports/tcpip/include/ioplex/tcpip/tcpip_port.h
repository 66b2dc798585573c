// OVTCPIPPort: a network printer behind the TCP/IP I/O module. An address becomes an
// address list (name lookup, DNS-SD, the SNMP probe that tells a printer from a computer
// sharing a USB printer), then a data connection: LPR to port 515, raw printing to port
// 9100, or remote USB sharing; beside it an SNMP endpoint for status, the device ID and
// MIB requests. The same class answers address questions that open nothing.
//
// Threads: the module's threads call Open, Write, Read, Status and Close, one at a time
// per operation kind; CancelOpen, CancelRequest and Abort may come from any thread while
// Open or Write blocks in an endpoint. ResolveNativeType and CreateResolvedIPAddress run
// their work on a worker they join before returning.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/io_procs.h"
#include "ioplex/net/addrlist.h"
#include "ioplex/status_reply.h"
#include "plat/value.h"

class SNMPEndpoint;
class TCPEndpoint;
class KXPCEndpoint;
class UDPCheckConnection;
class mDNSClient;
class DNSHelperRoot;

// Cancel callback of the resolutions: non-zero when the caller gives up.
using OVResolveCancelProc = int32_t (*)(void* context);

inline constexpr uint16_t kIoplexRawPort = 9100;
inline constexpr const char* kOVResolvedNativeTypeKey = "OVResolvedNativeType";
inline constexpr const char* kInfoIPAddressListKey = kInfoIPAddressList;

class OVTCPIPPort {
 public:
  enum class DataState { NotConnected, Connected, Closed };
  enum class DataKind { None, LPR, Raw, RemoteUSB };
  enum class StatusMode { SNMP, None };

  OVTCPIPPort();
  virtual ~OVTCPIPPort();
  OVTCPIPPort(const OVTCPIPPort&) = delete;
  OVTCPIPPort& operator=(const OVTCPIPPort&) = delete;

  virtual int Open(const IoplexAddress& address);
  virtual int Close();
  virtual int Write(const void* buffer, long* length);
  virtual int Read(void* buffer, long* length);
  virtual int GetDeviceID(char* buffer, long* length);
  virtual int Status(char* status256);
  virtual int PortClose(long waitMs);
  virtual int GetInfo(_IOMInfo* info);
  virtual int GetSNMPRequestID(int* id);
  virtual int MIB(ControlElement* element);
  virtual int MIBExpand(IoplexXPrnIOCTLKey_MIBExpandParam* param);
  virtual int MIBExpandV2(IoplexXPrnIOCTLKey_MIBExpandParam* param);
  virtual int MIBImmediate(IoplexXPrnIOCTLKey_MIBExpandParam* param);
  virtual int CancelOpen();
  virtual int CancelRequest();
  virtual int Abort();
  virtual int SoftReset();
  virtual int ForceUniD();
  virtual int SetIoplexPath(const char* path);
  virtual int SetArbitrationTimeout(long seconds);
  virtual int SetAppendDelayTimeout(int seconds);
  virtual int SetResolvedNativeType(long type);
  // Typed-in printer: the KXPC name of the host behind text (a host name or dotted address).
  virtual int CreatePrinterNameByAddress(IoplexAddress* out, const plat::Value& hostText, short* state);
  virtual int ResolveNativeType(const IoplexAddress& address, long* type, OVResolveCancelProc cancel, void* context);
  // 0 with "InfoIPAddressList" in *out (caller's), -1 otherwise (*out null).
  virtual int CreateResolvedIPAddress(const plat::Value& addressData, OVResolveCancelProc cancel, void* context,
                                      plat::Value* out);

  // Read by the module and tests.
  DataState State() const { return dataState_; }
  DataKind Kind() const { return dataKind_; }
  uint32_t USBSharingKind() const { return usbSharingKind_; }
  const char* QueueName() const { return queueName_; }
  long ResolvedNativeType() const { return resolvedType_.load(); }
  unsigned int ExtraSeconds() const { return extraSeconds_; }
  const tcpip_addrlist_t* AddressList() const { return list_; }
  bool IsUnidirectional() const { return unidirectional_.load(); }

  // ResolveAddress: 0 with the list, the (corrected) type, the sharing kind and queue set.
  int ResolveAddress(const IoplexAddress& address, long* nativeType, bool skipNarrowing, bool preferIPv4);

  // Tests: the DNS-SD service of every mDNSClient the ports create (default: the real one).
  using DNSSDFactory = std::function<std::unique_ptr<DNSHelperRoot>()>;
  static void SetDNSSDFactoryForTesting(DNSSDFactory factory);

 private:
  void Reset();
  int OpenData(long nativeType);
  int OpenUSBSharing();
  int ConnectWithBusyRetry();
  bool Cancelled() const { return cancel_.load() || cancelRequest_.load(); }
  std::unique_ptr<mDNSClient> NewDNSSD() const;
  int ResolveDNSSD(const plat::Value& target, int flags, int timeoutMs);
  int ResolveSocket(const IoplexAddress& address, const plat::Value& target, long* type);
  int ResolveBonjourRaw(const IoplexAddress& address, const plat::Value& target, long* type);
  int ResolveUSBSharing(const plat::Value& target);
  void SwitchToRemoteUSB(const plat::Value& instance, const plat::Value& domain, const char* product);
  int Narrow(bool preferIPv4);
  // One probe cycle: 0 go on, else the probe's answer (1, 2, -1) or a wait error.
  int ProbeCycle(UDPCheckConnection& probe, bool second, tcpip_addrlist_t** found);
  bool KnownType(const IoplexAddress& address);
  int RunWorker(const std::function<int()>& work, OVResolveCancelProc cancel, void* context);
  void DeleteDataEndpoint();
  // The open SNMP endpoint, held for the caller; null when none.
  std::shared_ptr<SNMPEndpoint> SNMP();
  int Exchange(ControlElement* element, long tries, long timeoutMs, bool matchID);

  std::mutex endpointMutex_;  // data and SNMP endpoints: creation, deletion and cancels
  std::mutex kxpcMutex_;
  // Shared with the calls that use it (status, device ID, MIB exchanges from other
  // threads), so Close never deletes it under one of them.
  std::shared_ptr<SNMPEndpoint> snmp_;
  std::atomic<bool> snmpOpen_{false};
  tcpip_addr_t snmpTarget_{};
  std::unique_ptr<KXPCEndpoint> kxpc_;
  std::unique_ptr<TCPEndpoint> data_;
  // Read by Status and GetDeviceID on other threads.
  std::atomic<DataKind> dataKind_{DataKind::None};
  DataState dataState_ = DataState::Closed;
  tcpip_addrlist_t* list_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<StatusMode> statusMode_{StatusMode::SNMP};
  long arbitrationTimeout_ = -1;
  unsigned int extraSeconds_ = 0;
  int appendDelay_ = 0;
  _IOMInfo info_{};
  std::string ioplexPath_;
  uint32_t usbSharingKind_ = 0;
  char queueName_[1025] = {};
  std::atomic<bool> cancel_{false}, cancelRequest_{false}, unidirectional_{false};
  std::atomic<bool> workerClose_{false};
  std::atomic<long> resolvedType_{0};
};

// 4 a host name, 2000 a dotted IPv4 address, 0 anything else.
int CheckTCPIPAddressType(const char* text);
// True when an entry's "IPList" holds one of the strings (case-insensitive).
bool IsContainIPinArray(const plat::Value& list, const plat::Value& ips);
// Bonjour entries, then the KXPC entries none of whose addresses the other two lists
// hold; whole entries or their "IoplexAddress" values. Null when empty.
plat::Value CreateDNSSDandKXPCaddressFilter(const plat::Value& bonjour, const plat::Value& kxpc,
                                            const plat::Value& third, bool wholeEntries);
