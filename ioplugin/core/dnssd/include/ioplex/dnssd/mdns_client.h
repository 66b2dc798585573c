// mDNSClient: the plug-in's one entry to DNS-SD. Works in process (DNSHelper) or, before OS
// 10.5.2, through the namescout tool (NameScoutClient), and turns DNS-SD results into printer
// list entries ("IoplexAddress", "IPList"), scanner entries ("Product", "Target"), address
// lists and full Bonjour names. One thread of its owner at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/net/addrlist.h"
#include "plat/value.h"

inline constexpr const char* kDNSSDEntryAddressKey = "IoplexAddress";
inline constexpr const char* kDNSSDEntryIPListKey = "IPList";
inline constexpr const char* kDNSSDEntryProductKey = "Product";
inline constexpr const char* kDNSSDEntryTargetKey = "Target";

class mDNSClient {
 public:
  // bundlePath: the plug-in bundle that holds the tool, or none.
  explicit mDNSClient(const char* bundlePath);
  virtual ~mDNSClient();
  mDNSClient(const mDNSClient&) = delete;
  mDNSClient& operator=(const mDNSClient&) = delete;

  int Open(int flags, DNSHelperCallBack callback, void* context);
  plat::Value CreateList();  // array of list entries, null when empty
  int IsFirstBrowsing();
  void Close();

  int StartResolveDNSHelper(const plat::Value& fullName, int flags, int timeoutMs, unsigned char ipv4Only);
  int CreateResolveArray(plat::Value* out);
  void StopResolveDNSHelper();
  plat::Value ResolveDNSHelperDictionary(const plat::Value& fullName, int flags, int timeoutMs,
                                         unsigned char ipv4Only);
  // product: 64 bytes; queueName: 256 bytes or none.
  int ResolveAddressForUSBSharing(const plat::Value& fullName, char* product, tcpip_addrlist_t** list,
                                  char* queueName, int timeoutMs);
  int ResolveAddressIPv4(const plat::Value& fullName, unsigned int* address, int timeoutMs);
  // The full Bonjour name of the printer at host (and service or port text), or none.
  plat::Value ReverseBonjourName(int typeFlag, const char* host, const char* service, const char* queueName,
                                 int timeoutMs);

  static int CreateTCPIPAddrList(const plat::Value& result, tcpip_addrlist_t** list);
  static int IsResolvedIP(const char* text);
  static int Convert_DataRef_To_sockaddr(const plat::Value& data, tcpip_addr_t* out);
  // host: 1025 bytes, service: 8 bytes.
  static int Convert_DataRef_To_CStr(const plat::Value& data, char* host, char* service, int* family);
  static plat::Value CreateIoplexAddressForDNSClient(const plat::Value& result);
  // A printer or scanner entry; null when the result cannot make one.
  static plat::Value CreateListEntry(const plat::Value& result);

  bool UsesTool() const { return useTool_; }
  const std::string& ToolPath() const { return toolPath_; }

  // Tests: how service objects are made (default: the tool or DNSHelper).
  using ServiceFactory = std::function<std::unique_ptr<DNSHelperRoot>()>;
  void SetServiceFactoryForTesting(ServiceFactory factory) { factory_ = std::move(factory); }

 private:
  std::unique_ptr<DNSHelperRoot> CreateService();
  static void DNSHelperBrowserCallBack(void* context, const plat::Value& result, int kind);

  bool useTool_ = false;
  std::string toolPath_;
  std::unique_ptr<DNSHelperRoot> service_;
  DNSHelperCallBack callback_ = nullptr;
  void* context_ = nullptr;
  ServiceFactory factory_;
};
