// The connection interface: each call finds the connection object in the record's
// context and forwards to it. No exception leaves a call.
#include <new>

#include "instance.h"
#include "ioplex/ports/connection.h"

namespace {

// Null for a null record and also before Initialize or after Terminate.
IoplexA* ConnectionOf(IoplexInterfaceRecord* record) {
  return record ? static_cast<IoplexA*>(record->context) : nullptr;
}

// Runs f on the record's connection and turns a missing connection or any exception into
// kIoplexFailed. The catch-all matters because the calls are noexcept: an exception that got out
// would end the process.
template <typename F>
IoplexResultCode Guarded(IoplexInterfaceRecord* record, F f) noexcept {
  IoplexA* a = ConnectionOf(record);
  if (!a) return kIoplexFailed;
  try {
    return f(a);
  } catch (...) {
    return kIoplexFailed;
  }
}

// The largest signed 32-bit value. Where long has 64 bits a caller can pass more, and such lengths
// are refused.
constexpr long kLengthLimit = 0x7FFFFFFF;

}  // namespace

extern "C" {

// Builds the connection first and stores it only after its own Initialize returns 0, so no other
// call can reach one that failed to start. To start again with another kind, the record has to go
// through IoplexXPrnTerminate first.
IoplexResultCode IoplexXPrnInitialize(IoplexInterfaceRecord* record, long kind,
                                      const IoplexXPrnParameters* parameters) noexcept {
  if (!record || !parameters) return kIoplexFailed;
  // A record that already holds a connection keeps it.
  if (record->context) return kIoplexFailed;
  try {
    auto* a = new (std::nothrow) IoplexA;
    if (!a) return kIoplexFailed;
    const IoplexResultCode r = a->Initialize(kind, parameters);
    if (r != 0) {
      // The failed connection was never stored, so it is freed here and its own error code goes
      // back to the caller.
      delete a;
      record->context = nullptr;
      return r;
    }
    record->context = a;
    return kIoplexNoErr;
  } catch (...) {
    record->context = nullptr;
    return kIoplexFailed;
  }
}

// Answers kIoplexNoErr with or without a connection, so it may be called twice or after a failed
// Initialize.
IoplexResultCode IoplexXPrnTerminate(IoplexInterfaceRecord* record) noexcept {
  IoplexA* a = ConnectionOf(record);
  if (!a) return kIoplexNoErr;
  try {
    // The connection ends its work before its memory goes; the order cannot be swapped.
    a->Terminate();
    delete a;
  } catch (...) {
  }
  // Cleared on both paths, so later calls find no connection and fail instead of using a stale
  // pointer.
  record->context = nullptr;
  return kIoplexNoErr;
}

IoplexResultCode IoplexXPrnOpen(IoplexInterfaceRecord* record) noexcept {
  return Guarded(record, [](IoplexA* a) { return a->Open(); });
}
IoplexResultCode IoplexXPrnClose(IoplexInterfaceRecord* record) noexcept {
  return Guarded(record, [](IoplexA* a) { return a->Close(); });
}
IoplexResultCode IoplexXPrnIOCTL(IoplexInterfaceRecord* record, long code, intptr_t value) noexcept {
  return Guarded(record, [&](IoplexA* a) { return a->IOCTL(code, value); });
}
IoplexResultCode IoplexXPrnCancel(IoplexInterfaceRecord* record) noexcept {
  return Guarded(record, [](IoplexA* a) { return a->Cancel(); });
}
IoplexResultCode IoplexXPrnWrite(IoplexInterfaceRecord* record, const char* buffer, long* length) noexcept {
  // Checked before the connection is looked up. Zero passes and is left to the connection; -1 and
  // 0x80000000 are refused.
  if (!length || *length > kLengthLimit || *length < 0) return kIoplexFailed;
  return Guarded(record, [&](IoplexA* a) { return a->Write(buffer, length); });
}
IoplexResultCode IoplexXPrnFlush(IoplexInterfaceRecord* record, unsigned char flag) noexcept {
  return Guarded(record, [&](IoplexA* a) { return a->Flush(flag); });
}
IoplexResultCode IoplexXPrnTab(IoplexInterfaceRecord* record) noexcept {
  return Guarded(record, [](IoplexA* a) { return a->Tab(); });
}
IoplexResultCode IoplexXPrnStatus(IoplexInterfaceRecord* record, char* status256) noexcept {
  return Guarded(record, [&](IoplexA* a) { return a->Status(status256); });
}
IoplexResultCode IoplexXPrnRead(IoplexInterfaceRecord* record, char* buffer, long* length) noexcept {
  // Length must be present because the connection gets the pointer itself, not a copy of the
  // number.
  if (!length || *length > kLengthLimit) return kIoplexFailed;
  return Guarded(record, [&](IoplexA* a) { return a->Read(buffer, length); });
}
IoplexResultCode IoplexXPrnControl(IoplexInterfaceRecord* record, ControlElement* element) noexcept {
  return Guarded(record, [&](IoplexA* a) { return a->Control(element); });
}
IoplexResultCode IoplexXPrnGetInfo(IoplexInterfaceRecord* record, IoplexXInfo* info) noexcept {
  // Info is checked here, so the connection's GetInfo gets a non-null pointer.
  if (!info) return kIoplexFailed;
  return Guarded(record, [&](IoplexA* a) { return a->GetInfo(info); });
}

}  // extern "C"

namespace ioplex {
// Filled by position: the order must match the members of IoplexConnectionTable, since callers
// reach each function through its slot.
const IoplexConnectionTable kConnectionTable = {
    CommonRetain,     CommonRelease,    IoplexXPrnInitialize, IoplexXPrnTerminate,
    IoplexXPrnOpen,   IoplexXPrnClose,  IoplexXPrnIOCTL,      IoplexXPrnCancel,
    IoplexXPrnWrite,  IoplexXPrnFlush,  IoplexXPrnTab,        IoplexXPrnStatus,
    IoplexXPrnRead,   IoplexXPrnControl, IoplexXPrnGetInfo,
};
}  // namespace ioplex
