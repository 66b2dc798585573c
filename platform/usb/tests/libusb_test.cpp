// The libusb bus on this machine: it starts (or says why not) and lists what is there.
// CI machines have no USB printer; the test says so rather than failing.
#include <gtest/gtest.h>

#include <iostream>

#include "plat/usb.h"

TEST(LibusbBus, EnumeratesAndSaysWhatItFound) {
  auto bus = plat::usb::libusbBus();
  ASSERT_TRUE(bus);
  EXPECT_EQ(bus->name(), "libusb");
  const auto interfaces = bus->interfaces();
  int printers = 0;
  for (const auto& i : interfaces) {
    const auto info = i->info();
    if (info.interfaceClass == 7) ++printers;
  }
  std::cout << "libusb: " << interfaces.size() << " interfaces, " << printers << " printer interfaces"
            << (printers == 0 ? " (no USB printer on this machine)" : "") << "\n";
}

TEST(LibusbBus, ResultTexts) {
  EXPECT_EQ(plat::usb::resultText(plat::usb::kExclusiveAccess), "exclusive access");
  EXPECT_EQ(static_cast<uint32_t>(plat::usb::kExclusiveAccess), 0xE00002C5u);
}
