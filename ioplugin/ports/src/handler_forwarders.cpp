// The forwarders every handler procs table shares.
#include "ioplex/ports/handler.h"

namespace ioplex_handler {

// The procs tables are plain function pointers, so each forwarder receives the handler as an
// untyped pointer and hands Forward the member call to make on it.
int32_t IOCTL(void* h, long code, intptr_t value) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->IOCTL(code, value); });
}
int32_t Open(void* h, uint32_t flags) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Open(flags); });
}
int32_t Close(void* h) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Close(); });
}
int32_t Write(void* h, const char* b, long* l) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Write(b, l); });
}
int32_t Flush(void* h, unsigned char f) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Flush(f); });
}
int32_t Tab(void* h) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Tab(); });
}
int32_t Read(void* h, char* b, long* l) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Read(b, l); });
}
int32_t Status(void* h, char* s) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Status(s); });
}
int32_t Control(void* h, ControlElement* e) noexcept {
  return Forward(h, [&](IoplexHBase* x) { return x->Control(e); });
}
// Takes the address of the caller's pointer so that it can be cleared, which makes a second call
// harmless. The catch is needed because an exception leaving a noexcept function ends the process.
void Terminate(void** h) noexcept {
  if (!h || !*h) return;
  try {
    delete As(*h);
  } catch (...) {
  }
  *h = nullptr;
}
// A null result makes IoplexH::Open close the link and fail before the table's Open is tried.
void* InitializeNothing(IoplexHLM*, const _IOMInfo*) noexcept { return nullptr; }

}  // namespace ioplex_handler
