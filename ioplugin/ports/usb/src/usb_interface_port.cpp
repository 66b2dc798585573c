/*
 * Finds USB interfaces, checks that they suit, and moves data through their bulk pipes. A port
 * works in two stages: OpenInterface adopts a service and picks its alternate from the
 * configuration descriptor, then ExclusiveOpen opens it on the bus and finds the pipes, without
 * which transfers are refused. The printer-class and vendor ports add their own matching and
 * search loops to this base. The pair at the end runs one of each over a shared descriptor cache
 * and tells the caller which port carries control and which carries data. Abort flags and errors
 * stick until a later open clears them.
 */
#include "ioplex/usb/usb_interface_port.h"

#include "usb_interface_access.h"

#include <cstring>
#include <new>

#include "ioplex/cf_helpers.h"
#include "ioplex/ticks.h"
#include "ioplex/usb/master_port.h"

// One node of a linked list of configuration descriptors, keyed by device. Interfaces of the same
// device find the same node, so a search over several of them reads the descriptor once.
struct XUSBConfigCache {
  XUSBConfigCache* next;
  uint32_t device;
  std::vector<uint8_t> bytes;
};

namespace {
// The least wait between two attempts, in XTickCount units. The loops sleep for shorter spells, so
// an abort is noticed before the next attempt is due.
constexpr uint32_t kAttemptTicks = 60;

// Wider than the printer port's rule: 3 and 0x100 to 0x1FF pass here and are refused there.
bool BaseRuleSupports(uint16_t p) { return !((p >= 0x200 && p <= 0x7FF) || (p >= 0x900 && p <= 0x10FF)); }

plat::Value ModelOf(const plat::Value& deviceID) {
  return DeviceIDCreateValueList(deviceID, plat::Value::string("MDL:"), plat::Value::string("MODEL:"));
}
}  // namespace

// Gives a null address unless both texts are strings. The product text goes into the URI as it
// stands, so "0801" ends it with "?pid=0801"; the name is escaped, or used raw when escaping gives
// null.
IoplexAddress XUSBCreateScannerAddress(const plat::Value& name, const plat::Value& productText) {
  if (name.kind() != plat::ValueKind::String || productText.kind() != plat::ValueKind::String) return {};
  plat::Value a = plat::Value::dictionary();
  const plat::Value escaped = CreatePercentEscapeStringForDeviceURI(name, plat::Value(), plat::Value());
  a.set(kIoplexAddressURIKey, plat::Value::string("usbscanner://" + std::string(escaped.isNull() ? name.str() : escaped.str()) +
                                                  "?pid=" + std::string(productText.str())));
  a.set(kIoplexAddressManufacturerKey, plat::Value::string(kIoplexManufacturer));
  a.set(kIoplexAddressModelKey, name);
  a.set(kIoplexAddressProductKey, productText);
  return a;
}

// ---- base ----

XUSBBasePort::XUSBBasePort(XUSBConfigCache** sharedCache) : cache_(sharedCache ? sharedCache : &ownCache_) {}

XUSBBasePort::~XUSBBasePort() {
  XUSBBasePort::CloseInterface();
  // Frees the port's own list alone. A shared cache belongs to whoever passed it in, and the other
  // port may still be using it.
  ReleaseConfigDescriptorCache(&ownCache_);
}

void XUSBBasePort::ReleaseConfigDescriptorCache(XUSBConfigCache** head) {
  if (!head) return;
  while (*head) {
    // The link must be read before the node is deleted.
    XUSBConfigCache* next = (*head)->next;
    delete *head;
    *head = next;
  }
}

// Hands out a copy taken under the lock, so a caller keeps working on its own reference while
// another thread takes the member out.
plat::usb::InterfaceRef XUSBBasePort::Interface() const {
  std::lock_guard lk(interfaceMutex_);
  return interface_;
}

bool XUSBBasePort::IsActiveInterface() const { return Interface() != nullptr; }

// Starts a new search by clearing abort flags as well as errors. OpenInterface leaves the abort
// flags alone, so calling this between two services would lose an abort.
void XUSBBasePort::InitParameter() {
  writeAbort_ = readAbort_ = false;
  writeError_ = readError_ = 0;
  writePipe_ = readPipe_ = 0;
  opened_ = false;
  alternateSwitch_ = false;
}

// Lets go of the reference without calling close on it, unlike CloseInterface.
void XUSBBasePort::ClearInterface() {
  std::lock_guard lk(interfaceMutex_);
  interface_.reset();
  opened_ = false;
}

int32_t XUSBBasePort::CloseInterface() { return usb_access::CloseInterface(interfaceMutex_, interface_, opened_); }

int32_t XUSBBasePort::CheckSupportProductID(uint16_t p) { return BaseRuleSupports(p) ? 0 : -1; }

int32_t XUSBBasePort::SendUSBDeviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                                           uint16_t* length) {
  const auto itf = Interface();
  if (!itf) return kIoplexFailed;
  return itf->deviceRequest(type, request, value, index, data, length, 5000, 10000);
}
int32_t XUSBBasePort::GetDeviceDescriptor(uint8_t* d) { return usb_access::GetDeviceDescriptor(Requests(), d); }
int32_t XUSBBasePort::GetStringDescriptor(uint8_t index, uint8_t* buffer, uint16_t* length) {
  return usb_access::GetStringDescriptor(Requests(), index, buffer, length);
}
int32_t XUSBBasePort::GetConfigurationDescriptor(uint8_t* buffer, uint16_t* length) {
  return usb_access::GetConfigurationDescriptor(Requests(), buffer, length);
}
usb_access::DeviceRequest XUSBBasePort::Requests() {
  // The function holds this port by pointer and looks the interface up at each call, so it must
  // not outlive the port and fails once the interface is gone.
  return [this](uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t* length) {
    return SendUSBDeviceRequest(type, request, value, index, data, length);
  };
}
int32_t XUSBBasePort::SetConfiguration(uint8_t value) { return SendUSBDeviceRequest(0x00, 9, value, 0, nullptr, nullptr); }

uint32_t XUSBBasePort::GetDeviceObject() {
  const auto itf = Interface();
  return itf ? itf->info().deviceKey : 0;
}

int32_t XUSBBasePort::GetLocationID(uint32_t* id) {
  const auto itf = Interface();
  if (!id || !itf) return kIoplexFailed;
  *id = itf->info().locationID;
  return 0;
}

// Adopts and checks a service but does not open it on the bus; ExclusiveOpen does that. On success
// the port holds the interface, its product ID and the alternate to select; on failure it holds no
// interface.
int32_t XUSBBasePort::OpenInterface(const plat::usb::InterfaceRef& service, uint8_t cls, uint8_t subClass,
                                    uint8_t protocol) {
  CloseInterface();
  // The abort flags stay: an abort given during a search ends it.
  writeError_ = readError_ = 0;
  writePipe_ = readPipe_ = 0;
  alternateSwitch_ = false;
  if (!service) return kIoplexFailed;
  {
    // Stored before the checks, because the descriptor read below reaches the device through this
    // member.
    std::lock_guard lk(interfaceMutex_);
    interface_ = service;
  }
  const auto info = service->info();
  int32_t r = info.vendorID == OVUSBVendorID() ? 0 : kIoplexFailed;
  if (r == 0) {
    productID_ = info.productID;
    // The vendor port's version does more than answer: with a scanner list set, it also notes the
    // name and product text of the entry that matched.
    r = CheckSupportProductID(productID_);
  }
  if (r == 0) {
    interfaceNumber_ = info.interfaceNumber;
    const uint32_t key = info.deviceKey;
    XUSBConfigCache* entry = nullptr;
    // Nodes are added after a miss, so a key has at most one and the walk need not stop early.
    for (XUSBConfigCache* c = *cache_; c; c = c->next)
      if (c->device == key) entry = c;
    if (!entry) {
      std::vector<uint8_t> bytes = usb_access::ReadConfigurationDescriptor(Requests());
      // An answer too short to hold the total length is not cached, so a later open of the same
      // device reads it again. This open then fails with a count of 0.
      if (bytes.size() >= 4) {
        entry = new (std::nothrow) XUSBConfigCache{*cache_, key, std::move(bytes)};
        if (entry) *cache_ = entry;
      }
    }
    uint16_t alt = 0;
    const int count = entry ? CountAlternateInterface(entry->bytes.data(), entry->bytes.size(), interfaceNumber_, cls,
                                                      subClass, protocol, &alt)
                            : 0;
    if (count == 0) {
      r = kIoplexFailed;
    } else {
      alternate_ = alt;
      // With a single alternate there is nothing to switch. With a count of 3 and a match at 1,
      // ExclusiveOpen has to select 1 before it looks for pipes.
      alternateSwitch_ = count > 1;
    }
  }
  if (r != 0) CloseInterface();
  return r;
}

// Tries until the interface opens, an abort comes or the ticks run out, and returns the last
// error. With ticks of 0 it tries once.
int32_t XUSBBasePort::ExclusiveOpen(uint32_t ticks) {
  const auto itf = Interface();
  if (!itf) return kIoplexFailed;
  const uint32_t start = XTickCount();
  uint32_t last = 0;
  bool attempted = false;
  int32_t error = kIoplexFailed;
  for (;;) {
    // Unsigned subtraction carries over a wrap of the counter: last at 0xFFFFFFF0 and now at 0x2C
    // still gives 60.
    if (!attempted || XTickCount() - last >= kAttemptTicks) {
      attempted = true;
      last = XTickCount();
      error = itf->open();
      if (error == 0) {
        opened_ = true;
        // Comes before the pipe search, since each alternate has its own set of endpoints.
        if (alternateSwitch_) error = usb_access::SelectAlternate(itf, static_cast<uint8_t>(alternate_));
        uint8_t in = 0, out = 0;
        if (error == 0) error = usb_access::FindBulkPipes(itf, &in, &out);
        readPipe_ = in;
        writePipe_ = out;
        if (error == 0) return 0;
        // An interface that opened but lacks the alternate or a pipe is closed again, so that the
        // next attempt can open it afresh.
        itf->close();
        opened_ = false;
      }
    }
    if (IsAbortInterface() || ticks == 0 || XTickCount() - start > ticks) return error;
    OVSleep(50);
  }
}

// Works with or without an open interface. The flags are set first, so new transfers are refused;
// then the pipes are aborted, which ends a transfer already running. In a search the flags alone
// stop the loop.
int32_t XUSBBasePort::AbortInterface(bool write, bool read) {
  if (write) writeAbort_ = true;
  if (read) readAbort_ = true;
  const auto itf = Interface();
  if (itf && opened_) {
    if (write && writePipe_) {
      itf->abortPipe(writePipe_);
      // Clearing both ends after the abort brings host and device back to the same data toggle.
      itf->clearPipeStallBothEnds(writePipe_);
    }
    if (read && readPipe_) {
      itf->abortPipe(readPipe_);
      itf->clearPipeStallBothEnds(readPipe_);
    }
  }
  return 0;
}

// The one path for all reads and writes. Errors stick: after a failure later calls are refused
// without touching the bus until an open resets them.
int32_t XUSBBasePort::Transfer(bool write, void* data, long* length, long ms, bool timed, bool timeoutIsEmpty) {
  const int32_t refusal = write ? kOVUSBWriteError : kOVUSBReadError;
  const auto itf = Interface();
  const uint8_t pipe = write ? writePipe_.load() : readPipe_.load();
  // The upper bound is there because the bus call takes a 32-bit count. A refusal here leaves
  // *length alone, while a failed transfer below sets it to 0.
  if (!data || !length || *length <= 0 || static_cast<unsigned long long>(*length) > UINT32_MAX || !itf || !pipe || !opened_)
    return refusal;
  if (write && (writeError_ != 0 || writeAbort_)) return refusal;
  // A read is also refused after a failed write, unless readIndependent_ is set.
  if (!write && (readError_ != 0 || readAbort_ || (writeError_ != 0 && !readIndependent_))) return refusal;
  const int32_t r = usb_access::BulkTransfer(itf, pipe, write, data, length, ms, timed);
  // ReadAvailable alone asks for this: no data in time is success with length 0. For the other
  // timed calls a timeout is an error like any other and sticks.
  if (r == plat::usb::kTimeout && timeoutIsEmpty) {
    *length = 0;
    return 0;
  }
  if (r != 0) {
    if (write) {
      writeError_ = -1;
    } else {
      // A failed read blocks writing too, so both directions stop.
      writeError_ = -1;
      readError_ = -1;
    }
    *length = 0;
    return refusal;
  }
  return 0;
}

int32_t XUSBBasePort::Write(const void* d, long* l) { return Transfer(true, const_cast<void*>(d), l, 0, false); }
int32_t XUSBBasePort::Read(void* d, long* l) { return Transfer(false, d, l, 0, false); }
// The length comes by value, so the count Transfer stores goes into this local copy and the caller
// learns just the result.
int32_t XUSBBasePort::WriteWithTimeout(const void* d, long l, long ms) { return Transfer(true, const_cast<void*>(d), &l, ms, true); }
int32_t XUSBBasePort::ReadWithTimeout(void* d, long* l, long ms) { return Transfer(false, d, l, ms, true); }
int32_t XUSBBasePort::ReadAvailable(void* d, long* l, long ms) { return Transfer(false, d, l, ms, true, true); }

// ---- printer-class port ----

XUSBPrintPort::XUSBPrintPort(XUSBConfigCache** cache, CancelInterface* cancel) : XUSBBasePort(cache), cancel_(cancel) {}
XUSBPrintPort::~XUSBPrintPort() { XUSBPrintPort::Close(); }

int32_t XUSBPrintPort::CheckSupportProductID(uint16_t p) { return OVUSBPrinterProductSupported(p) ? 0 : -1; }

int32_t XUSBPrintPort::USS725SetRegister(uint8_t reg, uint8_t value) {
  // Register in the high byte, value in the low one: register 7 with 0x49 is sent as 0x0749.
  return SendUSBDeviceRequest(0x40, 4, static_cast<uint16_t>(reg * 256 + value), 0, nullptr, nullptr);
}
int32_t XUSBPrintPort::USS725Initialize() {
  return USS725InitializeWith([this](uint8_t reg, uint8_t value) { return USS725SetRegister(reg, value); });
}
int32_t XUSBPrintPort::USS725PrinterReset() {
  return USS725PrinterResetWith([this](uint8_t reg, uint8_t value) { return USS725SetRegister(reg, value); });
}

int32_t XUSBPrintPort::CreateDeviceID(plat::Value* out) {
  // Interface number in the high byte, alternate in the low: interface 1 with alternate 2 gives
  // 0x0102. Both are set by OpenInterface, so the ID can be asked for only after it.
  const uint16_t index = static_cast<uint16_t>(interfaceNumber_ * 256 + alternate_);
  return ReadUSBDeviceID(
      [this, index](uint8_t* b, uint16_t* n) { return SendUSBDeviceRequest(0xA1, 0, 0, index, b, n); }, out);
}

int32_t XUSBPrintPort::OpenInterfaceAndCreateDeviceID(const plat::usb::InterfaceRef& service, plat::Value* deviceID) {
  if (!deviceID) return kIoplexFailed;
  *deviceID = {};
  // Class 7, subclass 1, protocol 2 is the USB printer class with a two-way interface.
  int32_t r = XUSBBasePort::OpenInterface(service, 7, 1, 2);
  if (r != 0) return r;
  // These product rules steer later calls: bridge_ adds register writes after opening and
  // resetting, and usesSerial_ decides whether a serial number is read or compared. Product 2 gets
  // both; product 4 has the bridge but no serial number.
  bridge_ = productID_ == 2 || productID_ == 4 || productID_ == 6;
  softResetType_ = productID_ == 1 ? 0x23 : 0x21;
  reverseChannel_ = productID_ == 3 ? 0 : 1;
  usesSerial_ = productID_ > 4 || productID_ == 2;
  if (CreateDeviceID(deviceID) != 0) {
    CloseInterface();
    return kIoplexFailed;
  }
  int flags = 0;
  packetType_ = GetUSBPacketType(*deviceID, productID_, &flags);
  ddsSize_ = GetKXD4DDSSizeFromDeviceID(*deviceID);
  // Type 7 without flag bit 0 is a device that listed FAXoutService but not GENOV. It is refused
  // although its ID was read, and the ID is cleared so the caller sees none.
  if (packetType_ == 7 && !(flags & 1)) {
    *deviceID = {};
    CloseInterface();
    return kIoplexFailed;
  }
  if (packetType_ == 5 || packetType_ == 7) {
    // exitFlagSwitch_ is on just while Open_address searches, so other opens leave packetMode_ as
    // it was. It is set before the override below and so records what the device itself reported.
    if (exitFlagSwitch_) packetMode_ = true;
    // Setting 1 or 2 replaces the detected type with 1 or 5; any other value keeps it. A type 7
    // device overridden this way is then handled as a single-interface one.
    if (setting_ == 1) packetType_ = 1;
    if (setting_ == 2) packetType_ = 5;
  }
  return 0;
}

bool XUSBPrintPort::MatchPrinterName(const plat::Value& deviceID, const plat::Value& product) {
  if (product.kind() != plat::ValueKind::String) return false;
  const plat::Value m = ModelOf(deviceID);
  return !m.isNull() && m.str() == product.str();
}

plat::Value XUSBPrintPort::CreatePrinterSerialNumber() { return usb_access::ReadSerialNumber(Requests()); }

bool XUSBPrintPort::MatchSerialNumber(const plat::Value& target) {
  // No target, an empty one, "0", or a product without serial numbers matches any device, and the
  // serial number is not read.
  if (target.kind() != plat::ValueKind::String || target.str().empty() || target.str() == "0" || !usesSerial_) return true;
  const plat::Value mine = CreatePrinterSerialNumber();
  return !mine.isNull() && mine.str() == target.str();
}

int32_t XUSBPrintPort::OpenInterface(const plat::usb::InterfaceRef& service, const plat::Value& product,
                                     const plat::Value& target) {
  ClearInterface();
  plat::Value deviceID;
  // The order matters: the ID must be read before the model can be compared, and that same step
  // sets usesSerial_, which the serial check relies on.
  if (OpenInterfaceAndCreateDeviceID(service, &deviceID) == 0 && MatchPrinterName(deviceID, product) &&
      MatchSerialNumber(target))
    return 0;
  CloseInterface();
  return kIoplexFailed;
}

int32_t XUSBPrintPort::OpenInterface(const plat::usb::InterfaceRef& service, plat::Value* deviceID, plat::Value* serial) {
  return usb_access::SerialOpen::Run(*this, &XUSBPrintPort::usesSerial_, deviceID, serial,
                                     [&](plat::Value* id) { return OpenInterfaceAndCreateDeviceID(service, id); });
}

plat::usb::InterfaceRef XUSBPrintPort::Open1Time(const plat::Value& product, const plat::Value& target) {
  OVMasterPort master("IOUSBInterface");
  // On success the port keeps the matched interface and the service is returned as well. An abort
  // is looked at after each service that failed.
  while (auto service = master.GetService()) {
    if (OpenInterface(service, product, target) == 0) return service;
    if (IsAbortInterface()) break;
  }
  return nullptr;
}

int32_t XUSBPrintPort::Open_address(const plat::Value& product, const plat::Value& target, uint32_t ticks, int setting,
                                    bool* packetModeFlag) {
  // Clears an abort left from before, so only one given after this point ends the search.
  InitParameter();
  packetMode_ = false;
  session_.reset();
  setting_ = setting;
  exitFlagSwitch_ = true;
  const uint32_t start = XTickCount();
  uint32_t lastFailure = 0;
  bool attempted = false;
  int32_t result = kIoplexFailed;
  for (;;) {
    if (!attempted || XTickCount() - lastFailure >= kAttemptTicks) {
      attempted = true;
      if (auto found = Open1Time(product, target)) {
        // Kept for type 7 alone, so that Open_session can later adopt the same service without a
        // new search.
        if (packetType_ == 7) session_ = found;
        result = 0;
        break;
      }
      CloseInterface();
      // Taken after the attempt, so even a slow pass over the bus is followed by a full wait
      // before the next.
      lastFailure = XTickCount();
    }
    if (IsAbortInterface() || (cancel_ && cancel_->IsCanceled() == 1) || ticks == 0 || XTickCount() - start > ticks)
      break;
    OVSleep(50);
  }
  exitFlagSwitch_ = false;
  if (packetModeFlag) *packetModeFlag = packetMode_;
  return result;
}

int32_t XUSBPrintPort::Open_session(plat::usb::InterfaceRef* session) {
  if (!session || !*session) return kIoplexFailed;
  // Copied first because session may point at this port's own session_, as
  // GetMultiInterfaceSession hands it out, and the reset would empty it.
  const plat::usb::InterfaceRef service = *session;
  session_.reset();
  plat::Value deviceID;
  if (OpenInterfaceAndCreateDeviceID(service, &deviceID) != 0 || packetType_ != 7) {
    Close();
    return kIoplexFailed;
  }
  session_ = service;
  return 0;
}

int32_t XUSBPrintPort::Close() {
  CloseInterface();
  session_.reset();
  return 0;
}

// The pointer leads into this port, so it must not be used after the port is gone, and Close
// empties what it points at.
plat::usb::InterfaceRef* XUSBPrintPort::GetMultiInterfaceSession() { return session_ ? &session_ : nullptr; }

int32_t XUSBPrintPort::GetInfo(_IOMInfo* info) {
  if (!info || !IsActiveInterface()) return kIoplexFailed;
  std::memset(info, 0, sizeof *info);
  info->ioType = 1;
  info->reverse = static_cast<int16_t>(reverseChannel_);
  info->packetType = packetType_;
  // The product ID fills the first two bytes of specific in the machine's own byte order; the rest
  // stays 0 from the memset.
  std::memcpy(info->specific, &productID_, sizeof productID_);
  return 0;
}

int32_t XUSBPrintPort::ExclusiveOpen(uint32_t ticks) {
  const int32_t r = XUSBBasePort::ExclusiveOpen(ticks);
  // The bridge registers are written after each successful open, and their result becomes the
  // result of the open.
  if (r == 0 && bridge_) return USS725Initialize();
  return r;
}

int32_t XUSBPrintPort::SendSoftResetCommand() {
  if (avoidSoftReset_) return 0;
  // Request 2 is the printer class soft reset. softResetType_ is 0x23 for product 1 and 0x21 for
  // others, which differ in the recipient bits.
  const int32_t r = SendUSBDeviceRequest(softResetType_, 2, 0, interfaceNumber_, nullptr, nullptr);
  if (r != 0) return r;
  return bridge_ ? USS725PrinterReset() : 0;
}

int32_t XUSBPrintPort::Abort(bool write, bool read, bool reset) {
  AbortInterface(write, read);
  // The pipes are aborted before the reset goes out over the control pipe. Without an open
  // interface the reset is left out, and the result is 0 either way.
  if (reset && IsOpenedInterface()) SendSoftResetCommand();
  return 0;
}

int32_t XUSBPrintPort::SendGetCentoroStatusCommand(unsigned char* status) {
  if (!status) return kIoplexFailed;
  // The answer to this class request is a single status byte.
  uint16_t n = 1;
  return SendUSBDeviceRequest(0xA1, 1, 0, interfaceNumber_, status, &n);
}

int32_t XUSBPrintPort::MakeUSBList(XUSBListCallBack callback, void* context) {
  InitParameter();
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    plat::Value deviceID, serial;
    const int32_t r = OpenInterface(service, &deviceID, &serial);
    // Copied now because the next service overwrites these members. The interface is closed before
    // the callback runs, so the callback does not find it held by this port.
    const uint16_t reverse = reverseChannel_, packet = packetType_;
    CloseInterface();
    if (r != 0 || deviceID.isNull()) continue;
    const plat::Value model = ModelOf(deviceID);
    if (model.isNull()) continue;
    const IoplexAddress address = IoplexAddressCreate(kIoplexNativeUSB, model, serial);
    if (address.isNull()) continue;
    // The result lives for one turn of the loop, so a callback must copy what it wants to keep. A
    // device that cannot be opened or has no model text is skipped and the listing goes on.
    MakeXUSBBasePortListCallBackResult result{kIoplexNativeUSB, address, reverse, packet, deviceID, {}, 0};
    if (callback) callback(context, &result);
  }
  return 0;
}

// ---- vendor port ----

XUSBVendorPort::XUSBVendorPort(XUSBConfigCache** cache, CancelInterface* cancel) : XUSBBasePort(cache), cancel_(cancel) {}
XUSBVendorPort::~XUSBVendorPort() { XUSBVendorPort::Close(); }

// Three rules in order: a wanted product must match exactly, else a scanner list must contain the
// product, else the base rule decides. With a list set, a product missing from it is refused even
// if the base rule would take it.
int32_t XUSBVendorPort::CheckSupportProductID(uint16_t p) {
  if (wantedProduct_ != 0) return p == wantedProduct_ ? 0 : -1;
  if (scannerList_) {
    for (const plat::Value& entry : scannerList_->items()) {
      const plat::Value name = entry.get("InfoScannerName");
      const plat::Value pid = entry.get("InfoProductID");
      if (name.kind() != plat::ValueKind::String || pid.kind() != plat::ValueKind::String) continue;
      // The list holds the product ID as hexadecimal text, so "0801" matches 0x801.
      if (HexCFStringToUInt(pid) == p) {
        scannerName_ = name;
        productText_ = pid;
        return 0;
      }
    }
    return -1;
  }
  return XUSBBasePort::CheckSupportProductID(p);
}

plat::usb::InterfaceRef XUSBVendorPort::Open1Time_LocationID(uint32_t id) {
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    if (IsAbortInterface() || (cancel_ && cancel_->IsCanceled() == 1)) break;
    uint32_t location = 0;
    // Class 0xFF marks a vendor-specific interface. The location is compared after the open, since
    // GetLocationID reads it from the adopted interface.
    if (OpenInterface(service, 0xFF, 0xAA, 0x01) == 0 && GetLocationID(&location) == 0 && location == id) return service;
    CloseInterface();
  }
  return nullptr;
}

plat::usb::InterfaceRef XUSBVendorPort::Open1Time_ProductID(uint16_t product) {
  // CheckSupportProductID reads this during the loop. The loop leaves by break, not return, so the
  // reset below is reached on each path and later searches are not narrowed. A product of 0 sets
  // no filter.
  wantedProduct_ = product;
  plat::usb::InterfaceRef found;
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    if (IsAbortInterface() || (cancel_ && cancel_->IsCanceled() == 1)) break;
    if (OpenInterface(service, 0xFF, 0xAA, 0x01) == 0) {
      found = service;
      break;
    }
  }
  wantedProduct_ = 0;
  return found;
}

int32_t XUSBVendorPort::Open_key(int kind, uint32_t param, uint32_t ticks) {
  InitParameter();
  const uint32_t start = XTickCount();
  uint32_t lastFailure = 0;
  bool attempted = false;
  for (;;) {
    if (!attempted || XTickCount() - lastFailure >= kAttemptTicks) {
      attempted = true;
      // Kind 1 searches by location and 2 by product; param is cut to 16 bits for the latter. Any
      // other kind finds nothing and fails once the ticks run out.
      const auto found = kind == 1 ? Open1Time_LocationID(param)
                                   : kind == 2 ? Open1Time_ProductID(static_cast<uint16_t>(param)) : nullptr;
      if (found) return 0;
      CloseInterface();
      lastFailure = XTickCount();
    }
    if (IsAbortInterface() || (cancel_ && cancel_->IsCanceled() == 1) || ticks == 0 || XTickCount() - start > ticks)
      return kIoplexFailed;
    OVSleep(50);
  }
}

int32_t XUSBVendorPort::Close() {
  // After a transfer error the pipes are aborted and their stalls cleared while the interface is
  // still open, since AbortInterface skips them once it is closed.
  if (IsErrorInterface()) AbortInterface(true, true);
  return CloseInterface();
}

int32_t XUSBVendorPort::GetInfo(_IOMInfo* info) {
  if (!info || !IsActiveInterface()) return kIoplexFailed;
  std::memset(info, 0, sizeof *info);
  info->ioType = 1;
  // Fixed answers: this port reads no device ID from which to work them out.
  info->reverse = 1;
  info->packetType = 7;
  std::memcpy(info->specific, &productID_, sizeof productID_);
  return 0;
}

int32_t XUSBVendorPort::MakeUSBScanner(const plat::Value& dictionary, XUSBListCallBack callback, void* context) {
  const plat::Value list = dictionary.get("InfoScannerList");
  if (list.kind() != plat::ValueKind::Array || list.size() == 0) return 0;
  // Points at a local value, so it must be set back to null before the function returns. While it
  // is set, the product check accepts listed scanners and fills in their names.
  scannerList_ = &list;
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    // Emptied for each service, so one that fails before the product check cannot be listed under
    // the name of the scanner before it.
    scannerName_ = productText_ = {};
    const int32_t r = OpenInterface(service, 0xFF, 0xAA, 0x01);
    const uint16_t product = productID_;
    CloseInterface();
    if (r != 0 || scannerName_.isNull() || productText_.isNull()) continue;
    const IoplexAddress address = XUSBCreateScannerAddress(scannerName_, productText_);
    if (address.isNull()) continue;
    MakeXUSBBasePortListCallBackResult result{kIoplexNativeUSBScanner, address, 0, 0, {}, scannerName_, product};
    if (callback) callback(context, &result);
  }
  scannerList_ = nullptr;
  scannerName_ = productText_ = {};
  return 0;
}

// ---- the pair ----

XUSBPort::XUSBPort(CancelInterface* cancel) : print_(&cache_, cancel), vendor_(&cache_, cancel) {}

XUSBPort::~XUSBPort() {
  Close();
  // Both ports use this cache without owning it, so the pair frees it after closing them.
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
}

// Type 7 devices use two interfaces: the vendor port carries control and the printer port data.
// For the other types one printer port does both. The two pointers stay null unless everything
// succeeded.
int32_t XUSBPort::Open_address(const plat::Value& product, const plat::Value& target, int setting, uint32_t ticks,
                               XUSBBasePort** control, XUSBBasePort** data) {
  if (!control || !data) return kIoplexFailed;
  *control = *data = nullptr;
  needOrvekExit_ = needD4Exit_ = false;
  // Dropped before and after each open, so a descriptor is shared between the two ports within one
  // open but not carried over to a device attached later.
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  bool packetMode = false;
  int32_t r = print_.Open_address(product, target, ticks, setting, &packetMode);
  if (r == 0) {
    _IOMInfo info{};
    print_.GetInfo(&info);
    if (print_.PacketType() == 7) {
      needD4Exit_ = true;
      uint32_t location = 0;
      r = print_.GetLocationID(&location);
      // The location ties the two ports to the same physical device when several alike are
      // attached. The vendor search gets the full ticks again, so the whole open can take longer
      // than the caller's limit.
      if (r == 0) r = vendor_.Open_locationID(location, ticks);
      if (r == 0) r = vendor_.ExclusiveOpen(ticks);
      if (r == 0) {
        *control = &vendor_;
        *data = &print_;
      }
    } else {
      // Can be true even when the type now reads 1: a type 5 device opened with setting 1 still
      // counts, because the flag was taken before the override.
      needOrvekExit_ = packetMode;
      r = print_.ExclusiveOpen(ticks);
      if (r == 0) *control = *data = &print_;
    }
  }
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  return r;
}

int32_t XUSBPort::Open_session(plat::usb::InterfaceRef* session, uint32_t ticks, XUSBBasePort** control,
                               XUSBBasePort** data) {
  if (!control || !data) return kIoplexFailed;
  *control = *data = nullptr;
  needD4Exit_ = false;
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  // Accepts type 7 devices alone, but uses the printer port for control and data alike; the vendor
  // port is not touched.
  int32_t r = print_.Open_session(session);
  if (r == 0) r = print_.ExclusiveOpen(ticks);
  if (r == 0) *control = *data = &print_;
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  return r;
}

int32_t XUSBPort::OpenByKey(int kind, uint32_t param, uint32_t ticks, XUSBBasePort** control, XUSBBasePort** data) {
  needD4Exit_ = true;
  if (!control || !data) return kIoplexFailed;
  *control = *data = nullptr;
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  // The printer port takes no part: the vendor port serves both roles, found by location or
  // product.
  int32_t r = vendor_.Open_key(kind, param, ticks);
  if (r == 0) r = vendor_.ExclusiveOpen(ticks);
  if (r == 0) *control = *data = &vendor_;
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  return r;
}

int32_t XUSBPort::Open_locationID(uint32_t id, uint32_t ticks, XUSBBasePort** c, XUSBBasePort** d) {
  return OpenByKey(1, id, ticks, c, d);
}
int32_t XUSBPort::Open_productID(uint16_t product, uint32_t ticks, XUSBBasePort** c, XUSBBasePort** d) {
  return OpenByKey(2, product, ticks, c, d);
}

int32_t XUSBPort::Close() {
  print_.Close();
  vendor_.Close();
  return 0;
}

int32_t XUSBPort::QueryPacketType(const plat::Value& product, const plat::Value& target, uint32_t ticks, uint16_t* type) {
  if (!type) return kIoplexFailed;
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  bool packetMode = false;
  // Setting 0 keeps the detected type from being overridden. The interface is not opened for
  // transfers, both ports are closed afterwards, and *type is written on success alone.
  int32_t r = print_.Open_address(product, target, ticks, 0, &packetMode);
  _IOMInfo info{};
  if (r == 0) r = print_.GetInfo(&info);
  if (r == 0) *type = info.packetType;
  print_.Close();
  vendor_.Close();
  XUSBBasePort::ReleaseConfigDescriptorCache(&cache_);
  return r;
}

int32_t XUSBPort::Write(XUSBBasePort* port, const void* data, long* length) {
  // The port is one of the two pointers an open gave out, so the caller chooses control or data by
  // which it passes.
  return port ? port->Write(data, length) : kIoplexFailed;
}
int32_t XUSBPort::Read(XUSBBasePort* port, void* data, long* length) { return port ? port->Read(data, length) : kIoplexFailed; }
int32_t XUSBPort::GetInfo(_IOMInfo* info) { return print_.GetInfo(info); }
uint32_t XUSBPort::GetKXD4DDSSize() { return print_.GetKXD4DDSSize(); }
