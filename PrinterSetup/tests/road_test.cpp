// The connection choice, the USB road on the virtual clock over the simulated bus, and the
// queue step against a private CUPS server.
#include <fstream>
#include <functional>

#include "ov/wizard/settings.h"
#include "plat/runloop.h"

#include "plat/ui/application.h"
#include "print_server.h"
#include "plat/ui/testing.h"
#include "road_fixture.h"
#include "sim/argv_record.h"

namespace ut = plat::ui::testing;
using plat::ui::Rect;

// --- Connection choice ---

TEST_F(RoadTest, ConnectionOrderPlacesTheButtons) {
  struct Case {
    const char* order;  // nullptr: absent
    const char* places;  // the buttons from place 1 on; the rest are hidden at (10, 10)
  };
  const Case cases[] = {{"EU", "EU"},   {"EW", "EW"},   {"EUW", "EUW"}, {"EWU", "EWU"}, {"UE", "UE"},
                        {"UW", "UW"},   {"UEW", "UEW"}, {"UWE", "UWE"}, {"WE", "WE"},   {"WU", "WU"},
                        {"WEU", "WEU"}, {"UWW", "WUE"}, {"eu", "WUE"},  {nullptr, "WUE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order ? c.order : "absent");
    TearDown();
    SetUp();
    if (c.order) info("ConnectionOrder", c.order);
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    const Rect place[3] = {s.wifiButton->frame(), s.usbButton->frame(), s.ethernetButton->frame()};
    s.prepareUSBorNetworkBtns();
    for (char b : std::string("WUE")) {
      auto& button = b == 'W' ? s.wifiButton : b == 'U' ? s.usbButton : s.ethernetButton;
      size_t at = std::string(c.places).find(b);
      if (at == std::string::npos) {
        EXPECT_TRUE(button->isHidden()) << b;
        EXPECT_EQ(button->frame().origin, (plat::ui::Point{10, 10})) << b;
      } else {
        EXPECT_FALSE(button->isHidden()) << b;
        EXPECT_EQ(button->frame(), place[at]) << b;
      }
    }
  }
}

TEST_F(RoadTest, ARetryResetsTheChoiceButDoesNotLayItOutAgain) {
  info("ConnectionOrder", "EWU");
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.prepareUSBorNetworkBtns();
  Rect wired = s.ethernetButton->frame(), usb = s.usbButton->frame();
  s.usbButton->setState(plat::ui::kStateOn);
  s.isRetry = true;
  s.prepareUSBorNetworkBtns();
  EXPECT_EQ(s.ethernetButton->frame(), wired);
  EXPECT_EQ(s.usbButton->frame(), usb);
  EXPECT_EQ(s.usbButton->state(), plat::ui::kStateOff);
  EXPECT_FALSE(s.nextUsbNetButton->isEnabled());
}

TEST_F(RoadTest, PickAndNextStartTheChosenRoad) {
  struct Case {
    const char* name;
    int tag;
    bool usbWait;
    const char* screen;
    int64_t option;
    bool netConnect;
  };
  const Case cases[] = {
      {"USB", 1, false, "usb1Screen", 1, false},
      {"USB with the cable wait", 1, true, "usbWaitScreen", 3, false},
      {"wired", 2, false, "firstAddENetScreen", 2, true},
      {"Wi-Fi", 0, false, "firstAddWiFiScreen", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.usbWait) info("USB_Wait", "1");
    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *section_;
    s.removeUSBQ = true;
    EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
    ASSERT_NO_FATAL_FAILURE(choose(c.tag));
    EXPECT_EQ(s.whichConn, c.tag);
    EXPECT_EQ(sheetScreen(), c.screen);
    EXPECT_EQ(screenOf(s.usbOrNetworkWindow), "usbOrNetworkScreen");
    EXPECT_EQ(s.screenLogger, (std::vector<int64_t>{0}));
    EXPECT_EQ(s.screenOption, (std::vector<int64_t>{c.option}));
    EXPECT_EQ(s.isNetConnect, c.netConnect);
    if (c.tag == 2) {
      EXPECT_FALSE(s.removeUSBQ);
    }
    expectHolderInvariant(c.name);
    // Back returns to the choice with the button off and continue disabled.
    if (c.tag == 1 && c.usbWait) {
      s.backFromUSBWait(nullptr);
      EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
      EXPECT_EQ(s.usbButton->state(), plat::ui::kStateOff);
      EXPECT_FALSE(s.nextUsbNetButton->isEnabled());
    }
  }
}

// --- USB road ---

TEST_F(RoadTest, PrinterPresentAtTheFirstTickMovesOnAndTheQueueWaitShowsTheTestPage) {
  info("TimeOut", "30");
  makePrinter();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(plug_->plugIn());  // the queue exists before the screen opens
  ASSERT_NO_FATAL_FAILURE(choose(1));
  auto& s = *section_;
  EXPECT_TRUE(s.backFromUSB1Button->isEnabled());
  EXPECT_TRUE(s.usbProgress->isAnimating());
  EXPECT_EQ(s.usbProgress->frame().origin, (plat::ui::Point{498, 279}));
  advance(0.15);
  EXPECT_EQ(s.usb1View->image().name, "USB_Found");
  EXPECT_FALSE(s.backFromUSB1Button->isEnabled());
  advance(2.8);
  EXPECT_EQ(sheetScreen(), "usb1Screen");  // the pause is 3 s
  advance(0.3);
  EXPECT_EQ(sheetScreen(), "usb1Screen");  // the queue wait ticks once a second
  advance(1.0);
  EXPECT_EQ(sheetScreen(), "printTestPageScreen");
  EXPECT_TRUE(s.isUSBQ);
  EXPECT_EQ(s.USBQ, "KX100_USB");
  EXPECT_TRUE(s.orvekQExist);
  EXPECT_TRUE(s.printTestPageButton->isDefaultButton());
  EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
  expectHolderInvariant("test page");
}

TEST_F(RoadTest, PluggedInDuringTheLongPhaseWithoutAQueueLeadsToAddPrinter) {
  info("QDetectTimeout", "3");
  makePrinter(false);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(choose(1));
  auto& s = *section_;
  advance(0.15);  // "TimeOut" absent: the long phase starts at the first tick
  EXPECT_EQ(s.usb1View->image().name, "USB_Wait");
  EXPECT_FALSE(s.backFromUSB1Button->isEnabled());
  EXPECT_TRUE(s.cancelUsbWifiButton->isEnabled());
  advance(60);
  EXPECT_EQ(sheetScreen(), "usb1Screen");
  plug_->plugIn();
  advance(0.15);
  EXPECT_FALSE(s.cancelUsbWifiButton->isEnabled());
  EXPECT_EQ(s.usb1View->image().name, "USB_Found");
  advance(3.0 + 2.5);
  EXPECT_EQ(sheetScreen(), "usb1Screen");  // still waiting for a queue
  advance(1.0);
  EXPECT_EQ(sheetScreen(), "addPrinterScreen");
  EXPECT_EQ(s.addPrinterView->image().name, "AddPrinter_05");
  EXPECT_TRUE(s.usbProgress->isHidden());
  expectHolderInvariant("add printer");
}

TEST_F(RoadTest, TheQueueWaitEndsAtTheTickAfterTheQueueAppears) {
  struct Case {
    const char* detect;  // "QDetectTimeout", nullptr: absent
    double appearsAfter;  // seconds after the wait starts; < 0: never
    double shownBy;
    const char* screen;
  };
  const Case cases[] = {{"10", 3.5, 4.0, "printTestPageScreen"}, {nullptr, -1, 10.0, "addPrinterScreen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    TearDown();
    SetUp();
    if (c.detect) info("QDetectTimeout", c.detect);
    ASSERT_NO_FATAL_FAILURE(load());
    section_->whichConn = 1;
    plat::ui::Application::shared().beginSheet(section_->setupPanelWindow, *section_->mainWindow());
    section_->show(section_->usb1Window);
    if (c.appearsAfter >= 0)
      plat::RunLoop::main().addTimer(std::chrono::milliseconds(static_cast<int>(c.appearsAfter * 1000)), [] {
        ASSERT_TRUE(cups_->addQueue("KX100_USB", "usb://Orvek/KX-100", "KX-100"));
      });
    section_->loadAddQueues();
    section_->setQueTimerForLeopard();
    advance(c.shownBy - 0.5);
    EXPECT_EQ(sheetScreen(), "usb1Screen");
    advance(0.6);
    EXPECT_EQ(sheetScreen(), c.screen);
  }
}

TEST_F(RoadTest, BackStopsThePollAndShowsTheChoiceAfterAFifthOfASecond) {
  info("TimeOut", "30");
  makePrinter();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(choose(1));
  auto& s = *section_;
  advance(0.5);
  s.backFromUSB1(s.backFromUSB1Button.get());
  EXPECT_FALSE(s.backFromUSB1Button->isEnabled());
  advance(0.15);
  EXPECT_EQ(sheetScreen(), "usb1Screen");
  advance(0.1);
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
  EXPECT_TRUE(s.screenLogger.empty());
  // The poll has ended: a printer plugged in now is not noticed.
  plug_->plugIn();
  advance(5);
  EXPECT_EQ(sheetScreen(), "usbOrNetworkScreen");
}

TEST_F(RoadTest, CancelShowsTheUSBFailureAndAUSBOnlyModelCannotGoBack) {
  info("NetworkInstallation", "0");
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  EXPECT_EQ(sheetScreen(), "usb1Screen");
  EXPECT_EQ(s.whichConn, 1);
  EXPECT_FALSE(s.backFromUSB1Button->isEnabled());
  advance(0.15);
  ASSERT_TRUE(s.cancelUsbWifiButton->isEnabled());
  s.cancelUSB(s.cancelUsbWifiButton.get());
  EXPECT_TRUE(s.stopTheSearch);
  EXPECT_TRUE(s.netSetupFailedWindow->isVisible());
  EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
  EXPECT_TRUE(s.retrySetupBtn->isEnabled());
}

// A control-panel model with no cable and no cableless option, on a 5 GHz network it cannot
// use: the wizard's typed network leads to the USB screen, and once the printer is found the
// sheet must still hold a screen to go on from.
TEST_F(RoadTest, TheTypedNetworkOn5GHzWithAPanelEndsOnTheSetUpScreen) {
  info("LCDPanelOption", "1");
  info("5G_WAC", "1");
  info("5G", "0");
  makePrinter();
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  ASSERT_FALSE(s.canDo5GHz);
  printerSetupGlobals().isNet5G = true;  // the computer's network
  auto press = [&](const OVPrinterSetup::ButtonPtr& b) {
    ASSERT_TRUE(b);
    ASSERT_TRUE(ut::press(*b).ok()) << b->identifier();
    expectHolderInvariant("after " + b->identifier());
  };
  ASSERT_NO_FATAL_FAILURE(press(s.wifiButton));
  ASSERT_NO_FATAL_FAILURE(press(s.nextUsbNetButton));
  ASSERT_NO_FATAL_FAILURE(press(s.firstWiFiButton));
  ASSERT_NO_FATAL_FAILURE(press(s.nextFirstAddWiFiButton));
  ASSERT_EQ(sheetScreen(), "knowYourNetworkScreen");
  ASSERT_NO_FATAL_FAILURE(press(s.wizContinueButton));
  ASSERT_EQ(sheetScreen(), "ssidScreen");
  ASSERT_TRUE(ut::typeInto(*s.ssidField, "Cottage").ok());
  s.nextfromSSIDField(s.ssidField.get());
  ASSERT_TRUE(ut::typeInto(*s.wifiPassField, "s3cret").ok());
  ASSERT_NO_FATAL_FAILURE(press(s.nextSelectSSID));
  ASSERT_EQ(sheetScreen(), "usb1Screen");
  ASSERT_TRUE(plug_->plugIn());
  advance(0.15 + 3.1);
  expectHolderInvariant("after the printer was found");
  EXPECT_EQ(sheetScreen(), "startMarbelixScreen");
  EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
  EXPECT_TRUE(s.usbProgress->isHidden());
}

// moveOn's whole branch table, from the USB screen as the detection leaves it: each row ends
// with one screen on the sheet and the USB screen back in its holder unless it stays.
TEST_F(RoadTest, MoveOnLeavesOneScreenOnEveryRow) {
  struct Row {
    const char* name;
    const char* os;
    int whichConn;
    bool marbelix, net5G, canDo5GHz, tempUSB5WAC, lcd;
    const char* screen;
    bool progressHidden;
  } rows[] = {
      {"USB: the queue wait keeps the USB screen", "10.10", 1, false, false, true, false, false, "usb1Screen", false},
      {"USB on 10.4: add printer", "10.4", 1, false, false, true, false, false, "addPrinterScreen", false},
      {"Wi-Fi cable, no set-up application: add printer", "10.10", 0, false, false, true, false, false,
       "addPrinterScreen", false},
      {"Wi-Fi cable with the set-up application", "10.10", 0, true, false, true, false, false, "startMarbelixScreen",
       false},
      {"5 GHz the printer can use", "10.10", 0, false, true, true, false, false, "startMarbelixScreen", false},
      {"5 GHz it cannot use, panel, no cable flag", "10.10", 0, false, true, false, false, true,
       "startMarbelixScreen", true},
      {"5 GHz it cannot use, panel, cable flag", "10.10", 0, true, true, false, true, true, "startMarbelixScreen",
       true},
      {"5 GHz it cannot use, no panel", "10.10", 0, true, true, false, false, false, "startMarbelixScreen", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    os(r.os);
    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *section_;
    s.whichConn = r.whichConn;
    s.startUSBDetection();
    s.returnCurrentScreen(s.usbOrNetworkWindow);
    s.stopTheSearch = true;
    advance(0.15);
    ASSERT_EQ(sheetScreen(), "usb1Screen");
    s.usbProgress->setHidden(false);
    s.shouldLaunchMarbelix = r.marbelix;
    printerSetupGlobals().isNet5G = r.net5G;
    s.canDo5GHz = r.canDo5GHz;
    s.isTempUSB5WAC = r.tempUSB5WAC;
    s.hasLCD = r.lcd;
    s.moveOn();
    expectHolderInvariant("after moveOn");
    EXPECT_EQ(sheetScreen(), r.screen);
    EXPECT_EQ(s.usbProgress->isHidden(), r.progressHidden);
    if (std::string(r.screen) != "usb1Screen") {
      EXPECT_EQ(screenOf(s.usb1Window), "usb1Screen");
    }
    if (std::string(r.os) == "10.4") {
      EXPECT_EQ(s.addPrinterView->image().name, s.addPrinterTgView->image().name);
    }
  }
}

// The USB road's three nested waits (serial number 21 s after the queue appears, 16 s on
// add printer, the agent's terms 11 s at the hand-over): a press meanwhile finds its button off
// and a junction reached again does nothing, so the host is handed over to once.
TEST_F(RoadTest, NestedWaitsTakeNoSecondPress) {
  info("ZQVWhite", "US");
  makePrinter();
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  s.vtl = std::make_shared<plat::Object>();  // a printer-information object that never answers
  ASSERT_TRUE(s.hasZQV && s.isAtLeastMavericks);
  LoopbackSite site;
  ov::wizardSettings().probeUrl = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
  // Presses from inside the nested loop, 1.5 s into a wait.
  auto pressDuring = [&](std::vector<OVPrinterSetup::ButtonPtr*> buttons, std::function<void()> also) {
    auto results = std::make_shared<std::vector<bool>>();
    plat::RunLoop::main().addTimer(std::chrono::milliseconds(1500), [&s, buttons, also, results] {
      for (auto* b : buttons) results->push_back(*b && ut::press(**b).ok());
      if (also) also();
    });
    return results;
  };

  // 21 s: the queue step after the USB detection.
  ASSERT_TRUE(plug_->plugIn());
  ASSERT_NO_FATAL_FAILURE(choose(1));
  auto during21 = pressDuring({&s.backFromUSB1Button, &s.cancelUsbWifiButton, &s.usb1ContinueButton}, nullptr);
  auto t0 = plat::now();
  advance(3.2 + 1.0);  // found, the pause, the queue's tick: the wait runs inside
  EXPECT_GE(plat::now() - t0, std::chrono::seconds(21));
  EXPECT_EQ(*during21, (std::vector<bool>{false, false, false}));
  ASSERT_EQ(sheetScreen(), "printTestPageScreen");
  EXPECT_TRUE(s.orvekQExist);

  // 16 s: add printer's continue, pressed again meanwhile.
  s.serialNumberReceived = false;
  s.show(s.addPrinterWindow);
  s.returnCurrentScreen(s.printTestPageWindow);
  ASSERT_EQ(sheetScreen(), "addPrinterScreen");
  s.addPrinterContinueButton->setEnabled(true);
  auto during16 = pressDuring({&s.addPrinterContinueButton, &s.addPrinterButton}, [&s] {
    s.nextFromAddPrinter(s.addPrinterContinueButton.get());
  });
  t0 = plat::now();
  s.whichConn = 1;
  ASSERT_TRUE(ut::press(*s.addPrinterContinueButton).ok());
  EXPECT_GE(plat::now() - t0, std::chrono::seconds(16));
  EXPECT_LT(plat::now() - t0, std::chrono::seconds(32));
  EXPECT_EQ(*during16, (std::vector<bool>{false, false}));
  EXPECT_TRUE(s.addPrinterContinueButton->isEnabled());  // back as it was
  EXPECT_TRUE(host_.forward.empty());
  ASSERT_EQ(sheetScreen(), "printTestPageScreen");
  expectHolderInvariant("after add printer");

  // 11 s: the test page's continue hands over after the agent's answer or its time.
  s.hasOReg = s.hasMCast = false;
  s.checkedTnCStatus = false;
  s.printTestPageContinueButton->setEnabled(true);
  auto during11 = pressDuring({&s.printTestPageContinueButton}, [&s] { s.skipPrintTestPage(s.usb1ContinueButton.get()); });
  t0 = plat::now();
  ASSERT_TRUE(ut::press(*s.printTestPageContinueButton).ok());
  EXPECT_GE(plat::now() - t0, std::chrono::seconds(11));
  EXPECT_LT(plat::now() - t0, std::chrono::seconds(22));
  EXPECT_EQ(*during11, (std::vector<bool>{false}));
  EXPECT_EQ(host_.forward, (std::vector<int64_t>{4}));
}

// --- Print queues ---

TEST(QueueNameTest, OnlyNamesThatCannotChangeACommandPass) {
  for (const char* good : {"KX100_USB", "Orvek-KX", "a.b@c"}) EXPECT_TRUE(ps::isSafeQueueName(good)) << good;
  for (const char* bad : {"", "-x", "--all", "a b", "a/b", "a#b", "a\tb", "a\nb", "a\x7f"})
    EXPECT_FALSE(ps::isSafeQueueName(bad)) << bad;
}
