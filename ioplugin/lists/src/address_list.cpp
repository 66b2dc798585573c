/*
 * Keeps found printers as a singly linked list of heap records: a push puts the new record at the
 * head, so a walk meets the newest first, and the list's holder frees the records singly or all
 * together.
 */
#include "ioplex/lists/address_list.h"

#include <new>

bool PushIoplexIPrinterList(_IoplexXPrnInfoAddressList** head, const _IOMInfo& info, const IoplexAddress& address,
                            const plat::Value& deviceID) {
  if (!head || address.isNull()) return false;
  auto* record = new (std::nothrow) _IoplexXPrnInfoAddressList;
  if (!record) return false;
  record->info = info;
  record->address = address;
  record->deviceID = deviceID;
  record->next = *head;
  *head = record;
  return true;
}

void DeleteIoplexIPrinterList(_IoplexXPrnInfoAddressList* record) { delete record; }

void DeleteIoplexIPrinterListAll(_IoplexXPrnInfoAddressList** head) {
  if (!head) return;
  // Bounded by the list itself: every step frees one record.
  while (*head) {
    _IoplexXPrnInfoAddressList* next = (*head)->next;
    delete *head;
    *head = next;
  }
}
