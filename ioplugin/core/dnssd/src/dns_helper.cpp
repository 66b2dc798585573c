/*
 * Finds DNS-SD printers and scanners through a SafeCFNetService, running one request at a time on
 * a worker thread with its own run loop. mode_ selects the request: 0 browses until closed and
 * reports to a callback, 1 returns the first resolved service, 2 browses for a printer by address,
 * 3 collects results for polling. Browsing goes from domains to services to a bounded number of
 * resolves; resolved records pass through ResolveEvent into Report, which delivers them by mode.
 * resultLock_ guards the browse list and its times, while the worker's lock guards the loop
 * pointer and the collected array.
 */
#include "ioplex/dnssd/dns_helper.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/net/addrlist.h"
#include "ioplex/os_version.h"
#include "ioplex/ticks.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/runloop.h"

using plat::Value;
using plat::ValueKind;

namespace {

constexpr const char* kPrinterType = "_printer._tcp.";
constexpr const char* kUSBSharingType = "_riousbprint._tcp.";
constexpr const char* kScannerType = "_scanner._tcp.";
constexpr auto kResolveTimerPeriod = std::chrono::seconds(30);
constexpr int kIPPTypes = kDNSSDTypeIPP | kDNSSDTypeIPPS;

// Keys compare exactly, case included, and the first match wins if one repeats. The pointer
// reaches into record and lasts no longer than it.
const std::vector<uint8_t>* txtValue(const DNSSDResolved& record, std::string_view key) {
  for (const auto& [k, v] : record.txt)
    if (k == key) return &v;
  return nullptr;
}

bool startsWithCaseInsensitive(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && plat::equalsCaseInsensitive(s.substr(0, prefix.size()), prefix);
}

// A copy of the address bytes in an aligned socket address; false for other sizes.
bool toSockaddr(std::span<const uint8_t> bytes, sockaddr_storage* out) {
  if (bytes.empty() || bytes.size() > 128 || bytes.size() > sizeof(sockaddr_storage)) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, bytes.data(), bytes.size());
  return true;
}

// NI_NUMERICHOST keeps this a pure format conversion with no name lookup. Failure gives an empty
// string, which Report skips.
std::string numericHost(const sockaddr_storage& sa, size_t length) {
  char host[1025] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(length), host, sizeof host,
                  nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

// Sorting makes the comparison in Report ignore order: a service that lists A, B now and B, A
// later has not changed.
std::vector<std::vector<uint8_t>> sortedAddresses(const Value& array) {
  std::vector<std::vector<uint8_t>> out;
  for (const Value& a : array.items()) out.emplace_back(a.bytes().begin(), a.bytes().end());
  std::sort(out.begin(), out.end());
  return out;
}

// The type ends in its own dot, so "Lab", "_printer._tcp." and "local." give
// "Lab._printer._tcp.local.".
std::string fullName(const std::string& instance, const std::string& type, const std::string& domain) {
  return instance + "." + type + domain;
}

}  // namespace

// Returns an empty Value when the entry is absent, empty, too long or malformed, so callers just
// test the result. The key decides the treatment: product is unwrapped, rp is kept byte for byte,
// others are cleaned.
Value AnalyzeTXTRecord(const DNSSDResolved& record, std::string_view key) {
  const std::vector<uint8_t>* v = txtValue(record, key);
  if (!v) return {};
  const std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
  if (key == "product") {
    constexpr std::string_view kOpen = "(ORVEK ";
    // The opening is 7 characters, so "(ORVEK X100)", 12 long, yields the 12 - 7 - 1 = 4
    // characters "X100". The cleaned product is capped at 71 - 7 - 1 = 63.
    if (text.empty() || text.size() > 71 || !startsWithCaseInsensitive(text, kOpen) || text.back() != ')')
      return {};
    if (text.size() < kOpen.size() + 1) return {};
    // Replacement characters are longer than the bytes they stand for: the cap holds after cleaning.
    const std::string product =
        plat::cleanDisplayText(text.substr(kOpen.size(), text.size() - kOpen.size() - 1), 71 - kOpen.size() - 1);
    if (product.empty()) return {};
    return Value::string(product);
  }
  if (text.empty() || text.size() > 254) return {};
  // The queue name opens the shared printer and is never changed; without a valid one the
  // service is not listed.
  if (key == "rp") return plat::isPlistText(text) ? Value::string(text) : Value();
  // Other TXT values are taken as UTF-8 text; what any host on the link sends is made valid first.
  const std::string clean = plat::cleanDisplayText(text, 254);
  if (clean.empty()) return {};
  return Value::string(clean);
}

// Values are joined in the table's order, each closed by a semicolon: usb_MFG "A" and usb_MDL "X1"
// give "MFG:A;MDL:X1;". Missing keys are skipped, and a record with none of them gives no id.
Value CreateDeviceIDFromTXTRecord(const DNSSDResolved& record) {
  static const std::pair<const char*, const char*> kKeys[] = {
      {"usb_CLS", "CLS:"}, {"usb_CMD", "CMD:"}, {"usb_MFG", "MFG:"}, {"usb_MDL", "MDL:"}, {"usb_DES", "DES:"}};
  std::string id;
  bool any = false;
  for (const auto& [key, label] : kKeys) {
    const Value v = AnalyzeTXTRecord(record, key);
    if (v.kind() != ValueKind::String) continue;
    any = true;
    id += label;
    id += v.str();
    id += ";";
  }
  return any ? Value::string(id) : Value();
}

// Strips the domain and one dot before it: "box.local." in "local." gives "box". A target outside
// the domain is returned whole, and one with no host part gives an empty Value.
Value CreateHostNameFromTXTRecord(std::string_view target, std::string_view domain) {
  if (target.empty()) return {};
  if (target == domain) return {};
  if (!domain.empty() && target.size() > domain.size() && target.substr(target.size() - domain.size()) == domain) {
    std::string_view host = target.substr(0, target.size() - domain.size());
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return {};
    return Value::string(host);
  }
  return Value::string(target);
}

DNSHelper::DNSHelper(std::unique_ptr<SafeCFNetService> service) : service_(std::move(service)) {
  if (!service_) service_ = CreateAvahiNetService();
  resultLock_.reset(new (std::nothrow) CThread(0));
  worker_.reset(new (std::nothrow) XThread(1));
  if (OSVersion() < 100500) ipv4Only_ = true;
}

DNSHelper::~DNSHelper() {
  // A request left running is ended before its objects go.
  if (worker_ && worker_->IsOpen()) {
    if (mode_ == 3) {
      StopResolveService();
    } else {
      StopLoop();
      worker_->Close();
    }
  }
  // The worker uses the lock and the service, so it goes first.
  worker_.reset();
  resultLock_.reset();
  service_.reset();
}

// Must run only while no worker is running, since the worker reads these fields without a lock;
// the callers check IsOpen first.
void DNSHelper::ResetParameters(int mode, int flags) {
  mode_ = mode;
  flags_ = flags;
  // An LPD request also looks at the IPP types here, because an LPD record may come without a
  // product that its IPP counterpart has.
  altFlags_ = (OSVersion() >= 101000 && (flags & kDNSSDTypePrinter)) ? kIPPTypes : 0;
  callback_ = nullptr;
  context_ = nullptr;
  resolveName_.clear();
  resolveDomain_.clear();
  resolveTimeoutMs_ = 5000;
  reverseAddresses_.clear();
  reverseQueue_.clear();
  reverseTimeoutMs_ = 0;
  browsers_.clear();
  resolves_.clear();
  altProducts_.clear();
  pendingLPD_.clear();
  oneShotResult_ = {};
  reverseResult_ = {};
  firstBrowseDone_ = false;
  browseStarted_ = false;
  collectingOver_ = false;
}

void* DNSHelper::WorkerMain(void* arg) {
  auto* self = static_cast<DNSHelper*>(arg);
  plat::RunLoop& loop = plat::RunLoop::current();
  // StopLoop reads loop_ from other threads, so it is published and cleared under the worker's
  // lock; a stop then cannot reach the loop after WorkerMain has let go of it.
  self->worker_->Lock();
  self->loop_ = &loop;
  self->worker_->Unlock();
  self->worker_->SetState(1);
  try {
    if (self->mode_ == 0 || self->mode_ == 2)
      self->BrowseTask();
    else
      self->ResolveTask();
  } catch (...) {
    plat::logError("DNS-SD: worker task failed");
  }
  self->worker_->Lock();
  self->loop_ = nullptr;
  self->worker_->Unlock();
  self->worker_->SetState(2);
  return nullptr;
}

int DNSHelper::StartWorker() {
  if (!worker_ || !resultLock_ || !service_) return -1;
  return worker_->Open(&DNSHelper::WorkerMain, this);
}

void DNSHelper::StopLoop() {
  if (!worker_) return;
  worker_->Lock();
  // The loop's stop is kept when it is not running yet, so an early Close is not lost.
  if (loop_) loop_->stop();
  worker_->Unlock();
}

int DNSHelper::Open(int flags, DNSHelperCallBack callback, void* context) {
  // One request at a time: the running one keeps its parameters.
  if (!worker_ || !resultLock_ || worker_->IsOpen()) return -1;
  ResetParameters(0, flags);
  callback_ = callback;
  context_ = context;
  resultLock_->Lock();
  openTime_ = lastFound_ = lastResolved_ = plat::now();
  results_ = Value::array();
  resultLock_->Unlock();
  return StartWorker();
}

void DNSHelper::Close() {
  // A collecting resolve waits for its stop, not for the loop.
  if (mode_ == 3 && waitObject_) {
    StopResolveService();
    return;
  }
  if (worker_ && worker_->IsOpen()) {
    OVSleep(50);
    StopLoop();
    worker_->Close();
  }
  altProducts_.clear();
  pendingLPD_.clear();
}

// Converts in two steps: the entries are written out under the lock, then rebuilt after it is
// released, which shortens the time the worker may have to wait. Returns an empty Value, not an
// empty array, when nothing is listed.
Value DNSHelper::GetList() {
  if (!resultLock_) return {};
  lastList_ = {};
  // Each entry is written on its own, so that one that cannot be written costs only itself.
  std::vector<Value> xml;
  resultLock_->Lock();
  for (const Value& r : results_.items()) {
    Value one = IsolationCFPropertyCreate_Before(r);
    if (one.isNull()) {
      if (!unwritableLogged_.exchange(true)) plat::logError("DNS-SD: a service that cannot be listed is left out");
      continue;
    }
    xml.push_back(std::move(one));
  }
  resultLock_->Unlock();
  Value list = Value::array();
  for (const Value& data : xml) {
    const Value r = IsolationCFPropertyCreate_After(data);
    if (!r.contains(kDNSSDNameKey) || !r.contains(kDNSSDTypeKey) || !r.contains(kDNSSDDomainKey) ||
        !r.contains(kDNSSDProductKey) || !r.contains(kDNSSDAddressesKey))
      continue;
    list.append(r);
  }
  if (list.size() == 0) return {};
  lastList_ = list;
  return lastList_;
}

// Blocks the caller: the worker runs until the first result stops the loop or the timeout passes,
// and worker_->Close() must have waited for it before oneShotResult_ is read. A timeout of 0 or
// less means 5000 ms.
Value DNSHelper::ResolveService(const Value& name, int flags, int timeoutMs) {
  Value instance, domain;
  if (SeparateRendezvousName(name, static_cast<uint32_t>(flags), &instance, nullptr, &domain) == 0) return {};
  if (worker_ && worker_->IsOpen()) return {};
  ResetParameters(1, flags);
  resolveName_ = instance.str();
  resolveDomain_ = domain.str();
  resolveTimeoutMs_ = timeoutMs > 0 ? timeoutMs : 5000;
  if (StartWorker() != 0) return {};
  worker_->Close();
  Value result = oneShotResult_;
  oneShotResult_ = {};
  return result;
}

// Returns with the worker still running. Results gather in collected_ for CreateResolveArray until
// StopResolveService, called directly or through Close; the timeout alone does not end the worker,
// which then waits on waitObject_.
int DNSHelper::StartResolveService(const Value& name, int flags, int timeoutMs) {
  Value instance, domain;
  if (SeparateRendezvousName(name, static_cast<uint32_t>(flags), &instance, nullptr, &domain) == 0) return -1;
  if (!worker_ || worker_->IsOpen()) return -1;
  ResetParameters(3, flags);
  waitObject_.reset(new (std::nothrow) CThread(1));
  if (!waitObject_) return -1;
  worker_->Lock();
  collected_ = Value::array();
  worker_->Unlock();
  resolveName_ = instance.str();
  resolveDomain_ = domain.str();
  resolveTimeoutMs_ = timeoutMs > 0 ? timeoutMs : 5000;
  if (StartWorker() != 0) {
    waitObject_.reset();
    collected_ = {};
    resolveName_.clear();
    resolveDomain_.clear();
    return -1;
  }
  return 0;
}

// Stopping the loop ends the collecting, and the signal frees a worker already waiting in
// ResolveTask. waitObject_ may go only after worker_->Close(), as the worker can still be using it
// until then.
int DNSHelper::StopResolveService() {
  StopLoop();
  if (waitObject_) {
    waitObject_->Lock();
    waitObject_->SignalOnly(0);
    waitObject_->Unlock();
  }
  if (worker_) worker_->Close();
  waitObject_.reset();
  if (worker_) {
    worker_->Lock();
    collected_ = {};
    worker_->Unlock();
  }
  resolveName_.clear();
  resolveDomain_.clear();
  return 0;
}

// Returns -1 in the wrong mode or on a failed copy, 0 while results may still come and 1 once the
// collecting is over. An empty *out with 0 or 1 means nothing has been found so far.
int DNSHelper::CreateResolveArray(Value* out) {
  if (!out || mode_ != 3 || !waitObject_ || !worker_) return -1;
  *out = {};
  worker_->Lock();
  // The flag is read before the array: a 1 means the loop has ended, so the array copied next is
  // complete.
  int result = collectingOver_.load() ? 1 : 0;
  if (collected_.size() > 0) {
    *out = IsolationCFPropertyCreate(collected_);
    if (out->isNull()) result = -1;
  }
  worker_->Unlock();
  return result;
}

// Turns numeric addresses, and optionally a queue name, back into a service by browsing until
// Report finds a match or the timeout passes. Entries that are not strings are dropped, and the
// caller is blocked meanwhile.
Value DNSHelper::ReverseBonjourName(const Value& addresses, const Value& queueName, int flags, int timeoutMs) {
  if (addresses.kind() != ValueKind::Array || (worker_ && worker_->IsOpen())) return {};
  ResetParameters(2, flags);
  for (const Value& a : addresses.items())
    if (a.kind() == ValueKind::String) reverseAddresses_.emplace_back(a.str());
  if (queueName.kind() == ValueKind::String) reverseQueue_ = queueName.str();
  reverseTimeoutMs_ = timeoutMs > 0 ? timeoutMs : 5000;
  resultLock_->Lock();
  openTime_ = lastFound_ = lastResolved_ = plat::now();
  results_ = Value::array();
  resultLock_->Unlock();
  if (StartWorker() != 0) return {};
  worker_->Close();
  Value result = reverseResult_;
  reverseResult_ = {};
  return result;
}

// Returns 1 when the first round counts as finished, also with no running worker, and 0 before
// that. A running browse gets at least 5000 ms; from then on two quiet seconds end the round, and
// 8000 ms end it regardless. With the last event at 4500 ms, a call at 5000 gives 0 and one at
// 6500 gives 1, as 2000 > 1999.
int DNSHelper::IsFirstBrowsing() {
  if (firstBrowseDone_.load()) return 1;
  if (!worker_ || !worker_->IsOpen() || worker_->State() == 2 || !resultLock_) return 1;
  const plat::Duration now = plat::now();
  resultLock_->Lock();
  const plat::Duration sinceOpen = now - openTime_;
  const bool quiet = now - lastFound_ > std::chrono::milliseconds(1999) &&
                     now - lastResolved_ > std::chrono::milliseconds(1999);
  resultLock_->Unlock();
  if (sinceOpen < std::chrono::milliseconds(5000)) return 0;
  if (quiet || sinceOpen >= std::chrono::milliseconds(8000)) {
    // Latched, so services found later do not turn the answer back to 0 before the next request.
    firstBrowseDone_ = true;
    return 1;
  }
  return 0;
}

int DNSHelper::SetIPv4only() {
  ipv4Only_ = true;
  return 0;
}

// ---- worker ----

void DNSHelper::BrowseTask() {
  plat::RunLoop& loop = *loop_;
  // browsers_ and resolves_ carry no lock, which relies on the service calling back from the loop
  // it is given here.
  service_->Start(loop);
  domainBrowser_ =
      service_->BrowserSearchForDomains([this](bool removed, const std::string& d) { DomainEvent(removed, d); });
  if (domainBrowser_) {
    browseStarted_ = true;
    if (mode_ == 0)
      loop.runFor(plat::kNever);
    else
      loop.runFor(std::chrono::milliseconds(reverseTimeoutMs_));
  }
  if (resolveTimer_) loop.cancelTimer(resolveTimer_);
  resolveTimer_ = 0;
  for (auto& e : resolves_)
    if (e.resolve) service_->Cancel(e.resolve);
  for (auto& b : browsers_) service_->Cancel(b.browser);
  if (domainBrowser_) service_->Cancel(domainBrowser_);
  domainBrowser_ = 0;
  resolves_.clear();
  browsers_.clear();
  service_->Stop();
  resultLock_->Lock();
  results_ = {};
  resultLock_->Unlock();
}

void DNSHelper::ResolveTask() {
  plat::RunLoop& loop = *loop_;
  service_->Start(loop);
  std::vector<SafeCFNetService::Handle> handles;
  for (uint32_t bit = 1; bit <= kDNSSDTypeScanner; bit <<= 1) {
    if (!((flags_ | altFlags_) & static_cast<int>(bit))) continue;
    const SafeCFNetService::Handle h =
        service_->Resolve(resolveName_, std::string(BonjourServiceTypeText(bit)), resolveDomain_,
                          [this](const DNSSDResolved& r) { ResolveEvent(r); });
    if (h) handles.push_back(h);
  }
  if (!handles.empty()) loop.runFor(std::chrono::milliseconds(resolveTimeoutMs_));
  if (mode_ == 3) {
    // Set before the wait, so CreateResolveArray can tell its caller that no more will come while
    // the worker stays until StopResolveService signals.
    collectingOver_ = true;
    if (waitObject_) {
      waitObject_->Lock();
      waitObject_->WaitOnly(0, 0);
      waitObject_->Unlock();
    }
  }
  for (auto h : handles) service_->Cancel(h);
  service_->Stop();
}

void DNSHelper::DomainEvent(bool removed, const std::string& domain) {
  if (removed) {
    std::vector<Value> gone;
    resultLock_->Lock();
    // Walking backwards keeps the indexes still to be visited valid when removeAt shifts the later
    // ones.
    for (size_t i = results_.size(); i-- > 0;) {
      if (results_.at(i).get(kDNSSDDomainKey).str() == domain) {
        gone.push_back(results_.at(i));
        results_.removeAt(i);
      }
    }
    resultLock_->Unlock();
    for (const Value& r : gone) Notify(r, kDNSSDServiceRemoved);
    // Resolves and browsers of the domain are cancelled before their entries vanish, or their
    // handles would be lost while still running.
    std::erase_if(resolves_, [&](ResolveEntry& e) {
      if (e.domain != domain) return false;
      if (e.resolve) service_->Cancel(e.resolve);
      return true;
    });
    std::erase_if(browsers_, [&](ServiceBrowser& b) {
      if (b.domain != domain) return false;
      service_->Cancel(b.browser);
      return true;
    });
    return;
  }
  for (const auto& b : browsers_)
    if (b.domain == domain) return;
  for (uint32_t bit = 1; bit <= kDNSSDTypeScanner; bit <<= 1) {
    if (!((flags_ | altFlags_) & static_cast<int>(bit))) continue;
    const std::string type(BonjourServiceTypeText(bit));
    const SafeCFNetService::Handle h = service_->BrowserSearchForServices(
        domain, type, [this](bool gone, const std::string& n, const std::string& t, const std::string& d) {
          ServiceEvent(gone, n, t, d);
        });
    if (h) browsers_.push_back({domain, type, h});
  }
}

void DNSHelper::ServiceEvent(bool removed, const std::string& name, const std::string& type,
                             const std::string& domain) {
  // A printer shared by another computer.
  if (name.find(" @ ") != std::string::npos) return;
  auto entry = std::find_if(resolves_.begin(), resolves_.end(), [&](const ResolveEntry& e) {
    return e.name == name && e.type == type && e.domain == domain;
  });
  if (removed) {
    std::vector<Value> gone;
    RemoveResult(name, type, domain, &gone);
    for (const Value& r : gone) Notify(r, kDNSSDServiceRemoved);
    if (entry != resolves_.end()) {
      if (entry->resolve) service_->Cancel(entry->resolve);
      resolves_.erase(entry);
    }
    return;
  }
  if (entry != resolves_.end()) return;
  resultLock_->Lock();
  lastFound_ = plat::now();
  resultLock_->Unlock();
  // An entry has three states: with resolve set it is running, with resolve 0 and complete false
  // it waits for a slot, and with resolve 0 and complete true it is done until the timer's next
  // round.
  resolves_.push_back({name, type, domain, 0, false});
  CreateResolveService(resolves_.back());
}

int DNSHelper::RunningResolves() const {
  int n = 0;
  for (const auto& e : resolves_)
    if (e.resolve && !e.complete) ++n;
  return n;
}

void DNSHelper::CreateResolveService(ResolveEntry& entry) {
  // At the limit the entry simply stays waiting; StartWaitingResolves picks it up when
  // ResolveEvent frees a slot.
  if (RunningResolves() >= kMaxResolves) return;
  const std::string n = entry.name, t = entry.type, d = entry.domain;
  entry.resolve = service_->Resolve(n, t, d, [this](const DNSSDResolved& r) { ResolveEvent(r); });
}

void DNSHelper::StartWaitingResolves() {
  for (auto& e : resolves_) {
    if (RunningResolves() >= kMaxResolves) return;
    if (!e.resolve && !e.complete) CreateResolveService(e);
  }
}

// Replaces a pending timer, so the 30 seconds count from the latest call; after that it repeats at
// the same interval.
void DNSHelper::RestartResolveTimer() {
  if (!loop_) return;
  if (resolveTimer_) loop_->cancelTimer(resolveTimer_);
  resolveTimer_ = loop_->addTimer(kResolveTimerPeriod, [this] { ResolveTimerFired(); }, kResolveTimerPeriod);
}

void DNSHelper::ResolveTimerFired() {
  // All marks are cleared before anything starts, so services beyond the limit are seen as waiting
  // and follow as slots free up.
  for (auto& e : resolves_) e.complete = false;
  for (auto& e : resolves_) {
    if (RunningResolves() >= kMaxResolves) break;
    if (!e.resolve) CreateResolveService(e);
  }
}

void DNSHelper::ResolveEvent(const DNSSDResolved& record) {
  if (record.failed) {
    // The slot is freed; the service is tried again with the next round of the timer.
    if (mode_ != 0 && mode_ != 2) return;
    for (auto& e : resolves_) {
      if (e.name == record.name && e.type == record.type && e.domain == record.domain) {
        if (e.resolve) service_->Cancel(e.resolve);
        e.resolve = 0;
        // Marked complete although it failed, or StartWaitingResolves below would retry it at
        // once.
        e.complete = true;
        break;
      }
    }
    StartWaitingResolves();
    // Started only when absent, so repeated failures do not keep pushing the next round back.
    if (!resolveTimer_) RestartResolveTimer();
    return;
  }
  if (mode_ == 0 || mode_ == 2) {
    for (auto& e : resolves_) {
      if (e.name == record.name && e.type == record.type && e.domain == record.domain) {
        if (e.resolve) service_->Cancel(e.resolve);
        e.resolve = 0;
        e.complete = true;
        break;
      }
    }
  }
  const uint32_t bit = GetBonjourServiceTypeKey(record.type);
  const bool lpdWithAlt = bit == kDNSSDTypePrinter && altFlags_ != 0;
  bool matched = false;

  // Addresses: no loopback; the LPD service that borrows an IPP product is reached on 515.
  Value addresses = Value::array();
  for (const auto& bytes : record.addresses) {
    sockaddr_storage sa{};
    if (!toSockaddr(bytes, &sa)) continue;
    if (IsLoopbackIPAddress(reinterpret_cast<const sockaddr*>(&sa))) continue;
    if (sa.ss_family == AF_INET6 && ipv4Only_.load()) continue;
    if (lpdWithAlt) {
      // The length is checked so that a port is written only where the record held a full address;
      // bytes.size() is also the length copied into the result.
      if (sa.ss_family == AF_INET && bytes.size() >= sizeof(sockaddr_in))
        reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(515);
      else if (sa.ss_family == AF_INET6 && bytes.size() >= sizeof(sockaddr_in6))
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(515);
    }
    addresses.append(Value::data(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa), bytes.size())));
  }

  // Runs once; break drops the result yet still reaches the bookkeeping after the block, which
  // keeps the queue of resolves moving.
  do {
    if (addresses.size() == 0) break;
    // The names resolve the printer again later and are never changed: a service whose names
    // cannot travel in a result is left out.
    if (!plat::isPlistText(record.name) || !plat::isPlistText(record.type) || !plat::isPlistText(record.domain) ||
        !plat::isPlistText(record.targetHost)) {
      if (!badNameLogged_.exchange(true))
        plat::logError("DNS-SD: a service whose name is not valid text is left out of the list");
      break;
    }
    Value result = Value::dictionary();
    result.set(kDNSSDNameKey, Value::string(record.name));
    result.set(kDNSSDTypeKey, Value::string(record.type));
    result.set(kDNSSDDomainKey, Value::string(record.domain));
    result.set(kDNSSDAddressesKey, addresses);
    if (!record.targetHost.empty()) result.set(kDNSSDHostDomainKey, Value::string(record.targetHost));
    const Value product = AnalyzeTXTRecord(record, record.type == kScannerType ? "mdl" : "product");
    if (record.type == kUSBSharingType) {
      const Value host = CreateHostNameFromTXTRecord(record.targetHost, record.domain);
      if (host) result.set(kDNSSDHostKey, host);
      const Value rp = AnalyzeTXTRecord(record, "rp");
      if (!rp) break;
      result.set(kDNSSDQueueKey, rp);
      const Value id = CreateDeviceIDFromTXTRecord(record);
      if (id) result.set(kDNSSDDeviceIDKey, id);
    }
    // IPP and LPD records of one printer meet under this LPD name, whichever arrives first.
    const std::string lpdName = fullName(record.name, kPrinterType, record.domain);
    if (product) {
      result.set(kDNSSDProductKey, product);
      // An IPP record leaves its product for the LPD service, and is itself reported only if the
      // caller asked for that type in flags_.
      if ((static_cast<int>(bit) & kIPPTypes) && (static_cast<int>(bit) & altFlags_)) {
        altProducts_[lpdName] = std::string(product.str());
        // Report stands left of || so that it runs even when matched is already true.
        if (flags_ & static_cast<int>(bit)) matched = Report(result) || matched;
        // A waiting LPD service of the same printer takes this product.
        for (auto it = pendingLPD_.begin(); it != pendingLPD_.end(); ++it) {
          if (it->fullName != lpdName) continue;
          // Copied out before erase, which invalidates the iterator; the loop must then end, and
          // may, since one entry is kept per name.
          Value lpd = it->result;
          pendingLPD_.erase(it);
          lpd.set(kDNSSDProductKey, product);
          matched = Report(lpd) || matched;
          break;
        }
      } else {
        matched = Report(result) || matched;
      }
    } else if (lpdWithAlt) {
      auto known = altProducts_.find(lpdName);
      if (known != altProducts_.end()) {
        result.set(kDNSSDProductKey, Value::string(known->second));
        matched = Report(result) || matched;
      } else {
        // The dot is a placeholder that is replaced when an IPP product arrives; until then the
        // LPD service is held back and not reported. Erasing first keeps one entry, the latest,
        // per printer.
        result.set(kDNSSDProductKey, Value::string("."));
        std::erase_if(pendingLPD_, [&](const Pending& p) { return p.fullName == lpdName; });
        pendingLPD_.push_back({lpdName, result});
      }
    }
  } while (false);

  // After a match Report has stopped the loop, so no new resolves are begun.
  if ((mode_ == 0 || mode_ == 2) && !matched) {
    bool waiting = false;
    for (const auto& e : resolves_)
      if (!e.resolve && !e.complete) waiting = true;
    if (waiting)
      StartWaitingResolves();
    else
      RestartResolveTimer();
    resultLock_->Lock();
    lastResolved_ = plat::now();
    resultLock_->Unlock();
  }
}

// Returns true when a reverse lookup found its printer.
bool DNSHelper::Report(Value result) {
  switch (mode_) {
    case 0: {
      int kind = kDNSSDServiceAdded;
      Value reported;
      resultLock_->Lock();
      Value known;
      for (const Value& r : results_.items()) {
        if (r.get(kDNSSDNameKey) == result.get(kDNSSDNameKey) && r.get(kDNSSDTypeKey) == result.get(kDNSSDTypeKey) &&
            r.get(kDNSSDDomainKey) == result.get(kDNSSDDomainKey)) {
          known = r;
          break;
        }
      }
      if (known) {
        kind = kDNSSDServiceResolvedAgain;
        // When the product or the set of addresses differs, the fields listed below are taken from
        // the new record, and one it lacks is removed rather than left stale. Otherwise the known
        // entry is reported unchanged.
        if (!(known.get(kDNSSDProductKey) == result.get(kDNSSDProductKey)) ||
            sortedAddresses(known.get(kDNSSDAddressesKey)) != sortedAddresses(result.get(kDNSSDAddressesKey))) {
          for (const char* key : {kDNSSDProductKey, kDNSSDAddressesKey, kDNSSDHostKey, kDNSSDQueueKey, kDNSSDDeviceIDKey}) {
            const Value v = result.get(key);
            if (v)
              known.set(key, v);
            else
              known.remove(key);
          }
        }
        reported = IsolationCFPropertyCreate_Before(known);
      } else {
        results_.append(result);
        reported = IsolationCFPropertyCreate_Before(result);
      }
      resultLock_->Unlock();
      // The callback runs outside the lock: it may well ask for the list.
      if (callback_) {
        const Value copy = IsolationCFPropertyCreate_After(reported);
        if (copy) callback_(context_, copy, kind);
      }
      return false;
    }
    case 1:
      if (!oneShotResult_) {
        oneShotResult_ = result;
        if (loop_) loop_->stop();
      }
      return false;
    case 2: {
      if (reverseResult_) return false;
      if (!reverseQueue_.empty() && result.get(kDNSSDQueueKey).str() != reverseQueue_) return false;
      for (const Value& a : result.get(kDNSSDAddressesKey).items()) {
        sockaddr_storage sa{};
        if (!toSockaddr(a.bytes(), &sa)) continue;
        // Addresses match as text, so the caller's strings must be in the numeric form getnameinfo
        // writes. Ports play no part.
        const std::string text = numericHost(sa, a.size());
        if (text.empty()) continue;
        if (std::find(reverseAddresses_.begin(), reverseAddresses_.end(), text) != reverseAddresses_.end()) {
          reverseResult_ = result;
          if (loop_) loop_->stop();
          return true;
        }
      }
      return false;
    }
    case 3:
      worker_->Lock();
      collected_.append(result);
      worker_->Unlock();
      return false;
    default:
      return false;
  }
}

// Removes each match and hands the entries back, so ServiceEvent can notify once the lock is free
// and the list no longer shows them.
void DNSHelper::RemoveResult(const std::string& name, const std::string& type, const std::string& domain,
                             std::vector<Value>* removed) {
  resultLock_->Lock();
  for (size_t i = results_.size(); i-- > 0;) {
    const Value r = results_.at(i);
    if (r.get(kDNSSDNameKey).str() == name && r.get(kDNSSDTypeKey).str() == type &&
        r.get(kDNSSDDomainKey).str() == domain) {
      removed->push_back(r);
      results_.removeAt(i);
    }
  }
  resultLock_->Unlock();
}

// Only the browse with a callback notifies; removals during a reverse lookup stay silent.
void DNSHelper::Notify(const Value& result, int kind) {
  if (mode_ != 0 || !callback_) return;
  const Value copy = IsolationCFPropertyCreate(result);
  if (copy) callback_(context_, copy, kind);
}
