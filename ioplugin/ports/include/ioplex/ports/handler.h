// Protocol handlers and their procs tables. The dispatcher picks one table per open
// connection; Initialize makes the handler, the nine forwarders reach its operations.
#pragma once

#include <cstdint>
#include <new>

#include "ioplex/plugin_interfaces.h"
#include "ioplex/io_procs.h"
#include "ioplex/status_reply.h"

// Lets plain function-pointer tables drive C++ protocol handlers. A table's Initialize builds one
// handler type and returns it as an opaque pointer, which the caller passes back as the first
// argument of the other entries. Those entries are shared by the tables built here, since virtual
// dispatch through the base class reaches the right handler. Initialize therefore has to come
// first, and Terminate takes the address of the pointer, not the pointer itself.
class IoplexHLM;

class IoplexHBase {
 public:
  virtual ~IoplexHBase() = default;
  virtual int32_t IOCTL(long code, intptr_t value) = 0;
  virtual int32_t Open(uint32_t openFlags) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Write(const char* buffer, long* length) = 0;
  virtual int32_t Flush(unsigned char flag) = 0;
  virtual int32_t Tab() = 0;
  virtual int32_t Read(char* buffer, long* length) = 0;
  virtual int32_t Status(char* status256) = 0;
  virtual int32_t Control(ControlElement* element) = 0;
};

extern "C" {
// Tables are filled by position, so the member order must match the lists in ProcsFor and
// ProcsWithoutHandler. Close and Tab have the same signature: swapping them would still compile
// and call the wrong operation.
typedef struct IoplexHPartsProcs {
  void* (*Initialize)(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  void (*Terminate)(void** handler);
  int32_t (*IOCTL)(void* handler, long code, intptr_t value);
  int32_t (*Open)(void* handler, uint32_t openFlags);
  int32_t (*Close)(void* handler);
  int32_t (*Write)(void* handler, const char* buffer, long* length);
  int32_t (*Flush)(void* handler, unsigned char flag);
  int32_t (*Tab)(void* handler);
  int32_t (*Read)(void* handler, char* buffer, long* length);
  int32_t (*Status)(void* handler, char* status256);
  int32_t (*Control)(void* handler, ControlElement* element);
  void* end;
} IoplexHPartsProcs;
// Eleven functions plus the end pointer make twelve; a new member fails here until the count is
// changed too.
static_assert(sizeof(IoplexHPartsProcs) == 12 * sizeof(void*), "twelve pointers");
}

namespace ioplex_handler {

// Valid only for a pointer that was converted to void* from IoplexHBase*, as Initialize does.
inline IoplexHBase* As(void* h) { return static_cast<IoplexHBase*>(h); }

// The forwarders every table shares: -1 for no handler, and no exception leaves.
template <typename F>
int32_t Forward(void* h, F f) noexcept {
  if (!h) return kIoplexFailed;
  try {
    return f(As(h));
  } catch (...) {
    // Forward is noexcept, so an exception that got past this point would end the process through
    // std::terminate.
    return kIoplexFailed;
  }
}
int32_t IOCTL(void* h, long code, intptr_t value) noexcept;
int32_t Open(void* h, uint32_t flags) noexcept;
int32_t Close(void* h) noexcept;
int32_t Write(void* h, const char* b, long* l) noexcept;
int32_t Flush(void* h, unsigned char f) noexcept;
int32_t Tab(void* h) noexcept;
int32_t Read(void* h, char* b, long* l) noexcept;
int32_t Status(void* h, char* s) noexcept;
int32_t Control(void* h, ControlElement* e) noexcept;
void Terminate(void** h) noexcept;

template <typename T>
void* Initialize(IoplexHLM* lm, const _IOMInfo* descriptor) noexcept {
  try {
    // The cast to the base comes before the conversion to void*, because As casts back to the
    // base; a T with several bases could otherwise yield a wrong address. Failed allocation gives
    // null here, while a throwing constructor reaches the catch.
    return static_cast<IoplexHBase*>(new (std::nothrow) T(lm, descriptor));
  } catch (...) {
    return nullptr;
  }
}
// Tables whose handler is not in this build: Initialize makes nothing.
void* InitializeNothing(IoplexHLM* lm, const _IOMInfo* descriptor) noexcept;

template <typename T>
constexpr IoplexHPartsProcs ProcsFor() {
  return {Initialize<T>, Terminate, IOCTL, Open, Close, Write, Flush, Tab, Read, Status, Control, nullptr};
}
// The shared forwarders stay in place, so a call made with the null handler is answered with a
// failure instead of jumping through a null entry.
constexpr IoplexHPartsProcs ProcsWithoutHandler() {
  return {InitializeNothing, Terminate, IOCTL, Open, Close, Write, Flush, Tab, Read, Status, Control, nullptr};
}

}  // namespace ioplex_handler

// Namespace-scope constants have internal linkage by default; extern lets the tables be defined in
// one source file and used from others.
extern const IoplexHPartsProcs IoplexHPartsProcsUSB;
extern const IoplexHPartsProcs IoplexHPartsProcsUSBD4;
extern const IoplexHPartsProcs IoplexHPartsProcsUSBKXD4;
extern const IoplexHPartsProcs IoplexHPartsProcsFireWire;
extern const IoplexHPartsProcs IoplexHPartsProcsFireWirePPDT;
extern const IoplexHPartsProcs IoplexHPartsProcsAppleTalk;
extern const IoplexHPartsProcs IoplexHPartsProcsTCPIP;
extern const IoplexHPartsProcs IoplexHPartsProcsBluetooth;
extern const IoplexHPartsProcs IoplexHPartsProcsTest;
extern const IoplexHPartsProcs IoplexHPartsProcsUniD;
extern const IoplexHPartsProcs IoplexHpPartsProcsUSB;
extern const IoplexHPartsProcs IoplexHpPartsProcsUSBD4;
extern const IoplexHPartsProcs IoplexHpPartsProcsFireWire;
extern const IoplexHPartsProcs IoplexHpPartsProcsAppleTalk;
extern const IoplexHPartsProcs IoplexHpPartsProcsTCPIP;
extern const IoplexHPartsProcs IoplexHpPartsProcsTest;
