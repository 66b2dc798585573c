/*
 * Puts one DNS-SD interface over two backends, an in-process helper and the external namescout
 * tool, and turns their result dictionaries into list entries, socket address lists, C strings and
 * full service names. Browsing and background resolving share service_, one at a time: Open or
 * StartResolveDNSHelper closes the previous service and makes a new one, which CreateList or
 * CreateResolveArray then query. One-shot calls build a service of their own and leave service_
 * alone. Browse callbacks and CreateList both shape results with CreateListEntry, so the two
 * routes yield the same entries.
 */
#include "ioplex/dnssd/mdns_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "ioplex/address.h"
#include "ioplex/build_traits.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/dns_helper.h"
#if !IOPLEX_BUILD_32
#include "ioplex/dnssd/namescout_client.h"
#endif
#include "ioplex/os_version.h"
#include "plat/log.h"

using plat::Value;
using plat::ValueKind;

namespace {

// Counted without the terminating zero: a path of 255 bytes is accepted, one of 256 is refused.
constexpr size_t kMaxBundlePath = 255;

Value fullBonjourName(const Value& result) {
  return CreateBonjourName(result.get(kDNSSDNameKey), result.get(kDNSSDTypeKey), result.get(kDNSSDDomainKey));
}

}  // namespace

mDNSClient::mDNSClient(const char* bundlePath) {
  // The 32-bit build has no tool: it serves DNS-SD in process and ignores the bundle path.
  useTool_ = kIoplexUsesNameScout && OSVersion() < 100502;
  if (useTool_ && bundlePath && *bundlePath) {
    const std::string path(bundlePath);
    // A cut path would start some other file: a path too long is refused, and the tool's
    // fixed install path is used instead.
    if (path.size() > kMaxBundlePath) {
      plat::logError("DNS-SD: plug-in bundle path too long for the namescout tool");
    } else {
      toolPath_ = path;
      // The path is known to be non-empty here, so back() is valid. "/x/P.plugin" and
      // "/x/P.plugin/" both end up as "/x/P.plugin/Contents/MacOS/namescout".
      if (toolPath_.back() != '/') toolPath_ += "/";
      toolPath_ += "Contents/MacOS/namescout";
    }
  }
}

mDNSClient::~mDNSClient() { Close(); }

// A factory, when set, overrides both backends. Allocation does not throw, so callers must test
// for null before using the result.
std::unique_ptr<DNSHelperRoot> mDNSClient::CreateService() {
  if (factory_) return factory_();
#if !IOPLEX_BUILD_32
  // An empty toolPath_ goes in as null, which makes OVPipe::Open fall back to the fixed install
  // path.
  if (useTool_) return std::unique_ptr<DNSHelperRoot>(new (std::nothrow) NameScoutClient(
                    toolPath_.empty() ? nullptr : toolPath_.c_str()));
#endif
  return std::unique_ptr<DNSHelperRoot>(new (std::nothrow) DNSHelper());
}

// Returns 0 on success. After a failure service_ is empty, so the other calls behave as if nothing
// had been opened.
int mDNSClient::Open(int flags, DNSHelperCallBack callback, void* context) {
  Close();
  callback_ = callback;
  context_ = context;
  service_ = CreateService();
  if (!service_) return -1;
  // The service is given this object as context, not the caller's, so the object must stay alive
  // and in place while the service is open. With no callback, null is passed on and results are
  // fetched through CreateList.
  const int rc = service_->Open(flags, callback ? &mDNSClient::DNSHelperBrowserCallBack : nullptr, this);
  if (rc != 0) service_.reset();
  return rc;
}

// With the namescout backend this runs on the client's reader thread, so the caller's callback
// must be ready to be entered from there.
void mDNSClient::DNSHelperBrowserCallBack(void* context, const Value& result, int kind) {
  auto* self = static_cast<mDNSClient*>(context);
  if (!self || !self->callback_) return;
  // Results that cannot form a complete entry, such as one with no readable address, are dropped
  // without notice to the caller.
  const Value entry = CreateListEntry(result);
  if (!entry) return;
  const Value copy = IsolationCFPropertyCreate(entry);
  if (copy) self->callback_(self->context_, copy, kind);
}

Value mDNSClient::CreateList() {
  if (!service_) return {};
  const Value list = service_->GetList();
  Value entries = Value::array();
  for (const Value& r : list.items()) {
    const Value e = CreateListEntry(r);
    if (e) entries.append(e);
  }
  // A list with no usable entry is returned as an empty Value, not as an array of size 0.
  if (entries.size() == 0) return {};
  return IsolationCFPropertyCreateEntries(entries);
}

int mDNSClient::IsFirstBrowsing() { return service_ ? service_->IsFirstBrowsing() : 1; }

void mDNSClient::Close() {
  if (service_) service_->Close();
  service_.reset();
}

// Ends a running browse too, since both use service_. A non-string name is rejected before Close,
// so that mistake leaves the current service untouched.
int mDNSClient::StartResolveDNSHelper(const Value& name, int flags, int timeoutMs, unsigned char ipv4Only) {
  if (name.kind() != ValueKind::String) return -1;
  Close();
  service_ = CreateService();
  if (!service_) return -1;
  // Must come before the resolve starts, since the restriction is set on the service and is not
  // part of the request.
  if (ipv4Only) service_->SetIPv4only();
  return service_->StartResolveService(name, flags, timeoutMs);
}

int mDNSClient::CreateResolveArray(Value* out) {
  if (!out || !service_) return -1;
  return service_->CreateResolveArray(out);
}

void mDNSClient::StopResolveDNSHelper() {
  if (service_) service_->StopResolveService();
  service_.reset();
}

// Uses a service that lives only for this call; with the namescout backend, that means one tool
// process started and ended each time.
Value mDNSClient::ResolveDNSHelperDictionary(const Value& name, int flags, int timeoutMs, unsigned char ipv4Only) {
  if (name.kind() != ValueKind::String) return {};
  std::unique_ptr<DNSHelperRoot> s = CreateService();
  if (!s) return {};
  if (ipv4Only) s->SetIPv4only();
  return s->ResolveService(name, flags, timeoutMs);
}

// product needs room for 64 bytes and queueName, which may be null, for 256. On success the caller
// owns *list and frees it with ReleaseTCPIPAddrList; on failure *list is null and both strings are
// empty.
int mDNSClient::ResolveAddressForUSBSharing(const Value& name, char* product, tcpip_addrlist_t** list,
                                            char* queueName, int timeoutMs) {
  if (product) product[0] = 0;
  if (list) *list = nullptr;
  if (queueName) queueName[0] = 0;
  if (!product || !list) return -1;
  const Value r = ResolveDNSHelperDictionary(name, kDNSSDTypeUSBSharing | kDNSSDTypeRaw, timeoutMs, 0);
  const Value model = r.get(kDNSSDProductKey);
  // The limit leaves a byte for the terminating zero: 63 characters fit, 64 fail. A missing
  // product fails the kind test.
  if (model.kind() != ValueKind::String || model.size() >= 64) return -1;
  if (CreateTCPIPAddrList(r, list) <= 0) {
    ReleaseTCPIPAddrList(*list);
    *list = nullptr;
    return -1;
  }
  const Value rp = r.get(kDNSSDQueueKey);
  if (queueName && rp.kind() == ValueKind::String) {
    // An overlong queue name fails the call instead of being cut, and the list built above has to
    // be released first.
    if (rp.size() >= 256) {
      ReleaseTCPIPAddrList(*list);
      *list = nullptr;
      return -1;
    }
    std::memcpy(queueName, rp.str().data(), rp.size());
    queueName[rp.size()] = 0;
  }
  // Written last, once nothing can fail any more, so an error return never leaves a product name
  // behind.
  std::memcpy(product, model.str().data(), model.size());
  product[model.size()] = 0;
  return 0;
}

// Yields the address in host byte order: for a.b.c.d, a is in the top byte.
int mDNSClient::ResolveAddressIPv4(const Value& name, unsigned int* address, int timeoutMs) {
  if (!address) return -1;
  const Value r = ResolveDNSHelperDictionary(name, kDNSSDTypePrinter, timeoutMs, 1);
  // Only the first address counts; if it is not IPv4, the call fails without trying the next.
  const Value first = r.get(kDNSSDAddressesKey).at(0);
  tcpip_addr_t sa{};
  // The conversion accepts short data and fills the rest with zeros, so the size is checked as
  // well before the IPv4 field is trusted.
  if (Convert_DataRef_To_sockaddr(first, &sa) != 0 || sa.sa.sa_family != AF_INET ||
      first.size() < sizeof(sockaddr_in))
    return -1;
  *address = ntohl(sa.in4.sin_addr.s_addr);
  return 0;
}

Value mDNSClient::ReverseBonjourName(int typeFlag, const char* host, const char* service, const char* queueName,
                                     int timeoutMs) {
  if (!host || !*host) return {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = OSVersion() < 100502 ? AF_INET : AF_UNSPEC;
  // Numeric text is parsed directly, with no name lookup.
  if (IsResolvedIP(host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, (service && *service) ? service : nullptr, &hints, &found) != 0) return {};
  Value addresses = Value::array();
  bool anyIPv6 = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    char text[1025] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    const Value t = Value::string(text);
    bool seen = false;
    // Compared as text, so an address that getaddrinfo reports twice is sent to the service once.
    for (const Value& e : addresses.items()) seen = seen || e == t;
    if (!seen) addresses.append(t);
    if (a->ai_family == AF_INET6) anyIPv6 = true;
  }
  freeaddrinfo(found);
  if (addresses.size() == 0) return {};
  Value queue;
  // The flag is compared whole, not bit by bit: a combination such as USB sharing with raw is
  // refused here, and USB sharing also needs a queue name.
  if (typeFlag == kDNSSDTypeUSBSharing) {
    if (!queueName || !*queueName) return {};
    queue = Value::string(queueName);
  } else if (typeFlag != kDNSSDTypePrinter && typeFlag != kDNSSDTypeRaw) {
    return {};
  }
  std::unique_ptr<DNSHelperRoot> s = CreateService();
  if (!s) return {};
  if (!anyIPv6) s->SetIPv4only();
  const Value r = s->ReverseBonjourName(addresses, queue, typeFlag, timeoutMs);
  s.reset();
  if (!r) return {};
  return fullBonjourName(r);
}

// Pushes each node at the head, so addresses A, B, C come out as C, B, A. The caller must set
// *list to null or a valid list beforehand. Entries of the wrong kind or size, or whose node
// cannot be allocated, are skipped and not counted.
int mDNSClient::CreateTCPIPAddrList(const Value& result, tcpip_addrlist_t** list) {
  if (!list) return 0;
  int count = 0;
  for (const Value& a : result.get(kDNSSDAddressesKey).items()) {
    if (a.kind() != ValueKind::Data || a.size() == 0 || a.size() > 128) continue;
    auto* node = new (std::nothrow) tcpip_addrlist_t{};
    if (!node) continue;
    node->length = static_cast<uint32_t>(a.size());
    std::memcpy(&node->address, a.bytes().data(), a.size());
    node->next = *list;
    *list = node;
    ++count;
  }
  return count;
}

// Looks only at the characters and does not parse: digits, dots and colons give 1, as does null or
// empty text; a single letter gives 0.
int mDNSClient::IsResolvedIP(const char* text) {
  if (!text || !*text) return 1;
  for (const char* p = text; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ':')) return 0;
  return 1;
}

int mDNSClient::Convert_DataRef_To_sockaddr(const Value& data, tcpip_addr_t* out) {
  if (!out || data.kind() != ValueKind::Data || data.size() == 0 || data.size() > 128) return -1;
  // Cleared first, so data shorter than the union leaves zeros after it and no stale bytes.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, data.bytes().data(), data.size());
  return 0;
}

// host must hold 1025 bytes and service 8, the sizes passed to getnameinfo; both come back
// numeric. family may be null.
int mDNSClient::Convert_DataRef_To_CStr(const Value& data, char* host, char* service, int* family) {
  tcpip_addr_t sa{};
  if (!host || !service || Convert_DataRef_To_sockaddr(data, &sa) != 0) return -1;
  if (getnameinfo(&sa.sa, static_cast<socklen_t>(data.size()), host, 1025, service, 8,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return -1;
  if (family) *family = sa.sa.sa_family;
  return 0;
}

Value mDNSClient::CreateIoplexAddressForDNSClient(const Value& result) {
  const Value product = result.get(kDNSSDProductKey);
  if (!product || !result.get(kDNSSDNameKey) || !result.get(kDNSSDTypeKey) || !result.get(kDNSSDDomainKey))
    return {};
  const Value name = fullBonjourName(result);
  // The type decides the address form: USB sharing and raw also carry host, queue and device ID,
  // an unknown type (0) gives nothing, and the others need only product and name.
  const uint32_t bit = GetBonjourServiceTypeKey(result.get(kDNSSDTypeKey).str());
  if (bit == kDNSSDTypeUSBSharing || bit == kDNSSDTypeRaw)
    return IoplexAddressCreateAppleUSBSharingAddress(product, name, result.get(kDNSSDHostKey),
                                                     result.get(kDNSSDQueueKey), result.get(kDNSSDDeviceIDKey));
  if (bit == 0) return {};
  return IoplexAddressCreate(5, product, name);
}

Value mDNSClient::CreateListEntry(const Value& result) {
  if (result.kind() != ValueKind::Dictionary) return {};
  // Scanners are listed by product and target name alone, so they need no address. The comparison
  // is exact, final dot included.
  if (result.get(kDNSSDTypeKey).str() == "_scanner._tcp.") {
    const Value product = result.get(kDNSSDProductKey);
    const Value target = fullBonjourName(result);
    if (!product || !target) return {};
    Value e = Value::dictionary();
    e.set(kDNSSDEntryProductKey, product);
    e.set(kDNSSDEntryTargetKey, target);
    return e;
  }
  const Value address = CreateIoplexAddressForDNSClient(result);
  if (!address) return {};
  Value ips = Value::array();
  for (const Value& a : result.get(kDNSSDAddressesKey).items()) {
    char host[1025], service[8];
    if (Convert_DataRef_To_CStr(a, host, service, nullptr) == 0) ips.append(Value::string(host));
  }
  // Other services need at least one address that converts to text; otherwise the whole entry is
  // dropped.
  if (ips.size() == 0) return {};
  Value e = Value::dictionary();
  e.set(kDNSSDEntryAddressKey, address);
  e.set(kDNSSDEntryIPListKey, ips);
  return e;
}
