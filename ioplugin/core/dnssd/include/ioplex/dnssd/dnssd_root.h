// DNS-SD service interface of the plug-in: browse, one-shot resolve, collecting resolve and
// reverse lookup of the printer and scanner services. Implemented in process (DNSHelper) and
// through the namescout tool (NameScoutClient); mDNSClient is its one user.
#pragma once

#include "plat/value.h"

// Service types as flag bits (same order as the address model's table).
enum : int {
  kDNSSDTypePrinter = 0x01,      // "_printer._tcp."
  kDNSSDTypeUSBSharing = 0x02,   // "_riousbprint._tcp."
  kDNSSDTypeRaw = 0x04,          // "_pdl-datastream._tcp."
  kDNSSDTypeIPP = 0x08,          // "_ipp._tcp."
  kDNSSDTypeIPPS = 0x10,         // "_ipps._tcp."
  kDNSSDTypeScanner = 0x20,      // "_scanner._tcp."
  kDNSSDTypeAll = 0x3F,
};

// Browse callback kinds.
enum : int {
  kDNSSDServiceAdded = 1,
  kDNSSDServiceRemoved = 2,
  kDNSSDServiceResolvedAgain = 3,
};

// Result dictionary keys.
inline constexpr const char* kDNSSDNameKey = "Name";
inline constexpr const char* kDNSSDTypeKey = "Type";
inline constexpr const char* kDNSSDDomainKey = "Domain";
inline constexpr const char* kDNSSDProductKey = "Product";
inline constexpr const char* kDNSSDAddressesKey = "sockaddrArray";
inline constexpr const char* kDNSSDHostKey = "Host";
inline constexpr const char* kDNSSDQueueKey = "rp";
inline constexpr const char* kDNSSDDeviceIDKey = "DeviceID";
inline constexpr const char* kDNSSDHostDomainKey = "HostDomain";

// The dictionary is the callee's; a callback that keeps it takes a reference.
using DNSHelperCallBack = void (*)(void* context, const plat::Value& result, int kind);

class DNSHelperRoot {
 public:
  virtual ~DNSHelperRoot() = default;
  virtual int Open(int flags, DNSHelperCallBack callback, void* context) = 0;
  virtual void Close() = 0;
  // An array of result dictionaries, null when there are none.
  virtual plat::Value GetList() = 0;
  virtual plat::Value ResolveService(const plat::Value& fullName, int flags, int timeoutMs) = 0;
  virtual int StartResolveService(const plat::Value& fullName, int flags, int timeoutMs) = 0;
  virtual int StopResolveService() = 0;
  // 0 still collecting, 1 collecting time over, -1 failure.
  virtual int CreateResolveArray(plat::Value* out) = 0;
  // addresses: array of numeric address strings; queueName may be null.
  virtual plat::Value ReverseBonjourName(const plat::Value& addresses, const plat::Value& queueName, int flags,
                                         int timeoutMs) = 0;
  virtual int IsFirstBrowsing() = 0;
  virtual int SetIPv4only() = 0;
};
