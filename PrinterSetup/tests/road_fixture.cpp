/*
 * Gives each test a private CUPS server and a new simulated USB bus, then drives the section
 * through its screens. The server lives for the whole suite, so TearDown clears its queues and
 * jobs, while SetUp replaces the bus. Settings must be made between SetUp and start, because load
 * writes them into the installer app. makePrinter needs the bus from SetUp, and choose needs the
 * section that start loads.
 */
#include "road_fixture.h"

#include <unistd.h>

#include <cstdlib>

#include "Printer.h"
#include "ov/wizard/settings.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"

std::unique_ptr<PrivateCups> RoadTest::cups_;

void RoadTest::SetUpTestSuite() {
  if (PrivateCups::available()) cups_ = std::make_unique<PrivateCups>();
}

void RoadTest::TearDownTestSuite() { cups_.reset(); }

void RoadTest::SetUp() {
  PrinterSetupTest::SetUp();
  // The skip leaves SetUp here, yet GoogleTest still runs TearDown, which is why TearDown tests
  // cups_ for null.
  if (!cups_ || !cups_->ready()) GTEST_SKIP() << "no private cupsd";
  ::setenv("CUPS_SERVER", cups_->socket().c_str(), 1);
  ::setenv("HOME", (cups_->dir() + "/home").c_str(), 1);
  ::setenv("OV_PRINTER_BROWSER", OV_SIM_PRINTER_BROWSER, 1);
  ::unsetenv("OV_SIM_BROWSER_QUEUES");
  // The internet probe is refused at once.
  ov::wizardSettings().probeUrl = "http://127.0.0.1:9/";
  bus_ = std::make_shared<plat::usb::SimBus>();
  plat::usb::useBus(bus_);
  info("NetworkInstallation", "1");
  info("ProductID", "256");
  info("Yes", "Yes");
  info("No", "No");
  info("PrintQueueTitle", "No print queue");
  info("PrintQueueMessage", "Add the print queue again?");
  info("PrintQueueTitle2", "No fax queue");
  info("PrintQueueMessage2", "Add the fax queue again?");
  info("OrvekDriverTitle", "Another driver");
  info("OrvekDriverMessage", "Add the queue with the maker's driver?");
}

void RoadTest::TearDown() {
  plat::usb::useBus(nullptr);
  plug_.reset();
  if (cups_) {
    cups_->removeAllQueues();
    cups_->clearUsbJobs();
    (void)plat::removeTree(cups_->dir() + "/home/.cups");  // lpoptions' own defaults
  }
  ::unsetenv("CUPS_SERVER");
  ::unsetenv("OV_PRINTER_BROWSER");
  ::unsetenv("OV_SIM_BROWSER_QUEUES");
  PrinterSetupTest::TearDown();
}

void RoadTest::start() {
  ASSERT_NO_FATAL_FAILURE(load());
  section_->setupStart(section_->setupStartButton.get());
}

void RoadTest::choose(int tag) {
  plat::ui::Button* b = tag == 0 ? section_->wifiButton.get() : tag == 1 ? section_->usbButton.get()
                                                                         : section_->ethernetButton.get();
  ASSERT_TRUE(b);
  b->setState(plat::ui::kStateOn);
  section_->pickUSBorNetwork(b);
  section_->nextFromUSBorNetwork(section_->nextUsbNetButton.get());
}

void RoadTest::advance(double seconds) {
  plat::RunLoop::main().runFor(std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(seconds)));
}

void RoadTest::waitForExit(const int& pid) {
  // pid is a reference, so a change made by a handler inside runFor ends the loop. The 5 ms sleeps
  // add up to about 5 s at most, after which it returns without failing the test.
  for (int i = 0; i < 1000 && pid != 0; ++i) {
    plat::RunLoop::main().runFor(std::chrono::milliseconds(1));
    ::usleep(5000);
  }
}

void RoadTest::makePrinter(bool addsQueue, const std::string& makeAndModel) {
  ovsim::UsbPrinterSetup setup;
  setup.vendorID = Printer::kVendorID;
  // Same number as the ProductID setting in SetUp; change both together.
  setup.productID = 256;
  auto printer = std::make_shared<ovsim::SimUsbPrinter>(setup);
  plug_ = std::make_shared<ovsim::UsbPrinterPlug>(
      bus_, printer, ovsim::UsbQueue{"KX100_USB", "usb://Orvek/KX-100", cups_->ppd(makeAndModel)});
  plug_->setAddsQueue(addsQueue);
}

std::string RoadTest::writeTestPage() {
  std::string page = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n";
  // The explicit length of 12 keeps the leading zero byte; without it the string would end there
  // and add nothing.
  page += std::string("\0\x01\xFF\x1B%-12345X", 12);
  page += "\ntrailer\n<<>>\n%%EOF\n";
  std::string path = root_ + "/Installer/Orvek Installer.app/Contents/Resources/TestPage.pdf";
  EXPECT_TRUE(plat::writeFileAtomic(path, page).ok());
  return page;
}
