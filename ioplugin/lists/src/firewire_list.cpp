// FireWire printers of one pass.
#include "ioplex/address.h"
#include "ioplex/firewire/fw_port.h"
#include "ioplex/lists/append_list.h"
#include "ioplex/lists/builders.h"
#include "list_common.h"

using plat::Value;
using namespace ioplex_lists;

// The callback takes no captures, so the address of the list head travels through its context
// pointer.
void IoplexIFireWire(const Value& catalogue, Value& result) {
  // A null catalogue still lets the search run, while a catalogue without a printer array returns
  // before the port is opened and leaves result untouched.
  if (!catalogue.isNull() && CataloguePrinters(catalogue).isNull()) return;
  _IoplexXPrnInfoAddressList* found = nullptr;
  {
    // The inner block destroys the port before the list is matched.
    OVFWPort port;
    port.MakeFireWireList(
        [](void* context, const _MakeFireWireListCallBackResult* r) {
          if (!r) return;
          _IOMInfo info{};
          info.ioType = kIoplexNativeFireWire;
          info.reverse = 1;
          info.packetType = static_cast<uint16_t>(r->ppdt);
          PushIoplexIPrinterList(static_cast<_IoplexXPrnInfoAddressList**>(context), info, r->address, r->deviceID);
        },
        &found);
  }
  IoplexXPrnInfoAppendList(CataloguePrinters(catalogue), found, result);
}
