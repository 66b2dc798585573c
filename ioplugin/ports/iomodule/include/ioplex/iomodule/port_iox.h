// The skeleton every built-in module shares: one device port made by a factory, the state
// slot the calls share with Terminate, and the steps of Initialize, Terminate, Open, Close,
// Write, Read, Status and the attribute calls that are the same for every transport. A
// module fills in only its own rules: what it takes from the address, how its port opens,
// writes, aborts for Close and answers status, and its keys.
//
// Threads: a Read, Write or Status blocked in the port may come back after Close, Terminate
// and even the module's delete (see iox.h). So the steps and hooks that enter the port touch
// only the State they were handed once the port call is made, never the module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "ioplex/iomodule/iox.h"

// The fixed answers of one module.
struct OVPortIOXRules {
  const char* name = "";            // for the log
  const char* connectionType = "";  // the "ConnectionType" answer
  uint32_t bufferSize = 0;          // what Open answers
  uint32_t pollMs = 1;              // Close's poll for a call still inside
  uint32_t maxWrite = std::numeric_limits<uint32_t>::max();    // a longer Write is refused
  int32_t closedWithoutPort = kIoplexModuleClosedWithoutPort;  // Close before Initialize
  bool latchesErrors = true;  // a failed Read refuses the calls until the next Open
};

// Port: the device port's class; Extra: what the module keeps with the port (the address's
// parts its Open needs, its own marks), part of each running call's State.
template <class Port, class Extra>
class OVPortIOX : public OVIOX {
 public:
  using PortFactory = std::function<std::unique_ptr<Port>()>;

  ~OVPortIOX() override { Terminate(); }

  int32_t Initialize(PlatRef addressData) final;
  int32_t Terminate() final;
  int32_t Open(uint32_t* bufferSize) final;
  int32_t Close(uint8_t kill) final;
  int32_t Write(const void* buffer, uint32_t* length) final;
  int32_t Read(void* buffer, uint32_t* length) final;
  int32_t Status(void* status256) final;
  int32_t SetAttribute(PlatRef key, const void* value) final;
  int32_t GetAttribute(PlatRef key, void* slot) final;

 protected:
  // The port and what the module keeps with it, held by the slot and by each running call.
  struct State : CallState, Extra {
    std::unique_ptr<Port> port;
  };

  OVPortIOX(const OVPortIOXRules& rules, PortFactory makePort) : rules_(rules), makePort_(std::move(makePort)) {}

  std::shared_ptr<State> Current() const {
    std::lock_guard lock(slotMutex_);
    return slot_;
  }

  // Initialize: what the module takes from the address into extra; false refuses it.
  virtual bool TakeAddress(const IoplexAddress& address, Extra& extra) = 0;
  // Initialize once the port is made: 0, or the failure Initialize answers.
  virtual int32_t StartPort(State&) { return kIoplexNoErr; }
  // Open: the port's own Open with the module's arguments; 0 when open.
  virtual int32_t OpenPort(State& s) = 0;
  // Close, after the closing mark: ends what is still inside the port.
  virtual void AbortForClose(State& s, bool kill) = 0;
  // Write under the write lock, open and unfailed: the module's answer, and *length as its
  // rule leaves it.
  virtual int32_t WritePort(State& s, const void* buffer, uint32_t* length) = 0;
  // Read, open and unfailed: at most *n bytes, *n then what came.
  virtual int32_t ReadPort(State& s, void* buffer, long* n) { return s.port->Read(static_cast<char*>(buffer), n); }
  virtual int32_t PortStatus(State& s, void* status256) = 0;
  // The keys beyond "ConnectionType", once there is a port.
  virtual int32_t GetPortAttribute(const std::string& name, State& s, void* slot) = 0;
  virtual int32_t SetPortAttribute(const std::string& name, State& s, const void* value) = 0;

  // Status of the modules that latch errors: refused once one is latched, and counted as a
  // call inside the port while ask runs.
  template <class Ask>
  static int32_t LatchedStatus(State& s, Ask&& ask) {
    if (s.error.load() != 0) return kIoplexModuleStatusFailed;
    BusyScope busy(s, s.statusBusy);
    return ask();
  }

 private:
  const OVPortIOXRules rules_;
  PortFactory makePort_;
  mutable std::mutex slotMutex_;  // the slot against a Terminate meanwhile
  std::shared_ptr<State> slot_;
};

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Initialize(PlatRef addressData) {
  Terminate();
  try {
    if (PlatGetKind(addressData) != kPlatKindData) return kIoplexMemFull;
    const IoplexAddress address = IoplexAddressCreateFromDataRef(plat::Value::share(addressData));
    auto state = std::make_shared<State>();
    if (!TakeAddress(address, *state)) return kIoplexMemFull;
    state->port = makePort_ ? makePort_() : std::unique_ptr<Port>(new (std::nothrow) Port());
    if (!state->port) return kIoplexMemFull;
    if (const int32_t r = StartPort(*state); r != 0) return r;
    std::lock_guard lock(slotMutex_);
    slot_ = std::move(state);
    return kIoplexNoErr;
  } catch (...) {
    return kIoplexMemFull;
  }
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Terminate() {
  std::shared_ptr<State> state = TakeState(slotMutex_, slot_, rules_.name);
  // A port with a life beyond its opens (StartPort began it) ends here, but only when no
  // call is inside: one that never left keeps the port alive with the state.
  if constexpr (requires(Port& p) { p.Terminate(); }) {
    if (state && !state->AnyBusy()) state->port->Terminate();
  }
  return kIoplexNoErr;
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Open(uint32_t* bufferSize) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexFailed;
  if (!ReadyForOpen(*s, rules_.name)) return kIoplexModuleOpenFailed;
  if (OpenPort(*s) != 0) return kIoplexModuleOpenFailed;
  s->opened = true;
  if (bufferSize) *bufferSize = rules_.bufferSize;
  return kIoplexNoErr;
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Close(uint8_t kill) {
  const auto s = Current();
  if (!s || !s->port) return rules_.closedWithoutPort;
  return CloseSequence(
      *s, rules_.pollMs, rules_.name, [&] { AbortForClose(*s, kill != 0); },
      [&] {
        // A port whose Close takes the kill mark gets it.
        if constexpr (requires(Port& p) { p.Close(int{}); }) s->port->Close(kill);
        else s->port->Close();
      });
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Write(const void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length || *length > rules_.maxWrite) return kIoplexModuleWriteFailed;
  std::lock_guard lock(s->writeMutex);
  BusyScope busy(*s, s->writeBusy);
  if (!busy.ok()) return kIoplexModuleWriteFailed;
  return WritePort(*s, buffer, length);
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Read(void* buffer, uint32_t* length) {
  const bool latches = rules_.latchesErrors;  // read now: the module may be gone after the port call
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleReadFailed;
  BusyScope busy(*s, s->readBusy);
  if (!busy.ok()) return kIoplexModuleReadFailed;
  long n = static_cast<long>(*length);
  if (ReadPort(*s, buffer, &n) != 0) {
    if (latches) {
      s->error = kIoplexModuleReadFailed;
      *length = 0;
    }
    return kIoplexModuleReadFailed;
  }
  *length = static_cast<uint32_t>(std::clamp<long>(n, 0, *length));
  return kIoplexNoErr;
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::Status(void* status256) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexModuleStatusFailed;
  return PortStatus(*s, status256);
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::GetAttribute(PlatRef key, void* slot) {
  const std::string name = KeyName(key);
  if (name.empty()) return kIoplexAttributeNotSupported;
  if (name == kIoplexAttributePrefix "ConnectionType") {
    if (!slot) return kIoplexParamErr;
    *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(rules_.connectionType);
    return kIoplexNoErr;
  }
  const auto s = Current();
  if (!s || !s->port) return kIoplexAttributeNotSupported;
  return GetPortAttribute(name, *s, slot);
}

template <class Port, class Extra>
int32_t OVPortIOX<Port, Extra>::SetAttribute(PlatRef key, const void* value) {
  const std::string name = KeyName(key);
  const auto s = Current();
  if (name.empty() || !s || !s->port) return kIoplexAttributeNotSupported;
  return SetPortAttribute(name, *s, value);
}

// Entry 4 of a built-in table for one module: the module for the address, or -9781 and NULL.
template <class Module>
int32_t OVInitializeIOX(PlatRef addressData, void** moduleOut) noexcept {
  if (!moduleOut) return kIoplexModuleOpenFailed;
  *moduleOut = nullptr;
  auto* module = new (std::nothrow) Module();
  if (!module) return kIoplexModuleOpenFailed;
  int32_t r = kIoplexMemFull;
  try {
    r = module->Initialize(addressData);
  } catch (...) {
  }
  if (r != 0) {
    delete module;
    return kIoplexModuleOpenFailed;
  }
  *moduleOut = static_cast<OVIOX*>(module);
  return kIoplexNoErr;
}
