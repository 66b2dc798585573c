// The simulated printer's USB cable, and what the printing system does when a USB printer
// appears: it adds a usb:// queue for it (through the real lpadmin, to the server CUPS_SERVER
// names). A knob leaves the queue out, so the set-up's own add-printer road runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "plat/clock.h"
#include "plat/usb_sim.h"
#include "usb_printer/usb_printer.h"

namespace ovsim {

struct UsbQueue {
  std::string name;  // "KX-100_USB"
  std::string uri;   // "usb://Orvek/KX-100"
  std::string ppd;   // the driver file whose NickName is the make and model
};

class UsbPrinterPlug {
 public:
  UsbPrinterPlug(std::shared_ptr<plat::usb::SimBus> bus, std::shared_ptr<SimUsbPrinter> printer,
                 std::optional<UsbQueue> queue);
  // Puts the printer on the bus, then adds its queue unless that is left out; false when
  // lpadmin failed (the printer is on the bus all the same).
  bool plugIn();
  void unplug();
  bool pluggedIn() const { return plugged_; }
  void setAddsQueue(bool on) { addsQueue_ = on; }

 private:
  std::shared_ptr<plat::usb::SimBus> bus_;
  std::shared_ptr<SimUsbPrinter> printer_;
  std::optional<UsbQueue> queue_;
  bool plugged_ = false, addsQueue_ = true;
};

// A bus that plugs the printer in `delay` after the first time anyone looks at it (the USB
// screen's first poll), on the main run loop.
std::shared_ptr<plat::usb::Bus> plugAfterFirstLook(std::shared_ptr<plat::usb::SimBus> bus,
                                                   std::shared_ptr<UsbPrinterPlug> plug, plat::Duration delay);

}  // namespace ovsim
