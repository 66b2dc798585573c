/*
 * Puts a simulated printer on a simulated bus, takes it off again, and runs lpadmin to give it a
 * queue. plugAfterFirstLook wraps the same bus, so that the first listing of its interfaces starts
 * a main-loop timer which later calls plugIn().
 */
#include "sim/usb_plug.h"

#include <cstdio>

#include "plat/process.h"
#include "plat/runloop.h"

namespace ovsim {

UsbPrinterPlug::UsbPrinterPlug(std::shared_ptr<plat::usb::SimBus> bus, std::shared_ptr<SimUsbPrinter> printer,
                               std::optional<UsbQueue> queue)
    : bus_(std::move(bus)), printer_(std::move(printer)), queue_(std::move(queue)) {}

bool UsbPrinterPlug::plugIn() {
  // A second call while plugged in does not add the printer to the bus twice, but it does run
  // lpadmin again.
  if (!plugged_) bus_->add(printer_);
  plugged_ = true;
  if (!addsQueue_ || !queue_) return true;
  plat::LaunchSpec spec;
  spec.path = "/usr/sbin/lpadmin";
  spec.args = {"-p", queue_->name, "-E", "-v", queue_->uri, "-P", queue_->ppd};
  auto p = plat::Process::startOnWorker(spec, {});
  if (!p.ok()) return false;
  p->waitFor();
  auto st = p->status();
  if (!st || !st->success()) {
    std::fprintf(stderr, "usb plug: lpadmin %s\n", st ? st->describe().c_str() : "did not end");
    return false;
  }
  return true;
}

void UsbPrinterPlug::unplug() {
  if (plugged_) bus_->remove(printer_);
  plugged_ = false;
}

namespace {
class FirstLookBus : public plat::usb::Bus {
 public:
  FirstLookBus(std::shared_ptr<plat::usb::SimBus> bus, std::shared_ptr<UsbPrinterPlug> plug, plat::Duration delay)
      : bus_(std::move(bus)), plug_(std::move(plug)), delay_(delay) {}
  std::string name() const override { return bus_->name(); }
  std::vector<plat::usb::InterfaceRef> interfaces() override {
    if (!looked_) {
      // Set before the timer is made, so repeated polls start one timer only.
      looked_ = true;
      // The timer holds a weak reference: if the plug is gone when the delay ends, nothing
      // happens.
      std::weak_ptr<UsbPrinterPlug> plug = plug_;
      plat::RunLoop::main().addTimer(delay_, [plug] {
        if (auto p = plug.lock()) p->plugIn();
      });
    }
    return bus_->interfaces();
  }

 private:
  std::shared_ptr<plat::usb::SimBus> bus_;
  std::shared_ptr<UsbPrinterPlug> plug_;
  plat::Duration delay_;
  bool looked_ = false;
};
}  // namespace

std::shared_ptr<plat::usb::Bus> plugAfterFirstLook(std::shared_ptr<plat::usb::SimBus> bus,
                                                   std::shared_ptr<UsbPrinterPlug> plug, plat::Duration delay) {
  return std::make_shared<FirstLookBus>(std::move(bus), std::move(plug), delay);
}

}  // namespace ovsim
