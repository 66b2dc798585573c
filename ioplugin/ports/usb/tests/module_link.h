// A printer on the simulated bus, the USB I/O module stand-in and a link manager over them,
// with a protocol handler opened on the link: what the USB handlers' tests start from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/ports/link_manager.h"
#include "plat/usb_sim.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

namespace usb_test {

template <typename Handler, typename Printer = ovsim::SimUsbPrinter>
struct ModuleLink {
  // Kind 5 reports into the status record, the other kinds through the error callback.
  ModuleLink(std::shared_ptr<Printer> p, long kind, const char* attribute, int readTimeoutMs)
      : printer(std::move(p)) {
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(readTimeoutMs);
    plat::Value attr = attribute ? plat::Value::string(attribute) : plat::Value();
    if (kind == 5) {
      lm = std::make_unique<IoplexHLM>(kind, address.node(), module->context(), module->table(), nullptr, &record,
                                       attr.node(), nullptr);
    } else {
      lm = std::make_unique<IoplexHLM>(kind, address.node(), module->context(), module->table(),
                                       ovsim::RecordingErrorCallback::Callback, callback.userData(), attr.node(),
                                       nullptr);
    }
  }
  ~ModuleLink() {
    handler.reset();
    if (lm) lm->Close();
    lm.reset();
    module.reset();
    plat::usb::useBus(nullptr);
  }
  // -99 when the link does not open.
  int32_t Open(uint32_t flags = 0) {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return -99;
    handler = std::make_unique<Handler>(lm.get(), &descriptor);
    return handler->Open(flags);
  }
  // Writes in pieces, calling again after 1, then flushes: the last answer, -98 when the
  // calls never end.
  int32_t WriteAll(const std::vector<uint8_t>& data, size_t piece) {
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

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<Printer> printer;
  plat::Value address;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  IoplexStatusRecord record{};
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<Handler> handler;
};

}  // namespace usb_test
