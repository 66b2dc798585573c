// What the printer port and the channel stack's interface ports do alike on an open USB
// interface: the standard descriptor requests, the configuration descriptor read in full,
// the serial-number text, the alternate setting, the bulk pipes and one bulk transfer.
// Each port keeps its own product-ID rule, retries and error answers.
// Private to ioplex_usb: OVUSBPort (usb_port.cpp) and XUSBBasePort/XUSBPrintPort
// (usb_interface_port.cpp) call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ioplex/plugin_interfaces.h"
#include "plat/usb.h"
#include "plat/value.h"

namespace usb_access {

// A port's own control request: type, request, value, index, data, *length.
using DeviceRequest = std::function<int32_t(uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t*)>;

int32_t GetDeviceDescriptor(const DeviceRequest& request, uint8_t* descriptor18);
int32_t GetStringDescriptor(const DeviceRequest& request, uint8_t index, uint8_t* buffer, uint16_t* length);
int32_t GetConfigurationDescriptor(const DeviceRequest& request, uint8_t* buffer, uint16_t* length);
// The whole configuration descriptor (its 9-byte head first, then the total it gives);
// empty when it could not be read. Only the bytes that came are kept.
std::vector<uint8_t> ReadConfigurationDescriptor(const DeviceRequest& request);
// The device's serial-number string, or null when it has none or it could not be read.
plat::Value ReadSerialNumber(const DeviceRequest& request);

// The open that also answers the serial number: the port's open (which reads the device
// ID and learns the product), then, when the product uses serial numbers (asked after the
// open) and the device descriptor names one, the serial text. On a failure the interface is
// closed again and both answers are null. Ports make it a friend: it calls their own steps.
struct SerialOpen {
  template <class Port, class Open>
  static int32_t Run(Port& port, bool Port::*usesSerial, plat::Value* deviceID, plat::Value* serial, Open&& open) {
    if (!deviceID || !serial) return kIoplexParamErr;
    *deviceID = {};
    *serial = {};
    int32_t r = open(deviceID);
    if (r == 0 && port.*usesSerial) {
      uint8_t d[18];
      if (port.GetDeviceDescriptor(d) != 0) {
        r = kIoplexFailed;
      } else if (d[16] != 0) {
        *serial = port.CreatePrinterSerialNumber();
        if (serial->isNull()) r = kIoplexFailed;
      }
    }
    if (r != 0) {
      port.CloseInterface();
      *deviceID = {};
      *serial = {};
    }
    return r;
  }
};

// Takes the port's interface out under its lock (so an abort from another thread sees none),
// then closes it when it was opened. Always 0.
int32_t CloseInterface(std::mutex& lock, plat::usb::InterfaceRef& interface, std::atomic<bool>& opened);

// Switches to alternate when another one is current.
int32_t SelectAlternate(const plat::usb::InterfaceRef& itf, uint8_t alternate);
// The interface's bulk IN and OUT pipes; 0 when both were found.
int32_t FindBulkPipes(const plat::usb::InterfaceRef& itf, uint8_t* readPipe, uint8_t* writePipe);
// One bulk transfer: ms 0 without timed means no limit. The bus's result; on success a read
// sets *length to the count received. The caller checked its arguments.
int32_t BulkTransfer(const plat::usb::InterfaceRef& itf, uint8_t pipe, bool write, void* data, long* length, long ms,
                     bool timed);

}  // namespace usb_access
