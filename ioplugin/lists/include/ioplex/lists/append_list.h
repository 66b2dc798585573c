// The merge of one interface's lookup pass into that interface's result array.
//
// Vanished printers leave the array, printers still present keep their place and their first
// entry, new printers are appended in found order. With a catalogue a printer is listed only
// through the first entry of its product on its interface; an entry with an ink-set rule
// ("InfoPMInfo" low bits) needs the printer's status and its printing module's answer.
#pragma once

#include <cstdint>
#include <functional>

#include "ioplex/lists/address_list.h"
#include "plat/value.h"

struct IoplexAppendListHooks {
  // One status reply of the printer at addressData into status (256 bytes); the length of
  // the parsed reply, or 0 when none could be read or parsed.
  std::function<int64_t(const plat::Value& addressData, uint8_t* status)> readStatus;
  // The ink set the printing module at corePath reads from the status; 0 when it gives none.
  std::function<uint32_t(const plat::Value& corePath, const plat::Value& statusData, const plat::Value& product,
                         const plat::Value& apiVersion)>
      inkSet;
};

// The hooks the plug-in runs with: a kind-0 connection's status and the printing-module query.
const IoplexAppendListHooks& IoplexDefaultAppendListHooks();

// Consumes found. catalogue: the catalogue's "InfoPrinterList" array, or null.
void IoplexXPrnInfoAppendList(const plat::Value& catalogue, _IoplexXPrnInfoAddressList* found,
                              plat::Value& result);
void IoplexXPrnInfoAppendList(const plat::Value& catalogue, _IoplexXPrnInfoAddressList* found, plat::Value& result,
                              const IoplexAppendListHooks& hooks);
