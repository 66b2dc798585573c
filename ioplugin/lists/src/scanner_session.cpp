/*
 * Searches for network scanners by DNS-SD, KXPC and SLP at once and reports new ones to the host
 * in batches. The discoveries call back on their own threads and only add to a locked pending
 * array. A timer on the run loop that created the session empties that array, drops incomplete and
 * already reported scanners and calls the host. The timer is rearmed after each pass, and
 * destruction stops the timer and the discoveries before the address lists they use are released.
 */
#include "ioplex/lists/scanner_session.h"

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/slp/slp_endpoint.h"
#include "plat/log.h"

using plat::Value;
using plat::ValueKind;

namespace {

constexpr int kScannerTypeFlag = 0x20;  // "_scanner._tcp."
constexpr const char* kBonjour = "Bonjour";

bool complete(const Value& entry) {
  for (const char* key : {kInfoScannerName, kInfoTargetName, kInfoScannerTargetType})
    if (entry.get(key).kind() != ValueKind::String) return false;
  return true;
}

}  // namespace

IoplexXPrnInfoScanner::Sources IoplexXPrnInfoScanner::ProductSources() {
  Sources s;
  s.dnssd = [](const char* path) { return std::make_unique<mDNSClient>(path); };
  s.kxpc = [] { return std::make_unique<KXPCEndpoint>(); };
  s.slp = [] { return std::make_unique<SLPEndpoint>(); };
  s.ipv4 = [] { return CreateLocalIPv4AddressList(1 | 2); };
  s.ipv6 = [] { return CreateLocalIPv6AddressList(); };
  return s;
}

IoplexXPrnInfoScanner::IoplexXPrnInfoScanner(long type, const IoplexXPrnInfoScannerRecord* record, Sources sources)
    : IoplexXPrnInfoRoot(type) {
  if (!record) return;
  callback_ = record->callback;
  userData_ = record->userData;
  // A path too long for the buffer is left out whole, not cut, since a shortened path would name
  // another place.
  if (record->pluginPath && std::strlen(record->pluginPath) < sizeof path_)
    std::strncpy(path_, record->pluginPath, sizeof path_ - 1);
  modes_ = (record->options & kIoplexInfoOptionCommonModes) ? plat::kCommonModes : plat::kDefaultModes;
  plat::RunLoop& loop = plat::RunLoop::current();
  if (!loop.usable()) return;
  loop_ = &loop;
  // The pending array and the address lists must exist before the first Open: a discovery thread
  // may queue a scanner before the constructor ends.
  pending_ = Value::array();
  ipv4_ = sources.ipv4 ? sources.ipv4() : nullptr;
  ipv6_ = sources.ipv6 ? sources.ipv6() : nullptr;

  if (sources.dnssd) {
    dnssd_ = sources.dnssd(path_[0] ? path_ : nullptr);
    if (dnssd_ && dnssd_->Open(kScannerTypeFlag, &IoplexXPrnInfoScanner::ThreadCallback_DNS, this) != 0) dnssd_.reset();
  }
  if (ipv4_ && sources.kxpc) {
    kxpc_ = sources.kxpc();
    if (kxpc_) {
      kxpc_->SetBroadcastIntervalMilliSec(kDiscoveryIntervalMs);
      if (kxpc_->Open(ipv4_, &IoplexXPrnInfoScanner::ThreadCallback_KXPC_SLP, this, 0, 1) != 0) kxpc_.reset();
    }
  }
  if ((ipv4_ || ipv6_) && sources.slp) {
    slp_ = sources.slp();
    if (slp_) {
      slp_->SetMulticastIntervalMilliSec(kDiscoveryIntervalMs);
      if (slp_->Open(ipv4_, ipv6_, &IoplexXPrnInfoScanner::ThreadCallback_KXPC_SLP, this) != 0) slp_.reset();
    }
  }
  // One working discovery is enough; those that failed to open were dropped above.
  valid_ = dnssd_ || kxpc_ || slp_;
  if (valid_) StartTimer(kFirstIntervalMs);
}

IoplexXPrnInfoScanner::~IoplexXPrnInfoScanner() {
  // The flag goes first so that a TimerCallBack still on the stack can tell the session is gone.
  // The address lists are released last, after the endpoints that were opened with them.
  alive_->store(false);
  if (loop_ && timer_) loop_->cancelTimer(timer_);
  // Each discovery joins its thread in Close, so no callback comes after this.
  if (dnssd_) dnssd_->Close();
  if (kxpc_) kxpc_->Close();
  if (slp_) slp_->Close();
  dnssd_.reset();
  kxpc_.reset();
  slp_.reset();
  if (ipv4_) ReleaseLocalIPAddressList(ipv4_);
  if (ipv6_) ReleaseLocalIPAddressList(ipv6_);
}

int32_t IoplexXPrnInfoScanner::IOCTL(long code, void* value) {
  // The pointer is not followed; its own value carries the milliseconds. A discovery that is not
  // running gives -1.
  const auto ms = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
  switch (code) {
    case 1: return kxpc_ ? kxpc_->SetBroadcastIntervalMilliSec(ms) : -1;
    case 2: return kxpc_ ? kxpc_->SetUnicastIntervalMilliSec(ms) : -1;
    case 3: return slp_ ? slp_->SetMulticastIntervalMilliSec(ms) : -1;
    default: return -1;
  }
}

void IoplexXPrnInfoScanner::ThreadCallback_DNS(void* context, const Value& entry, int kind) {
  // Only arrivals count: a service that goes away is neither withdrawn nor forgotten, so the same
  // scanner is not reported again on its return.
  if (kind != kDNSSDServiceAdded) return;
  const Value product = entry.get(kDNSSDEntryProductKey);
  const Value target = entry.get(kDNSSDEntryTargetKey);
  if (product.kind() != ValueKind::String || target.kind() != ValueKind::String) return;
  Value scanner = Value::dictionary();
  scanner.set(kInfoScannerName, product);
  scanner.set(kInfoTargetName, target);
  scanner.set(kInfoScannerTargetType, Value::string(kBonjour));
  static_cast<IoplexXPrnInfoScanner*>(context)->Queue(scanner);
}

void IoplexXPrnInfoScanner::ThreadCallback_KXPC_SLP(void* context, const Value& entry) {
  if (entry.kind() == ValueKind::Dictionary) static_cast<IoplexXPrnInfoScanner*>(context)->Queue(entry);
}

void IoplexXPrnInfoScanner::Queue(const Value& entry) {
  std::lock_guard<std::mutex> g(lock_);
  // The array is bounded because the threads may fill it faster than the timer empties it. The
  // drop is logged once per pass; the flag is reset when the array is taken.
  if (pending_.size() >= kMaxEntries) {
    if (!pendingFullLogged_) plat::logError("scanner search: too many scanners at once; the rest are dropped");
    pendingFullLogged_ = true;
    return;
  }
  pending_.append(entry);
}

void IoplexXPrnInfoScanner::StartTimer(int ms) {
  if (!loop_) return;
  if (timer_) loop_->cancelTimer(timer_);
  const auto interval = std::chrono::milliseconds(ms);
  timer_ = loop_->addTimer(interval, [this] { TimerCallBack(); }, interval, modes_);
}

// Name, target and type, and the MAC address for scanners found other than by DNS-SD.
std::string IoplexXPrnInfoScanner::Identity(const Value& entry) {
  const std::string_view type = entry.get(kInfoScannerTargetType).str();
  std::string id;
  for (std::string_view part : {entry.get(kInfoScannerName).str(), entry.get(kInfoTargetName).str(), type}) {
    // The length prefix keeps field borders apart: "ab" and "c" give "2:ab1:c", while "a" and "bc"
    // give "1:a2:bc".
    id += std::to_string(part.size()) + ":";
    id += part;
  }
  if (type != kBonjour) {
    const Value mac = entry.get(kInfoMACAddress);
    id += mac.kind() == ValueKind::String ? "m" + std::string(mac.str()) : "-";
  }
  return id;
}

void IoplexXPrnInfoScanner::TimerCallBack() {
  // The timer stays off while the host's callback runs, so a callback that spins the run loop does
  // not enter here again.
  loop_->cancelTimer(timer_);
  timer_ = 0;
  Value taken;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only the swap is done under the lock; the copying and the host's callback would otherwise
    // hold up the discovery threads.
    taken = pending_;
    pending_ = Value::array();
    pendingFullLogged_ = false;
  }
  Value batch = Value::array();
  std::set<std::string> batchIds;
  if (callback_) {
    for (const Value& entry : taken.items()) {
      if (!complete(entry)) continue;
      const std::string id = Identity(entry);
      if (known_.count(id) || batchIds.count(id)) continue;
      // Counting both sets keeps known_ within kMaxEntries after delivery. What the batch already
      // holds is still sent.
      if (known_.size() + batchIds.size() >= kMaxEntries) {
        plat::logError("scanner search: the known list is full; further scanners are not reported");
        break;
      }
      // Each entry is copied on its own: one that cannot be written is left out (and not
      // marked known), the others of the batch still go.
      Value copy = IsolationCFPropertyCreate(entry);
      if (copy.isNull()) {
        if (!unwritableLogged_) plat::logError("scanner search: a scanner that cannot be written is left out");
        unwritableLogged_ = true;
        continue;
      }
      batch.append(std::move(copy));
      batchIds.insert(id);
    }
  }
  if (batch.size() > 0) {
    Value result = Value::dictionary();
    result.set(kInfoScannerList, batch);
    const Value copy = IsolationCFPropertyCreate(result);
    if (copy.isNull()) {
      plat::logError("scanner search: a batch could not be copied; its scanners stay unreported");
    } else {
      // Known only once delivered.
      for (const std::string& id : batchIds) known_.insert(id);
      // A local reference outlives the session, so the flag can be read after the callback has
      // deleted it. No member may be touched before that check.
      const std::shared_ptr<std::atomic<bool>> alive = alive_;
      callback_(userData_, copy.node());
      if (!alive->load()) return;  // the host closed the session from its callback
    }
  }
  // The wait grows by one kFirstIntervalMs a pass up to the limit, so early finds show quickly and
  // a long search wakes the loop less often.
  intervalMs_ = std::min(intervalMs_ + kFirstIntervalMs, kLongestIntervalMs);
  StartTimer(intervalMs_);
}
