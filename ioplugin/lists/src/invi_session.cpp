#include "ioplex/lists/invi_session.h"

#include <cstring>
#include <new>
#include <set>
#include <string>

#include "ioplex/address.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/tcpip_multi.h"
#include "ioplex/ports/dispatcher.h"
#include "ioplex/ticks.h"
#include "ioplex/usb/usb_port.h"
#include "list_common.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

constexpr uint32_t kSearched = kInfoInterfaceUSB | kInfoInterfaceTCPIP;
constexpr uint32_t kTicksPerSecond = 60;
constexpr uint32_t kNotifyGapTicks = 60;
constexpr uint32_t kStepMs = 50;
constexpr uint32_t kOpenStepMs = 100;
constexpr uint32_t kMultiRetryTicks = 150;
constexpr uint32_t kMultiTotalTicks = 675;
constexpr int kPrinterService = 1;  // "_printer._tcp."

const char* const kAnswerKeys[] = {kInfoD4CDReply, kInfoStatus, kInfoPagePrinterSerialNo};
const char* const kMergedKeys[] = {kInfoD4CDReply, kInfoStatus, kInfoPagePrinterSerialNo, kInfoDeviceID};
const char* const kCatalogueKeys[] = {kInfoPrinterName, kInfoPrinterType, kInfoAttribute, kInfoPMCoreVersion,
                                      kInfoInvitationKind};

Value Shared(PlatRef ref) { return ref ? Value::share(ref) : Value(); }

bool CopyPath(const char* path, char (&out)[256]) {
  if (!path) return false;
  const size_t n = ::strnlen(path, sizeof out);
  if (n == 0 || n >= sizeof out) return false;
  std::memcpy(out, path, n);
  out[n] = 0;
  return true;
}

Value AddressOfResult(const Value& entry) { return IoplexAddressCreateFromDataRef(entry.get(kInfoAddress)); }

bool HasAnswer(const Value& entry) {
  for (const char* key : kAnswerKeys)
    if (entry.contains(key)) return true;
  return false;
}

// The result entry of the printer at address, or null.
Value FindResult(const Value& results, const IoplexAddress& address) {
  for (const Value& entry : results.items()) {
    const IoplexAddress a = AddressOfResult(entry);
    if (!a.isNull() && IoplexAddressCompare(a, address)) return entry;
  }
  return {};
}

// Drops results whose printer is in no record, then records already answered.
void DropVanishedAndAnswered(IoplexInviList& list, Value& results) {
  Value kept = Value::array();
  for (const Value& entry : results.items()) {
    const IoplexAddress a = AddressOfResult(entry);
    bool present = false;
    for (const auto& r : list)
      if (!a.isNull() && IoplexAddressCompare(a, r.dictionary.get(kDNSSDEntryAddressKey))) present = true;
    if (present) kept.append(entry);
  }
  results = kept;
  IoplexInviList open;
  for (auto& r : list) {
    const Value entry = FindResult(results, r.dictionary.get(kDNSSDEntryAddressKey));
    if (!entry.isNull() && HasAnswer(entry)) continue;
    open.push_back(std::move(r));
  }
  list = std::move(open);
}

// Takes the entries of one source whose printer name is new and whose type is wanted.
void TakeEntries(const Value& source, bool inkjet, bool page, bool defaultKind, std::set<std::string>& names,
                 Value& out) {
  for (const Value& line : CataloguePrinters(source).items()) {
    const Value name = line.get(kInfoPrinterName);
    if (!IsString(name)) continue;
    const Value type = line.get(kInfoPrinterType);
    const bool wanted = (inkjet && (type.isNull() || (IsString(type) && type.str() == kInfoPrinterTypeInkjet))) ||
                        (page && IsString(type) && type.str() == kInfoPrinterTypePage);
    if (!wanted || !names.insert(std::string(name.str())).second) continue;
    Value copy = line.deepCopy(plat::Mutability::Mutable);
    if (defaultKind && !copy.contains(kInfoInvitationKind)) copy.set(kInfoInvitationKind, Value::string("1"));
    out.append(copy);
  }
}

}  // namespace

Value CreatePartsDictionary(const Value& record, const Value& address, const _IOMInfo& info) {
  IoplexXInfo x{};
  if (ConvertIoplexXInfoFromIOMInfo(&x, &info) != 0) return {};
  const Value data = IoplexAddressCreateToDataRef(address);
  if (data.isNull()) return {};
  Value entry = Value::dictionary();
  for (const char* key : kCatalogueKeys)
    if (record.contains(key)) entry.set(key, record.get(key));
  for (const char* key : kMergedKeys)
    if (record.contains(key)) entry.set(key, record.get(key));
  entry.set(kInfoAddress, data);
  entry.set(kInfoIOXType, Value::integer(x.ioType, plat::IntWidth::W16));
  entry.set(kInfoBiDType, Value::integer(x.reverse, plat::IntWidth::W16));
  entry.set(kInfoPacketType, Value::integer(x.protocolClass, plat::IntWidth::W16));
  const char* targetKey = info.ioType == kIoplexNativeUSB ? "Target" : "TCPIPShortName";
  const Value target = IoplexAddressCopyValue(address, targetKey);
  if (IsString(target)) entry.set(kInfoTargetName, target);
  return entry;
}

void AppendNewListToResultBase(IoplexInviList& list, Value& results) {
  for (const auto& r : list) {
    const Value address = r.dictionary.get(kDNSSDEntryAddressKey);
    Value entry = FindResult(results, address);
    if (!entry.isNull()) {
      for (const char* key : kMergedKeys)
        if (r.dictionary.contains(key)) entry.set(key, r.dictionary.get(key));
      continue;
    }
    const Value made = CreatePartsDictionary(r.dictionary, address, r.info);
    if (!made.isNull()) results.append(made);
  }
  list.clear();
}

IoplexXPrnInfoInvi::IoplexXPrnInfoInvi(long type, void* parameter) : IoplexXPrnInfoRoot(type) {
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

bool IoplexXPrnInfoInvi::ReadParameter(long type, void* parameter) {
  if (!parameter) return false;
  if (type == 12) {
    const auto* r = static_cast<const IoplexXPrnInfoAssistantRecordC*>(parameter);
    const Value c = Shared(r->catalogue);
    if (c.kind() == plat::ValueKind::Dictionary) hostCatalogue_ = IsolationCFPropertyCreate(c);
    if (r->interfaces != 0) interfaces_ = static_cast<uint32_t>(r->interfaces) & kSearched;
    if (r->intervalSeconds >= 0) intervalTicks_ = static_cast<uint32_t>(r->intervalSeconds) * kTicksPerSecond;
    notify_ = r->notify;
    notifyData_ = r->notifyUserData;
    filter_ = r->filter;
    filterData_ = r->filterUserData;
    CopyPath(r->pluginPath, path_);
    inkjet_ = (r->options & kIoplexInfoOptionInkjet) != 0;
    page_ = (r->options & kIoplexInfoOptionPage) != 0;
    if (!inkjet_ && !page_) inkjet_ = true;
    return true;
  }
  if (type == 22) {
    const auto* r = static_cast<const IoplexXPrnInfoAssistantRecordD*>(parameter);
    // The word only adds: the search never narrows below USB and TCP/IP.
    interfaces_ = kSearched | (static_cast<uint32_t>(r->interfaces) & kSearched);
    if (r->intervalSeconds >= 0) intervalTicks_ = static_cast<uint32_t>(r->intervalSeconds) * kTicksPerSecond;
    notify_ = r->notify;
    notifyData_ = r->notifyUserData;
    CopyPath(r->pluginPath, path_);
    collectScanners_ = (r->options & kIoplexInfoOptionScanners) != 0;
    commonModes_ = (r->options & kIoplexInfoOptionCommonModes) != 0;
    return true;
  }
  return false;
}

bool IoplexXPrnInfoInvi::Start() {
  if (notify_) {
    int error = -1;
    event_.reset(new (std::nothrow) XRunLoopEvent(Notified, this, &error, commonModes_));
    if (!event_ || error != 0) return false;
  }
  thread_ = new (std::nothrow) XThread(1);
  if (!thread_ || thread_->InitCheck() != 0) return false;
  if (thread_->Open(LookupPrinterThread, this) != 0) return false;
  if (!notify_) {
    while (scanCount_.load() == 0 && thread_->State() != 2) OVSleep(kOpenStepMs);
  }
  return true;
}

IoplexXPrnInfoInvi::~IoplexXPrnInfoInvi() {
  if (thread_) {
    thread_->CloseRequest();
    // A query waiting for its printer ends through its connection.
    current_.Cancel();
    thread_->Close();
    delete thread_;
  }
  event_.reset();
}

void IoplexXPrnInfoInvi::Notified(void* self) {
  auto* session = static_cast<IoplexXPrnInfoInvi*>(self);
  if (session->notify_) session->notify_(session->notifyData_, session->GetList());
}

PlatRef IoplexXPrnInfoInvi::GetList() {
  if (!IsValid() || !thread_) return nullptr;
  thread_->Lock();
  returned_ = stored_.isNull() ? Value() : CreatePropertyListWithData(stored_, plat::Mutability::Immutable);
  PlatRef out = returned_.node();
  thread_->Unlock();
  return out;
}

void* IoplexXPrnInfoInvi::LookupPrinterThread(void* self) noexcept {
  auto* session = static_cast<IoplexXPrnInfoInvi*>(self);
  session->thread_->SetState(1);
  try {
    session->Lookup();
  } catch (...) {
  }
  session->thread_->SetState(2);
  return nullptr;
}

void IoplexXPrnInfoInvi::BuildConfiguration() {
  std::set<std::string> names;
  Value printers = Value::array();
  if (inkjet_) {
    Value catalogue;
    int64_t count = -1;
    {
      IoplexIPMAuto build(0, 0, &catalogue, &count, IoplexIPMAuto::Probe::Ask, IoplexIPMAuto::Purpose::InvitationOnly);
    }
    TakeEntries(catalogue, inkjet_, page_, false, names, printers);
  }
  if (page_) {
    Value pages;
    { PageDriverInviInfo build(&pages); }
    TakeEntries(pages, inkjet_, page_, false, names, printers);
  }
  TakeEntries(hostCatalogue_, inkjet_, page_, true, names, printers);
  configuration_ = Value::dictionary();
  configuration_.set(kInfoPrinterList, printers);
  pmCount_ = static_cast<long>(printers.size());
}

void IoplexXPrnInfoInvi::Lookup() {
  usbResults_ = Value::array();
  tcpipResults_ = Value::array();
  scanners_ = Value();
  if (type_ == 12) BuildConfiguration();
  const uint32_t interfaces = interfaces_ & kSearched;
  const bool search = type_ == 22 || (pmCount_ > 0 && interfaces != 0);
  if (!search) {
    if (!Closing()) Publish(BuildResult());
    return;
  }
  searched_.store(interfaces);
  std::unique_ptr<mDNSClient> facade;
  if (interfaces & kInfoInterfaceTCPIP) {
    facade = IoplexCreateFacade(path_[0] ? path_ : nullptr);
    if (facade && facade->Open(kPrinterService, nullptr, nullptr) != 0) facade.reset();
  }
  while (!Closing()) {
    Pass(facade.get());
    if (Closing()) break;
    Publish(BuildResult());
    if (!WaitTicks(intervalTicks_)) break;
  }
  if (facade) facade->Close();
}

void IoplexXPrnInfoInvi::Pass(mDNSClient* facade) {
  const uint32_t interfaces = searched_.load();
  if (interfaces & kInfoInterfaceUSB) {
    IoplexInviList list;
    IoplexIInviUSBList(list);
    Filter(list);
    DropVanishedAndAnswered(list, usbResults_);
    if (type_ == 12) AppendD4CDCommandIoplexA(list, path_, thread_, &current_);
    AppendNewListToResultBase(list, usbResults_);
  }
  if (Closing() || !(interfaces & kInfoInterfaceTCPIP)) return;
  Value scanners;
  IoplexInviList list;
  IoplexIInviTCPIPList(list, facade, collectScanners_ ? &scanners : nullptr);
  if (Closing()) return;
  Filter(list);
  DropVanishedAndAnswered(list, tcpipResults_);
  if (type_ == 12) AppendTCPIPMultiCommand(IoplexITCPIPMulti::kByPrinterType, list);
  AppendTCPIPMultiCommand(IoplexITCPIPMulti::kDeviceID, list);
  IoplexInviList withID;
  for (auto& r : list)
    if (IsNonEmptyString(r.dictionary.get(kInfoDeviceID))) withID.push_back(std::move(r));
  AppendNewListToResultBase(withID, tcpipResults_);
  if (collectScanners_) scanners_ = scanners;
}

void IoplexXPrnInfoInvi::IoplexIInviUSBList(IoplexInviList& list) const {
  OVUSBPort port;
  port.MakeUSBList(
      [](void* context, const _MakeUSBListCallBackResult* r) {
        if (!r || r->reverseChannel != 1) return;
        _IoplexXPrnInfoAddressListInvi record;
        record.dictionary = Value::dictionary();
        record.dictionary.set(kDNSSDEntryAddressKey, IoplexAddressCreateCopy(r->address));
        if (IsNonEmptyString(r->deviceID)) record.dictionary.set(kInfoDeviceID, r->deviceID);
        record.info.ioType = kIoplexNativeUSB;
        record.info.reverse = static_cast<int16_t>(r->reverseChannel);
        record.info.packetType = r->packetType;
        static_cast<IoplexInviList*>(context)->push_back(std::move(record));
      },
      &list);
}

void IoplexXPrnInfoInvi::IoplexIInviTCPIPList(IoplexInviList& list, mDNSClient* facade, Value* scanners) const {
  const Value found = CreateTCPIPPrinterAddressArray(facade, true, Value(), scanners, thread_);
  for (const Value& entry : found.items()) {
    if (entry.kind() != plat::ValueKind::Dictionary || entry.get(kDNSSDEntryAddressKey).isNull()) continue;
    _IoplexXPrnInfoAddressListInvi record;
    record.dictionary = entry.deepCopy(plat::Mutability::Mutable);
    record.info.ioType = kIoplexNativeTCPIP;
    record.info.reverse = 1;
    record.info.packetType = 3;
    list.push_back(std::move(record));
  }
}

void IoplexXPrnInfoInvi::Filter(IoplexInviList& list) const {
  if (type_ == 22) {
    for (auto& r : list) {
      const Value product = IoplexAddressCopyValue(r.dictionary.get(kDNSSDEntryAddressKey), "Product");
      if (IsString(product)) r.dictionary.set(kInfoPrinterName, product);
    }
    return;
  }
  const Value printers = CataloguePrinters(configuration_);
  IoplexInviList kept;
  for (auto& r : list) {
    const Value line = IsMatchProductInConfigArray(printers, r.dictionary.get(kDNSSDEntryAddressKey));
    if (line.isNull()) continue;
    const Value attribute = line.get(kInfoAttribute);
    if (IsString(attribute)) {
      IoplexAddress copy = IoplexAddressCreateCopy(r.dictionary.get(kDNSSDEntryAddressKey));
      IoplexAddressSetValue(copy, "Attribute", attribute);
      r.dictionary.set(kDNSSDEntryAddressKey, copy);
    }
    for (const char* key : kCatalogueKeys)
      if (line.contains(key)) r.dictionary.set(key, line.get(key));
    kept.push_back(std::move(r));
  }
  list = std::move(kept);
}

void IoplexXPrnInfoInvi::AppendTCPIPMultiCommand(int kind, IoplexInviList& list) const {
  if (list.empty() || Closing()) return;
  Value entries = Value::array();
  for (const auto& r : list) entries.append(r.dictionary);
  AppendInfoIoplexITCPIPMulti(kind, entries, thread_, kMultiRetryTicks, kMultiTotalTicks);
}

Value IoplexXPrnInfoInvi::BuildResult() const {
  Value result = Value::dictionary();
  Value printers = Value::array();
  for (const Value& e : usbResults_.items()) printers.append(e.deepCopy(plat::Mutability::Mutable));
  for (const Value& e : tcpipResults_.items()) printers.append(e.deepCopy(plat::Mutability::Mutable));
  result.set(kInfoPrinterList, printers);
  if (!scanners_.isNull()) result.set(kInfoScannerList, scanners_.deepCopy(plat::Mutability::Mutable));
  result.set(kInfoScanCount, Value::integer(scanCount_.load() + 1, plat::IntWidth::W32));
  if (type_ != 22) result.set(kInfoPMCount, Value::integer(pmCount_, plat::IntWidth::W32));
  return result;
}

void IoplexXPrnInfoInvi::Publish(Value result) {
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

void IoplexXPrnInfoInvi::Notify() {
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

bool IoplexXPrnInfoInvi::WaitTicks(uint32_t ticks) {
  const uint32_t start = XTickCount();
  do {
    if (Closing()) return false;
    OVSleep(kStepMs);
  } while (XTickCount() - start < ticks);
  return !Closing();
}
