// Found printers of one lookup pass, as the list builders hand them to the merge: a singly
// linked list whose records own their address and device ID.
#pragma once

#include <cstdint>

#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "plat/value.h"

struct _IoplexXPrnInfoAddressList {
  _IoplexXPrnInfoAddressList* next = nullptr;
  _IOMInfo info{};
  IoplexAddress address;
  plat::Value deviceID;  // IEEE 1284 text, or null
};

// Pushes a new record at the head; false (list unchanged) when it cannot be made.
bool PushIoplexIPrinterList(_IoplexXPrnInfoAddressList** head, const _IOMInfo& info, const IoplexAddress& address,
                            const plat::Value& deviceID);
// Frees one record.
void DeleteIoplexIPrinterList(_IoplexXPrnInfoAddressList* record);
// Frees the whole list and clears the head.
void DeleteIoplexIPrinterListAll(_IoplexXPrnInfoAddressList** head);
