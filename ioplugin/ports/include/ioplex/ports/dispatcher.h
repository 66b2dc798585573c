// The dispatcher of one open connection: opens the port through the link manager,
// picks the handler procs table from the port descriptor and forwards the connection
// calls to the handler; closes the connection when a handler asks for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/ports/handler.h"
#include "ioplex/thread.h"

class IoplexHLM;

// What the table choice looks at.
struct IoplexHSelection {
  bool forceUniD;
  long linkMode;
  int16_t ioType;
  int16_t reverse;
  uint16_t packetType;
  long d4Mode;
};
// nullptr when no handler serves the combination.
const IoplexHPartsProcs* SelectIoplexHPartsProcs(const IoplexHSelection& s);

int32_t ConvertIoplexXInfoFromIOMInfo(IoplexXInfo* info, const _IOMInfo* descriptor);

class IoplexH {
 public:
  explicit IoplexH(IoplexHLM* linkManager);
  ~IoplexH();
  IoplexH(const IoplexH&) = delete;
  IoplexH& operator=(const IoplexH&) = delete;

  int32_t Open(uint32_t openFlags);
  int32_t Close();
  int32_t Write(const char* buffer, long* length);
  int32_t Flush(unsigned char flag);
  int32_t Tab();
  int32_t Read(char* buffer, long* length);
  int32_t Status(char* status256);
  int32_t Control(ControlElement* element);
  int32_t IOCTL(long code, intptr_t value);
  int32_t GetInfo(IoplexXInfo* info);

  const IoplexHPartsProcs* Table() const { return table_.load(); }
  bool IsClosed() const { return closed_.load(); }

 private:
  // The table to call through, or nullptr when the call is refused. The caller is counted
  // before it reads the closed flag: Close either sees it or it sees Close.
  const IoplexHPartsProcs* UsableTable() const { return lock_ && !closed_.load() ? table_.load() : nullptr; }
  void AfterDataCall();
  // ownCalls: the closing thread's own calls still counted, which Close does not wait for.
  int32_t CloseWaitingFor(int ownCalls);
  bool WaitForCallers(int ownCalls);

  CThread* lock_ = nullptr;
  std::atomic<const IoplexHPartsProcs*> table_{nullptr};
  void* handler_ = nullptr;
  IoplexHLM* lm_ = nullptr;
  _IOMInfo descriptor_{};
  std::atomic<bool> handlerOpen_{false};
  std::atomic<bool> closed_{false};
  // The calls inside the dispatcher, and a Close running under the lock.
  std::atomic<int> callers_{0};
  std::atomic<bool> closing_{false};
};
