// The demo installer: the product's program, with the demo's USB printer on a simulated bus
// when run-demo asks for it. The printer is plugged in a few seconds after the USB screen
// first looks for it, and its plug adds the usb:// queue to the demo's own print server, as
// the printing system does for a newly plugged USB printer.
//   OV_DEMO_USB_PRINTER   the printer's driver file (its NickName is the make and model); unset: no printer
//   OV_DEMO_USB_DELAY_S   seconds from the first look to the plug (default 3)
//   OV_LOG_FILE           the log goes there only, not between the terminal's screens
// In the desktop front end (OV_FRONT_END=qt), OV_DEMO_DRIVER_FD lets a test drive the window
// (desktop_driver.h).
#include <cstdlib>
#include <string>

#include "ov/host/application_main.h"
#include "plat/log.h"
#include "plat/usb_sim.h"
#include "sim/usb_plug.h"

#ifdef OV_DESKTOP_FRONT_END
#include "desktop_driver.h"
#include "plat/ui/qt_front_end.h"
#endif

namespace {
void plugTheDemoPrinter() {
  const char* ppd = std::getenv("OV_DEMO_USB_PRINTER");
  if (!ppd || !*ppd) return;
  int delay = 3;
  if (const char* d = std::getenv("OV_DEMO_USB_DELAY_S")) delay = std::atoi(d);
  ovsim::UsbPrinterSetup setup;
  setup.vendorID = 0x3A41;
  setup.productID = 256;
  setup.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:KX-100;CLS:PRINTER;";
  auto bus = std::make_shared<plat::usb::SimBus>();
  auto plug = std::make_shared<ovsim::UsbPrinterPlug>(bus, std::make_shared<ovsim::SimUsbPrinter>(setup),
                                                      ovsim::UsbQueue{"KX100_USB", "usb://Orvek/KX-100", ppd});
  // The bus keeps the plug; both live as long as the program.
  static std::shared_ptr<ovsim::UsbPrinterPlug> keep = plug;
  plat::usb::useBus(ovsim::plugAfterFirstLook(bus, plug, std::chrono::seconds(delay)));
}
}  // namespace

int main(int argc, char** argv) {
  // With a log file (run-demo names one under the demo root) the log stays out of the screens.
  if (const char* log = std::getenv("OV_LOG_FILE"); log && *log) plat::setLogToStderr(false);
  plugTheDemoPrinter();
#ifdef OV_DESKTOP_FRONT_END
  // The installer's own desktop front end, as its main passes it.
  return ov::OVApplicationMain(argc, argv, [](int& c, char** v) -> std::shared_ptr<void> {
    auto fe = std::make_shared<plat::ui::QtFrontEnd>(c, v);
    fe->start();
    ovdemo::startDesktopDriver(*fe);
    return fe;
  });
#else
  return ov::OVApplicationMain(argc, argv);
#endif
}
