// The section with a private CUPS server, the simulated USB bus and the printing stand-ins.
#pragma once

#include <memory>

#include "private_cups.h"
#include "setup_fixture.h"
#include "sim/usb_plug.h"

class RoadTest : public PrinterSetupTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Loads the section and opens the sheet.
  void start();
  // Connection choice: pick the button with that tag and continue.
  void choose(int tag);
  void advance(double seconds);
  // Runs the loop until the outside program the section watches has ended (real time, bounded).
  void waitForExit(const int& pid);
  // The USB printer on the simulated bus; its plug adds the usb:// queue "KX100_USB" unless told not to.
  void makePrinter(bool addsQueue = true, const std::string& makeAndModel = "KX-100");
  std::string writeTestPage();

  static std::unique_ptr<PrivateCups> cups_;
  std::shared_ptr<plat::usb::SimBus> bus_;
  std::shared_ptr<ovsim::UsbPrinterPlug> plug_;
};
