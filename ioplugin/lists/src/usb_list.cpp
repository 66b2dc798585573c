// USB printers: the per-pass builder and the immediate list.
#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/lists/append_list.h"
#include "ioplex/lists/builders.h"
#include "ioplex/usb/usb_port.h"
#include "list_common.h"

using plat::Value;
using namespace ioplex_lists;

namespace {

// Finds USB printers in two ways. For the per-pass builder CollectUSB pushes what the port reports
// onto a linked list, which then goes with the catalogue's printers to the append step; the
// immediate list takes no catalogue and builds its entries inside the callback. Both hand the
// callback a pointer to a local, so the callbacks must be over when MakeUSBList returns.
void CollectUSB(void* context, const _MakeUSBListCallBackResult* r) {
  if (!r) return;
  _IOMInfo info{};
  info.ioType = kIoplexNativeUSB;
  info.reverse = static_cast<int16_t>(r->reverseChannel);
  info.packetType = r->packetType;
  PushIoplexIPrinterList(static_cast<_IoplexXPrnInfoAddressList**>(context), info, r->address, r->deviceID);
}

}  // namespace

void IoplexIUSB(const Value& catalogue, Value& result) {
  // A catalogue without printers ends the pass before the bus is scanned and leaves result as it
  // was; a null catalogue goes on.
  if (!catalogue.isNull() && CataloguePrinters(catalogue).isNull()) return;
  _IoplexXPrnInfoAddressList* found = nullptr;
  {
    // The block ends the port's life before the found addresses are handed on.
    OVUSBPort port;
    port.MakeUSBList(CollectUSB, &found);
  }
  IoplexXPrnInfoAppendList(CataloguePrinters(catalogue), found, result);
}

Value CreateIoplexIUSBListImmediate(bool packetTypeOneOnly) {
  struct Seen {
    bool filter;
    Value printers = Value::array();
  } seen{packetTypeOneOnly};
  OVUSBPort port;
  port.MakeUSBList(
      [](void* context, const _MakeUSBListCallBackResult* r) {
        auto* s = static_cast<Seen*>(context);
        if (!r || (s->filter && r->packetType != 1)) return;
        const Value product = IoplexAddressCopyValue(r->address, "Product");
        const Value data = IoplexAddressCreateToDataRef(r->address);
        if (!IsString(product) || data.isNull()) return;
        Value entry = Value::dictionary();
        entry.set(kInfoPrinterName, product);
        entry.set(kInfoAddress, data);
        const Value target = IoplexAddressCopyValue(r->address, "Target");
        // A printer whose address has no target is still listed, without this key.
        if (IsNonEmptyString(target)) entry.set(kInfoTargetName, target);
        s->printers.append(entry);
      },
      &seen);
  Value result = Value::dictionary();
  result.set(kInfoPrinterList, seen.printers);
  return IsolationCFPropertyCreateEntries(result);
}
