/*
 * Builds standard USB requests on a caller's request function and runs the pipe work on an
 * interface reference. Descriptor reads ask for a count, then trust only the count that came back,
 * and the serial number is reached through the device descriptor. For transfers, the alternate
 * setting is chosen first, then the bulk pipes are looked up, then data moves. Nothing is kept
 * here between calls; lock, interface and open flag belong to the port.
 */
#include "usb_interface_access.h"

#include <cstring>

#include "ioplex/usb/usb_port.h"

namespace usb_access {

int32_t GetDeviceDescriptor(const DeviceRequest& request, uint8_t* d) {
  uint16_t n = 18;
  const int32_t r = request(0x80, 6, 0x0100, 0, d, &n);
  // Clears the part that did not arrive: after 8 bytes the last 10 become 0. A caller testing byte
  // 16 then sees no serial number instead of stack leftovers.
  if (r == 0 && n < 18) std::memset(d + n, 0, 18 - n);
  return r;
}

int32_t GetStringDescriptor(const DeviceRequest& request, uint8_t index, uint8_t* buffer, uint16_t* length) {
  // The high byte 3 asks for a string descriptor and the low byte is its index, so index 2 sends
  // 0x0302. 0x0409 is the language ID for US English.
  return request(0x80, 6, static_cast<uint16_t>(0x0300 + index), 0x0409, buffer, length);
}

int32_t GetConfigurationDescriptor(const DeviceRequest& request, uint8_t* buffer, uint16_t* length) {
  return request(0x80, 6, 0x0200, 0, buffer, length);
}

std::vector<uint8_t> ReadConfigurationDescriptor(const DeviceRequest& request) {
  std::vector<uint8_t> bytes(9);
  uint16_t n = 9;
  if (GetConfigurationDescriptor(request, bytes.data(), &n) != 0 || n == 0) return {};
  bytes.resize(n);
  if (n >= 4) {
    // The total is little-endian in bytes 2 and 3, so 0x20 0x00 means 32 and calls for a second,
    // full read.
    const uint16_t total = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    if (n < total) {
      bytes.assign(static_cast<size_t>(total) + 8, 0);
      n = total;
      if (GetConfigurationDescriptor(request, bytes.data(), &n) != 0 || n == 0) return {};
      bytes.resize(n);  // the walk sees only what came
    }
  }
  return bytes;
}

plat::Value ReadSerialNumber(const DeviceRequest& request) {
  uint8_t d[18];
  if (GetDeviceDescriptor(request, d) != 0 || d[16] == 0) return {};
  uint8_t buffer[256] = {};
  uint16_t n = sizeof buffer;
  if (GetStringDescriptor(request, d[16], buffer, &n) != 0 || n == 0) return {};
  return CreateUSBStringDescripterCFString(buffer, n);
}

int32_t CloseInterface(std::mutex& lock, plat::usb::InterfaceRef& interface, std::atomic<bool>& opened) {
  plat::usb::InterfaceRef itf;
  {
    // The lock covers the hand-over alone; the close runs outside it, so a thread asking for the
    // interface does not wait on the bus.
    std::lock_guard lk(lock);
    itf = std::move(interface);
    interface.reset();
  }
  if (itf && opened) itf->close();
  opened = false;
  return 0;
}

int32_t SelectAlternate(const plat::usb::InterfaceRef& itf, uint8_t alternate) {
  uint8_t current = 0;
  int32_t r = itf->alternateSetting(&current);
  if (r == 0 && current != alternate) r = itf->setAlternateSetting(alternate);
  return r;
}

int32_t FindBulkPipes(const plat::usb::InterfaceRef& itf, uint8_t* readPipe, uint8_t* writePipe) {
  uint8_t count = 0;
  int32_t r = itf->pipeCount(&count);
  uint8_t in = 0, out = 0;
  // Pipe numbers start at 1, which lets 0 stand for not found. With several bulk pipes in one
  // direction the highest number wins, and a pipe whose properties cannot be read is passed over.
  for (uint8_t p = 1; r == 0 && p <= count; ++p) {
    plat::usb::PipeInfo info;
    if (itf->pipeProperties(p, &info) != 0 || info.transferType != plat::usb::kTransferBulk) continue;
    (info.direction == plat::usb::kDirectionIn ? in : out) = p;
  }
  if (r != 0) return r;
  *readPipe = in;
  *writePipe = out;
  return in && out ? 0 : -1;
}

int32_t BulkTransfer(const plat::usb::InterfaceRef& itf, uint8_t pipe, bool write, void* data, long* length, long ms,
                     bool timed) {
  // The bus takes 0 as no limit, so a timed call with ms of 0 or less is given 1 instead of
  // waiting for ever.
  const uint32_t timeout = timed ? static_cast<uint32_t>(ms > 0 ? ms : 1) : 0;
  uint32_t n = static_cast<uint32_t>(*length);
  if (write) {
    uint32_t done = 0;
    return itf->bulkWrite(pipe, data, n, &done, timeout);
  }
  const int32_t r = itf->bulkRead(pipe, data, &n, timeout);
  if (r == 0) *length = n;
  return r;
}

}  // namespace usb_access
