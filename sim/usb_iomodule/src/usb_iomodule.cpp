/*
 * Runs a USB printer behind a C-style table of procs. The constructor fills the table and takes
 * the model and serial from the address; Open then looks through the bus for a printer-class
 * interface whose device ID matches and stores it for the other entries. The procs receive the
 * module as a bare pointer, and exceptions become -1 before they reach the caller. mutex_ guards
 * the stored interface, but transfers run on a copied reference with the lock released, so KillIO
 * and Close can act while a read is waiting.
 */
#include "usb_iomodule/usb_iomodule.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/usb/usb_port.h"

namespace ovsim {

namespace {

// Gives the attribute name with the common prefix cut off. A null or unreadable key gives an empty
// name, which matches no attribute and so ends as not supported.
std::string KeyName(PlatRef key) {
  char text[256] = {};
  if (!key || !PlatStringGetUTF8(key, text, sizeof text)) return {};
  std::string s(text);
  const std::string prefix = kIoplexAttributePrefix;
  if (s.compare(0, prefix.size(), prefix) == 0) s.erase(0, prefix.size());
  return s;
}

// The key carries its colon and counts only at the start of a field, so the same letters inside
// another value are passed over. In "MFG:ORVEK;MDL:Model 100;" the key "MDL:" is found at 10 and
// the value runs from 14 to the next ';'. A last field without ';' runs to the end of the string.
std::string ValueOf(const std::string& deviceID, const std::string& key) {
  size_t at = 0;
  while ((at = deviceID.find(key, at)) != std::string::npos) {
    if (at == 0 || deviceID[at - 1] == ';') {
      const size_t from = at + key.size();
      return deviceID.substr(from, deviceID.find(';', from) - from);
    }
    ++at;
  }
  return {};
}

// The entries are noexcept, so an exception that got past this point would end the process.
template <typename F>
int32_t Guarded(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return -1;
  }
}

}  // namespace

UsbIOModule::UsbIOModule(PlatRef addressData) {
  table_.Open = OpenEntry;
  table_.Read = ReadEntry;
  table_.Write = WriteEntry;
  table_.Status = StatusEntry;
  table_.GetAttribute = GetAttributeEntry;
  table_.SetAttribute = SetAttributeEntry;
  table_.Close = CloseEntry;
  const IoplexAddress address = IoplexAddressCreateFromDataRef(plat::Value::share(addressData));
  model_ = std::string(IoplexAddressCopyValue(address, "Product").str());
  serial_ = std::string(IoplexAddressCopyValue(address, "Target").str());
}

UsbIOModule::~UsbIOModule() {
  // This must come before the magic is cleared: CloseEntry goes through From, which would refuse
  // the module and leave the interface open.
  CloseEntry(this);
  magic_ = 0;
}

UsbIOModule* UsbIOModule::From(void* c) {
  auto* m = static_cast<UsbIOModule*>(c);
  return m && m->magic_ == kMagic ? m : nullptr;
}

plat::usb::InterfaceRef UsbIOModule::Current() {
  std::lock_guard lk(mutex_);
  return interface_;
}

int32_t UsbIOModule::Open() {
  for (const auto& itf : plat::usb::bus().interfaces()) {
    const auto info = itf->info();
    if (info.interfaceClass != 7) continue;
    std::vector<uint8_t> id(1024);
    uint16_t n = static_cast<uint16_t>(id.size());
    // GET_DEVICE_ID takes the interface number in the high byte of the index, so interface 1 asks
    // with 0x0100. A printer that fails the request is passed over and the search goes on.
    if (itf->deviceRequest(0xA1, 0, 0, static_cast<uint16_t>(info.interfaceNumber << 8), id.data(), &n, 5000, 10000) != 0)
      continue;
    const plat::Value text = CreateDeviceIDCFString(id.data(), n);
    const std::string deviceID(text.str());
    std::string model = ValueOf(deviceID, "MDL:");
    if (model.empty()) model = ValueOf(deviceID, "MODEL:");
    if (model != model_) continue;
    // An empty serial or "0" accepts the first printer of the right model.
    if (!serial_.empty() && serial_ != "0") {
      uint8_t d[18] = {};
      uint16_t dn = sizeof d;
      // Byte 16 of the device descriptor is the index of the serial-number string. Zero means the
      // printer has none, so it cannot match a wanted serial.
      if (itf->deviceRequest(0x80, 6, 0x0100, 0, d, &dn, 5000, 10000) != 0 || dn < 18 || d[16] == 0) continue;
      uint8_t s[256] = {};
      uint16_t sn = sizeof s;
      // A string descriptor is asked for by type 3 and index, so index 3 gives 0x0303; 0x0409 is
      // US English.
      if (itf->deviceRequest(0x80, 6, static_cast<uint16_t>(0x0300 + d[16]), 0x0409, s, &sn, 5000, 10000) != 0) continue;
      if (CreateUSBStringDescripterCFString(s, sn).str() != serial_) continue;
    }
    const int32_t r = itf->open();
    // A matching printer that cannot be opened ends the search with its own error; later matches
    // are not tried.
    if (r != 0) return r;
    uint8_t count = 0;
    itf->pipeCount(&count);
    uint8_t out = 0, in = 0;
    // If a direction has several bulk pipes, the last one is kept.
    for (uint8_t p = 1; p <= count; ++p) {
      plat::usb::PipeInfo pipe;
      if (itf->pipeProperties(p, &pipe) != 0 || pipe.transferType != plat::usb::kTransferBulk) continue;
      (pipe.direction == plat::usb::kDirectionIn ? in : out) = p;
    }
    // The interface is already open here, so it has to be closed before giving up.
    if (!in || !out) {
      itf->close();
      return -1;
    }
    // The fields are stored only after every check has passed, so a failed Open leaves them as
    // they were.
    std::lock_guard lk(mutex_);
    interface_ = itf;
    deviceID_ = deviceID;
    productID_ = info.productID;
    interfaceNumber_ = info.interfaceNumber;
    out_ = out;
    in_ = in;
    return 0;
  }
  return -1;
}

int32_t UsbIOModule::OpenEntry(void* c) noexcept {
  return Guarded([&] { return From(c) ? From(c)->Open() : -1; });
}

int32_t UsbIOModule::ReadEntry(void* c, void* buffer, uint32_t* length, uint8_t*) noexcept {
  return Guarded([&]() -> int32_t {
    UsbIOModule* m = From(c);
    if (!m || !length) return -1;
    const auto itf = m->Current();
    if (!itf) return kIoplexModuleReadFailed;
    const int32_t r = itf->bulkRead(m->in_, buffer, length, m->readTimeoutMs_);
    if (r == plat::usb::kTimeout) return 0;  // nothing arrived: 0 bytes
    return r == 0 ? 0 : kIoplexModuleReadFailed;
  });
}

int32_t UsbIOModule::WriteEntry(void* c, const void* buffer, uint32_t* length, uint8_t) noexcept {
  return Guarded([&]() -> int32_t {
    UsbIOModule* m = From(c);
    if (!m || !length) return -1;
    const auto itf = m->Current();
    if (!itf) return kIoplexModuleWriteFailed;
    uint32_t done = 0;
    const uint32_t piece = m->writePiece_.load();
    // With a piece of 4096 and 10000 bytes asked, 4096 are sent at most and the caller has to send
    // the rest. The length is rewritten on failure too.
    const uint32_t asked = piece ? std::min(*length, piece) : *length;
    const int32_t r = itf->bulkWrite(m->out_, buffer, asked, &done, 0);
    *length = done;
    return r == 0 ? 0 : kIoplexModuleWriteFailed;
  });
}

int32_t UsbIOModule::StatusEntry(void*, void* status256) noexcept {
  if (status256) std::memset(status256, 0, 256);
  return kIoplexAttributeNotSupported;
}

int32_t UsbIOModule::GetAttributeEntry(void* c, PlatRef key, void* slot) noexcept {
  return Guarded([&]() -> int32_t {
    UsbIOModule* m = From(c);
    if (!m || !slot) return -50;
    const std::string name = KeyName(key);
    // Needs no printer, so it is answered before Open as well.
    if (name == "ConnectionType") {
      *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(kIoplexConnectionTypeUSB);
      return 0;
    }
    if (name == "IOMInfo") {
      std::lock_guard lk(m->mutex_);
      if (!m->interface_) return -1;
      _IOMInfo info{};
      info.ioType = 1;
      info.reverse = 1;
      int flags = 0;
      // The call wants somewhere to put its flags; they are not used here.
      info.packetType = GetUSBPacketType(plat::Value::string(m->deviceID_), m->productID_, &flags);
      std::memcpy(info.specific, &m->productID_, sizeof m->productID_);
      *static_cast<_IOMInfo*>(slot) = info;
      return 0;
    }
    if (name == "GetKXD4DDSSize") {
      std::lock_guard lk(m->mutex_);
      if (!m->interface_) return -1;
      *static_cast<uint32_t*>(slot) = GetKXD4DDSSizeFromDeviceID(plat::Value::string(m->deviceID_));
      return 0;
    }
    if (name == "GetLocationID") {
      std::lock_guard lk(m->mutex_);
      if (!m->interface_) return -1;
      *static_cast<uint32_t*>(slot) = m->interface_->info().locationID;
      return 0;
    }
    return kIoplexAttributeNotSupported;
  });
}

int32_t UsbIOModule::SetAttributeEntry(void* c, PlatRef key, const void*) noexcept {
  return Guarded([&]() -> int32_t {
    UsbIOModule* m = From(c);
    if (!m) return -1;
    const std::string name = KeyName(key);
    const auto itf = m->Current();
    if (name == "KillIO") {
      ++m->kills_;
      // The aborts run without mutex_ held. With no interface open the kill is still counted and
      // reported as done.
      if (itf) {
        itf->abortPipe(m->out_);
        itf->abortPipe(m->in_);
      }
      return 0;
    }
    if (name == "USB D4Reset") {  // a 1284.4 handler resets the printer itself
      ++m->d4Resets_;
      return 0;
    }
    if (name == "USBIOMSoftReset") {
      ++m->softResets_;
      // SOFT_RESET of the printer class; its result is ignored, so the caller gets 0 even if the
      // printer refuses.
      if (itf) itf->deviceRequest(0x21, 2, 0, m->interfaceNumber_, nullptr, nullptr, 5000, 10000);
      return 0;
    }
    return kIoplexAttributeNotSupported;
  });
}

int32_t UsbIOModule::CloseEntry(void* c) noexcept {
  return Guarded([&]() -> int32_t {
    UsbIOModule* m = From(c);
    if (!m) return -1;
    plat::usb::InterfaceRef itf;
    {
      // The reference is taken out under the lock and closed outside it. A second Close finds
      // nothing and returns 0, so the destructor may follow an explicit Close.
      std::lock_guard lk(m->mutex_);
      itf = std::move(m->interface_);
      m->interface_.reset();
    }
    if (itf) itf->close();
    return 0;
  });
}

}  // namespace ovsim
