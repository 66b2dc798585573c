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
#include "kxd4_printer_setup.h"
#include "module_link.h"
#include "usb_iomodule/usb_iomodule.h"

namespace kxd4test {

// Kind 1 over the module stand-in with its reads bounded at 100 ms.
struct Kxd4Connection : usb_test::ModuleLink<IoplexHUSBKXD4, ovsim::SimKxd4Printer> {
  explicit Kxd4Connection(std::shared_ptr<ovsim::SimKxd4Printer> p, const char* attribute = "04")
      : ModuleLink(std::move(p), 1, attribute, 100) {}
  // Once in remote mode the printer reports on its own, as the real one does.
  int32_t Open(uint32_t flags = 0) {
    const int32_t r = ModuleLink::Open(flags);
    if (r != -99) printer->setStatusInterval(std::chrono::milliseconds(500));
    return r;
  }
  int32_t WriteAll(const Bytes& data, size_t piece = 1 << 20) { return ModuleLink::WriteAll(data, piece); }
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
};

}  // namespace kxd4test
