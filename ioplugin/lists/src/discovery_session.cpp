/*
 * Runs the printer search of a discovery session over USB, FireWire, AppleTalk and TCP/IP. The
 * constructor reads the parameter according to the list type and starts the lookup thread, which
 * builds the catalogue if the host gave none, settles the interfaces to search and then makes
 * passes. Each interface has its own result array that its builder updates in place from pass to
 * pass, and BuildResult joins copies of them into what is published. Only the lookup thread fills
 * the arrays.
 */
#include "ioplex/lists/discovery_session.h"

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
constexpr uint32_t kFirstVersion = 0x300, kLastVersion = 0x599;
constexpr int32_t kAppleTalkMaskFrom = 100500;
constexpr uint32_t kDNSSDFlagsMask = 0x1F;
constexpr int kFirstDNSSDType = 1;  // "_printer._tcp."

// The order here is the order in which BuildResult lists the printers, with the test printers
// last.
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

// A null reference becomes a null value, so the callers' check for a dictionary turns away null
// and wrong kinds alike.
Value Shared(PlatRef ref) { return ref ? Value::share(ref) : Value(); }

// An absent version is accepted only when it is optional and then reads as 0. One that is present
// but converts to 0 is refused in either case.
bool ReadVersion(PlatRef ref, bool required, uint32_t* out) {
  *out = 0;
  if (!ref) return !required;
  *out = ConvertHexVersionFromCFString(Value::share(ref));
  return *out != 0;
}

bool HasPrinters(const Value& catalogue) {
  const Value printers = catalogue.get(kInfoPrinterList);
  return printers.kind() == plat::ValueKind::Array && printers.size() > 0;
}

}  // namespace

// Affects sessions constructed afterwards; a running one works with the copy it took in its
// constructor.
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

// Joins the interface bits of all catalogue lines and keeps those the list type may search. From
// system 100500 on, types 1, 5 and 10 lose AppleTalk, while types 2, 11 and 10001, whose catalogue
// comes from the host, keep it. A result of 0 means nothing to search.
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

IoplexXPrnInfo::IoplexXPrnInfo(long type, void* parameter) : IoplexXPrnInfoPeriodic(type) {
  {
    std::lock_guard<std::mutex> lock(gBuildersMutex);
    // The usb builder decides for the whole set: without it the defaults are used, and a set that
    // has it must bring the others too.
    builders_ = gBuilders.usb ? gBuilders : DefaultBuilders();
  }
  type_ = type;
  // A refused parameter or a failed start leaves an object whose type is 0, which IsValid reports.
  // Stop comes first so that no lookup thread is left running on it.
  if (!ReadParameter(type, parameter) || !Start()) {
    Stop();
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
      // The lookup thread goes on using the catalogue after the constructor, so the session holds
      // this result and not the host's reference.
      catalogue_ = IsolationCFPropertyCreate(c);
      const Value path = catalogue_.get(kInfoIoplexPluginPath);
      if (path.kind() == plat::ValueKind::String) SetPluginPath(std::string(path.str()).c_str());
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
      // The order is checked only when both bounds are given, as 0 stands for an absent one.
      if (minimum_ && maximum_ && maximum_ < minimum_) return false;
      if (r->interfaces != 0) interfaces_ = static_cast<uint32_t>(r->interfaces);
      skipProbe_ = ReadSearch(r->intervalSeconds, r->notify, r->notifyUserData, r->filter, r->filterUserData,
                              r->pluginPath);
      // Bit 0 of the options says that bit 1 decides about the probe: 3 skips it, 1 asks, and with
      // 0 or 2 the answer from ReadSearch stands.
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
      ReadSearch(r->intervalSeconds, r->notify, r->notifyUserData, r->filter, r->filterUserData, r->pluginPath);
      commonModes_ = (r->options & kIoplexInfoOptionCommonModes) != 0;
      // Only the low five bits count: 0x21 gives 1. When they are all 0, Lookup falls back to the
      // first DNS-SD type.
      if (type == 10001) dnssdFlags_ = static_cast<uint32_t>(r->options) & kDNSSDFlagsMask;
      return true;
    }
    default:
      return false;
  }
}

// Stops the lookup thread before the members it uses go.
IoplexXPrnInfo::~IoplexXPrnInfo() { Stop(); }

// The arrays must exist before any builder runs, and the searched interfaces must be stored before
// RunPasses, because Pass reads them from there.
void IoplexXPrnInfo::Lookup() {
  for (Value& a : arrays_) a = Value::array();
  if (builtCatalogue_) catalogue_ = IoplexBuildCatalogue(minimum_, maximum_, skipProbe_, &pmCount_);
  uint32_t interfaces = 0;
  if (HasPrinters(catalogue_)) {
    // An interface is searched when the host selected it, a catalogue line names it and the list
    // type allows it. The test interface is added whenever its plug-in is present, whatever the
    // host selected.
    interfaces = interfaces_ & GetSupportInterfaceSelector(catalogue_);
    interfaces |= CheckIoplexXPrnInfoExistIOMPlugin(kInfoInterfaceTest);
    searched_.store(interfaces);
    // The test printers are gathered once, here; Pass leaves their array alone, so each later
    // result repeats them.
    if (interfaces & kInfoInterfaceTest) builders_.test(catalogue_, arrays_[kTest]);
  }
  if (interfaces & kDefaultInterfaces) {
    RunPasses(dnssdFlags_ ? static_cast<int>(dnssdFlags_) : kFirstDNSSDType);
  } else if (!Closing()) {
    // Nothing to search: one result all the same, with the test printers if any, so that
    // GetList and the notification tell the host the search is over.
    Publish(BuildResult());
  }
  for (Value& a : arrays_) a = Value();
}

// Without catalogue printers the list key is left out altogether; with them it is set even when
// nothing was found, as an empty list.
Value IoplexXPrnInfo::BuildResult() const {
  Value result = Value::dictionary();
  if (HasPrinters(catalogue_)) {
    Value list = Value::array();
    // Deep, mutable copies keep changes to a published entry away from the arrays, which the next
    // pass goes on updating.
    for (const Value& a : arrays_)
      for (const Value& e : a.items()) list.append(e.deepCopy(plat::Mutability::Mutable));
    result.set(kInfoPrinterList, list);
  }
  // Counts the pass being published as well: with the counter still at 0, the first result carries
  // 1.
  result.set(kInfoScanCount, Value::integer(scanCount_.load() + 1, plat::IntWidth::W32));
  if (pmCount_ >= 0) result.set(kInfoPMCount, Value::integer(pmCount_, plat::IntWidth::W32));
  return result;
}

// The close request is looked at before each interface, so that a closing session waits for the
// builder now running and not for those after it. A skipped interface keeps its array from the
// pass before.
void IoplexXPrnInfo::Pass(mDNSClient* facade) {
  const uint32_t interfaces = searched_.load();
  if (!Closing() && (interfaces & kInfoInterfaceUSB)) builders_.usb(catalogue_, arrays_[kUSB]);
  if (!Closing() && (interfaces & kInfoInterfaceFireWire)) builders_.firewire(catalogue_, arrays_[kFireWire]);
  if (!Closing() && (interfaces & kInfoInterfaceAppleTalk)) builders_.appletalk(catalogue_, arrays_[kAppleTalk]);
  if (!Closing() && (interfaces & kInfoInterfaceTCPIP)) builders_.tcpip(catalogue_, arrays_[kTCPIP], facade, thread_);
}
