// The Bonjour LPR interposer: print data of a DNS-SD LPR printer goes through the host's
// own procs (the printing system's LPR connection), opened only at the first Write, while
// status and MIB requests go to the built-in TCP/IP module on the same address.
//
// Threads: the connection's thread makes every call except the cancel keys (KillIO,
// CancelRequest, CancelOpen), which the cancelling thread sends; they reach the host's
// module so a Write blocked inside it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ioplex/io_procs.h"
#include "ioplex/iomodule/tcpip_iox.h"
#include "plat/value.h"

class IoplexRLM {
 public:
  // Saves the host's entries 2 to 8 of procs and the context, and writes its own there.
  // Without a table or address data nothing changes.
  IoplexRLM(PlatRef addressData, Dep_PMIOProcs* procs, void* hostContext);
  ~IoplexRLM();
  IoplexRLM(const IoplexRLM&) = delete;
  IoplexRLM& operator=(const IoplexRLM&) = delete;

  // 0, -1 without address data, -108 when the status module cannot be made, or its code.
  int32_t Initialize();
  int32_t Terminate();

  bool IsHostOpen() const { return hostOpen_.load(); }
  bool IsStatusModuleOpen() const { return statusOpen_.load(); }

  static int32_t Open(void* self) noexcept;
  static int32_t Read(void* self, void* buffer, uint32_t* length, uint8_t* flag) noexcept;
  static int32_t Write(void* self, const void* buffer, uint32_t* length, uint8_t flag) noexcept;
  static int32_t Status(void* self, void* status256) noexcept;
  static int32_t GetAttribute(void* self, PlatRef key, void* slot) noexcept;
  static int32_t SetAttribute(void* self, PlatRef key, const void* value) noexcept;
  static int32_t Close(void* self) noexcept;

  // Tests: how the status module is made (default: OVTCPIPX).
  using ModuleFactory = std::unique_ptr<OVIOX> (*)();
  static void SetModuleFactoryForTesting(ModuleFactory factory);

 private:
  Dep_PMIOProcs host_{};
  void* hostContext_ = nullptr;
  std::unique_ptr<OVIOX> status_;
  uint32_t bufferSize_ = 0;
  plat::Value addressData_;
  std::atomic<bool> hostOpen_{false}, statusOpen_{false};
};
