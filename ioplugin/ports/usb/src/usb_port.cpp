/*
 * Finds a supported printer on the USB bus, claims its interface and moves data over its bulk
 * pipes, and can also query or list printers without a job. Open walks the bus in repeated passes;
 * each interface is identified by OpenInterfaceGetPortInfo, matched by model and serial number,
 * and only then opened exclusively and given its pipes. Control requests go through
 * SendUSBDeviceRequest, which needs a loaded interface but not an opened one, so identification
 * comes before the claim. Abort may come from another thread: the interface reference is copied
 * under a mutex, and the waiting loops poll abort_.
 */
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "ioplex/cf_helpers.h"
#include "ioplex/ticks.h"
#include "ioplex/usb/master_port.h"
#include "ioplex/usb/usb_port.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/text_encoding.h"
#include "usb_interface_access.h"

namespace {
// Both limits go with each control request made by SendUSBDeviceRequest.
constexpr uint32_t kControlNoDataMs = 5000;
constexpr uint32_t kControlCompletionMs = 10000;
// Pause between attempts. The timeout setters count 60 ticks to a second, so this is one second.
constexpr uint32_t kRetryTicks = 60;
}  // namespace

// One node per device, keyed by deviceKey, so that several interfaces of one device share a single
// read. Nodes stay put while the list grows, so a pointer to bytes holds until ClearConfigCache.
struct OVUSBPort::ConfigCache {
  ConfigCache* next;
  uint32_t device;
  std::vector<uint8_t> bytes;
};

OVUSBPort::OVUSBPort(CancelInterface* cancel) : cancel_(cancel) {}

OVUSBPort::~OVUSBPort() {
  CloseInterface();
  ClearConfigCache();
}

// Hands out a copy taken under the lock. Callers keep that copy for the whole operation instead of
// reading interface_ twice, since another thread may close the port in between.
plat::usb::InterfaceRef OVUSBPort::Interface() const {
  std::lock_guard lk(interfaceMutex_);
  return interface_;
}

// Forgets what was learned about the last printer, and also lifts a sticky ioError_ and an earlier
// abort_. The timeouts and the avoid flags are settings and survive.
void OVUSBPort::ResetDeviceState() {
  reverseChannel_ = 1;
  softResetRecipient_ = 1;
  packetType_ = productID_ = interfaceNumber_ = bidirectionalAlternate_ = 0;
  ddsSize_ = 0;
  severalAlternates_ = usesSerialNumber_ = bridge_ = false;
  writePipe_ = readPipe_ = 0;
  ioError_ = 0;
  abort_ = false;
  cancelExclusiveOpen_ = false;
  found_ = false;
}

void OVUSBPort::ClearConfigCache() {
  while (cache_) {
    ConfigCache* next = cache_->next;
    delete cache_;
    cache_ = next;
  }
}

int32_t OVUSBPort::SendUSBDeviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                                        uint16_t* length) {
  const auto itf = Interface();
  if (!itf) return kIoplexFailed;
  return itf->deviceRequest(type, request, value, index, data, length, kControlNoDataMs, kControlCompletionMs);
}

// The lambda captures this and looks up the interface on each call, so it must not outlive the
// port and it follows whichever interface is loaded at that moment.
std::function<int32_t(uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t*)> OVUSBPort::Requests() {
  return [this](uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t* length) {
    return SendUSBDeviceRequest(type, request, value, index, data, length);
  };
}

int32_t OVUSBPort::GetDeviceDescriptor(uint8_t* d) { return usb_access::GetDeviceDescriptor(Requests(), d); }

int32_t OVUSBPort::GetStringDescriptor(uint8_t index, uint8_t* buffer, uint16_t* length) {
  return usb_access::GetStringDescriptor(Requests(), index, buffer, length);
}

int32_t OVUSBPort::GetConfigurationDescriptor(uint8_t* buffer, uint16_t* length) {
  return usb_access::GetConfigurationDescriptor(Requests(), buffer, length);
}

int32_t OVUSBPort::SendGetDeviceIDCommand(uint8_t* buffer, uint16_t* length) {
  // The index carries the interface in its high byte and the alternate setting in its low byte:
  // interface 1 with alternate 2 gives 258 (0x0102). CountAlternates must therefore have run
  // first.
  return SendUSBDeviceRequest(0xA1, 0, 0, static_cast<uint16_t>(interfaceNumber_ * 256 + bidirectionalAlternate_),
                              buffer, length);
}

int32_t OVUSBPort::SendGetCentoroStatusCommand(unsigned char* status) {
  if (!status) return kIoplexFailed;
  uint16_t n = 1;
  return SendUSBDeviceRequest(0xA1, 1, 0, interfaceNumber_, status, &n);
}

int32_t OVUSBPort::SendSoftResetCommand() {
  // Reports success without sending anything, so callers need not know that the reset is switched
  // off.
  if (avoidSoftReset_) return 0;
  // Product 1 takes the request with recipient 3 in the low bits, the others with recipient 1, the
  // interface.
  const uint8_t type = productID_ == 1 ? 0x23 : 0x21;
  const int32_t r = SendUSBDeviceRequest(type, 2, 0, interfaceNumber_, nullptr, nullptr);
  if (r != 0) return r;
  // The bridge is reset only after the printer accepted its own reset, and the bridge's result
  // then becomes the answer.
  return bridge_ ? USS725PrinterReset() : 0;
}

int32_t OVUSBPort::USS725SetRegister(uint8_t reg, uint8_t value) {
  // Register and value share one 16-bit word: register 3 with value 5 is sent as 0x0305.
  return SendUSBDeviceRequest(0x40, 4, static_cast<uint16_t>(reg * 256 + value), 0, nullptr, nullptr);
}

int32_t OVUSBPort::USS725Initialize() {
  return USS725InitializeWith([this](uint8_t reg, uint8_t value) { return USS725SetRegister(reg, value); });
}

int32_t OVUSBPort::USS725PrinterReset() {
  return USS725PrinterResetWith([this](uint8_t reg, uint8_t value) { return USS725SetRegister(reg, value); });
}

// The configuration descriptor of the loaded interface's device, read once per walk.
const std::vector<uint8_t>* OVUSBPort::ConfigDescriptor() {
  const auto itf = Interface();
  if (!itf) return nullptr;
  const uint32_t key = itf->info().deviceKey;
  for (ConfigCache* c = cache_; c; c = c->next)
    if (c->device == key) return &c->bytes;
  std::vector<uint8_t> bytes = usb_access::ReadConfigurationDescriptor(Requests());
  // A failed read is not remembered, so the next interface of the same device tries again.
  if (bytes.empty()) return nullptr;
  auto* entry = new (std::nothrow) ConfigCache{cache_, key, std::move(bytes)};
  if (!entry) return nullptr;
  cache_ = entry;
  return &entry->bytes;
}

int OVUSBPort::CountAlternates(uint16_t interfaceNumber) {
  const std::vector<uint8_t>* config = ConfigDescriptor();
  if (!config) return 0;
  uint16_t alt = 0;
  // Class 7, subclass 1, protocol 2 is the bidirectional printer interface of the USB printer
  // class. A return of 0 means either no such alternate or no readable descriptor.
  const int n = CountAlternateInterface(config->data(), config->size(), interfaceNumber, 7, 1, 2, &alt);
  if (n > 0) bidirectionalAlternate_ = alt;
  return n;
}

int32_t OVUSBPort::CreateDeviceID(plat::Value* out) {
  return ReadUSBDeviceID([this](uint8_t* b, uint16_t* n) { return SendGetDeviceIDCommand(b, n); }, out);
}

// Loads the interface and fills in the per-printer fields without claiming the device. The order
// matters: the product decides the quirks, and the interface number and alternate must be known
// before the device ID request is built from them. On failure the interface stays loaded, so the
// caller has to call CloseInterface.
int32_t OVUSBPort::OpenInterfaceGetPortInfo(const plat::usb::InterfaceRef& service, plat::Value* deviceID) {
  {
    std::lock_guard lk(interfaceMutex_);
    interface_ = service;
  }
  interfaceOpen_ = false;
  if (!service) return kIoplexFailed;
  const plat::usb::InterfaceInfo info = service->info();
  if (info.vendorID != OVUSBVendorID()) return kIoplexFailed;
  productID_ = info.productID;
  if (!CheckSupportProductID(productID_)) return kIoplexFailed;
  bridge_ = productID_ == 2 || productID_ == 4 || productID_ == 6;
  softResetRecipient_ = productID_ == 1 ? 3 : 1;
  reverseChannel_ = productID_ == 3 ? 0 : 1;
  // Products 2 and 5 upwards give true; 1, 3 and 4 give false.
  usesSerialNumber_ = productID_ > 4 || productID_ == 2;
  interfaceNumber_ = info.interfaceNumber;
  const int alternates = CountAlternates(interfaceNumber_);
  if (alternates == 0) return kIoplexFailed;
  severalAlternates_ = alternates > 1;
  if (CreateDeviceID(deviceID) != 0) return kIoplexFailed;
  int flags = 0;
  packetType_ = GetUSBPacketType(*deviceID, productID_, &flags);
  ddsSize_ = GetKXD4DDSSizeFromDeviceID(*deviceID);
  // Packet type 7 is accepted only with bit 0 of flags set. The ID is cleared as well, so a caller
  // looking only at it sees no printer.
  if (packetType_ == 7 && !(flags & 1)) {
    *deviceID = {};
    return kIoplexFailed;
  }
  return 0;
}

bool OVUSBPort::MatchPrinterName(const plat::Value& deviceID, const plat::Value& model) {
  if (model.kind() != plat::ValueKind::String) return false;
  const plat::Value v = DeviceIDCreateValueList(deviceID, plat::Value::string("MDL:"), plat::Value::string("MODEL:"));
  return !v.isNull() && v.str() == model.str();
}

plat::Value OVUSBPort::CreatePrinterSerialNumber() { return usb_access::ReadSerialNumber(Requests()); }

bool OVUSBPort::MatchSerialNumber(const plat::Value& serial) {
  // Without a usable serial number to look for, the model match alone decides.
  if (serial.kind() != plat::ValueKind::String || serial.str().empty() || serial.str() == "0") return true;
  // These two products match whatever serial is asked for, and no request is sent to them.
  if (productID_ == 1 || productID_ == 4) return true;
  const plat::Value mine = CreatePrinterSerialNumber();
  return !mine.isNull() && mine.str() == serial.str();
}

int32_t OVUSBPort::CloseInterface() {
  return usb_access::CloseInterface(interfaceMutex_, interface_, interfaceOpen_);
}

// Retries the open until it succeeds, a limit passes or somebody cancels. A device held by another
// client is limited by arbitrationTicks_, where 0 means no time limit; other errors have the fixed
// limit below.
int32_t OVUSBPort::ExclusiveOpen() {
  if (abort_) return kIoplexCancelled;
  const auto itf = Interface();
  if (!itf) return kIoplexFailed;
  const uint32_t start = XTickCount();
  int tries = 0;
  for (;;) {
    const int32_t r = itf->open();
    ++tries;
    if (r == 0) {
      interfaceOpen_ = true;
      return 0;
    }
    // The cancel object is consulted only after a failed attempt, and the open error is returned
    // rather than kIoplexCancelled.
    if (cancel_ && cancel_->IsCanceled() == 1) return r;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ticks.
    const uint32_t elapsed = XTickCount() - start;
    if (r == kIOReturnExclusiveAccess) {
      // Both conditions are needed. If attempts fail at once they fall near ticks 0, 60, 120 and
      // 180, and the fourth gives up; if each takes 100 ticks, the second ends at 260 but a third
      // is still made.
      if ((arbitrationTicks_ != 0 && elapsed >= arbitrationTicks_) || avoidExclusiveRetry_) return r;
    } else if (elapsed >= 180 && tries >= 3) {
      return r;
    }
    const uint32_t waitFrom = XTickCount();
    while (XTickCount() - waitFrom < kRetryTicks) {
      if (abort_ || cancelExclusiveOpen_) {
        // Turns the narrower cancel into a full abort, so that Open1Time and Open stop too instead
        // of trying further interfaces.
        abort_ = true;
        return kIoplexCancelled;
      }
      OVSleep(50);
    }
  }
}

int32_t OVUSBPort::OpenInterface(const plat::usb::InterfaceRef& service, const plat::Value& model,
                                 const plat::Value& serial) {
  plat::Value deviceID;
  int32_t r = model.isNull() ? kIoplexFailed : OpenInterfaceGetPortInfo(service, &deviceID);
  // Matching comes before ExclusiveOpen, so a printer that was not asked for is never claimed.
  if (r == 0 && !(MatchPrinterName(deviceID, model) && MatchSerialNumber(serial))) r = kIoplexFailed;
  if (r != 0) {
    CloseInterface();
    return r;
  }
  // Set on the match, before the open can fail: Open uses it to tell an absent printer from one
  // that is present but not usable.
  found_ = true;
  deviceID_ = deviceID;
  r = ExclusiveOpen();
  const auto itf = Interface();
  // Endpoints belong to an alternate setting, so it has to be selected before the pipes are looked
  // up.
  if (r == 0 && severalAlternates_) r = usb_access::SelectAlternate(itf, static_cast<uint8_t>(bidirectionalAlternate_));
  if (r == 0 && bridge_) r = USS725Initialize();
  if (r == 0) {
    uint8_t in = 0, out = 0;
    r = usb_access::FindBulkPipes(itf, &in, &out);
    readPipe_ = in;
    writePipe_ = out;
    if (r != 0) r = kIoplexFailed;
  }
  if (r != 0) {
    CloseInterface();
    deviceID_ = {};
  }
  return r;
}

int32_t OVUSBPort::Open1Time(const plat::Value& model, const plat::Value& serial) {
  // Cleared before and after the walk, so a descriptor never carries over to a later pass, when
  // other devices may be attached.
  ClearConfigCache();
  int32_t result = kIoplexFailed;
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    result = OpenInterface(service, model, serial);
    // Exclusive access means the right printer was found but is in use, so the walk ends. Other
    // failures move on to the next interface and count as kIoplexFailed.
    if (result == 0 || result == kIOReturnExclusiveAccess || abort_) break;
    result = kIoplexFailed;
  }
  ClearConfigCache();
  return result;
}

int32_t OVUSBPort::Open(const plat::Value& model, const plat::Value& serial) {
  CloseInterface();
  ResetDeviceState();
  deviceID_ = {};
  const uint32_t start = XTickCount();
  for (int pass = 0;; ++pass) {
    found_ = false;
    const int32_t r = Open1Time(model, serial);
    // An abort that arrives after a successful open does not turn the success into a cancel.
    if (r == 0 || r == kIOReturnExclusiveAccess || avoidExclusiveRetry_ || abort_) return abort_ && r != 0 ? kIoplexCancelled : r;
    if (cancel_ && cancel_->IsCanceled() == 1) return r;
    // A first pass that matched nothing gets a second one whatever the search limit. With
    // searchTicks_ at -1, an absent printer is looked for twice, while one that matched but failed
    // ends the search at once. Zero searches without a time limit.
    if (!(pass == 0 && !found_)) {
      if (searchTicks_ < 0) return r;
      if (searchTicks_ > 0 && XTickCount() - start > static_cast<uint32_t>(searchTicks_)) return r;
    }
    const uint32_t waitFrom = XTickCount();
    while (XTickCount() - waitFrom < kRetryTicks && !abort_) OVSleep(50);
    if (abort_) return kIoplexCancelled;
  }
}

int32_t OVUSBPort::Query(const plat::Value& model, const plat::Value& serial, _IOMInfo* info) {
  CloseInterface();
  ResetDeviceState();
  ClearConfigCache();
  int32_t result = kIoplexFailed;
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    plat::Value deviceID;
    if (!model.isNull() && OpenInterfaceGetPortInfo(service, &deviceID) == 0 && MatchPrinterName(deviceID, model) &&
        MatchSerialNumber(serial)) {
      // GetInfo refuses when no interface is loaded, so it has to run before CloseInterface. The
      // device is not opened exclusively for a query.
      result = GetInfo(info);
      CloseInterface();
      break;
    }
    CloseInterface();
  }
  ClearConfigCache();
  return result == 0 ? 0 : kIoplexFailed;
}

int32_t OVUSBPort::Close() { return CloseInterface(); }

int32_t OVUSBPort::GetInfo(_IOMInfo* info) {
  if (!info || !Interface()) return kIoplexFailed;
  std::memset(info, 0, sizeof *info);
  info->ioType = 1;
  info->reverse = static_cast<int16_t>(reverseChannel_);
  info->packetType = packetType_;
  info->flag = 0;
  // The product ID goes in as raw bytes in the machine's own order.
  std::memcpy(info->specific, &productID_, sizeof productID_);
  return 0;
}

int32_t OVUSBPort::Abort(unsigned char softReset) {
  // Set first, so that a thread waiting in ExclusiveOpen or Open sees it even when there is no
  // open interface to act on. It stays set until ResetDeviceState.
  abort_ = true;
  const auto itf = Interface();  // our own reference: a Close meanwhile cannot free it
  if (itf && interfaceOpen_) {
    for (uint8_t pipe : {writePipe_.load(), readPipe_.load()}) {
      if (!pipe) continue;
      itf->abortPipe(pipe);
      itf->clearPipeStallBothEnds(pipe);
    }
    if (softReset == 1) SendSoftResetCommand();
  }
  return 0;
}

// Common path of the four plain and timed calls. A refused call leaves *length alone, while a
// failed transfer sets it to 0 and latches ioError_, after which transfers are refused until
// ResetDeviceState.
int32_t OVUSBPort::Transfer(bool write, void* data, long* length, long ms, bool timed) {
  const int32_t refusal = write ? kOVUSBWriteError : kOVUSBReadError;
  const uint8_t pipe = write ? writePipe_.load() : readPipe_.load();
  const auto itf = Interface();
  if (!data || !length || *length <= 0 || static_cast<unsigned long long>(*length) > UINT32_MAX || !itf || !pipe ||
      ioError_ != 0 || !interfaceOpen_)
    return refusal;
  if (usb_access::BulkTransfer(itf, pipe, write, data, length, ms, timed) != 0) {
    ioError_ = -1;
    *length = 0;
    return refusal;
  }
  return 0;
}

int32_t OVUSBPort::Write(const void* data, long* length) { return Transfer(true, const_cast<void*>(data), length, 0, false); }
int32_t OVUSBPort::Read(void* data, long* length) { return Transfer(false, data, length, 0, false); }
// The length is a copy here, so the caller learns success or failure but not how much was sent.
int32_t OVUSBPort::WriteWithTimeout(const void* data, long length, long ms) {
  return Transfer(true, const_cast<void*>(data), &length, ms, true);
}
int32_t OVUSBPort::ReadWithTimeout(void* data, long* length, long ms) { return Transfer(false, data, length, ms, true); }

// Makes one read and hands over what came. Unlike other errors, a timeout is a normal end: it
// answers 0 with the bytes received so far, possibly none, and does not latch ioError_.
int32_t OVUSBPort::ReadAvailable(void* data, long* length, long ms) {
  const uint8_t pipe = readPipe_.load();
  const auto itf = Interface();
  if (!data || !length || *length <= 0 || static_cast<unsigned long long>(*length) > UINT32_MAX || !itf || !pipe ||
      ioError_ != 0 || !interfaceOpen_)
    return kOVUSBReadError;
  uint32_t n = static_cast<uint32_t>(*length);
  // A wait of zero or less becomes 1 ms.
  const int32_t r = itf->bulkRead(pipe, data, &n, static_cast<uint32_t>(ms > 0 ? ms : 1));
  if (r != 0 && r != plat::usb::kTimeout) {
    ioError_ = -1;
    *length = 0;
    return kOVUSBReadError;
  }
  *length = std::min<long>(n, *length);
  return 0;
}

// Writes a two-byte, high byte first length that counts itself, then the text in Mac Roman. A text
// of 300 bytes gives 302, stored as 0x01 0x2E. No terminating zero is promised when the text fills
// the buffer exactly.
int32_t OVUSBPort::GetDeviceID(char* buffer, long* length) {
  if (!buffer || !length || *length <= 2 || !Interface() || deviceID_.isNull()) return kIoplexFailed;
  std::memset(buffer, 0, static_cast<size_t>(*length));
  const auto text = plat::utf8ToMacRoman(deviceID_.str());
  if (!text || *length < static_cast<long>(text->size()) + 2 || text->size() + 2 > 0xFFFF) {
    *length = 0;
    return kIoplexFailed;
  }
  const size_t n = text->size() + 2;
  buffer[0] = static_cast<char>(n >> 8);
  buffer[1] = static_cast<char>(n);
  std::memcpy(buffer + 2, text->data(), text->size());
  *length = static_cast<long>(n);
  return 0;
}

int32_t OVUSBPort::GetLocationID(uint32_t* id) {
  const auto itf = Interface();
  if (!id || !itf || !interfaceOpen_ || ioError_ != 0) return kIoplexFailed;
  *id = itf->info().locationID;
  return 0;
}

// A positive limit is at least 350 ticks: 5 seconds would be 300 and becomes 350, 10 seconds gives
// 600. Zero removes the limit in ExclusiveOpen. The cap of 0x3FFFFFF keeps the product within 32
// unsigned bits.
int32_t OVUSBPort::SetArbitrationTimeout(long seconds) {
  if (seconds < 0)
    arbitrationTicks_ = 350;
  else if (seconds == 0)
    arbitrationTicks_ = 0;
  else
    arbitrationTicks_ = static_cast<uint32_t>(std::max<long>(std::min<long>(seconds, 0x3FFFFFF) * 60, 350));
  return 0;
}

int32_t OVUSBPort::SetSearchIOObjectTimeout(long seconds) {
  // The smaller cap is needed because searchTicks_ is signed: 0x1FFFFFF times 60 is 2013265860,
  // still below the 32-bit maximum.
  searchTicks_ = seconds < 0 ? -1 : static_cast<int32_t>(std::min<long>(seconds, 0x1FFFFFF) * 60);
  return 0;
}

int32_t OVUSBPort::OpenInterface(const plat::usb::InterfaceRef& service, plat::Value* deviceID, plat::Value* serial) {
  // usesSerialNumber_ is passed as a member pointer, not as a value, because the lambda is what
  // sets it for this interface.
  return usb_access::SerialOpen::Run(*this, &OVUSBPort::usesSerialNumber_, deviceID, serial,
                                     [&](plat::Value* id) { return OpenInterfaceGetPortInfo(service, id); });
}

// Walks all interfaces and reports the printers it can identify. It uses the port's own state, so
// a printer open on this port is closed first. The answer is 0 even if nothing was listed.
int32_t OVUSBPort::MakeUSBList(OVMakeUSBListCallBack callback, void* context) {
  CloseInterface();
  ResetDeviceState();
  ClearConfigCache();
  OVMasterPort master("IOUSBInterface");
  while (auto service = master.GetService()) {
    plat::Value deviceID, serial;
    const int32_t r = OpenInterface(service, &deviceID, &serial);
    // Taken while the fields still describe this printer; the next interface overwrites them.
    const uint16_t reverse = reverseChannel_, packet = packetType_;
    CloseInterface();
    if (r != 0 || deviceID.isNull()) continue;
    const plat::Value model =
        DeviceIDCreateValueList(deviceID, plat::Value::string("MDL:"), plat::Value::string("MODEL:"));
    if (model.isNull()) continue;
    // The serial number finds the printer again on open and is never changed: a printer whose
    // serial number cannot travel in a result is left out.
    if (serial.kind() == plat::ValueKind::String && !plat::isPlistText(serial.str())) {
      static std::atomic<bool> logged{false};
      // exchange lets the message through once per process, however many printers or listings
      // follow.
      if (!logged.exchange(true)) plat::logError("USB: a printer whose serial number is not valid text is not listed");
      continue;
    }
    IoplexAddress address = IoplexAddressCreate(kIoplexNativeUSB, model, serial);
    if (address.isNull()) continue;
    // The result lives on the stack, so the callback may use the pointer only until it returns.
    _MakeUSBListCallBackResult result{address, reverse, packet, 0, deviceID};
    if (callback) callback(context, &result);
  }
  ClearConfigCache();
  return 0;
}
