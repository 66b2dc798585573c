// A USB printer in IEEE 1284.4 mode on the simulated bus, the USB I/O module stand-in and a
// link manager over them: what every test of the 1284.4 link and handlers starts from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/d4/link_format.h"
#include "ioplex/ports/link_manager.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

namespace d4test {

using Bytes = std::vector<uint8_t>;
inline constexpr uint8_t kControlSocket = 0x02, kDataSocket = 0x40, kMIBSocket = 0x03;

inline Bytes Pattern(size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return b;
}

inline std::shared_ptr<ovsim::SimUsbPrinter> D4Printer() {
  ovsim::UsbPrinterSetup s;
  s.productID = 0x1200;
  s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC,D4;MDL:M;CLS:PRINTER;";
  auto p = std::make_shared<ovsim::SimUsbPrinter>(s);
  p->setD4Mode(true);
  return p;
}

// The messages the printer's command channel received, as their first two characters.
inline std::vector<std::string> CommandNames(ovsim::SimUsbPrinter& printer, uint8_t socket = kControlSocket) {
  std::vector<std::string> out;
  for (const auto& m : printer.d4().Messages(socket)) out.emplace_back(m.begin(), m.begin() + std::min<size_t>(2, m.size()));
  return out;
}

struct D4Connection {
  // kind 1 unless a status record is asked for (kind 5) or the kind is given.
  explicit D4Connection(std::shared_ptr<ovsim::SimUsbPrinter> p = D4Printer(), const char* attribute = nullptr,
                        bool statusRecord = false, long kind = 1)
      : printer(std::move(p)) {
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(100);
    plat::Value attr = attribute ? plat::Value::string(attribute) : plat::Value();
    lm = std::make_unique<IoplexHLM>(statusRecord ? 5 : kind, address.node(), module->context(), module->table(),
                                     statusRecord ? nullptr : ovsim::RecordingErrorCallback::Callback,
                                     statusRecord ? static_cast<void*>(&record) : callback.userData(), attr.node(), nullptr);
  }
  ~D4Connection() {
    if (lm) lm->Close();
    lm.reset();
    module.reset();
    plat::usb::useBus(nullptr);
  }
  bool OpenPort() { return lm->IsReady() && lm->Open(&descriptor) == 0; }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimUsbPrinter> printer;
  plat::Value address;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  IoplexStatusRecord record{};
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
};

}  // namespace d4test
