// The V3 list: catalogue printers on USB, FireWire and TCP/IP, optionally with status.
#include <cstring>
#include <new>
#include <string>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/firewire/fw_port.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/result_entry.h"
#include "ioplex/lists/tcpip_multi.h"
#include "ioplex/ports/connection.h"
#include "ioplex/status_reply.h"
#include "ioplex/usb/usb_port.h"
#include "list_common.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

// Lists the printers whose product name the catalogue knows, bus by bus, as the interfaces mask
// asks. USB and FireWire callbacks match an address, build an entry and append it to a Printers
// collector; the TCP/IP part gathers addresses first, filters them and only then builds entries.
// With bit 0 of options set, status is asked for after each search. The three lists are joined at
// the end: USB, FireWire, TCP/IP.
constexpr uint32_t kV3RetryTicks = 150;
constexpr uint32_t kV3TotalTicks = 675;
constexpr long kIOCTLStatusMode = 104;

int32_t CallBackAppendStatusIoplexA(void*, int32_t code, const char*) noexcept { return code; }

// The context for one bus's callback: the lines to match against and the entries collected so far.
struct Printers {
  Value catalogue;
  Value entries = Value::array();
};

}  // namespace

// The address's Product must equal the line's printer name exactly; the first line wins when names
// repeat. Null means no product or no match, and the callers then drop the printer.
Value IsMatchProductInConfigArray(const Value& printers, const IoplexAddress& address) {
  const Value product = IoplexAddressCopyValue(address, "Product");
  if (!IsString(product)) return {};
  for (const Value& line : printers.items()) {
    const Value name = line.get(kInfoPrinterName);
    if (IsString(name) && name.str() == product.str()) return line;
  }
  return {};
}

Value CreateIOListImmediateV3Common(const IoplexAddress& address, int32_t ioType, const Value& attribute) {
  IoplexAddress copy = IoplexAddressCreateCopy(address);
  // Set before the address is packed into data, so that the entry's address carries the attribute.
  if (IsString(attribute)) IoplexAddressSetValue(copy, "Attribute", attribute);
  const Value product = IoplexAddressCopyValue(copy, "Product");
  const Value data = IoplexAddressCreateToDataRef(copy);
  if (!IsString(product) || data.isNull()) return {};
  Value entry = Value::dictionary();
  entry.set(kInfoPrinterName, product);
  entry.set(kInfoAddress, data);
  entry.set(kInfoIOXType, Value::integer(ioType));
  return entry;
}

// Asks the printers one after another, each over its own IoplexA. A printer that fails any step
// stays in the list, only without a status.
void AppendStatusIoplexA(Value& entries, const char* path) {
  const bool withPath = path && *path;
  for (const Value& entryRef : entries.items()) {
    // Nothing stores entry back, so the status reaches the caller's list only through the
    // dictionary that this copy of the handle refers to.
    Value entry = entryRef;
    const Value data = entry.get(kInfoAddress);
    if (data.kind() != plat::ValueKind::Data) continue;
    auto* connection = new (std::nothrow) IoplexA;
    if (!connection) return;
    IoplexXPrnParameters parameters{};
    parameters.address = data.node();
    parameters.errorCallback = CallBackAppendStatusIoplexA;
    parameters.userData = reinterpret_cast<void*>(1);
    parameters.pathOrAttributes = withPath ? path : nullptr;
    uint8_t status[kStatusBufferSize] = {};
    int32_t rc = connection->Initialize(withPath ? 2 : 0, &parameters);
    // rc chains the steps, so each runs only after the one before it succeeded. opened is kept
    // apart because a failed Status still needs Close, while a failed Open must not get one;
    // Terminate and delete run in either case.
    bool opened = false;
    if (rc == 0) rc = connection->IOCTL(kIOCTLStatusMode, 0);
    if (rc == 0) {
      rc = connection->Open();
      opened = rc == 0;
    }
    if (rc == 0) rc = connection->Status(reinterpret_cast<char*>(status));
    if (opened) connection->Close();
    connection->Terminate();
    delete connection;
    if (rc != 0) continue;
    PrinterStatusResult parsed{};
    if (AnalyzePrinterStatus(status, &parsed, -1, 0) != 0 || parsed.replyLength < 1) continue;
    // The reply length is bounded on both sides: below 1 adds nothing, and a length beyond
    // kStatusBufferSize is cut to it so that the span stays inside status.
    const size_t n = static_cast<size_t>(
        parsed.replyLength > static_cast<int64_t>(kStatusBufferSize) ? kStatusBufferSize : parsed.replyLength);
    entry.set(kInfoStatus, Value::data(std::span<const uint8_t>(status, n)));
  }
}

Value CreateIoplexIListImmediateV3(const Value& catalogue, uint32_t interfaces, uint32_t options, const char* path) {
  const Value printers = CataloguePrinters(catalogue);
  // No printers in the catalogue gives null, whereas a search that finds nothing gives a result
  // built from an empty list.
  if (printers.isNull()) return {};
  const bool withStatus = (options & 1) != 0;
  Printers usb{printers}, fw{printers};
  if (interfaces & kInfoInterfaceUSB) {
    OVUSBPort port;
    port.MakeUSBList(
        [](void* context, const _MakeUSBListCallBackResult* r) {
          if (!r) return;
          auto* p = static_cast<Printers*>(context);
          const Value line = IsMatchProductInConfigArray(p->catalogue, r->address);
          if (line.isNull()) return;
          Value entry = CreateIOListImmediateV3Common(r->address, kIoplexNativeUSB, line.get(kInfoAttribute));
          if (entry.isNull()) return;
          const Value target = IoplexAddressCopyValue(r->address, "Target");
          if (IsNonEmptyString(target)) entry.set(kInfoTargetName, target);
          p->entries.append(entry);
        },
        &usb);
    if (withStatus) AppendStatusIoplexA(usb.entries, path);
  }
  if (interfaces & kInfoInterfaceFireWire) {
    OVFWPort port;
    port.MakeFireWireList(
        [](void* context, const _MakeFireWireListCallBackResult* r) {
          if (!r) return;
          auto* p = static_cast<Printers*>(context);
          const Value line = IsMatchProductInConfigArray(p->catalogue, r->address);
          if (line.isNull()) return;
          // A FireWire printer without a target name is dropped, where the USB callback above
          // keeps it.
          const Value target = CreateFireWireTargetName(IoplexAddressCopyValue(r->address, "Target"));
          if (target.isNull()) return;
          Value entry = CreateIOListImmediateV3Common(r->address, kIoplexNativeFireWire, line.get(kInfoAttribute));
          if (entry.isNull()) return;
          entry.set(kInfoTargetName, target);
          p->entries.append(entry);
        },
        &fw);
    if (withStatus) AppendStatusIoplexA(fw.entries, path);
  }
  Value tcp = Value::array();
  if (interfaces & kInfoInterfaceTCPIP) {
    std::unique_ptr<mDNSClient> facade = IoplexCreateFacade(path);
    // A facade that fails to open is dropped and the search goes on with a null one, so Close
    // below is reached only after a successful Open.
    if (facade && facade->Open(1, nullptr, nullptr) != 0) facade.reset();
    const Value found = CreateTCPIPPrinterAddressArray(facade.get(), true, Value(), nullptr);
    if (facade) facade->Close();
    facade.reset();
    Value kept = Value::array();
    for (const Value& entryRef : found.items()) {
      Value entry = entryRef;
      const Value line = IsMatchProductInConfigArray(printers, entry.get(kDNSSDEntryAddressKey));
      if (line.isNull()) continue;
      const Value attribute = line.get(kInfoAttribute);
      if (!attribute.isNull()) entry.set(kInfoAttribute, attribute);
      kept.append(entry);
    }
    // Status for the network printers is asked in one call over the whole array, before the final
    // entries exist; the loop below copies it across.
    if (withStatus)
      AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kStatus, kept, nullptr, kV3RetryTicks, kV3TotalTicks);
    for (const Value& entry : kept.items()) {
      const IoplexAddress address = entry.get(kDNSSDEntryAddressKey);
      const Value shortName = IoplexAddressCopyValue(address, "TCPIPShortName");
      // The short name becomes the target name, so an address without one gives no entry.
      if (!IsNonEmptyString(shortName)) continue;
      Value out = CreateIOListImmediateV3Common(address, kIoplexNativeTCPIP, entry.get(kInfoAttribute));
      if (out.isNull()) continue;
      out.set(kInfoTargetName, shortName);
      const Value status = entry.get(kInfoStatus);
      if (!status.isNull()) out.set(kInfoStatus, status);
      tcp.append(out);
    }
  }
  Value all = Value::array();
  for (const Value& e : usb.entries.items()) all.append(e);
  for (const Value& e : fw.entries.items()) all.append(e);
  for (const Value& e : tcp.items()) all.append(e);
  Value result = Value::dictionary();
  result.set(kInfoPrinterList, all);
  return IsolationCFPropertyCreateEntries(result);
}
