#include "ioplex/lists/discovery_session.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ioplex/build_traits.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/catalogue_hooks.h"
#include "ioplex/os_version.h"
#include "ioplex/ticks.h"
#include "plat/system.h"

using plat::Value;

namespace {

constexpr uint32_t kDefaultInterfaces = kInfoInterfaceUSB | kInfoInterfaceAppleTalk | kInfoInterfaceFireWire |
                                        kInfoInterfaceTCPIP;
constexpr uint32_t kNetworkAndLocal = kDefaultInterfaces;
constexpr uint32_t kNoAppleTalk = kDefaultInterfaces & ~kInfoInterfaceAppleTalk;
constexpr uint32_t kTicksPerSecond = 60;
constexpr uint32_t kNotifyGapTicks = 60;
constexpr uint32_t kStepMs = 50;
constexpr uint32_t kOpenStepMs = 100;
constexpr uint32_t kFirstVersion = 0x300, kLastVersion = 0x599;
constexpr int32_t kAppleTalkMaskFrom = 100500;
constexpr uint32_t kDNSSDFlagsMask = 0x1F;
constexpr int kFirstDNSSDType = 1;  // "_printer._tcp."

enum ArrayIndex { kUSB = 0, kFireWire, kAppleTalk, kTCPIP, kTest };

std::mutex gBuildersMutex;
IoplexXPrnInfo::Builders gBuilders;

IoplexXPrnInfo::Builders DefaultBuilders() {
  IoplexXPrnInfo::Builders b;
  b.usb = IoplexIUSB;
  b.firewire = IoplexIFireWire;
  b.appletalk = IoplexIAppleTalk;
  b.test = IoplexITest;
  b.tcpip = IoplexITCPIP;
  return b;
}

Value Shared(PlatRef ref) { return ref ? Value::share(ref) : Value(); }

bool ReadVersion(PlatRef ref, bool required, uint32_t* out) {
  *out = 0;
  if (!ref) return !required;
  *out = ConvertHexVersionFromCFString(Value::share(ref));
  return *out != 0;
}

bool CopyPath(const char* path, char (&out)[256]) {
  if (!path) return false;
  const size_t n = ::strnlen(path, sizeof out);
  if (n == 0 || n >= sizeof out) return false;
  std::memcpy(out, path, n);
  out[n] = 0;
  return true;
}

bool HasPrinters(const Value& catalogue) {
  const Value printers = catalogue.get(kInfoPrinterList);
  return printers.kind() == plat::ValueKind::Array && printers.size() > 0;
}

}  // namespace

void IoplexXPrnInfo::SetBuildersForTesting(Builders builders) {
  std::lock_guard<std::mutex> lock(gBuildersMutex);
  gBuilders = std::move(builders);
}

uint32_t IoplexXPrnInfo::CheckIoplexXPrnInfoExistIOMPlugin(uint32_t bits) {
  static const struct {
    uint32_t bit;
    const char* path;
  } kPlugins[] = {
      {kInfoInterfaceTest, kIoplexTestPlugInPresencePath},  // the build's own test plug-in
      {kInfoInterfaceUSB, "/Library/Printers/ORVEK/USB.plugin"},
      {kInfoInterfaceAppleTalk, "/Library/Printers/ORVEK/PAP.plugin"},
      {kInfoInterfaceFireWire, "/Library/Printers/ORVEK/FireWire.plugin"},
      {kInfoInterfaceTCPIP, "/Library/Printers/ORVEK/TCPIP.plugin"},
  };
  uint32_t found = 0;
  for (const auto& p : kPlugins)
    if ((bits & p.bit) && IsExistFilePathWithCFString(Value::string(plat::resolvePath(p.path)))) found |= p.bit;
  return found;
}

uint32_t IoplexXPrnInfo::GetSupportInterfaceSelector(const Value& catalogue) const {
  const Value printers = catalogue.get(kInfoPrinterList);
  if (printers.kind() != plat::ValueKind::Array) return 0;
  uint32_t mask = 0;
  switch (type_) {
    case 1:
    case 5:
    case 10:
      mask = OSVersion() >= kAppleTalkMaskFrom ? kNoAppleTalk : kNetworkAndLocal;
      break;
    case 2:
    case 11:
    case 10001:
      mask = kNetworkAndLocal;
      break;
    default:
      return 0;
  }
  uint32_t bits = 0;
  for (const Value& line : printers.items()) bits |= HexCFStringToUInt(line.get(kInfoInterface));
  return bits & mask;
}

IoplexXPrnInfo::IoplexXPrnInfo(long type, void* parameter) : IoplexXPrnInfoRoot(type) {
  {
    std::lock_guard<std::mutex> lock(gBuildersMutex);
    builders_ = gBuilders.usb ? gBuilders : DefaultBuilders();
  }
  type_ = type;
  if (!ReadParameter(type, parameter) || !Start()) {
    if (thread_) {
      thread_->Close();
      delete thread_;
      thread_ = nullptr;
    }
    event_.reset();
    type_ = 0;
  }
}

bool IoplexXPrnInfo::ReadParameter(long type, void* parameter) {
  switch (type) {
    case 1:
      if (parameter != reinterpret_cast<void*>(1)) return false;
      minimum_ = kFirstVersion;
      maximum_ = kLastVersion;
      builtCatalogue_ = true;
      return true;
    case 2: {
      const Value c = Shared(static_cast<PlatRef>(parameter));
      // Not a dictionary: the session runs without catalogue and lists nothing.
      if (c.kind() != plat::ValueKind::Dictionary) return true;
      catalogue_ = IsolationCFPropertyCreate(c);
      const Value path = catalogue_.get(kInfoIoplexPluginPath);
      if (path.kind() == plat::ValueKind::String) CopyPath(std::string(path.str()).c_str(), path_);
      return true;
    }
    case 5: {
      const auto* r = static_cast<const IoplexXPrnInfoVersionRecord*>(parameter);
      if (!r || !ReadVersion(r->minimumVersion, true, &minimum_) || !ReadVersion(r->maximumVersion, true, &maximum_))
        return false;
      if (maximum_ < minimum_) return false;
      builtCatalogue_ = true;
      return true;
    }
    case 10: {
      const auto* r = static_cast<const IoplexXPrnInfoSearchRecordA*>(parameter);
      if (!r || !ReadVersion(r->minimumVersion, false, &minimum_) ||
          !ReadVersion(r->maximumVersion, false, &maximum_))
        return false;
      if (minimum_ && maximum_ && maximum_ < minimum_) return false;
      if (r->interfaces != 0) interfaces_ = static_cast<uint32_t>(r->interfaces);
      if (r->intervalSeconds >= 0) intervalTicks_ = static_cast<uint32_t>(r->intervalSeconds) * kTicksPerSecond;
      notify_ = r->notify;
      notifyData_ = r->notifyUserData;
      filter_ = r->filter;
      filterData_ = r->filterUserData;
      skipProbe_ = CopyPath(r->pluginPath, path_);
      if (r->options & 1) skipProbe_ = (r->options & 2) != 0;
      builtCatalogue_ = true;
      return true;
    }
    case 11:
    case 10001: {
      const auto* r = static_cast<const IoplexXPrnInfoSearchRecordB*>(parameter);
      if (!r) return false;
      const Value c = Shared(r->catalogue);
      if (c.kind() != plat::ValueKind::Dictionary) return false;
      catalogue_ = IsolationCFPropertyCreate(c);
      if (r->interfaces != 0) interfaces_ = static_cast<uint32_t>(r->interfaces);
      if (r->intervalSeconds >= 0) intervalTicks_ = static_cast<uint32_t>(r->intervalSeconds) * kTicksPerSecond;
      notify_ = r->notify;
      notifyData_ = r->notifyUserData;
      filter_ = r->filter;
      filterData_ = r->filterUserData;
      CopyPath(r->pluginPath, path_);
      commonModes_ = (r->options & kIoplexInfoOptionCommonModes) != 0;
      if (type == 10001) dnssdFlags_ = static_cast<uint32_t>(r->options) & kDNSSDFlagsMask;
      return true;
    }
    default:
      return false;
  }
}

bool IoplexXPrnInfo::Start() {
  if (notify_) {
    int error = -1;
    event_.reset(new (std::nothrow) XRunLoopEvent(Notified, this, &error, commonModes_));
    if (!event_ || error != 0) return false;
  }
  thread_ = new (std::nothrow) XThread(1);
  if (!thread_ || thread_->InitCheck() != 0) return false;
  if (thread_->Open(LookupPrinterThread, this) != 0) return false;
  if (!notify_) {
    // GetList answers at once after Open; the lookup thread always publishes one result.
    while (scanCount_.load() == 0 && thread_->State() != 2) OVSleep(kOpenStepMs);
  }
  return true;
}

IoplexXPrnInfo::~IoplexXPrnInfo() {
  if (thread_) {
    thread_->Close();
    delete thread_;
  }
  event_.reset();
}

void IoplexXPrnInfo::Notified(void* self) {
  auto* session = static_cast<IoplexXPrnInfo*>(self);
  if (session->notify_) session->notify_(session->notifyData_, session->GetList());
}

PlatRef IoplexXPrnInfo::GetList() {
  if (!IsValid() || !thread_) return nullptr;
  thread_->Lock();
  returned_ = stored_.isNull() ? Value() : CreatePropertyListWithData(stored_, plat::Mutability::Immutable);
  PlatRef out = returned_.node();
  thread_->Unlock();
  return out;
}

void* IoplexXPrnInfo::LookupPrinterThread(void* self) noexcept {
  auto* session = static_cast<IoplexXPrnInfo*>(self);
  session->thread_->SetState(1);
  try {
    session->Lookup();
  } catch (...) {
  }
  session->thread_->SetState(2);
  return nullptr;
}

void IoplexXPrnInfo::Lookup() {
  for (Value& a : arrays_) a = Value::array();
  if (builtCatalogue_) catalogue_ = IoplexBuildCatalogue(minimum_, maximum_, skipProbe_, &pmCount_);
  uint32_t interfaces = 0;
  if (HasPrinters(catalogue_)) {
    interfaces = interfaces_ & GetSupportInterfaceSelector(catalogue_);
    interfaces |= CheckIoplexXPrnInfoExistIOMPlugin(kInfoInterfaceTest);
    searched_.store(interfaces);
    if (interfaces & kInfoInterfaceTest) builders_.test(catalogue_, arrays_[kTest]);
  }
  if (interfaces & kDefaultInterfaces) {
    LookupPrinterThread_Sub();
  } else if (!Closing()) {
    // Nothing to search: one result all the same, with the test printers if any, so that
    // GetList and the notification tell the host the search is over.
    Publish(BuildResult());
  }
  for (Value& a : arrays_) a = Value();
}

Value IoplexXPrnInfo::BuildResult() const {
  Value result = Value::dictionary();
  if (HasPrinters(catalogue_)) {
    Value list = Value::array();
    for (const Value& a : arrays_)
      for (const Value& e : a.items()) list.append(e.deepCopy(plat::Mutability::Mutable));
    result.set(kInfoPrinterList, list);
  }
  result.set(kInfoScanCount, Value::integer(scanCount_.load() + 1, plat::IntWidth::W32));
  if (pmCount_ >= 0) result.set(kInfoPMCount, Value::integer(pmCount_, plat::IntWidth::W32));
  return result;
}

void IoplexXPrnInfo::Publish(Value result) {
  if (filter_ && !result.isNull()) {
    PlatRef replaced = filter_(filterData_, result.node());
    result = replaced ? IsolationCFPropertyCreate(Value::adopt(replaced)) : Value();
  }
  const Value data = result.isNull() ? Value() : CreateDataWithPropertyList(result);
  thread_->Lock();
  stored_ = data;
  thread_->Unlock();
  scanCount_.fetch_add(1);
  Notify();
}

void IoplexXPrnInfo::Notify() {
  if (!event_) return;
  if (notified_) {
    const uint32_t since = XTickCount() - lastNotify_;
    if (since < kNotifyGapTicks && !WaitTicks(kNotifyGapTicks - since)) return;
  }
  const long mark = event_->Signal();
  while (!event_->IsFired(mark)) {
    if (Closing()) return;
    OVSleep(kStepMs);
  }
  lastNotify_ = XTickCount();
  notified_ = true;
}

bool IoplexXPrnInfo::WaitTicks(uint32_t ticks) {
  const uint32_t start = XTickCount();
  // At least one step, so passes never follow each other without a pause.
  do {
    if (Closing()) return false;
    OVSleep(kStepMs);
  } while (XTickCount() - start < ticks);
  return !Closing();
}

void IoplexXPrnInfo::LookupPrinterThread_Sub() {
  std::unique_ptr<mDNSClient> facade;
  if (searched_.load() & kInfoInterfaceTCPIP) {
    facade = IoplexCreateFacade(path_[0] ? path_ : nullptr);
    const int flags = dnssdFlags_ ? static_cast<int>(dnssdFlags_) : kFirstDNSSDType;
    if (facade && facade->Open(flags, nullptr, nullptr) != 0) facade.reset();
  }
  while (!Closing()) {
    LookupPrinterThread_Browse(facade.get());
    if (Closing()) break;
    Publish(BuildResult());
    if (!WaitTicks(intervalTicks_)) break;
  }
  if (facade) facade->Close();
}

void IoplexXPrnInfo::LookupPrinterThread_Browse(mDNSClient* facade) {
  const uint32_t interfaces = searched_.load();
  if (!Closing() && (interfaces & kInfoInterfaceUSB)) builders_.usb(catalogue_, arrays_[kUSB]);
  if (!Closing() && (interfaces & kInfoInterfaceFireWire)) builders_.firewire(catalogue_, arrays_[kFireWire]);
  if (!Closing() && (interfaces & kInfoInterfaceAppleTalk)) builders_.appletalk(catalogue_, arrays_[kAppleTalk]);
  if (!Closing() && (interfaces & kInfoInterfaceTCPIP)) builders_.tcpip(catalogue_, arrays_[kTCPIP], facade, thread_);
}
