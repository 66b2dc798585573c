// A KXD4 printer on the simulated bus, the USB I/O module stand-in and a link manager over
// them, with the KXD4 handler: what the handler's tests start from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usbkxd4/usb_kxd4_handler.h"
#include "usb_iomodule/usb_iomodule.h"
#include "kxd4_printer_setup.h"

namespace kxd4test {

struct Kxd4Connection {
  explicit Kxd4Connection(std::shared_ptr<ovsim::SimKxd4Printer> p, const char* attribute = "04")
      : printer(std::move(p)) {
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(100);
    plat::Value attr = attribute ? plat::Value::string(attribute) : plat::Value();
    lm = std::make_unique<IoplexHLM>(1, address.node(), module->context(), module->table(),
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), attr.node(), nullptr);
  }
  ~Kxd4Connection() {
    handler.reset();
    if (lm) lm->Close();
    lm.reset();
    module.reset();
    plat::usb::useBus(nullptr);
  }
  // Once in remote mode the printer reports on its own, as the real one does.
  int32_t Open(uint32_t flags = 0) {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return -99;
    handler = std::make_unique<IoplexHUSBKXD4>(lm.get(), &descriptor);
    const int32_t r = handler->Open(flags);
    printer->setStatusInterval(std::chrono::milliseconds(500));
    return r;
  }
  int32_t WriteAll(const Bytes& data, size_t piece = 1 << 20) {
    size_t done = 0;
    for (int i = 0; i < 100000 && done < data.size(); ++i) {
      long n = static_cast<long>(std::min(piece, data.size() - done));
      const int32_t r = handler->Write(reinterpret_cast<const char*>(data.data() + done), &n);
      done += static_cast<size_t>(n);
      if (r != 0 && r != 1) return r;
    }
    for (int i = 0; i < 10000; ++i) {
      const int32_t r = handler->Flush(0);
      if (r != 1) return r;
    }
    return -98;
  }
  int32_t KXD4Write(const std::string& message) {
    IoplexXPrnKXD4Record r{const_cast<char*>(message.data()), static_cast<long>(message.size())};
    return handler->IOCTL(10, reinterpret_cast<intptr_t>(&r));
  }
  // The next reply message, or the IOCTL's answer as text ("#-108").
  std::string KXD4Read(long capacity = 256) {
    std::string buffer(static_cast<size_t>(capacity), '\0');
    IoplexXPrnKXD4Record r{buffer.data(), capacity};
    const int32_t answer = handler->IOCTL(11, reinterpret_cast<intptr_t>(&r));
    if (answer != 0) return "#" + std::to_string(answer);
    return buffer.substr(0, static_cast<size_t>(r.length));
  }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimKxd4Printer> printer;
  plat::Value address;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<IoplexHUSBKXD4> handler;
};

}  // namespace kxd4test
