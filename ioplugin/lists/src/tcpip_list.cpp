// Network printers: the KXPC browse merged with DNS-SD, the per-pass builder and the probe of
// one typed-in address.
#include <mutex>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/lists/append_list.h"
#include "ioplex/lists/builders.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "ioplex/ticks.h"
#include "list_common.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

constexpr uint32_t kBrowseStepMs = 50;

std::mutex gFactoryMutex;
IoplexFacadeFactory gFactory;

// A null stop means the work cannot be cancelled.
bool CloseRequested(XThread* stop) { return stop && stop->IsCloseRequested(); }

// Waits in steps until done() holds; false when a close came first. The protocols end their
// first browse by their own limits.
template <typename Done>
bool WaitBrowse(Done done, XThread* stop) {
  while (!done()) {
    if (CloseRequested(stop)) return false;
    OVSleep(kBrowseStepMs);
  }
  // Checked again because a close may have come during the last sleep or the last done().
  return !CloseRequested(stop);
}

}  // namespace

void IoplexSetFacadeFactoryForTesting(IoplexFacadeFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

std::unique_ptr<mDNSClient> IoplexCreateFacade(const char* path) {
  IoplexFacadeFactory factory;
  {
    // The factory is copied under the lock and called outside it, so one that takes long, or sets
    // another factory, does not block others.
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    factory = gFactory;
  }
  if (factory) return factory(path);
  return std::make_unique<mDNSClient>(path);
}

// Gives whole entries or bare addresses as the flag asks, and null when nothing was found or a
// close came. KXPC is browsed first, then the DNS-SD results are read from the caller's facade,
// which is not opened here. Printers found by probing the direct addresses come last.
Value CreateTCPIPPrinterAddressArray(mDNSClient* facade, bool wholeEntries, const Value& direct, Value* scanners,
                                     XThread* stop) {
  if (scanners) *scanners = {};
  const bool haveDirect = direct.kind() == plat::ValueKind::Array && direct.size() > 0;
  Value browse, probed;
  {
    KXPCEndpoint kxpc;
    // If KXPC cannot open, the list is made from DNS-SD alone.
    if (kxpc.Open(nullptr, haveDirect ? direct : Value(), scanners ? 1 : 0) == 0) {
      if (!WaitBrowse([&] { return kxpc.IsFirstBrowsing() == 1; }, stop)) {
        kxpc.Cancel();
        kxpc.Close();
        return {};
      }
      if (scanners) *scanners = kxpc.CreateScanner();
      browse = kxpc.CreateList(0);
      if (haveDirect) {
        probed = kxpc.CreateList(1);
        // A browsed printer that also answered the direct probe is dropped here, because its
        // probed entry is added at the end; otherwise it would be listed twice.
        if (!browse.isNull() && !probed.isNull()) {
          Value kept = Value::array();
          for (const Value& entry : browse.items()) {
            // An entry without addresses cannot be one of the probed printers.
            const Value ips = entry.get(kDNSSDEntryIPListKey);
            if (ips.kind() == plat::ValueKind::Array && IsContainIPinArray(probed, ips)) continue;
            kept.append(entry);
          }
          // A list that lost all its entries goes back to null, so the filter below sees no browse
          // list.
          browse = kept.size() ? kept : Value();
        }
      }
      kxpc.Close();
    }
  }
  Value bonjour;
  if (facade) {
    if (!WaitBrowse([&] { return facade->IsFirstBrowsing() == 1; }, stop)) return {};
    bonjour = facade->CreateList();
  }
  Value merged = CreateDNSSDandKXPCaddressFilter(bonjour, browse, Value(), wholeEntries);
  if (merged.isNull()) merged = Value::array();
  for (const Value& entry : probed.items()) {
    // A probed printer that DNS-SD lists too is already in the list, as a browsed one is.
    const Value ips = entry.get(kDNSSDEntryIPListKey);
    if (ips.kind() == plat::ValueKind::Array && IsContainIPinArray(bonjour, ips)) continue;
    if (wholeEntries) {
      // A deep, mutable copy lets the caller add keys without changing the probed list.
      if (entry.kind() == plat::ValueKind::Dictionary) merged.append(entry.deepCopy(plat::Mutability::Mutable));
    } else {
      const Value address = entry.get(kDNSSDEntryAddressKey);
      if (!address.isNull()) merged.append(address);
    }
  }
  return merged.size() ? merged : Value();
}

void IoplexITCPIP(const Value& catalogue, Value& result, mDNSClient* facade, XThread* stop) {
  const Value addresses =
      CreateTCPIPPrinterAddressArray(facade, false, catalogue.get(kInfoIPAddressList), nullptr, stop);
  // After a close the array is null, which looks the same as finding nothing, so the stop is asked
  // again before result is touched.
  if (CloseRequested(stop)) return;
  _IoplexXPrnInfoAddressList* found = nullptr;
  for (const Value& address : addresses.items()) {
    _IOMInfo info{};
    info.ioType = kIoplexNativeTCPIP;
    info.reverse = 1;
    info.packetType = 3;
    PushIoplexIPrinterList(&found, info, address, {});
  }
  IoplexXPrnInfoAppendList(CataloguePrinters(catalogue), found, result);
}

// Builds one entry with the same type, reverse and packet values as the pass above. Null when the
// host is empty, the name lookup fails, or the address yields no product, target or data form.
Value CreateIoplexITCPIPAddress(const Value& parameter) {
  const Value host = parameter.get(kInfoTCPIPAddress);
  if (!IsNonEmptyString(host)) return {};
  IoplexAddress address;
  short state = 0;
  {
    // The port lives only in this block and is gone before the address is read.
    OVTCPIPPort port;
    if (port.CreatePrinterNameByAddress(&address, host, &state) != 0) return {};
  }
  const Value product = IoplexAddressCopyValue(address, "Product");
  const Value target = IoplexAddressCopyValue(address, "Target");
  const Value data = IoplexAddressCreateToDataRef(address);
  if (!IsString(product) || !IsString(target) || data.isNull()) return {};
  Value entry = Value::dictionary();
  entry.set(kInfoPrinterName, product);
  entry.set(kInfoTargetName, target);
  entry.set(kInfoAddress, data);
  entry.set(kInfoIOXType, Value::integer(kIoplexNativeTCPIP, plat::IntWidth::W16));
  entry.set(kInfoBiDType, Value::integer(1, plat::IntWidth::W16));
  entry.set(kInfoPacketType, Value::integer(3, plat::IntWidth::W16));
  return IsolationCFPropertyCreate(entry);
}
