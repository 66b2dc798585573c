// OVTCPIPPort's address side: an address becomes an address list and its real native
// type; the questions that open nothing (native type, resolved IP addresses, a typed-in
// printer) run their work on a worker that the caller joins.
#include <netdb.h>

#include <cstring>
#include <new>
#include <thread>

#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/lpr_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/udp_check_connection.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

using plat::Value;
using plat::ValueKind;

namespace {
constexpr int kBonjourResolveBaseMs = 5000;
constexpr int kBonjourCollectMs = 30000;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kCallerSliceMs = 500;
// Passed to SeparateRendezvousName as the set of service types it may recognise.
constexpr uint32_t kPrinterTypesMask = 31;
// A probe gives up after its tries; this only stops a loop whose clock never moves.
constexpr int kMaxProbeCycles = 100000;
constexpr size_t kMaxQueueName = 255;

// The factory is shared by the whole process, so both setting and reading it take this mutex.
std::mutex gFactoryMutex;
OVTCPIPPort::DNSSDFactory gFactory;

// The caller owns the returned list. A target that is not a string, or is empty, gives null
// without a lookup.
tcpip_addrlist_t* LookUp(const Value& target, uint16_t service) {
  if (target.kind() != ValueKind::String || target.str().empty()) return nullptr;
  const std::string host(target.str());
  return CreateTCPIPAddrListFromAddrString(host.c_str(), std::to_string(service).c_str(), 0, SOCK_STREAM,
                                           IPPROTO_TCP, 0);
}

bool HasFamily(const tcpip_addrlist_t* list, int family) {
  for (; list; list = list->next)
    if (list->address.sa.sa_family == family) return true;
  return false;
}

// Queue names come from the network: bounded and without control characters.
void CopySafeQueue(char* out, const char* in) {
  // The output needs 256 bytes: up to 255 kept characters and the terminator. Skipped characters
  // do not count toward the limit, bytes from 0x80 up pass so that UTF-8 names survive, and a null
  // input gives an empty name.
  size_t n = 0;
  for (; in && *in && n < kMaxQueueName; ++in)
    if (static_cast<unsigned char>(*in) >= 0x20 && *in != 0x7F) out[n++] = *in;
  out[n] = 0;
}
}  // namespace

void OVTCPIPPort::SetDNSSDFactoryForTesting(DNSSDFactory factory) {
  std::lock_guard lock(gFactoryMutex);
  gFactory = std::move(factory);
}

// Each caller gets a client of its own, and null when memory runs out.
std::unique_ptr<mDNSClient> OVTCPIPPort::NewDNSSD() const {
  auto client = std::unique_ptr<mDNSClient>(new (std::nothrow) mDNSClient(ioplexPath_.empty() ? nullptr : ioplexPath_.c_str()));
  std::lock_guard lock(gFactoryMutex);
  if (client && gFactory) client->SetServiceFactoryForTesting(gFactory);
  return client;
}

// True means that resolvedType_ holds the type, either from an earlier resolve or taken over now
// from the address. Callers read it from there.
bool OVTCPIPPort::KnownType(const IoplexAddress& address) {
  if (resolvedType_.load() != 0) return true;
  const auto given = address.get(kOVResolvedNativeTypeKey).asInteger();
  // Only the types SetResolvedNativeType takes: any other number would choose the protocol
  // (LPR for 0 or 4) and stay for the port's life.
  if (!given || (*given != kIoplexNativeSocket && *given != kIoplexNativeUSBSharing && *given != kIoplexNativeBonjourRaw))
    return false;
  long none = 0;
  // Another thread may have stored a type in the meantime. That one stays, and the return is still
  // true.
  resolvedType_.compare_exchange_strong(none, static_cast<long>(*given));
  return true;
}

// The helper's dictionary becomes list_. A resolve that yields no address counts as a failure,
// even if the service was found.
int OVTCPIPPort::ResolveDNSSD(const Value& target, int flags, int timeoutMs) {
  auto client = NewDNSSD();
  if (!client) return -1;
  const Value r = client->ResolveDNSHelperDictionary(target, flags, timeoutMs, 0);
  return mDNSClient::CreateTCPIPAddrList(r, &list_) > 0 ? 0 : -1;
}

// Fills list_ and may change nativeType: the socket and Bonjour raw cases find out whether the
// peer is really a shared USB printer. On failure list_ may still hold addresses, which the next
// resolve or Close releases.
int OVTCPIPPort::ResolveAddress(const IoplexAddress& address, long* nativeType, bool skipNarrowing, bool preferIPv4) {
  if (address.kind() != ValueKind::Dictionary || !nativeType) return -1;
  *nativeType = IoplexAddressGetNativeType(address);
  const Value target = IoplexAddressCopyValue(address, "Target");
  if (target.kind() != ValueKind::String) return -1;
  // Released here because the helpers below assign list_ without freeing what it held.
  ReleaseTCPIPAddrList(list_);
  list_ = nullptr;
  // An append delay of 10 seconds gives 10 * 1000 + 5000 = 15000 ms.
  const int bonjourMs = appendDelay_ * 1000 + kBonjourResolveBaseMs;
  int r = -1;
  switch (*nativeType) {
    case kIoplexNativeTCPIP:
    case kIoplexNativeLPD:
    case kIoplexNativeIPP:
      list_ = LookUp(target, kIoplexLPRPort);
      r = list_ ? 0 : -1;
      break;
    case kIoplexNativeTCPIP2:
    case kIoplexNativeBonjourLPR: r = ResolveDNSSD(target, kDNSSDTypePrinter, bonjourMs); break;
    case kIoplexNativeBonjourIPP:
      r = ResolveDNSSD(target, IsBonjourIPP_IPPS(address) ? kDNSSDTypeIPPS : kDNSSDTypeIPP, bonjourMs);
      break;
    case kIoplexNativeSocket: r = ResolveSocket(address, target, nativeType); break;
    case kIoplexNativeUSBSharing:
    case kIoplexNativeTCPIP3: r = ResolveUSBSharing(target); break;
    case kIoplexNativeBonjourRaw: r = ResolveBonjourRaw(address, target, nativeType); break;
    default: return -1;
  }
  if (r != 0) return r;
  // Tests the type after the switch, so a socket address that turned out to be USB sharing keeps
  // its full list too.
  if (*nativeType == kIoplexNativeUSBSharing || *nativeType == kIoplexNativeTCPIP3 || skipNarrowing) return 0;
  return Narrow(preferIPv4);
}

// One round of a probe: wait up to 100 ms, read if something came, send again, ask for a verdict.
// 0 means go on. A positive value is a verdict and anything else ends the probe, so callers just
// loop.
int OVTCPIPPort::ProbeCycle(UDPCheckConnection& probe, bool second, tcpip_addrlist_t** found) {
  // 100 ms is 100000 microseconds, which must stay below one second to be valid in this field.
  timeval tv{0, static_cast<suseconds_t>(kPollMs * 1000)};
  const int s = probe.Select(&tv);
  if (s == 0) probe.Read();
  else if (s != 60) return s;
  probe.Write();
  // The second form passes its verdict on unchanged, 1 or 2 when decided, and does not touch
  // found, which may be null.
  if (second) return probe.IsFinished2();
  const int f = probe.IsFinished(found);
  // A finish without a list is a failure. Any result other than 1 counts as not finished yet.
  if (f == 1) return *found ? 1 : -1;
  return 0;
}

// Picks the address that answers when the host has both IPv4 and IPv6. With one family there is
// nothing to choose, so the list stays as it is and no packet is sent.
int OVTCPIPPort::Narrow(bool preferIPv4) {
  if (!HasFamily(list_, AF_INET) || !HasFamily(list_, AF_INET6)) return 0;
  UDPCheckConnection probe(extraSeconds_, preferIPv4 ? 1 : 0);
  int r = probe.Open(list_);
  if (r != 0) return r;
  probe.Write();
  for (int i = 0; i < kMaxProbeCycles; ++i) {
    if (Cancelled()) return -1;
    tcpip_addrlist_t* found = nullptr;
    r = ProbeCycle(probe, false, &found);
    if (r == 0) continue;
    if (r == 1) {
      // The probe's answer replaces the whole list, and list_ owns it from here.
      ReleaseTCPIPAddrList(list_);
      list_ = found;
      return 0;
    }
    return r;
  }
  return -1;
}

// Needs list_ empty on entry, since the lookup overwrites it. A known type saves the probe;
// otherwise the probe tells a plain socket from a shared USB printer.
int OVTCPIPPort::ResolveSocket(const IoplexAddress& address, const Value& target, long* type) {
  list_ = LookUp(target, IoplexServicePort(kIoplexRawPort));
  if (!list_) return -1;
  if (KnownType(address)) {
    *type = resolvedType_.load();
    // This kind makes OpenUSBSharing use a plain TCP endpoint, which needs no queue name.
    if (*type == kIoplexNativeUSBSharing) usbSharingKind_ = kBonjourRaw;
    return 0;
  }
  UDPCheckConnection probe(extraSeconds_, 0);
  int r = probe.Open(list_);
  if (r != 0) return r;
  probe.Write();
  for (int i = 0; i < kMaxProbeCycles; ++i) {
    // Also heard here is workerClose_, which RunWorker sets before it joins this thread.
    if (Cancelled() || workerClose_.load()) return -1;
    r = ProbeCycle(probe, true, nullptr);
    if (r == 0) continue;
    if (r == 1 || r == 2) {
      *type = r == 1 ? kIoplexNativeSocket : kIoplexNativeUSBSharing;
      long none = 0;
      // Remembered for the port's life, so later opens skip the probe.
      resolvedType_.compare_exchange_strong(none, *type);
      if (r == 2) usbSharingKind_ = kBonjourRaw;
      return 0;
    }
    return -1;
  }
  return -1;
}

// Needs list_ empty on entry, because an old list would keep the first results from being used.
int OVTCPIPPort::ResolveBonjourRaw(const IoplexAddress& address, const Value& target, long* type) {
  auto client = NewDNSSD();
  if (!client) return -1;
  // Even a known type does not end the work here, since the addresses must still come from the
  // resolve.
  const bool known = KnownType(address);
  if (client->StartResolveDNSHelper(target, kDNSSDTypePrinter | kDNSSDTypeUSBSharing | kDNSSDTypeRaw,
                                    kBonjourCollectMs, 0) != 0)
    return -1;
  std::unique_ptr<UDPCheckConnection> probe;
  long decided = 0;
  int r = -1;
  // 30000 / 100 + 10 = 310 rounds of collecting; the loop adds kMaxProbeCycles for a probe that
  // follows.
  const uint32_t limit = kBonjourCollectMs / kPollMs + 10;
  // Collect until the first results give the list, then classify them; a probe of the
  // list decides what the service types leave open.
  for (uint32_t cycle = 0; cycle < limit + kMaxProbeCycles; ++cycle) {
    // Leaves by break and not by return, so that the resolve is still stopped below; r is still
    // -1.
    if (cancel_.load() || workerClose_.load()) break;
    Value results;
    const int state = client->CreateResolveArray(&results);
    const bool finished = state != 0;  // the resolve has ended (or failed)
    if (!list_ && results.kind() == ValueKind::Array && results.size() > 0) {
      mDNSClient::CreateTCPIPAddrList(results.at(0), &list_);
      if (!list_) break;
      if (known) {
        decided = resolvedType_.load();
        r = 0;
        break;
      }
    }
    if (list_) {
      int undecided = 0;
      // The first telling service wins: LPR means a raw port, USB sharing means sharing, and an
      // unknown type fails. With raw followed by LPR, raw only marks the case open and LPR then
      // decides it without a probe.
      for (const Value& result : results.items()) {
        const uint32_t flag = GetBonjourServiceTypeKey(result.get(kDNSSDTypeKey).str());
        if (flag == kBonjourLPR) { decided = kIoplexNativeBonjourRaw; break; }
        if (flag == kBonjourUSBSharing) { decided = kIoplexNativeUSBSharing; break; }
        if (flag == 0) { decided = -1; break; }
        undecided = 1;
      }
      // Created once and kept over the rounds, so its tries and replies add up.
      if (decided == 0 && undecided && !probe) {
        probe = std::make_unique<UDPCheckConnection>(extraSeconds_, 0);
        if (probe->Open(list_) != 0) { decided = -1; }
        else probe->Write();
      }
      if (decided == 0 && probe) {
        // This waits up to 100 ms by itself, so only the branch without a probe has to sleep.
        const int p = ProbeCycle(*probe, true, nullptr);
        if (p == 1) decided = kIoplexNativeBonjourRaw;
        else if (p == 2) decided = kIoplexNativeUSBSharing;
        else if (p != 0) decided = -1;
      } else if (decided == 0) {
        OVSleep(kPollMs);
      }
      if (decided != 0) {
        r = decided > 0 ? 0 : -1;
        break;
      }
      continue;
    }
    // The resolve ended without giving an address, so more waiting would bring nothing.
    if (finished) break;
    OVSleep(kPollMs);
  }
  client->StopResolveDNSHelper();
  if (r != 0) return -1;
  *type = decided;
  long none = 0;
  resolvedType_.compare_exchange_strong(none, decided);
  if (decided == kIoplexNativeUSBSharing) {
    Value instance, serviceType, domain;
    // A target whose name carries the raw service yields kBonjourRaw here, and SwitchToRemoteUSB
    // may still raise it to real sharing.
    usbSharingKind_ = SeparateRendezvousName(target, kPrinterTypesMask, &instance, &serviceType, &domain);
    SwitchToRemoteUSB(instance, domain, nullptr);
  }
  return 0;
}

// Resolves a target already known to be shared USB into an address list and a queue name, then
// prefers the sharing service over a raw one where both lead to the same printer.
int OVTCPIPPort::ResolveUSBSharing(const Value& target) {
  Value instance, serviceType, domain;
  usbSharingKind_ = SeparateRendezvousName(target, kPrinterTypesMask, &instance, &serviceType, &domain);
  auto client = NewDNSSD();
  if (!client) return -1;
  char product[64] = {};
  char queue[256] = {};
  if (client->ResolveAddressForUSBSharing(target, product, &list_, queue, 0) != 0) return -1;
  CopySafeQueue(queueName_, queue);
  // The RIO endpoint opens its printer by queue name, so sharing without one cannot work. A raw
  // kind goes on without it.
  if (usbSharingKind_ == kBonjourUSBSharing && queueName_[0] == 0) return -1;
  SwitchToRemoteUSB(instance, domain, product);
  return 0;
}

// Looks for the sharing service under the same instance name. Nothing is returned because a miss
// is no error: the port stays on the raw kind with its present list.
void OVTCPIPPort::SwitchToRemoteUSB(const Value& instance, const Value& domain, const char* product) {
  if (usbSharingKind_ != kBonjourRaw) return;
  const Value name = CreateBonjourName(instance, Value::string(std::string(BonjourServiceTypeText(kBonjourUSBSharing))), domain);
  // Cleared before the lookup, so a switch that fails leaves no queue name behind.
  queueName_[0] = 0;
  auto client = NewDNSSD();
  if (!client || name.kind() != ValueKind::String) return;
  char resolvedProduct[64] = {};
  char queue[256] = {};
  tcpip_addrlist_t* list = nullptr;
  // The service must have an address and a queue, share an address with the present list, and name
  // the same product if one is given. This keeps a namesake on another host from taking the job.
  if (client->ResolveAddressForUSBSharing(name, resolvedProduct, &list, queue, 0) == 0 && list && queue[0] &&
      (!product || !*product || std::strcmp(product, resolvedProduct) == 0) && IsContainSameTCPIPAddr(list, list_)) {
    ReleaseTCPIPAddrList(list_);
    list_ = list;
    CopySafeQueue(queueName_, queue);
    usbSharingKind_ = kBonjourUSBSharing;
    return;
  }
  // The rejected list is still owned here; it is null when the lookup gave none.
  ReleaseTCPIPAddrList(list);
}

// Runs work on a thread of its own while the caller keeps asking its cancel callback. It returns
// only after the join, so work may hold references to the caller's locals.
int OVTCPIPPort::RunWorker(const std::function<int()>& work, OVResolveCancelProc cancel, void* context) {
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  workerClose_ = false;
  std::thread worker([&] {
    // Stored before done is set, so a caller that sees done reads the final result.
    result = work();
    done = true;
  });
  bool signalled = false;
  // Slices of 500 ms, the cancel callback asked after each; the worker's loops hear the
  // cancel flag within one poll.
  for (;;) {
    // 500 * 60 / 1000 = 30 ticks a slice. The unsigned difference survives a wrap of the counter:
    // from 0xFFFFFFF0 to 0x0000000E is still 30.
    const uint32_t start = XTickCount();
    while (!done.load() && XTickCount() - start < kCallerSliceMs * 60 / 1000) OVSleep(10);
    if (done.load()) {
      signalled = true;
      break;
    }
    // Without a callback the loop ends only when the work does.
    if (cancel && cancel(context) != 0) {
      cancel_ = true;
      break;
    }
  }
  // Set before the join, because the loops that test it would otherwise run on and hold the caller
  // up.
  workerClose_ = true;
  worker.join();
  // A cancel gives -1 even if the work finished in the meantime.
  return signalled ? result.load() : -1;
}

// Only the socket and Bonjour raw types are open to doubt; others are returned at once, without a
// worker or network traffic.
int OVTCPIPPort::ResolveNativeType(const IoplexAddress& address, long* type, OVResolveCancelProc cancel, void* context) {
  if (!type) return -1;
  *type = 0;
  if (address.kind() != ValueKind::Dictionary) return -1;
  const long own = IoplexAddressGetNativeType(address);
  if (own != kIoplexNativeSocket && own != kIoplexNativeBonjourRaw) {
    *type = own;
    return 0;
  }
  if (KnownType(address)) {
    *type = resolvedType_.load();
    return 0;
  }
  const Value target = IoplexAddressCopyValue(address, "Target");
  if (target.kind() != ValueKind::String) return -1;
  long resolved = 0;
  const int r = RunWorker(
      [&] {
        const int rr = own == kIoplexNativeSocket ? ResolveSocket(address, target, &resolved)
                                                  : ResolveBonjourRaw(address, target, &resolved);
        // The addresses are a by-product here. They are freed on success and failure alike, so a
        // later resolve starts with an empty list.
        ReleaseTCPIPAddrList(list_);
        list_ = nullptr;
        return rr;
      },
      cancel, context);
  if (r != 0 || resolved == 0) return -1;
  *type = resolved;
  return 0;
}

// Answers with a dictionary holding the printer's numeric addresses. It works on the port's own
// list_ and so runs only while no endpoint exists.
int OVTCPIPPort::CreateResolvedIPAddress(const Value& addressData, OVResolveCancelProc cancel, void* context,
                                         Value* out) {
  if (!out) return -1;
  *out = {};
  // Resetting would drop live endpoints under their users.
  if (snmp_ || data_) return -1;
  Reset();
  const IoplexAddress address = IoplexAddressCreateFromDataRef(addressData);
  if (address.kind() != ValueKind::Dictionary) return -1;
  Value result;
  RunWorker(
      [&] {
        // A cancel from before the call still counts, since Reset does not clear the flag.
        if (cancel_.load()) return -1;
        long type = 0;
        // Narrowing is on and prefers IPv4, so a host with both families is probed first.
        if (ResolveAddress(address, &type, false, true) != 0) return -1;
        // A shared USB printer is refused: its addresses belong to the sharing computer.
        if (type == kIoplexNativeUSBSharing || type == kIoplexNativeTCPIP3 || !list_) return -1;
        Value array = Value::array(plat::Mutability::Mutable);
        for (const tcpip_addrlist_t* a = list_; a; a = a->next) {
          const int family = a->address.sa.sa_family;
          if (family != AF_INET && family != AF_INET6) continue;
          char text[1025] = {};
          // NI_NUMERICHOST gives the address as text without a reverse name lookup. One address
          // that cannot be written fails the whole call.
          if (getnameinfo(&a->address.sa, TCPIPAddrLength(&a->address), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0 ||
              !text[0])
            return -1;
          Value entry = Value::dictionary(plat::Mutability::Mutable);
          entry.set(family == AF_INET ? "IPv4" : "IPv6", Value::string(text));
          array.append(entry);
        }
        if (array.size() == 0) return -1;
        Value dict = Value::dictionary(plat::Mutability::Mutable);
        dict.set(kInfoIPAddressListKey, array);
        // Assigned only here, after each check has passed, so a null result below means that the
        // work failed.
        result = dict.deepCopy();
        return 0;
      },
      cancel, context);
  ReleaseTCPIPAddrList(list_);
  list_ = nullptr;
  if (cancel_.load() || result.isNull()) return -1;
  *out = result;
  return 0;
}

// The state is 2 until the printer has answered and its address is built, and 0 only then. Before
// that only a null out or state leaves them untouched.
int OVTCPIPPort::CreatePrinterNameByAddress(IoplexAddress* out, const Value& hostText, short* state) {
  if (!out || !state) return -50;
  *out = {};
  *state = 2;
  if (hostText.kind() != ValueKind::String || hostText.size() >= 256) return -50;
  const std::string host(hostText.str());
  const int kind = CheckTCPIPAddressType(host.c_str());
  if (kind == 0) return -1;
  char work[320] = {};
  // The query takes a writable string, so it gets a terminated copy of its own.
  std::vector<char> hostCopy(host.begin(), host.end());
  hostCopy.push_back(0);
  {
    // Stored under the lock so that Abort can find and cancel it. The query below runs without the
    // lock, or Abort would have to wait for its end.
    std::lock_guard lock(kxpcMutex_);
    kxpc_.reset(new (std::nothrow) KXPCEndpoint(0));
    if (!kxpc_) return -108;
  }
  const int r = kxpc_->QueryDeviceID(hostCopy.data(), work, nullptr);
  {
    std::lock_guard lock(kxpcMutex_);
    kxpc_.reset();
  }
  if (r != 0) return r;
  // Cuts the product name to 63 bytes before the unprintable ones are dropped.
  work[63] = 0;
  // Product names come from the network: keep them printable.
  std::string product;
  for (const char* p = work; *p; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) product.push_back(*p);
  *out = IoplexAddressCreate(kind, Value::string(product), hostText);
  if (out->isNull()) return -1;
  *state = 0;
  return 0;
}
