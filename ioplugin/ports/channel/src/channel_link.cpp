/*
 * Opens USB port pairs and moves bytes over them, either through a channel engine or as raw timed
 * transfers. IoplexCBTLM creates the pair and learns from its packet type whether KXD4 applies.
 * IoplexHCBT copies that answer, starts the matching engine on first need, and closes the engine
 * before the link it runs on. IoplexHNonD4 uses the link's data port directly, slows down reads
 * that come back empty and refuses transfers after a failure. Both hold an open flag that must be
 * set before transfers are accepted.
 */
#include "ioplex/channel/channel_link.h"

#include <chrono>

#include "ioplex/address.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"

namespace {

// The wait of one plain Read; an engine gets control back after about this long even when the
// printer is silent.
constexpr uint32_t kPollMs = 20;

// A negative time means the default of 10 seconds, while 0 is kept as 0.
int Seconds(int s) { return s < 0 ? 10 : s; }
// A negative time selects the caller's fallback: writes pass 10000 and reads 20000.
int32_t Ms(int32_t ms, int32_t fallback) { return ms < 0 ? fallback : ms; }

}  // namespace

// ---- IoplexCBTLM ----

IoplexCBTLM::~IoplexCBTLM() { Close(); }

int IoplexCBTLM::Open_address(const plat::Value& serialised, int setting, int seconds) {
  seconds_ = Seconds(seconds);
  setting_ = setting;
  const IoplexAddress address = IoplexAddressCreateFromDataRef(serialised);
  product_ = IoplexAddressCopyValue(address, "Product");
  target_ = IoplexAddressCopyValue(address, "Target");
  // The product must be known, but an empty target is passed on to the port pair.
  if (product_.str().empty()) return kIoplexFailed;
  kind_ = kAddress;
  return Open();
}

int IoplexCBTLM::Open_locationID(uint32_t id, int seconds) {
  seconds_ = Seconds(seconds);
  locationID_ = id;
  kind_ = kLocationID;
  return Open();
}

int IoplexCBTLM::Open_productID(uint16_t product, int seconds) {
  seconds_ = Seconds(seconds);
  productID_ = product;
  kind_ = kProductID;
  return Open();
}

// Shared end of the opens. Failure frees the pair, so nothing half open remains, and maps
// exclusive access to 1, which lets callers tell a busy device from other errors, all reported as
// kIoplexFailed.
int IoplexCBTLM::Finish(int32_t result) {
  if (result == 0) return 0;
  pair_->Close();
  pair_.reset();
  ctrl_ = data_ = nullptr;
  return result == kIOReturnExclusiveAccess ? 1 : kIoplexFailed;
}

int IoplexCBTLM::Open() {
  kxd4_ = false;
  if (kind_ == kNone) return kIoplexFailed;
  // An earlier pair is closed before the new one is created, so the device is free when it is
  // opened again.
  if (pair_) pair_->Close();
  pair_ = std::make_unique<XUSBPort>(cancel_);
  // Set before the device is opened; on a KXD4 link the first write lifts it again.
  pair_->PrintPort().AvoidSoftReset();
  ctrl_ = data_ = nullptr;
  int32_t r = kIoplexFailed;
  switch (kind_) {
    case kAddress: {
      r = pair_->Open_address(product_, target_, setting_, Ticks(), &ctrl_, &data_);
      _IOMInfo info{};
      // Types 5 and 6 select KXD4. Type 7 does not: on this path it keeps the 1284.4 engine, and
      // KXD4 runs on the link opened by session. Failing info leaves the flag false without
      // failing the open.
      if (r == 0 && pair_->GetInfo(&info) == 0) kxd4_ = info.packetType == 5 || info.packetType == 6;
      break;
    }
    case kLocationID:
      r = pair_->Open_locationID(locationID_, Ticks(), &ctrl_, &data_);
      break;
    case kProductID:
      r = pair_->Open_productID(productID_, Ticks(), &ctrl_, &data_);
      break;
  }
  return Finish(r);
}

int IoplexCBTLM::Open_session(void* session, int seconds) {
  seconds_ = Seconds(seconds);
  kxd4_ = false;
  if (!session) return kIoplexFailed;
  if (pair_) pair_->Close();
  pair_ = std::make_unique<XUSBPort>(cancel_);
  pair_->PrintPort().AvoidSoftReset();
  ctrl_ = data_ = nullptr;
  const int32_t r = pair_->Open_session(static_cast<plat::usb::InterfaceRef*>(session), Ticks(), &ctrl_, &data_);
  if (r != 0) return Finish(r);
  _IOMInfo info{};
  // Unlike in Open(), missing info fails the open here.
  if (pair_->GetInfo(&info) != 0) return Finish(kIoplexFailed);
  // Here type 7 counts as KXD4 as well, because this link is the second interface of such a
  // printer.
  kxd4_ = info.packetType >= 5 && info.packetType <= 7;
  return 0;
}

// May be called repeatedly. Clearing the kind stops Open() from reopening the old device.
int IoplexCBTLM::Close() {
  if (pair_) pair_->Close();
  pair_.reset();
  ctrl_ = data_ = nullptr;
  kind_ = kNone;
  return 0;
}

void* IoplexCBTLM::GetMultiInterfaceSession() { return pair_ ? pair_->PrintPort().GetMultiInterfaceSession() : nullptr; }

int IoplexCBTLM::Write(void* handle, const void* data, int64_t* length) {
  if (!pair_ || !length) return kIoplexFailed;
  // The first write on a KXD4 link ends the avoidance set at open; later writes find it already
  // lifted.
  if (kxd4_ && pair_->PrintPort().IsAvoidSoftReset()) pair_->PrintPort().EnableSoftReset();
  long n = static_cast<long>(*length);
  const int32_t r = pair_->Write(static_cast<XUSBBasePort*>(handle), data, &n);
  *length = n;
  return r == 0 ? 0 : kIoplexFailed;
}

// Leaves *length as it was passed in, whereas Write stores the count that the port reports.
int IoplexCBTLM::WriteWithTimeout(void* handle, const void* data, int64_t* length, uint32_t ms) {
  if (!pair_ || !length || !handle) return kIoplexFailed;
  if (kxd4_ && pair_->PrintPort().IsAvoidSoftReset()) pair_->PrintPort().EnableSoftReset();
  const int32_t r = static_cast<XUSBBasePort*>(handle)->WriteWithTimeout(data, static_cast<long>(*length), ms);
  return r == 0 ? 0 : kIoplexFailed;
}

// The engines poll: a read answers what arrived within a short wait, possibly nothing.
int IoplexCBTLM::Read(void* handle, void* buffer, int64_t* length) { return ReadWithTimeout(handle, buffer, length, kPollMs); }

// No data in time is a success with *length 0; a failure also sets *length to 0, so only the
// result tells the two apart.
int IoplexCBTLM::ReadWithTimeout(void* handle, void* buffer, int64_t* length, uint32_t ms) {
  if (!pair_ || !length || !handle) return kIoplexFailed;
  long n = static_cast<long>(*length);
  const int32_t r = static_cast<XUSBBasePort*>(handle)->ReadAvailable(buffer, &n, ms);
  *length = r == 0 ? n : 0;
  return r == 0 ? 0 : kIoplexFailed;
}

void IoplexCBTLM::KillIO() {
  if (pair_) pair_->PrintPort().Abort(false);
}

int IoplexCBTLM::Abort(bool write, bool read, bool reset) {
  if (pair_) pair_->PrintPort().Abort(write, read, reset);
  return 0;
}

bool IoplexCBTLM::IsNeedD4OrvekExitCommand() { return pair_ && pair_->IsNeedD4OrvekExitCommand(); }
bool IoplexCBTLM::IsNeedD4ExitCommand() { return pair_ && pair_->IsNeedD4ExitCommand(); }
uint32_t IoplexCBTLM::GetKXD4DDSSize() { return pair_ ? pair_->GetKXD4DDSSize() : 0; }

int IoplexCBTLM::GetInfo(_IOMInfo* info) {
  if (!pair_ || !info) return kIoplexFailed;
  return pair_->GetInfo(info);
}

// Does nothing unless the link is open in KXD4 mode.
void IoplexCBTLM::SetKXD4ReadIndependent(bool flag) {
  if (kxd4_ && pair_) pair_->PrintPort().SetReadIndependent(flag);
}

// ---- IoplexHCBT ----

IoplexHCBT::IoplexHCBT(int* result, CancelInterface* cancel) {
  if (result) *result = kIoplexFailed;
  // The link comes first because both engines are built on a pointer to it.
  link_ = std::make_unique<IoplexCBTLM>(cancel);
  d4_ = std::make_unique<OVD4Common>(link_.get(), 1);
  kxd4_ = std::make_unique<KXD4>(link_.get());
  // Only the KXD4 engine reports whether its construction worked; if not, each open is refused.
  constructed_ = kxd4_->IsConstructed();
  if (result && constructed_) *result = 0;
}

IoplexHCBT::~IoplexHCBT() {
  // The engines go before the link they point to.
  Close();
  kxd4_.reset();
  d4_.reset();
  link_.reset();
}

template <typename F>
int IoplexHCBT::OpenWith(int kind, int seconds, F open) {
  // A second open without a Close between is refused and leaves the running one untouched.
  if (!constructed_ || opened_.load()) return kIoplexFailed;
  kind_ = kind;
  seconds_ = Seconds(seconds);
  {
    // A new open gets a fresh try at starting the engine, even if the last one failed.
    std::lock_guard<std::mutex> g(lock_);
    attempted_ = false;
    engineOpened_.store(false);
  }
  const int r = open();
  if (r != 0) {
    Close();
    return r;
  }
  // The mode is stored before opened_ turns true, so a thread that sees the device open also sees
  // the right engine.
  kxd4Mode_ = link_->IsKXD4();
  opened_.store(true);
  return 0;
}

int IoplexHCBT::Open_address(const plat::Value& address, int setting, int seconds) {
  if (address.isNull()) return kIoplexFailed;
  return OpenWith(kAddress, seconds, [&] { return link_->Open_address(address, setting, Seconds(seconds)); });
}

int IoplexHCBT::Open_locationID(uint32_t id, int seconds) {
  return OpenWith(kLocationID, seconds, [&] { return link_->Open_locationID(id, Seconds(seconds)); });
}

int IoplexHCBT::Open_productID(uint16_t product, int seconds) {
  return OpenWith(kProductID, seconds, [&] { return link_->Open_productID(product, Seconds(seconds)); });
}

int IoplexHCBT::Open_session(void* session, int seconds) {
  if (!session) return kIoplexFailed;
  return OpenWith(kSession, seconds, [&] { return link_->Open_session(session, Seconds(seconds)); });
}

void* IoplexHCBT::GetMultiInterfaceSession() { return opened_.load() ? link_->GetMultiInterfaceSession() : nullptr; }

int IoplexHCBT::GetInfo(_IOMInfo* info) { return opened_.load() ? link_->GetInfo(info) : kIoplexFailed; }

// Called with lock_ held by the delayed open. The KXD4 engine gets 0 for an address open and 1 for
// a session open; the other kinds do not lead to KXD4 mode.
int IoplexHCBT::Open_IoplexHCBTParts() {
  if (kxd4Mode_) {
    if (kind_ == kAddress) return kxd4_->Open(0);
    if (kind_ == kSession) return kxd4_->Open(1);
    return kIoplexFailed;
  }
  // The engine counts milliseconds: 10 seconds become 10000.
  return d4_->Open(static_cast<uint32_t>(seconds_) * 1000);
}

// Makes one attempt per device open. If that fails, later calls report the failure at once,
// without going to the printer again, until the device is closed or reopened.
int IoplexHCBT::Delay_Open_IoplexHCBTParts() {
  std::lock_guard<std::mutex> g(lock_);
  if (!attempted_) {
    attempted_ = true;
    if (Open_IoplexHCBTParts() == 0) engineOpened_.store(true);
  }
  return engineOpened_.load() ? 0 : kIoplexFailed;
}

void IoplexHCBT::Close_IoplexHCBTParts() {
  std::lock_guard<std::mutex> g(lock_);
  // The exchange makes sure a started engine is closed once, however often Close is called.
  if (engineOpened_.exchange(false)) {
    if (kxd4Mode_)
      kxd4_->Close();
    else
      d4_->Close();
  }
  attempted_ = false;
}

int IoplexHCBT::Close() {
  // The engine closes while the link is still open, so it can still talk to the printer.
  Close_IoplexHCBTParts();
  kind_ = kNone;
  if (link_) link_->Close();
  opened_.store(false);
  return 0;
}

int IoplexHCBT::OpenChannel(void** handle, const char* name, int seconds, bool largePacket) {
  if (!name || !opened_.load() || !handle || *handle) return kIoplexFailed;
  if (const int r = Delay_Open_IoplexHCBTParts(); r != 0) return r;
  // KXD4 channels are looked up by name; 1284.4 channels are opened with a timeout, 10 seconds if
  // the caller's is negative.
  if (kxd4Mode_) return kxd4_->GetKXD4Channel(name, handle);
  return d4_->OpenChannel(handle, name, static_cast<uint32_t>(Seconds(seconds)) * 1000, 0, largePacket, 0, false);
}

int IoplexHCBT::CloseChannel(void* handle) {
  if (!opened_.load()) return kIoplexFailed;
  if (kxd4Mode_) return 0;  // KXD4 channels are never closed
  if (!engineOpened_.load()) return kIoplexFailed;
  return d4_->CloseChannel(handle);
}

int IoplexHCBT::Write(void* handle, const void* data, int64_t* length, bool end, int32_t ms) {
  // engineOpened_ is checked without starting the engine: a valid handle comes from OpenChannel,
  // which has started it.
  if (!handle || !opened_.load() || !engineOpened_.load()) return kIoplexFailed;
  if (kxd4Mode_) return kxd4_->Write(handle, data, length, end, Ms(ms, 10000));
  return d4_->WriteChannel(handle, data, length, end, static_cast<uint32_t>(Ms(ms, 10000)));
}

int IoplexHCBT::Read(void* handle, void* buffer, int64_t* length, int* end, int32_t ms) {
  if (!handle || !opened_.load() || !engineOpened_.load()) return kIoplexFailed;
  if (kxd4Mode_) return kxd4_->Read(handle, buffer, length, end, Ms(ms, 20000));
  return d4_->ReadChannel(handle, buffer, length, end, static_cast<uint32_t>(Ms(ms, 20000)));
}

int IoplexHCBT::ReadPrinterStatus(char* buffer, int32_t ms) {
  if (!opened_.load() || !kxd4Mode_) return kIoplexFailed;
  // Needs no channel, so it may be the call that starts the engine.
  if (Delay_Open_IoplexHCBTParts() != 0) return kIoplexFailed;
  return kxd4_->ReadPrinterStatus(buffer, Ms(ms, 20000));
}

// Kind 0 leaves a request with the engine for its close; kind 1 acts now, setting the reads
// independent before the abort. Other kinds and other modes do nothing and still give 0.
int IoplexHCBT::KXD4Reset(int kind) {
  if (!opened_.load() || !kxd4Mode_) return 0;
  if (kind == 0) {
    kxd4_->RequestResetAtClose();
  } else if (kind == 1) {
    link_->SetKXD4ReadIndependent(true);
    kxd4_->Abort(true, false, true);
  }
  return 0;
}

int IoplexHCBT::GetPacketSize(void* handle, int32_t* write, int32_t* read) {
  if (!opened_.load() || !engineOpened_.load()) return kIoplexFailed;
  return kxd4Mode_ ? kxd4_->GetPacketSize(handle, write, read) : d4_->GetPacketSize(handle, write, read);
}

// ---- IoplexHNonD4 ----

IoplexHNonD4::IoplexHNonD4(CancelInterface* cancel) : link_(std::make_unique<IoplexCBTLM>(cancel)) {}

IoplexHNonD4::~IoplexHNonD4() { Close(); }

// Starts with a clean state: no wait before the first read and no failure kept from an earlier
// open.
int IoplexHNonD4::Open(const plat::Value& address, int seconds) {
  if (!link_ || address.isNull()) return kIoplexFailed;
  std::unique_lock<std::shared_mutex> alone(gate_);
  if (opened_.load()) return kIoplexFailed;
  backoff_.store(0);
  failed_.store(false);
  data_ = nullptr;
  // setting 2: a KXD4 printer, GENOV included, opens on its printer-class interface alone
  const int r = link_->Open_address(address, 2, Seconds(seconds));
  if (r != 0) {
    link_->Close();
    return r;
  }
  data_ = link_->GetDataCH();
  opened_.store(true);
  return 0;
}

int IoplexHNonD4::Write(const void* data, int64_t length, int32_t ms) {
  std::shared_lock<std::shared_mutex> shared(gate_);
  // Unlike in IoplexHCBT, a time of 0 or less is an error here and selects no default.
  if (!opened_.load() || failed_.load() || !data || length <= 0 || ms <= 0) return kIoplexFailed;
  writing_.store(true);
  int64_t n = length;
  const int r = link_->WriteWithTimeout(data_, data, &n, static_cast<uint32_t>(ms));
  writing_.store(false);
  // One failure blocks both directions until the link is closed and opened again.
  if (r != 0) failed_.store(true);
  return r == 0 ? 0 : kIoplexFailed;
}

int IoplexHNonD4::Read(void* buffer, int64_t* length, int32_t ms) {
  std::shared_lock<std::shared_mutex> shared(gate_);
  if (!opened_.load() || failed_.load() || !buffer || !length || *length <= 0 || ms <= 0) return kIoplexFailed;
  // Raised before the wait below, so Close also notices a read that is still sleeping.
  reading_.store(true);
  // At most 50 ms, and in addition to the caller's own time.
  if (const uint32_t wait = backoff_.load(); wait > 0) plat::sleepFor(std::chrono::milliseconds(wait));
  const int r = link_->ReadWithTimeout(data_, buffer, length, static_cast<uint32_t>(ms));
  reading_.store(false);
  if (r != 0) {
    *length = 0;
    failed_.store(true);
    return kIoplexFailed;
  }
  if (*length == 0) {
    const uint32_t b = backoff_.load();
    // Each empty read doubles the next wait: 1, 2, 4, 8, 16, 32, then 50, where it stays. The
    // first read with data sets it back to 0.
    backoff_.store(b == 0 ? 1 : std::min<uint32_t>(b * 2, 50));
  } else {
    backoff_.store(0);
  }
  return 0;
}

int IoplexHNonD4::Close() {
  if (!link_) return 0;
  // Nothing was open, or another Close has already taken the flag: the link is closed once the
  // gate is free.
  if (!opened_.exchange(false)) {
    std::unique_lock<std::shared_mutex> alone(gate_);
    link_->Close();
    return 0;
  }
  bool killed = false;
  // Up to 50 rounds of 50 ms, about 2.5 seconds, for running transfers to end. I/O is killed once,
  // in the first round that finds a transfer or an earlier failure; an idle link leaves the loop
  // at once and is killed below.
  for (int i = 0; i < 50; ++i) {
    if (writing_.load() || reading_.load()) {
      if (!killed) link_->KillIO();
      killed = true;
    } else if (failed_.load() && !killed) {
      link_->KillIO();
      killed = true;
    } else {
      break;
    }
    plat::sleepFor(std::chrono::milliseconds(50));
  }
  // A transfer still inside the link holds the gate shared: the link is closed after it.
  if (!killed) link_->KillIO();
  // Waits as long as needed, even if the loop ran out, so data_ is not cleared under a transfer.
  std::unique_lock<std::shared_mutex> alone(gate_);
  link_->Close();
  data_ = nullptr;
  // Released before the pause, so that other callers do not wait through it.
  alone.unlock();
  plat::sleepFor(std::chrono::milliseconds(50));
  return 0;
}
