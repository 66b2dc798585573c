// The channel interface: each call forwards to the channel API object that Initialize
// made and keeps as the record's context.
#include <new>

#include "instance.h"
#include "ioplex/channel/channel_api.h"

namespace {

// Null for a null record and for one without a channel object, so callers need a single test for
// both.
IoplexACBT* Api(IoplexInterfaceRecord* record) {
  return record ? static_cast<IoplexACBT*>(record->context) : nullptr;
}

}  // namespace

extern "C" {

// On failure the context ends up null, which makes the later channel calls answer kIoplexFailed
// instead of using a half-made object.
IoplexResultCode IoplexCBTInitialize(IoplexInterfaceRecord* record) noexcept {
  if (!record) return kIoplexFailed;
  // Starts as a failure and is overwritten through the pointer given to the constructor, the way
  // construction reports its outcome without an exception.
  int result = kIoplexFailed;
  auto* api = new (std::nothrow) IoplexACBT(&result, nullptr);
  // An object that was allocated but reports a nonzero result is deleted here, since no caller
  // will ever see it.
  if (api && result != 0) {
    delete api;
    api = nullptr;
  }
  record->context = api;
  return api ? kIoplexNoErr : kIoplexFailed;
}
// Succeeds even with nothing to end: deleting a null pointer does nothing, and clearing the
// context keeps a second call from deleting the object twice.
IoplexResultCode IoplexCBTTerminate(IoplexInterfaceRecord* record) noexcept {
  if (!record) return kIoplexNoErr;
  delete Api(record);
  record->context = nullptr;
  return kIoplexNoErr;
}
IoplexResultCode IoplexCBTIOCTL(IoplexInterfaceRecord* record, int code, void* parameter) noexcept {
  IoplexACBT* api = Api(record);
  return api ? api->IOCTL(code, parameter) : kIoplexFailed;
}
IoplexResultCode IoplexCBTOpen(IoplexInterfaceRecord* record, PlatRef address, int seconds) noexcept {
  IoplexACBT* api = Api(record);
  // A null address is refused before it is wrapped, and no open is attempted.
  return api && address ? api->Open_address(plat::Value::share(address), seconds) : kIoplexFailed;
}
IoplexResultCode IoplexCBTClose(IoplexInterfaceRecord* record) noexcept {
  IoplexACBT* api = Api(record);
  return api ? api->Close() : kIoplexFailed;
}
IoplexResultCode IoplexCBTOpenChannel(IoplexInterfaceRecord* record, IoplexChannelHandle* handle, const char* name,
                                      int seconds) noexcept {
  IoplexACBT* api = Api(record);
  return api ? api->OpenChannel(handle, name, seconds) : kIoplexFailed;
}
IoplexResultCode IoplexCBTCloseChannel(IoplexInterfaceRecord* record, IoplexChannelHandle handle) noexcept {
  IoplexACBT* api = Api(record);
  return api ? api->CloseChannel(handle) : kIoplexFailed;
}
IoplexResultCode IoplexCBTWrite(IoplexInterfaceRecord* record, IoplexChannelHandle handle, const void* data,
                                int* length, uint8_t end, int ms) noexcept {
  IoplexACBT* api = Api(record);
  // Length is both input and output, so it is required; a missing one fails before the channel is
  // touched.
  if (!api || !length) return kIoplexFailed;
  // The channel API counts in 64 bits and the caller in int. The count is widened for the call and
  // narrowed back afterwards whatever the result, so the caller also gets the API's count when the
  // write fails.
  int64_t n = *length;
  const int r = api->Write(handle, data, &n, end != 0, ms);
  *length = static_cast<int>(n);
  return r;
}
IoplexResultCode IoplexCBTRead(IoplexInterfaceRecord* record, IoplexChannelHandle handle, void* buffer, int* length,
                               uint8_t* end, int ms) noexcept {
  IoplexACBT* api = Api(record);
  if (!api || !length) return kIoplexFailed;
  int64_t n = *length;
  int ended = 0;
  // The end flag is optional. Without it the API gets a null pointer; with it the API fills a
  // local int, which is then narrowed to the caller's single byte.
  const int r = api->Read(handle, buffer, &n, end ? &ended : nullptr, ms);
  *length = static_cast<int>(n);
  // Written even when the read fails; it is 0 unless the API set it, because ended starts at 0.
  if (end) *end = static_cast<uint8_t>(ended);
  return r;
}
IoplexResultCode IoplexLMOpen(IoplexInterfaceRecord* record, PlatRef address, int seconds) noexcept {
  IoplexACBT* api = Api(record);
  return api && address ? api->LMOpen(plat::Value::share(address), seconds) : kIoplexFailed;
}
IoplexResultCode IoplexLMClose(IoplexInterfaceRecord* record) noexcept {
  IoplexACBT* api = Api(record);
  return api ? api->LMClose() : kIoplexFailed;
}
// Length goes by value here, so unlike IoplexCBTWrite this call has no count to hand back.
IoplexResultCode IoplexLMWrite(IoplexInterfaceRecord* record, const void* data, int length, int ms) noexcept {
  IoplexACBT* api = Api(record);
  return api ? api->LMWrite(data, length, ms) : kIoplexFailed;
}
IoplexResultCode IoplexLMRead(IoplexInterfaceRecord* record, void* buffer, int* length, int ms) noexcept {
  IoplexACBT* api = Api(record);
  if (!api || !length) return kIoplexFailed;
  // Same widening and narrowing as in IoplexCBTRead, without an end flag.
  int64_t n = *length;
  const int r = api->LMRead(buffer, &n, ms);
  *length = static_cast<int>(n);
  return r;
}

}  // extern "C"

namespace ioplex {
// Entries are matched by position, so their order must follow the members of IoplexChannelTable.
// Two swapped entries with the same signature would still compile.
const IoplexChannelTable kChannelTable = {
    CommonRetain,        CommonRelease,        IoplexCBTInitialize, IoplexCBTTerminate,
    IoplexCBTIOCTL,      IoplexCBTOpen,        IoplexCBTClose,      IoplexCBTOpenChannel,
    IoplexCBTCloseChannel, IoplexCBTWrite,     IoplexCBTRead,       IoplexLMOpen,
    IoplexLMClose,       IoplexLMWrite,        IoplexLMRead,
};
}  // namespace ioplex
