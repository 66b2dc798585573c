// The built-in I/O modules: a device port behind the I/O module table. OVIOX is their
// common base; OVPortIOX (port_iox.h) builds the shared skeleton on it, and each
// transport's module fills that in (USB: OVUSBX). The bridge
// functions below are the table's entries 5 to 12 for every built-in module, and the
// per-transport Initialize functions its entry 4.
//
// Threads: the connection's own thread makes every call; Close and the "KillIO" and
// "CancelOpen" keys may come while a Read, Write or Status blocks in another thread. Close
// then aborts the port and waits for the call to leave before it closes the port.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ioplex/io_module.h"
#include "ioplex/plugin_interfaces.h"
#include "plat/log.h"

class OVIOX {
 public:
  OVIOX() = default;
  virtual ~OVIOX() = default;
  OVIOX(const OVIOX&) = delete;
  OVIOX& operator=(const OVIOX&) = delete;

  virtual int32_t Initialize(PlatRef addressData) = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t Open(uint32_t* bufferSize) = 0;
  virtual int32_t Close(uint8_t kill) = 0;
  virtual int32_t Write(const void* buffer, uint32_t* length) = 0;
  virtual int32_t Read(void* buffer, uint32_t* length) = 0;
  virtual int32_t Status(void* status256) = 0;
  virtual int32_t SetAttribute(PlatRef key, const void* value) = 0;
  virtual int32_t GetAttribute(PlatRef key, void* slot) = 0;

  // How long Close waits for a call still inside the port after aborting it (ticks); the
  // dispatcher's close wait by default. Past it the port is left to its abort.
  static constexpr uint32_t kCloseWaitTicks = 900;

 protected:
  // What a call inside the module needs: held by the module and by each running call,
  // so a call that outlives Close or Terminate still finds it. A port whose call never
  // leaves is leaked with it rather than freed under the call.
  struct CallState {
    virtual ~CallState() = default;
    std::mutex writeMutex;  // orders Write and Close
    std::atomic<bool> writeBusy{false}, readBusy{false}, statusBusy{false};
    std::atomic<bool> opened{false};
    std::atomic<bool> closing{false};
    std::atomic<int32_t> error{0};  // latched until the next Open
    bool AnyBusy() const { return writeBusy.load() || readBusy.load() || statusBusy.load(); }
  };

  // Sets one busy flag for the life of a call, then checks that the module is open, not
  // closing and without a latched error; ok() is false otherwise. Close sets closing
  // before it looks at the flags, so either it sees this call or this call sees it.
  class BusyScope {
   public:
    BusyScope(CallState& state, std::atomic<bool>& flag) : flag_(flag) {
      flag_.store(true);
      ok_ = state.opened.load() && !state.closing.load() && state.error.load() == 0;
    }
    ~BusyScope() { flag_.store(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    bool ok() const { return ok_; }

   private:
    std::atomic<bool>& flag_;
    bool ok_ = false;
  };

  // Terminate's hand-over: takes the module's state out of its slot. A call that never left
  // keeps the port (and the state) alive: it is logged, never freed under the call.
  template <class State>
  static std::shared_ptr<State> TakeState(std::mutex& slotLock, std::shared_ptr<State>& slot, const char* module) {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(slotLock);
      state = std::move(slot);
      slot.reset();
    }
    if (state && state->AnyBusy()) plat::logError(std::string(module) + ": ended with a call still inside the port");
    return state;
  }

  // Open's first step: refused while a call of the last open is still inside the port;
  // else the latched error and the closing mark are cleared.
  static bool ReadyForOpen(CallState& state, const char* module) {
    if (state.AnyBusy()) {
      plat::logError(std::string(module) + ": a call of the last open is still inside the port");
      return false;
    }
    state.error = 0;
    state.closing = false;
    return true;
  }

  // Close's wait after the abort: polls every pollMs until no call is inside and the write
  // lock is taken (into *lock), or kCloseWaitTicks pass (false, logged).
  static bool WaitForCalls(CallState& state, uint32_t pollMs, std::unique_lock<std::mutex>* lock, const char* module);

  // Close once the port is there: marks the module closing, lets abort end what is still
  // inside (it runs after the mark, so a call that starts now leaves at once), waits for
  // the calls to leave, then closes the port. Past the wait the port is left to its abort.
  template <class Abort, class ClosePort>
  static int32_t CloseSequence(CallState& state, uint32_t pollMs, const char* module, Abort&& abort,
                               ClosePort&& closePort) {
    if (!state.opened.load()) return kIoplexNoErr;
    state.closing = true;
    abort();
    std::unique_lock<std::mutex> lock(state.writeMutex, std::defer_lock);
    if (WaitForCalls(state, pollMs, &lock, module)) closePort();
    state.opened = false;
    state.closing = false;
    return kIoplexNoErr;
  }

  // The abort rule of the modules that latch errors: a failed or busy module, or a killing
  // Close, aborts the port, and the module stays failed until the next Open.
  static bool LatchFailureForClose(CallState& state, bool kill) {
    if (state.error.load() == 0 && !state.AnyBusy() && !kill) return false;
    state.error = kIoplexFailed;
    return true;
  }

  // Write's piece loop: writePiece(bytes, &count) gets at most pieceSize bytes a call and
  // answers 0 or its failure, which ends the loop.
  struct PieceWrite {
    int32_t result = 0;   // 0, or what the failed piece answered
    uint32_t before = 0;  // bytes that went out before the failed piece
    long pieceCount = 0;  // the failed piece's count as its call left it
    uint32_t piece = 0;   // the failed piece's size
  };
  template <class WritePiece>
  static PieceWrite WriteInPieces(const void* buffer, uint32_t total, uint32_t pieceSize, WritePiece&& writePiece) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    PieceWrite w;
    while (w.before < total) {
      const uint32_t piece = std::min(pieceSize, total - w.before);
      long n = static_cast<long>(piece);
      if (const int32_t r = writePiece(bytes + w.before, &n); r != 0) {
        w.result = r;
        w.pieceCount = n;
        w.piece = piece;
        return w;
      }
      w.before += piece;
    }
    return w;
  }

  // The key's text ("Supports ORVEK Printer KillIO", "USBIOMSoftReset"); empty for a
  // missing or non-string key.
  static std::string KeyName(PlatRef key);
  // A number value read as 32-bit signed; false for anything else.
  static bool Int32Of(const void* value, int32_t* out);
};

extern "C" {
// Entries 0 and 1 of a built-in table.
int32_t dummyRetain(void*) noexcept;
int32_t dummyRelease(void*) noexcept;

// Entries 5 to 12 of every built-in table; a NULL module answers the fixed codes.
int32_t OVIOXOpen(void* module, void* unused, uint32_t* bufferSize) noexcept;
int32_t OVIOXRead(void* module, void* buffer, uint32_t* length, uint8_t* flag) noexcept;
int32_t OVIOXWrite(void* module, const void* buffer, uint32_t* length, uint8_t flag) noexcept;
int32_t OVIOXStatus(void* module, void* status256) noexcept;
int32_t OVIOXGetAttribute(void* module, PlatRef key, void* slot) noexcept;
int32_t OVIOXSetAttribute(void* module, PlatRef key, const void* value) noexcept;
int32_t OVIOXClose(void* module, uint8_t kill) noexcept;
int32_t OVIOXTerminate(void** module) noexcept;

// Entry 4 by transport: the module for the address, or -9781 and NULL.
int32_t USBIOXInitialize(PlatRef addressData, void** moduleOut) noexcept;
int32_t FWIOXInitialize(PlatRef addressData, void** moduleOut) noexcept;
int32_t PAPIOXInitialize(PlatRef addressData, void** moduleOut) noexcept;
int32_t TCPIPIOXInitialize(PlatRef addressData, void** moduleOut) noexcept;

// Fills a built-in table for a native type: 0, or -1 for NULL or a type without a module
// (entry 4 then stays NULL). Entries 0 and 1 are left zero for the caller.
int32_t OVSetIOMProcs(int32_t nativeType, IoplexIOModuleTable* table) noexcept;
}
