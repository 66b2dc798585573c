// The printer list interface: one session per interface record, kept in its context.
#include <memory>

#include "instance.h"
#include "ioplex/lists/info_session.h"

namespace {

IoplexXPrnInfoRoot* SessionOf(IoplexInterfaceRecord* record) {
  return record ? static_cast<IoplexXPrnInfoRoot*>(record->context) : nullptr;
}

}  // namespace

extern "C" {

IoplexResultCode IoplexXPrnInfoClose(IoplexInterfaceRecord* record) noexcept {
  if (!record) return kIoplexNoErr;
  IoplexXPrnInfoRoot* session = SessionOf(record);
  // Cleared first: a notification that runs while the session ends finds no session.
  record->context = nullptr;
  delete session;
  return kIoplexNoErr;
}

IoplexResultCode IoplexXPrnInfoOpen(IoplexInterfaceRecord* record, long type, void* parameter) noexcept {
  if (!record) return kIoplexFailed;
  try {
    // A session left open would search on for the life of the process.
    IoplexXPrnInfoClose(record);
    std::unique_ptr<IoplexXPrnInfoRoot> session = IoplexCreateInfoSession(type, parameter);
    if (!session) return kIoplexFailed;
    record->context = session.release();
    return kIoplexNoErr;
  } catch (...) {
    return kIoplexFailed;
  }
}

PlatRef IoplexXPrnInfoGetList(IoplexInterfaceRecord* record) noexcept {
  IoplexXPrnInfoRoot* session = SessionOf(record);
  if (!session) return nullptr;
  try {
    return session->GetList();
  } catch (...) {
    return nullptr;
  }
}

IoplexResultCode IoplexXPrnInfoIOCTL(IoplexInterfaceRecord* record, long code, void* parameter) noexcept {
  IoplexXPrnInfoRoot* session = SessionOf(record);
  if (!session) return kIoplexFailed;
  try {
    return session->IOCTL(code, parameter);
  } catch (...) {
    return kIoplexFailed;
  }
}

}  // extern "C"

namespace ioplex {
const IoplexPrinterListTable kPrinterListTable = {
    CommonRetain,       CommonRelease,         IoplexXPrnInfoOpen,
    IoplexXPrnInfoClose, IoplexXPrnInfoGetList, IoplexXPrnInfoIOCTL,
};
}  // namespace ioplex
