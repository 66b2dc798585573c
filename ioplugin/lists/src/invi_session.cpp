/*
 * Finds printers on USB and TCP/IP in repeated passes on a background thread and gathers their
 * replies, device IDs and catalogue data. Once the constructor has read the record and started the
 * thread, Lookup builds the list of wanted printers for type 12, and RunPasses then calls Pass and
 * BuildResult in turn. A pass lists the devices, filters them, drops those answered earlier,
 * queries the rest and merges them into one result array per interface. These arrays last from
 * pass to pass, so an answered printer is not asked again while it stays present. Type 22 skips
 * the catalogue and may collect scanners as well.
 */
#include "ioplex/lists/invi_session.h"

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
constexpr uint32_t kMultiRetryTicks = 150;
constexpr uint32_t kMultiTotalTicks = 675;
constexpr int kPrinterService = 1;  // "_printer._tcp."

// One of these keys is enough to count a printer as answered. The device ID is merged too but is
// left out here, since a printer known only by its ID must still be queried in the next pass.
const char* const kAnswerKeys[] = {kInfoD4CDReply, kInfoStatus, kInfoPagePrinterSerialNo};
const char* const kMergedKeys[] = {kInfoD4CDReply, kInfoStatus, kInfoPagePrinterSerialNo, kInfoDeviceID};
const char* const kCatalogueKeys[] = {kInfoPrinterName, kInfoPrinterType, kInfoAttribute, kInfoPMCoreVersion,
                                      kInfoInvitationKind};

Value Shared(PlatRef ref) { return ref ? Value::share(ref) : Value(); }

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
  // Results are trimmed first, against the full list, because the second loop removes answered
  // records and their printers would then look absent. A printer that disappears and returns has
  // lost its entry, so it is queried afresh.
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
    // An entry without an answer keeps its record in the list, which gives the printer another try
    // in this pass.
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
    // A line with no type counts as inkjet, whereas a page printer must say so. With only page
    // wanted, an untyped line is therefore skipped.
    const bool wanted = (inkjet && (type.isNull() || (IsString(type) && type.str() == kInfoPrinterTypeInkjet))) ||
                        (page && IsString(type) && type.str() == kInfoPrinterTypePage);
    // The name is claimed only after the type test passes, so an unwanted line does not block a
    // later source with the same name. Among wanted lines the first source wins, and lines without
    // a string name were skipped above.
    if (!wanted || !names.insert(std::string(name.str())).second) continue;
    Value copy = line.deepCopy(plat::Mutability::Mutable);
    // The default "1" satisfies the kind test of the USB queries, so these lines can be queried
    // when their type allows it.
    if (defaultKind && !copy.contains(kInfoInvitationKind)) copy.set(kInfoInvitationKind, Value::string("1"));
    out.append(copy);
  }
}

}  // namespace

// Builds a result entry from a record, or returns null when the interface info or the address
// cannot be converted; the caller then leaves that printer out.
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
  // The address is stored as data, the form from which AddressOfResult rebuilds it when later
  // passes look for this printer.
  entry.set(kInfoAddress, data);
  entry.set(kInfoIOXType, Value::integer(x.ioType, plat::IntWidth::W16));
  entry.set(kInfoBiDType, Value::integer(x.reverse, plat::IntWidth::W16));
  entry.set(kInfoPacketType, Value::integer(x.protocolClass, plat::IntWidth::W16));
  const char* targetKey = info.ioType == kIoplexNativeUSB ? "Target" : "TCPIPShortName";
  const Value target = IoplexAddressCopyValue(address, targetKey);
  if (IsString(target)) entry.set(kInfoTargetName, target);
  return entry;
}

// Merges one pass into the lasting results, with the address as identity. A known printer gets its
// new answers added instead of a second entry, and keys the record lacks keep their earlier
// values. The list is empty afterwards.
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

IoplexXPrnInfoInvi::IoplexXPrnInfoInvi(long type, void* parameter) : IoplexXPrnInfoPeriodic(type) {
  type_ = type;
  // The record must be read before Start, because the new thread uses these members at once.
  // Starting here and not in the base constructor also ensures that the thread reaches this
  // class's Lookup. After a failure, Stop removes whatever part of the thread and event was
  // already made.
  if (!ReadParameter(type, parameter) || !Start()) {
    Stop();
    type_ = 0;
  }
}

bool IoplexXPrnInfoInvi::ReadParameter(long type, void* parameter) {
  if (!parameter) return false;
  if (type == 12) {
    const auto* r = static_cast<const IoplexXPrnInfoAssistantRecordC*>(parameter);
    const Value c = Shared(r->catalogue);
    if (c.kind() == plat::ValueKind::Dictionary) hostCatalogue_ = IsolationCFPropertyCreate(c);
    // Zero keeps the default interfaces. A word with other bits but neither USB nor TCP/IP leaves
    // no interface, and Lookup then publishes a result without searching.
    if (r->interfaces != 0) interfaces_ = static_cast<uint32_t>(r->interfaces) & kSearched;
    ReadSearch(r->intervalSeconds, r->notify, r->notifyUserData, r->filter, r->filterUserData, r->pluginPath);
    inkjet_ = (r->options & kIoplexInfoOptionInkjet) != 0;
    page_ = (r->options & kIoplexInfoOptionPage) != 0;
    // With neither kind asked for, inkjet is assumed, so the wanted list is not emptied by absent
    // options.
    if (!inkjet_ && !page_) inkjet_ = true;
    return true;
  }
  if (type == 22) {
    const auto* r = static_cast<const IoplexXPrnInfoAssistantRecordD*>(parameter);
    // The word only adds: the search never narrows below USB and TCP/IP.
    interfaces_ = kSearched | (static_cast<uint32_t>(r->interfaces) & kSearched);
    ReadSearch(r->intervalSeconds, r->notify, r->notifyUserData, nullptr, nullptr, r->pluginPath);
    collectScanners_ = (r->options & kIoplexInfoOptionScanners) != 0;
    // Start passes this on when it creates the event, so it has to be set before then.
    commonModes_ = (r->options & kIoplexInfoOptionCommonModes) != 0;
    return true;
  }
  return false;
}

IoplexXPrnInfoInvi::~IoplexXPrnInfoInvi() {
  if (thread_) {
    // The close request goes first: a connection entering later sees it and is refused, and one
    // that entered earlier is found by Cancel. In the reverse order a connection could slip in
    // between and keep the thread waiting.
    thread_->CloseRequest();
    // A query waiting for its printer ends through its connection.
    current_.Cancel();
  }
  // Stop runs here although the base destructor calls it too, because by then the members the
  // thread works on would be gone.
  Stop();
}

// Gathers wanted printers from the inkjet catalogue, the page drivers and the host's catalogue, in
// that order. A shared name set makes the earlier source win, so the host can add printers but not
// replace them. The count is taken after this, so a name found in two sources counts once.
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
  // Type 12 needs at least one wanted printer and one interface; type 22 searches even though its
  // count is not built.
  const bool search = type_ == 22 || (pmCount_ > 0 && interfaces != 0);
  if (!search) {
    // Nothing searched: only the two counts, no printer list.
    Value result = Value::dictionary();
    result.set(kInfoScanCount, Value::integer(1, plat::IntWidth::W32));
    result.set(kInfoPMCount, Value::integer(pmCount_, plat::IntWidth::W32));
    if (!Closing()) Publish(result);
    return;
  }
  // Stored before the passes begin, since RunPasses decides from it whether to open the network
  // facade and Pass reads it each time.
  searched_.store(interfaces);
  RunPasses(kPrinterService);
}

void IoplexXPrnInfoInvi::Pass(mDNSClient* facade) {
  const uint32_t interfaces = searched_.load();
  if (interfaces & kInfoInterfaceUSB) {
    IoplexInviList list;
    IoplexIInviUSBList(list);
    // Filtering comes before the queries because it copies the printer type and invitation kind
    // into each record, and these select the query. It also comes before the drop, so a result
    // whose printer no longer matches is removed.
    Filter(list);
    DropVanishedAndAnswered(list, usbResults_);
    if (type_ == 12) AppendD4CDCommandIoplexA(list, path_, thread_, &current_);
    // USB printers are listed even without an answer, and the next pass asks them again.
    AppendNewListToResultBase(list, usbResults_);
  }
  // Leaving early on close is harmless to the published list, as RunPasses checks for closing
  // again before it publishes.
  if (Closing() || !(interfaces & kInfoInterfaceTCPIP)) return;
  Value scanners;
  IoplexInviList list;
  IoplexIInviTCPIPList(list, facade, collectScanners_ ? &scanners : nullptr);
  if (Closing()) return;
  Filter(list);
  DropVanishedAndAnswered(list, tcpipResults_);
  if (type_ == 12) AppendTCPIPMultiCommand(IoplexITCPIPMulti::kByPrinterType, list);
  AppendTCPIPMultiCommand(IoplexITCPIPMulti::kDeviceID, list);
  // A network printer is listed only once it has a non-empty device ID. One that did not supply it
  // is left out of this result and tried again when a later pass finds it.
  IoplexInviList withID;
  for (auto& r : list)
    if (IsNonEmptyString(r.dictionary.get(kInfoDeviceID))) withID.push_back(std::move(r));
  AppendNewListToResultBase(withID, tcpipResults_);
  // Scanners are replaced by each completed network search, unlike printers, whose results are
  // merged.
  if (collectScanners_) scanners_ = scanners;
}

void IoplexXPrnInfoInvi::IoplexIInviUSBList(IoplexInviList& list) const {
  OVUSBPort port;
  port.MakeUSBList(
      [](void* context, const _MakeUSBListCallBackResult* r) {
        // A device whose reverse channel is not 1 is skipped, so it appears neither in the queries
        // nor in the results.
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
    // Entries without an address are useless here, since matching and merging both identify a
    // printer by it.
    if (entry.kind() != plat::ValueKind::Dictionary || entry.get(kDNSSDEntryAddressKey).isNull()) continue;
    _IoplexXPrnInfoAddressListInvi record;
    // The copy must be mutable because the filter and the queries add keys to it.
    record.dictionary = entry.deepCopy(plat::Mutability::Mutable);
    record.info.ioType = kIoplexNativeTCPIP;
    record.info.reverse = 1;
    record.info.packetType = 3;
    list.push_back(std::move(record));
  }
}

void IoplexXPrnInfoInvi::Filter(IoplexInviList& list) const {
  // Without a catalogue to match against, type 22 keeps every record and takes the printer name
  // from the address's product.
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
      // The attribute goes into a copy of the address, which then replaces the one in the record.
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
  // Nothing is sent for an empty list or once closing has begun.
  if (list.empty() || Closing()) return;
  Value entries = Value::array();
  for (const auto& r : list) entries.append(r.dictionary);
  AppendInfoIoplexITCPIPMulti(kind, entries, thread_, kMultiRetryTicks, kMultiTotalTicks);
}

Value IoplexXPrnInfoInvi::BuildResult() const {
  Value result = Value::dictionary();
  Value printers = Value::array();
  // Deep copies keep a client's filter, which receives this result, from changing the entries that
  // later passes build on.
  for (const Value& e : usbResults_.items()) printers.append(e.deepCopy(plat::Mutability::Mutable));
  for (const Value& e : tcpipResults_.items()) printers.append(e.deepCopy(plat::Mutability::Mutable));
  result.set(kInfoPrinterList, printers);
  if (!scanners_.isNull()) result.set(kInfoScannerList, scanners_.deepCopy(plat::Mutability::Mutable));
  // Publish raises the counter only after storing, so one is added here: the first result carries
  // 1, the same number as the result made without a search.
  result.set(kInfoScanCount, Value::integer(scanCount_.load() + 1, plat::IntWidth::W32));
  if (type_ != 22) result.set(kInfoPMCount, Value::integer(pmCount_, plat::IntWidth::W32));
  return result;
}
