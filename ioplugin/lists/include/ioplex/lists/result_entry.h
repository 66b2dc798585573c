// Printer entries of the printer-list result dictionaries (keys in ioplex/info_keys.h).
#pragma once

#include <cstdint>

#include "ioplex/io_procs.h"
#include "ioplex/lists/address_list.h"
#include "plat/value.h"

// One printer entry, or null when the descriptor, the printer name or the address data is
// missing, or when the descriptor has no IoplexXInfo form. Strings may be null (left out).
plat::Value CreateAppendIoplexXPrnInfoResultDictionary(int16_t ioType, const plat::Value& addressData,
                                                       const plat::Value& printerName, const plat::Value& targetName,
                                                       const plat::Value& displayName, const plat::Value& pmName,
                                                       const _IOMInfo* info, const plat::Value& specialConnection,
                                                       const plat::Value& deviceID);

// Product, interface bit, target and device ID of a found record by its I/O type; false when
// the product or a required target cannot be formed.
bool MakeInfoDataFromAdressList(const _IoplexXPrnInfoAddressList* record, plat::Value* product,
                                uint32_t* interfaceBit, plat::Value* target, plat::Value* deviceID);

// A FireWire GUID value ("Target": a number, or its decimal or hexadecimal text) as 16
// upper-case hex digits; null when it is not a number.
plat::Value CreateFireWireTargetName(const plat::Value& target);
