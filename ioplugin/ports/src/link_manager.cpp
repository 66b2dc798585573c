// Link manager: creation, attribute keys, opening the port and moving data through the
// connection's copy of the I/O procs.
#include "ioplex/ports/link_manager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "ioplex/cf_helpers.h"
#include "ioplex/iomodule/lpr_interposer.h"
#include "ioplex/iomodule/module_adapter.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "plat/log.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The least time between the starts of two open attempts. OpenAndRetry counts 60 ticks to a
// second, so this is 3 seconds.
constexpr uint32_t kOpenAttemptTicks = 180;
constexpr uint32_t kOpenPollMs = 50;
// A module that keeps answering 0 bytes without an error is given this many tries.
constexpr int kZeroProgressTries = 3;

std::string Prefixed(const char* name) { return std::string(kIoplexAttributePrefix) + name; }

bool NumberOf(const void* value, int32_t* out) {
  // A null or non-integer value answers false and leaves *out as it was, so callers can keep their
  // earlier number.
  if (!value) return false;
  PlatRef ref = static_cast<PlatRef>(const_cast<void*>(value));
  return PlatGetKind(ref) == kPlatKindInteger && PlatNumberGetInt32(ref, out);
}

}  // namespace

// The adapter takes over entries 2 to 8 of the procs copy; ready when its module answers.
static bool CreateModuleAdapter(IoplexALM** out, const plat::Value& addressData, Dep_PMIOProcs* procs,
                                const char* modulePath) {
  *out = new (std::nothrow) IoplexALM(addressData.node(), procs, modulePath);
  // One path cleans up both a failed allocation and a failed Initialize, since deleting null does
  // nothing. *out ends up null, so ReleaseAll has nothing left to free.
  if (*out && (*out)->Initialize() == 0) return true;
  delete *out;
  *out = nullptr;
  return false;
}
// The Bonjour LPR interposer takes over entries 2 to 8 of the procs copy; ready when its
// status module is.
static bool CreateLPRInterposer(IoplexRLM** out, const plat::Value& addressData, Dep_PMIOProcs* procs,
                                void* hostContext) {
  *out = new (std::nothrow) IoplexRLM(addressData.node(), procs, hostContext);
  if (*out && (*out)->Initialize() == 0) return true;
  delete *out;
  *out = nullptr;
  return false;
}
// The TCP/IP address resolution of socket and raw-printing addresses: a short-lived port
// asks the network, unless a test installed its own resolver.
static std::atomic<IoplexHLM::NativeTypeResolver> gNativeTypeResolver{nullptr};
static int32_t ResolveTCPIPNativeType(const IoplexAddress& address, int32_t (*cancelled)(void*), void* context,
                                      int32_t* resolved) {
  *resolved = 0;
  if (const auto resolver = gNativeTypeResolver.load()) return resolver(address, cancelled, context, resolved);
  // The port lives only for this call. The cancel callback is passed along so that the lookup can
  // be given up while it runs.
  OVTCPIPPort port;
  long type = 0;
  const int r = port.ResolveNativeType(address, &type, cancelled, context);
  *resolved = static_cast<int32_t>(type);
  return r;
}

void IoplexHLM::SetNativeTypeResolver(NativeTypeResolver resolver) { gNativeTypeResolver = resolver; }

// The callback form of the cancel test: a non-zero answer means stop. Either cancel flag is
// enough, and a null self counts as not cancelled.
int32_t IoplexHLM::ResolutionCancelled(void* self) {
  const auto* lm = static_cast<const IoplexHLM*>(self);
  return lm && (lm->cancel_.load() || lm->cancel2_.load()) ? kIoplexFailed : kIoplexNoErr;
}

IoplexHLMCommon::IoplexHLMCommon(long kind) {
  const bool passThrough = kind == kIoplexConnectionPassThrough || kind == kIoplexConnectionPassThroughWithPath;
  ringQueueFloor_ = passThrough ? 3 * kMiB : 5 * kMiB;
  ringQueueTotal_ = ringQueueFloor_;
}

// The floor set by the connection kind always holds. Asking for 4 gives 4 MiB on a pass-through
// connection but 5 MiB on any other; 250 is cut to 100, and a negative number ends at the floor.
void IoplexHLMCommon::SetRingQueueTotalSize_MB(long megabytes) {
  const int64_t mb = std::clamp<int64_t>(megabytes, 0, 100);
  ringQueueTotal_ = std::max(mb * kMiB, ringQueueFloor_);
}

// A constructor cannot return an error, so failure shows as ready_ being false, which Open and the
// attribute calls test. The order matters: link mode first, then address and attribute bits, then
// transport, and last the procs, whose choice depends on all of these.
IoplexHLM::IoplexHLM(long kind, PlatRef addressData, void* hostContext, const Dep_PMIOProcs* procs,
                     IoplexErrorCallback callback, void* userData, PlatRef attributeString,
                     const char* modulePath)
    : IoplexHLMCommon(kind) {
  callback_ = callback;
  userData_ = userData;
  // Without a callback, userData is taken to be the status record itself. It is cleared here and
  // again at each Open, so it must outlive this object.
  if (kind == kIoplexConnectionStatusRecord && !callback && userData) {
    statusRecord_ = static_cast<IoplexStatusRecord*>(userData);
    std::memset(statusRecord_, 0, sizeof(IoplexStatusRecord));
  }
  switch (kind) {
    case kIoplexConnectionHandlers:
    case kIoplexConnectionHandlersWithPath:
    case kIoplexConnectionHandlersWithAttributes:
      if (callback) linkMode_ = kIoplexLinkModeHandlers;
      break;
    case kIoplexConnectionStatusRecord:
      if (statusRecord_) linkMode_ = kIoplexLinkModeHandlers;
      break;
    case kIoplexConnectionPassThrough:
    case kIoplexConnectionPassThroughWithPath:
      linkMode_ = kIoplexLinkModePassThrough;
      break;
    case kIoplexConnectionUnidirectional:
      linkMode_ = kIoplexLinkModeUnidirectional;
      break;
    default:
      break;
  }
  if (linkMode_ == kIoplexLinkModeNone) return;

  lock_ = new (std::nothrow) CThread(1);
  timers_ = new (std::nothrow) IoplexTimer;
  if (!lock_ || lock_->InitCheck() != 0 || !timers_ || PlatGetKind(addressData) != kPlatKindData) {
    ReleaseAll();
    return;
  }
  addressData_ = plat::Value::data(plat::Value::share(addressData).bytes());
  address_ = IoplexAddressCreateFromDataRef(addressData_);
  if (address_.isNull()) {
    ReleaseAll();
    return;
  }

  const uint32_t addressBits = HexCFStringToUInt(IoplexAddressCopyValue(address_, "Attribute"));
  attributeBits_ = addressBits;
  // The string's bits replace those of the address and are not merged with them. With 1 in the
  // address and the string "4", attributeBits_ becomes 4 and the address stays unchanged.
  if (attributeString && PlatGetKind(attributeString) == kPlatKindString) {
    const plat::Value text = plat::Value::share(attributeString);
    attributeBits_ = HexCFStringToUInt(text);
    if (!procs && attributeBits_ != 0 && addressBits == 0) {
      // The built-in modules read the bits from the address.
      addressData_ = IoplexAddressCreateAppendAttribute(addressData_, text);
      // Parsed again so that address_ keeps matching the extended addressData_.
      address_ = IoplexAddressCreateFromDataRef(addressData_);
    }
    attributeFromStringOnly_ = attributeBits_ != 0 && addressBits == 0;
  }
  jobCancelType_ = attributeBits_ & kIoplexAttributeJobCancelMask;
  if (jobCancelType_) {
    jhCommand_[0] = 'J';
    jhCommand_[1] = 'H';
  }

  nativeType_ = IoplexAddressGetNativeType(address_);
  switch (nativeType_) {
    case kIoplexNativeUSB: transport_ = IoplexLinkTransport::kUSB; break;
    case kIoplexNativeBonjourLPR: transport_ = IoplexLinkTransport::kBonjourLPR; break;
    case kIoplexNativeLPD: transport_ = IoplexLinkTransport::kLPD; break;
    case kIoplexNativeIPP: transport_ = IoplexLinkTransport::kIPP; break;
    case kIoplexNativeSocket: transport_ = IoplexLinkTransport::kSocket; break;
    case kIoplexNativeUSBSharing:
    case kIoplexNativeTCPIP3:
      transport_ = IoplexLinkTransport::kUSBSharing;
      // In seconds: OpenAndRetry turns it into a limit of 15 * 60 = 900 ticks.
      arbitrationTimeout_ = 15;
      break;
    case kIoplexNativeBluetooth: transport_ = IoplexLinkTransport::kBluetooth; break;
    case kIoplexNativeBonjourRaw: transport_ = IoplexLinkTransport::kBonjourRaw; break;
    case kIoplexNativeBonjourIPP: transport_ = IoplexLinkTransport::kBonjourIPP; break;
    case kIoplexNativeTest: testSaveQuit_ = IoplexAddressIsTestTopSaveQuit(address_); break;
    default: break;
  }
  // OpenAndRetry repeats a failed open only when this flag is set and the host supplied the procs.
  if (transport_ == IoplexLinkTransport::kUSBSharing && procs) indirectLink_ = true;
  usbSharingRemoteIO_ = IoplexAddressIsUSBSharingRemoteIOMode(address_);
  if (nativeType_ == kIoplexNativeSocket || nativeType_ == kIoplexNativeBonjourRaw) {
    // Kept for DelayedInitialize, which may have to drop the adapter and go back to the host's own
    // procs. hostProcs_ is the host's pointer and not a copy, so its table must stay valid until
    // then.
    savedHostContext_ = hostContext;
    hostProcs_ = procs;
  }
  forceUniD_ = kind == kIoplexConnectionUnidirectional;

  if (procs) {
    // An adapter or interposer overwrites entries, so it works on this copy and the host's table
    // stays as it was.
    procs_ = *procs;
    hostProcsGiven_ = true;
    if (transport_ == IoplexLinkTransport::kBonjourLPR) {
      ready_ = CreateLPRInterposer(&interposer_, addressData_, &procs_, hostContext);
      // Every call through procs_ passes procsContext_ first, so the context has to change
      // together with the entries that were taken over.
      if (ready_) procsContext_ = interposer_;
    } else {
      // Set before the USB check below, because ProcsGetAttribute already calls the host's module
      // with this context.
      procsContext_ = hostContext;
      ready_ = true;
      bool needAdapter = nativeType_ == kIoplexNativeBonjourRaw || nativeType_ == kIoplexNativeBonjourIPP ||
                         nativeType_ == kIoplexNativeIPP;
      if (transport_ == IoplexLinkTransport::kUSB) {
        PlatRef type = nullptr;
        const int32_t r = ProcsGetAttribute(Prefixed("ConnectionType"), &type);
        char text[64] = {};
        // A USB module that does not answer with exactly the expected connection type, or does not
        // answer at all, gets the adapter.
        const bool ours = r == 0 && PlatGetKind(type) == kPlatKindString &&
                          PlatStringGetUTF8(type, text, sizeof text) &&
                          std::strcmp(text, kIoplexConnectionTypeUSB) == 0;
        // The value is ours to release only when the call succeeded.
        if (r == 0 && type) PlatRelease(type);
        if (!ours) needAdapter = true;
      }
      if (needAdapter) {
        ready_ = CreateModuleAdapter(&adapter_, addressData_, &procs_, nullptr);
        if (ready_) procsContext_ = adapter_;
      }
    }
  } else {
    // With no procs from the host, the adapter has to supply the I/O entries, from modulePath if
    // one was given.
    ready_ = CreateModuleAdapter(&adapter_, addressData_, &procs_, modulePath);
    if (ready_) procsContext_ = adapter_;
    if (ready_ && kind == kIoplexConnectionUnidirectional) ProcsSetAttribute(Prefixed("ForceUniD"), nullptr);
  }

  if (ready_ && (attributeBits_ & kIoplexAttributeAppendDelay)) {
    appendDelayTimeout_ = 25;
    PlatRef n = PlatNumberCreateInt32(25);
    ProcsSetAttribute(Prefixed("AppendDelayTimeoutV1"), n);
    PlatRelease(n);
  }
  // Also clears lock_ and timers_, which is why the later users of lock_ test it for null.
  if (!ready_) ReleaseAll();
}

IoplexHLM::~IoplexHLM() {
  // The port is closed while the adapter or interposer still exists, since the module's Close may
  // run with it as context.
  if (portOpen_.load()) Close();
  ReleaseAll();
}

void IoplexHLM::ReleaseAll() {
  // The stopwatches and the lock are freed after the table lock is given back: freeing a lock
  // takes it, and handler threads take the table lock while holding it.
  IoplexTimer* timers = nullptr;
  CThread* lock = nullptr;
  {
    // The exclusive lock waits until every procs call made under the shared lock has returned. A
    // thread holding the shared lock must therefore not come here. Every pointer is left null, so
    // the destructor can run this again after a failed construction.
    std::unique_lock procs(procsMutex_);
    ready_ = false;
    delete adapter_;
    adapter_ = nullptr;
    delete interposer_;
    interposer_ = nullptr;
    std::swap(timers, timers_);
    std::swap(lock, lock_);
    address_ = {};
  }
  delete timers;
  delete lock;
}

int32_t IoplexHLM::ProcsSetAttribute(const std::string& key, const void* value) {
  // Shared, so an attribute can be set while another thread is blocked in a read or write. It only
  // keeps out ReleaseAll and DelayedInitialize, which replace the procs or their context.
  std::shared_lock lock(procsMutex_);
  if (!procs_.SetAttribute) return kIoplexAttributeNotSupported;
  PlatRef k = PlatStringCreateWithUTF8(key.c_str());
  if (!k) return kIoplexMemFull;
  const int32_t r = procs_.SetAttribute(procsContext_, k, value);
  PlatRelease(k);
  return r;
}

// What slot must point to depends on the key: ConnectionType fills a PlatRef, IOMInfo a whole
// _IOMInfo. Nothing here checks the size.
int32_t IoplexHLM::ProcsGetAttribute(const std::string& key, void* slot) {
  std::shared_lock lock(procsMutex_);
  if (!procs_.GetAttribute) return kIoplexAttributeNotSupported;
  PlatRef k = PlatStringCreateWithUTF8(key.c_str());
  if (!k) return kIoplexMemFull;
  const int32_t r = procs_.GetAttribute(procsContext_, k, slot);
  PlatRelease(k);
  return r;
}

// Settles what a socket or raw-printing address really is before the first attribute call or open
// goes through. Only success is remembered: a failed or cancelled lookup is returned to the
// caller, and the next call tries again.
int32_t IoplexHLM::DelayedInitialize(const char* key, const void* value) {
  if (delayedInitDone_.load() || !hostProcsGiven_) return 0;
  if (nativeType_ != kIoplexNativeSocket && nativeType_ != kIoplexNativeBonjourRaw) return 0;
  // A second thread waits for the first one's answer rather than resolving again.
  std::lock_guard once(delayedInitMutex_);
  // Tested again because another thread may have finished while this one waited for the mutex.
  if (delayedInitDone_.load()) return 0;
  int32_t resolved = 0;
  bool resolvedHere = false;
  // A host that sets this key with an integer saves the network lookup. Any other kind of value is
  // ignored here and the address is resolved.
  if (key && Prefixed("SetResolvedNativeType") == key && NumberOf(value, &resolved)) {
    // The host named the type itself.
  } else {
    const int32_t r = ResolveTCPIPNativeType(address_, ResolutionCancelled, this, &resolved);
    if (r != 0) return r;
    resolvedHere = true;
  }
  // Only an address that turns out to be USB sharing changes its link; one that resolves
  // to its own type keeps its flags and its adapter.
  if (resolved == kIoplexNativeUSBSharing) {
    transport_ = IoplexLinkTransport::kUSBSharing;
    arbitrationTimeout_ = 15;
    indirectLink_ = true;
    if (nativeType_ == kIoplexNativeBonjourRaw) {
      // Exclusive, because the adapter is deleted and the context and entries that pointed to it
      // are swapped back; a call in between would use a freed object.
      std::unique_lock lock(procsMutex_);
      delete adapter_;
      adapter_ = nullptr;
      procsContext_ = savedHostContext_;
      if (hostProcs_) procs_ = *hostProcs_;
    }
  }
  delayedInitDone_ = true;
  // The module is told only of a type found here. When the host named it, SetAttribute passes that
  // same key on once this returns.
  if (resolvedHere) {
    PlatRef n = PlatNumberCreateInt32(resolved);
    ProcsSetAttribute(Prefixed("SetResolvedNativeType"), n);
    PlatRelease(n);
  }
  return 0;
}

int32_t IoplexHLM::SetAttribute(const char* name, const void* value, bool prefixed) {
  if (!name) return kIoplexFailed;
  if (!ready_) return kIoplexFailed;
  const std::string key = prefixed ? Prefixed(name) : std::string(name);
  if (const int32_t r = DelayedInitialize(key.c_str(), value)) return r;
  int32_t n = 0;
  if (key == Prefixed("AppendDelayTimeoutV1") && NumberOf(value, &n) && n > 0) appendDelayTimeout_ = n;
  // Unlike the delay above, zero and negative values are accepted: OpenAndRetry reads 0 as no time
  // limit and a negative number as no retries.
  if (key == Prefixed("SetArbitrationTimeout") && NumberOf(value, &n)) arbitrationTimeout_ = n;
  // From now on USBSoftReset sends nothing.
  if (key == Prefixed("USB D4Reset")) d4ResetSent_ = true;
  return ProcsSetAttribute(key, value);
}

int32_t IoplexHLM::GetAttribute(const char* name, void* slot, bool prefixed) {
  if (!name) return kIoplexFailed;
  if (!ready_) return kIoplexFailed;
  const std::string key = prefixed ? Prefixed(name) : std::string(name);
  if (const int32_t r = DelayedInitialize(key.c_str(), nullptr)) return r;
  return ProcsGetAttribute(key, slot);
}

int32_t IoplexHLM::Open(_IOMInfo* descriptor) {
  // The state of the previous session is cleared before anything can fail, so even a refused open
  // leaves no old error or notification behind.
  closeRequested_ = false;
  errorNotified_ = false;
  jobCancelNotified_ = false;
  linkError_ = 0;
  writeAborted_ = false;
  packetType5or7_ = false;
  readTimeoutSec_ = kDefaultReadTimeoutSec;
  remoteResyncMode_ = 0;
  if (statusRecord_) std::memset(statusRecord_, 0, sizeof(IoplexStatusRecord));
  if (!ready_) return kIoplexFailed;
  if (const int32_t r = DelayedInitialize(nullptr, nullptr)) return r;
  if (OpenAndRetry() == 0 && GetIOMInfo(descriptor) == 0) {
    packetType5or7_ =
        descriptor_.packetType == kIoplexPacketKXD4AndD4 || descriptor_.packetType == kIoplexPacketGENOV;
    if (adapter_ && transport_ == IoplexLinkTransport::kUSBSharing && !usbSharingRemoteIO_) {
      uint16_t word = 0;
      // Copied rather than read through a cast, since this offset need not be aligned for a 16-bit
      // value.
      std::memcpy(&word, descriptor_.specific + 2, sizeof word);
      if (word == 2) usbSharingRemoteIO_ = true;
    }
    return kIoplexNoErr;
  }
  // portOpen_ is still set after an open that failed without a retry, so the module gets its Close
  // in that case too.
  if (portOpen_.load()) Close();
  return kIoplexFailed;
}

int32_t IoplexHLM::OpenAndRetry() {
  // Held through all the waiting between attempts, so ReleaseAll cannot pull the procs away; it
  // has to wait until the retries end.
  std::shared_lock lock(procsMutex_);
  if (!procs_.Open) return kIoplexFailed;
  const int32_t arbitration = arbitrationTimeout_.load();
  const uint32_t limit = arbitration > 0 ? static_cast<uint32_t>(arbitration) * 60u : 0;
  const uint32_t start = XTickCount();
  for (;;) {
    const uint32_t attempt = XTickCount();
    // Set before the call, so the port counts as open while the module is still busy opening it.
    portOpen_ = true;
    if (procs_.Open(procsContext_) == 0) return kIoplexNoErr;
    // Only a USB sharing link on the host's procs is worth another try; every other link fails at
    // once.
    if (arbitration < 0 || transport_ != IoplexLinkTransport::kUSBSharing || !indirectLink_.load() || !hostProcsGiven_)
      return kIoplexFailed;
    if (procs_.Close) procs_.Close(procsContext_);
    portOpen_ = false;
    for (;;) {
      // Either stage of a cancel ends the retries: without a limit nothing else would.
      if (cancel_.load() || cancel2_.load()) return kIoplexFailed;
      const uint32_t now = XTickCount();
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
      // 0x20 ticks.
      if (limit > 0 && now - start > limit) return kIoplexFailed;
      // Measured from the start of the attempt, so an open that itself took more than 180 ticks is
      // repeated without a further wait.
      if (now - attempt > kOpenAttemptTicks) break;
      OVSleep(kOpenPollMs);
    }
  }
}

int32_t IoplexHLM::GetIOMInfo(_IOMInfo* descriptor) {
  if (!descriptor || !portOpen_.load()) return kIoplexFailed;
  // The descriptor is built once and Open does not reset the flag, so opening again reuses the
  // first answer.
  if (!descriptorCached_) {
    _IOMInfo info{};
    if (ProcsGetAttribute(Prefixed("IOMInfo"), &info) == 0) {
      descriptor_ = info;
    } else {
      // Cleared again because the failed call may have filled part of it.
      info = {};
      using T = IoplexLinkTransport;
      switch (transport_) {
        case T::kBonjourLPR:
        case T::kBonjourRaw:
        case T::kBonjourIPP:
        case T::kLPD:
        case T::kIPP:
        case T::kSocket:
          info.ioType = kIoplexIOTypeTCPIP, info.reverse = 1, info.packetType = kIoplexPacketNetwork;
          break;
        case T::kUSBSharing:
          info.ioType = kIoplexIOTypeTCPIP, info.reverse = 1, info.packetType = kIoplexPacketUSBSharing;
          break;
        case T::kBluetooth:
          // The failing branches return before descriptorCached_ is set, so a later call starts
          // afresh.
          if (linkMode_ != kIoplexLinkModeHandlers) return kIoplexFailed;
          info.ioType = kIoplexIOTypeBluetooth;
          break;
        case T::kUSB:
        case T::kOther:
          indirectLink_ = true;
          if (linkMode_ == kIoplexLinkModeHandlers) {
            // SetManualPacketType matters only here, so it has to be called before the first
            // successful Open.
            info.ioType = kIoplexIOTypeUSB, info.reverse = 1, info.packetType = static_cast<uint16_t>(manualPacketType_);
          } else if (linkMode_ == kIoplexLinkModePassThrough) {
            info.ioType = kIoplexIOTypeUSB, info.reverse = 1, info.packetType = kIoplexPacketPlain;
          } else {
            return kIoplexFailed;
          }
          break;
      }
      descriptor_ = info;
    }
    descriptorCached_ = true;
  }
  *descriptor = descriptor_;
  return kIoplexNoErr;
}

int32_t IoplexHLM::Close() {
  if (!portOpen_.load()) return kIoplexNoErr;
  int32_t r = kIoplexNoErr;
  {
    std::shared_lock lock(procsMutex_);
    if (procs_.Close) r = procs_.Close(procsContext_);
  }
  // Cleared even when the module's Close reports an error, so a second Close does not call the
  // module again.
  portOpen_ = false;
  return r;
}

// The module may move fewer bytes than asked: the rest is offered again, so nothing is
// dropped; a module that makes no progress and reports no error fails the write.
int32_t IoplexHLM::Write(const void* buffer, long* length) {
  std::shared_lock lock(procsMutex_);
  if (!portOpen_.load() || !length || !procs_.Write) return kIoplexFailed;
  const long want = *length;
  // The module's count is 32 bits wide, so a larger length is refused rather than cut short. A
  // length of 0 is valid, even with a null buffer, and succeeds without calling the module.
  if (want < 0 || static_cast<unsigned long>(want) > UINT32_MAX || (want > 0 && !buffer)) {
    *length = 0;
    return kIoplexFailed;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  long done = 0;
  int32_t r = kIoplexNoErr;
  int idle = 0;
  while (done < want) {
    const uint32_t asked = static_cast<uint32_t>(want - done);
    uint32_t n = asked;
    r = procs_.Write(procsContext_, bytes + done, &n, 0);
    // Capped in case the module claims more than it was offered. For 1000 bytes with 600 taken
    // first, the second round offers 400 and ends at 1000.
    done += std::min(n, asked);
    // The bytes already taken are still reported through *length.
    if (r != kIoplexNoErr) break;
    if (n != 0) {
      idle = 0;
      continue;
    }
    // Only empty rounds in a row count, as any progress resets idle. A cancel ends the write at
    // the first empty round.
    if (++idle >= kZeroProgressTries || cancel_.load()) {
      plat::logError("link manager: the I/O module wrote nothing and reported no error");
      r = kIoplexFailed;
      break;
    }
    OVSleep(1);
  }
  *length = done;
  return r;
}

int32_t IoplexHLM::Read(void* buffer, long* length) {
  std::shared_lock lock(procsMutex_);
  if (!portOpen_.load() || !length || !procs_.Read) return kIoplexFailed;
  const long want = *length;
  if (want < 0 || static_cast<unsigned long>(want) > UINT32_MAX || (want > 0 && !buffer)) {
    *length = 0;
    return kIoplexFailed;
  }
  uint32_t n = static_cast<uint32_t>(want);
  uint8_t flag = 0;
  // One call only, unlike Write: a short or empty read is passed on as it is, and the caller
  // decides whether to ask again.
  const int32_t r = procs_.Read(procsContext_, buffer, &n, &flag);
  *length = std::min<long>(n, want);  // never more than the buffer holds
  return r;
}

int32_t IoplexHLM::Status(char* status256) {
  std::shared_lock lock(procsMutex_);
  if (!portOpen_.load() || !status256 || !procs_.Status) return kIoplexFailed;
  // The caller's buffer must hold kStatusBufferSize bytes, because all of them are cleared before
  // the module is asked.
  std::memset(status256, 0, kStatusBufferSize);
  return procs_.Status(procsContext_, status256);
}

int32_t IoplexHLM::KillIO() {
  if (!ready_) return kIoplexFailed;
  // Sent under the shared lock, so it can reach the module while another thread is still inside
  // Write or Read.
  return ProcsSetAttribute(Prefixed("KillIO"), nullptr);
}

int32_t IoplexHLM::USBSoftReset() {
  // The key goes out without the prefix, and the module's answer is dropped: the reset is a best
  // effort.
  if (ready_ && !d4ResetSent_) ProcsSetAttribute("USBIOMSoftReset", nullptr);
  return kIoplexNoErr;
}

// ---- settings ----

void IoplexHLM::SetManualPacketType(long n) {
  if (n >= 0) manualPacketType_ = n;
}

int32_t IoplexHLM::SetD4Mode(long n) {
  if (linkMode_ == kIoplexLinkModeHandlers && n >= 0 && n <= 2) {
    d4Mode_ = n;
    return kIoplexNoErr;
  }
  if (linkMode_ == kIoplexLinkModePassThrough && (n == -1 || n == 0)) {
    // Both accepted values are stored as 0, so -1 is never kept for a pass-through link.
    d4Mode_ = 0;
    return kIoplexNoErr;
  }
  return kIoplexFailed;
}

int32_t IoplexHLM::SetBlackPrintMode(long code, const void* value) {
  if (value) return kIoplexFailed;
  blackPrintMode_ = code;
  return kIoplexNoErr;
}

// Mode 2 also disables the write status, while 0 and 1 enable it again. Other modes change
// nothing.
void IoplexHLM::SetOpenStatusMode(long mode) {
  if (mode == 0 || mode == 1) {
    openStatusMode_ = mode;
    SetDisableWriteStatus(false);
  } else if (mode == 2) {
    openStatusMode_ = 2;
    SetDisableWriteStatus(true);
  }
}

void IoplexHLM::SetDisableWriteStatus(bool flag) {
  if (!lock_) return;
  // Only the owning thread can find its own id here, so the test holds without the lock. Locking
  // again inside a WriteStatusScope could make the thread wait for itself.
  if (writeStatusOwner_.load() == std::this_thread::get_id()) {
    writeStatusDisabled_ = flag;  // the lock is ours already
    return;
  }
  lock_->Lock();
  writeStatusDisabled_ = flag;
  lock_->Unlock();
}

bool IoplexHLM::IsWriteStatusDisabled() {
  if (!lock_ || writeStatusOwner_.load() == std::this_thread::get_id()) return writeStatusDisabled_;
  lock_->Lock();
  const bool v = writeStatusDisabled_;
  lock_->Unlock();
  return v;
}

IoplexHLM::WriteStatusScope::WriteStatusScope(IoplexHLM* linkManager) : lm_(linkManager) {
  // A scope nested in another on the same thread takes no lock and leaves locked_ unset, so only
  // the outermost one releases it.
  if (lm_ && lm_->lock_ && lm_->writeStatusOwner_.load() != std::this_thread::get_id()) {
    locked_ = lm_->lock_->Lock() == 0;
    if (locked_) lm_->writeStatusOwner_ = std::this_thread::get_id();
  }
}

IoplexHLM::WriteStatusScope::~WriteStatusScope() {
  if (!locked_) return;
  // Cleared while the lock is still held; after the unlock it could wipe out the id of the next
  // owner.
  lm_->writeStatusOwner_ = std::thread::id();
  lm_->lock_->Unlock();
}

bool IoplexHLM::WriteStatusScope::IsWriteStatusDisabled() const { return lm_ && lm_->writeStatusDisabled_; }

// Zero or a negative number brings back the default, so the timeout cannot be switched off here.
void IoplexHLM::SetReadTimeoutSec(long seconds) { readTimeoutSec_ = seconds > 0 ? seconds : kDefaultReadTimeoutSec; }

void IoplexHLM::SetSyncRecvRemoteMode(long mode) {
  const uint16_t p = descriptor_.packetType;
  const bool kxd4 = p == kIoplexPacketKXD4AndD4 || p == kIoplexPacketKXD4 || p == kIoplexPacketGENOV;
  // The mode can only rise within a session: after 2, a call with 1 changes nothing. Open sets it
  // back to 0, and the packet type tested comes from the descriptor, so call this after Open.
  if (kxd4 && mode > remoteResyncMode_) remoteResyncMode_ = mode;
}
