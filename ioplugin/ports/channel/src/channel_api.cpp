/*
 * Routes calls on five named channel slots to one of two device objects and keeps a raw link that
 * cannot be open at the same time. An open assigns devices to slots under the exclusive gate;
 * OpenChannel asks the slot's device for an engine handle, stores it there and gives out the
 * slot's address. Transfers turn that address back into device and engine handle while sharing the
 * gate. Close lowers the open flag first, ends running I/O and then waits for the gate. List and
 * packet type queries use short-lived port pairs and need no open device.
 */
#include "ioplex/channel/channel_api.h"

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"

namespace {

// The order must match the enum below: the constructor gives slot i name i, and the opens route
// slots by enum value.
const char* const kServiceNames[IoplexACBT::kSlotCount] = {"ORVEK-CTRL", "ORVEK-DATA", "ORVEK-XCTRL",
                                                           "ORVEK-DOWNCONTENT", "ORVEK-MIB"};
enum { kCtrl = 0, kData = 1, kXCtrl = 2, kDownContent = 3, kMib = 4 };

// Takes one to eight hex digits without a prefix, so the value cannot overflow 32 bits. "1A2B"
// runs through 1, 26, 418 and ends at 6699. On failure *out is left untouched.
bool ParseHex(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

// *result stays failed unless both devices report 0. With constructed_ false the opens and channel
// calls refuse to work.
IoplexACBT::IoplexACBT(int* result, CancelInterface* cancel) {
  if (result) *result = kIoplexFailed;
  int a = -1, b = -1;
  primary_ = std::make_unique<IoplexHCBT>(&a, cancel);
  secondary_ = std::make_unique<IoplexHCBT>(&b, cancel);
  raw_ = std::make_unique<IoplexHNonD4>(cancel);
  for (int i = 0; i < kSlotCount; ++i) slots_[i].name = kServiceNames[i];
  constructed_ = a == 0 && b == 0;
  if (result && constructed_) *result = 0;
}

// Close covers the two devices only, so the raw link needs its own call.
IoplexACBT::~IoplexACBT() {
  Close();
  LMClose();
}

// Compares addresses without reading through the handle, so a foreign pointer just yields null.
IoplexACBTSlot* IoplexACBT::Slot(void* handle) {
  for (auto& s : slots_)
    if (&s == handle) return &s;
  return nullptr;
}

// The native type picks the path: a USB address opens as a printer, type 300 by a product ID held
// as hex text in its Target.
int IoplexACBT::Open_address(const plat::Value& serialised, int seconds) {
  if (!constructed_ || serialised.isNull()) return kIoplexFailed;
  const IoplexAddress address = IoplexAddressCreateFromDataRef(serialised);
  const int32_t type = IoplexAddressGetNativeType(address);
  if (type == kIoplexNativeUSB) return OpenPrinter(serialised, seconds);
  if (type == 300) {
    uint32_t product = 0;
    // The range check keeps the cast to 16 bits exact: "12345" is 74565, above 65535, and is
    // refused.
    if (!ParseHex(IoplexAddressCopyValue(address, "Target").str(), &product) || product == 0 || product > 0xFFFF)
      return kIoplexFailed;
    return Open_productID(static_cast<uint16_t>(product), seconds);
  }
  return kIoplexFailed;
}

int IoplexACBT::OpenPrimary(std::initializer_list<int> routed, const std::function<int()>& open) {
  std::unique_lock<std::shared_mutex> alone(gate_);
  // Checked under the exclusive gate, as LMOpen does, so a channel open and a raw open cannot both
  // succeed.
  if (opened_.load() || rawOpened_.load()) return kIoplexFailed;
  genov_ = kxd4_ = false;
  // Clears the routing of the previous open but keeps the service name, which is set only once.
  for (auto& s : slots_) s = {nullptr, nullptr, s.name};
  // Routing comes before open(), because the printer open may move slots to the secondary and must
  // have the last word.
  for (int slot : routed) slots_[slot].device = primary_.get();
  const int r = open();
  if (r != 0) {
    // Close takes the same gate alone, and the mutex is not recursive: keeping it here would
    // deadlock.
    alone.unlock();
    Close();
    return r;
  }
  opened_.store(true);
  return 0;
}

int IoplexACBT::OpenPrinter(const plat::Value& address, int seconds) {
  return OpenPrimary({kCtrl, kData, kXCtrl, kDownContent, kMib}, [&] {
    const int r = primary_->Open_address(address, static_cast<int>(packetTypeSetting_), seconds);
    if (r != 0) return r;
    // Zeroed so that a failed GetInfo leaves packet type 0, which sets neither flag and keeps all
    // slots on the primary.
    _IOMInfo info{};
    primary_->GetInfo(&info);
    if (info.packetType == 5 || info.packetType == 6) kxd4_ = true;
    // Type 7 splits the services: data and download content go to the secondary, the other three
    // stay on the primary. The secondary itself is opened by the first OpenChannel that needs it.
    if (info.packetType == 7) {
      slots_[kData].device = slots_[kDownContent].device = secondary_.get();
      genov_ = true;
    }
    return 0;
  });
}

int IoplexACBT::Open_locationID(uint32_t id, int seconds) {
  if (!constructed_) return kIoplexFailed;
  // Only the two control services get a device; OpenChannel refuses the other names.
  return OpenPrimary({kCtrl, kXCtrl}, [&] { return primary_->Open_locationID(id, seconds); });
}

int IoplexACBT::Open_productID(uint16_t product, int seconds) {
  if (!constructed_) return kIoplexFailed;
  return OpenPrimary({kXCtrl}, [&] { return primary_->Open_productID(product, seconds); });
}

int IoplexACBT::Close() {
  if (!constructed_) return kIoplexFailed;
  // Lowered before the gate is taken, so calls that enter while Close waits are turned away.
  opened_.store(false);
  // A transfer still running holds the gate shared: its I/O is ended first.
  if (inFlight_.load() > 0) {
    primary_->KillIO();
    secondary_->KillIO();
  }
  std::unique_lock<std::shared_mutex> alone(gate_);
  // The secondary runs on a session taken from the primary; both are closed whether or not the
  // secondary was ever opened.
  primary_->Close();
  secondary_->Close();
  // Every slot is free again, so each channel can be opened anew.
  for (auto& s : slots_) s.engine = nullptr;
  return 0;
}

int IoplexACBT::OpenChannel(void** handle, const char* name, int seconds) {
  // *handle must be null on entry, so a handle still in use is not overwritten.
  if (!constructed_ || !name || !*name || !handle || *handle) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  if (!opened_.load() || rawOpened_.load()) return kIoplexFailed;
  IoplexACBTSlot* slot = nullptr;
  for (auto& s : slots_)
    if (std::string_view(s.name) == name) slot = &s;
  // A slot carries one channel at a time: its name is refused until CloseChannel or Close clears
  // the engine handle.
  if (!slot || !slot->device || slot->engine) return kIoplexFailed;
  // Checked once without the mutex, to keep later opens cheap, and again under it, since callers
  // share the gate and two may arrive together. If the session open fails, the secondary stays
  // closed and the next OpenChannel tries again.
  if (slot->device == secondary_.get() && primary_->IsOpen() && !secondary_->IsOpen()) {
    std::lock_guard<std::mutex> once(secondaryMutex_);
    if (!secondary_->IsOpen()) {
      void* session = primary_->GetMultiInterfaceSession();
      if (!session) return kIoplexFailed;
      if (const int r = secondary_->Open_session(session, seconds); r != 0) return r;
    }
  }
  if (!slot->device->IsOpen()) return kIoplexFailed;
  void* engine = nullptr;
  const int r = slot->device->OpenChannel(&engine, slot->name, seconds, largePacket_);
  if (r != 0) return r;
  // A Close may have begun while the engine was opening the channel; the slot is then not filled
  // in.
  if (!opened_.load()) return kIoplexFailed;
  slot->engine = engine;
  *handle = slot;
  return 0;
}

// The slot is given up even if the device reports an error, so the service can be opened again;
// the error still reaches the caller.
int IoplexACBT::CloseChannel(void* handle) {
  if (!constructed_) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  IoplexACBTSlot* slot = Slot(handle);
  if (!slot || !slot->engine || !opened_.load()) return kIoplexFailed;
  const int r = slot->device ? slot->device->CloseChannel(slot->engine) : kIoplexFailed;
  slot->engine = nullptr;
  return r;
}

int IoplexACBT::Write(void* handle, const void* data, int64_t* length, bool end, int32_t ms) {
  if (!constructed_) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  IoplexACBTSlot* slot = Slot(handle);
  if (!slot || !slot->device || !slot->engine || !opened_.load() || rawOpened_.load()) return kIoplexFailed;
  // Close reads this count to decide whether to end I/O. An uncounted transfer would make it wait
  // on the gate until the transfer times out.
  ++inFlight_;
  const int r = slot->device->Write(slot->engine, data, length, end, ms);
  --inFlight_;
  return r;
}

int IoplexACBT::Read(void* handle, void* buffer, int64_t* length, int* end, int32_t ms) {
  if (!constructed_) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  IoplexACBTSlot* slot = Slot(handle);
  if (!slot || !slot->device || !slot->engine || !opened_.load() || rawOpened_.load()) return kIoplexFailed;
  ++inFlight_;
  const int r = slot->device->Read(slot->engine, buffer, length, end, ms);
  --inFlight_;
  return r;
}

int IoplexACBT::GetPacketSize(void* handle, int32_t* write, int32_t* read) {
  if (!constructed_) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  IoplexACBTSlot* slot = Slot(handle);
  // The engine knows its sizes only for an open channel, so the slot needs an engine handle here
  // too.
  if (!slot || !slot->device || !slot->engine || !opened_.load()) return kIoplexFailed;
  return slot->device->GetPacketSize(slot->engine, write, read);
}

int IoplexACBT::ReadPrinterStatus(char* buffer, int32_t ms) {
  if (!constructed_) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  if (!opened_.load() || rawOpened_.load()) return kIoplexFailed;
  ++inFlight_;
  // Asks the primary without a channel handle. The primary answers only in KXD4 mode, so this
  // fails on a type 7 printer, whose primary runs the other engine.
  const int r = primary_->ReadPrinterStatus(buffer, ms);
  --inFlight_;
  return r;
}

// Returns 0 even when nothing is open or the kind is unknown; only a failed construction gives an
// error.
int IoplexACBT::KXD4Reset(int kind) {
  if (!constructed_) return kIoplexFailed;
  std::shared_lock<std::shared_mutex> shared(gate_);
  if (opened_.load()) primary_->KXD4Reset(kind);
  return 0;
}

int IoplexACBT::QueryPacketType(const plat::Value& serialised, uint32_t ticks, uint16_t* type) {
  if (!constructed_ || !type) return kIoplexFailed;
  const IoplexAddress address = IoplexAddressCreateFromDataRef(serialised);
  const plat::Value product = IoplexAddressCopyValue(address, "Product");
  const plat::Value target = IoplexAddressCopyValue(address, "Target");
  if (product.isNull() || target.isNull()) return kIoplexFailed;
  // A pair of its own, so the query leaves the open devices and the gate alone. Both the product
  // and the target must be present in the address.
  XUSBPort pair;
  return pair.QueryPacketType(product, target, ticks, type);
}

int IoplexACBT::LMOpen(const plat::Value& address, int seconds) {
  if (!constructed_ || !raw_) return kIoplexFailed;
  std::unique_lock<std::shared_mutex> alone(gate_);
  // The mirror of the check in OpenPrimary: either kind of open shuts out the other.
  if (opened_.load() || rawOpened_.load()) return kIoplexFailed;
  const int r = raw_->Open(address, seconds);
  if (r != 0) {
    raw_->Close();
    return r;
  }
  rawOpened_.store(true);
  return 0;
}

int IoplexACBT::LMClose() {
  if (!raw_) return kIoplexFailed;
  // The flag falls first, so later LMRead and LMWrite calls stop here and do not reach the raw
  // link.
  rawOpened_.store(false);
  raw_->Close();  // ends a transfer in flight, then waits for it
  return 0;
}

int IoplexACBT::LMWrite(const void* data, int64_t length, int32_t ms) {
  // No gate is taken: the raw link has one of its own, which its Close waits on.
  if (!constructed_ || !rawOpened_.load() || opened_.load()) return kIoplexFailed;
  return raw_->Write(data, length, ms);
}

int IoplexACBT::LMRead(void* buffer, int64_t* length, int32_t ms) {
  if (!constructed_ || !rawOpened_.load() || opened_.load()) return kIoplexFailed;
  return raw_->Read(buffer, length, ms);
}

// Codes 1 and 4 build the same printer list, with and without the packet type filter. Codes 3 and
// 6 only store a setting, and the others need a record from the caller.
int IoplexACBT::IOCTL(int code, void* parameter) {
  if (!constructed_) return kIoplexFailed;
  switch (code) {
    case 1:
      return PrinterList(parameter, true);
    case 4:
      return PrinterList(parameter, false);
    case 5:
      return ScannerList(parameter);
    case 2: {
      auto* record = static_cast<IoplexCBTPacketSizeRecord*>(parameter);
      if (!record || !record->channel) return kIoplexFailed;
      return GetPacketSize(record->channel, &record->hostToPrinter, &record->printerToHost);
    }
    case 3:
      // Only whether the pointer is null counts; it is not read through. The setting applies to
      // channels opened afterwards.
      largePacket_ = parameter != nullptr;
      return 0;
    case 6:
      // Read by the next printer open, so a device already open is not affected.
      packetTypeSetting_ = parameter ? 1 : 0;
      return 0;
    default:
      return kIoplexFailed;
  }
}

namespace {
// One list call's own result and filter.
struct ListBuild {
  plat::Value list;
  bool filter;
};
}  // namespace

void IoplexACBT::ListCallBack(void* self, const MakeXUSBBasePortListCallBackResult* r) {
  // self is the ListBuild of the running call, not the channel object.
  auto* me = static_cast<ListBuild*>(self);
  // Both printer lists demand a device ID and a reverse channel value of exactly 1.
  if (!r || r->address.isNull() || r->deviceID.isNull() || r->reverseChannel != 1) return;
  const plat::Value product = IoplexAddressCopyValue(r->address, "Product");
  const plat::Value target = IoplexAddressCopyValue(r->address, "Target");
  if (product.str().empty() || target.str().empty()) return;  // no serial number: not listed
  // With the filter, types 1, 5 and 7 pass; a type 6 printer shows up only through IOCTL 4.
  if (me->filter && r->packetType != 1 && r->packetType != 5 && r->packetType != 7) return;
  plat::Value entry = plat::Value::dictionary();
  entry.set(kInfoAddress, IoplexAddressCreateToDataRef(r->address));
  entry.set(kInfoPrinterName, product);
  entry.set(kInfoDeviceID, r->deviceID);
  entry.set(kInfoTargetName, target);
  me->list.append(entry);
}

void IoplexACBT::ScannerCallBack(void* self, const MakeXUSBBasePortListCallBackResult* r) {
  auto* me = static_cast<ListBuild*>(self);
  // Unlike the printer callback, this one asks for neither a device ID nor a reverse channel.
  if (!r || r->address.isNull()) return;
  const plat::Value product = IoplexAddressCopyValue(r->address, "Product");
  const plat::Value target = IoplexAddressCopyValue(r->address, "Target");
  if (product.str().empty() || target.str().empty()) return;
  plat::Value entry = plat::Value::dictionary();
  entry.set(kInfoAddress, IoplexAddressCreateToDataRef(r->address));
  entry.set(kInfoScannerName, product);
  // The address's Target is what goes out as the product ID.
  entry.set(kInfoProductID, target);
  me->list.append(entry);
}

int IoplexACBT::PrinterList(void* parameter, bool filter) {
  auto* slot = static_cast<PlatRef*>(parameter);
  if (!slot) return kIoplexFailed;
  *slot = nullptr;
  // Declared outside the block below, so it outlives the port pair that fills it through the
  // callback.
  ListBuild build{plat::Value::array(), filter};
  {
    XUSBPort pair;
    pair.MakeUSBList(&IoplexACBT::ListCallBack, &build);
  }
  // An empty list is no error: the caller gets 0 and a null result. Otherwise the copy is released
  // into the caller's hands.
  if (build.list.size() > 0) {
    plat::Value result = plat::Value::dictionary();
    result.set(kInfoPrinterList, build.list);
    *slot = result.deepCopy().release();
  }
  return 0;
}

int IoplexACBT::ScannerList(void* parameter) {
  auto* record = static_cast<IoplexCBTScannerListRecord*>(parameter);
  if (!record || !record->result) return kIoplexFailed;
  *record->result = nullptr;
  // The filter is off and unused here, since the scanner callback does not look at it.
  ListBuild build{plat::Value::array(), false};
  {
    const plat::Value wanted = plat::Value::share(record->scanners);
    XUSBPort pair;
    pair.MakeUSBScanner(wanted, &IoplexACBT::ScannerCallBack, &build);
  }
  if (build.list.size() > 0) {
    plat::Value result = plat::Value::dictionary();
    result.set(kInfoScannerList, build.list);
    *record->result = result.deepCopy().release();
  }
  return 0;
}
