// The queue classification, the add-printer decisions with the printer browser stand-in, the
// test page through a private CUPS server, the fax queue and the section's ends.
#include <sys/stat.h>

#include <fstream>

#include "ov/closing/closing_checks.h"
#include "ov/wizard/settings.h"
#include "Printer.h"
#include "print_server.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "road_fixture.h"
#include "sim/argv_record.h"

namespace ut = plat::ui::testing;

namespace {
// One queue to add to the server. The model becomes the driver file's NickName, which is where the
// exact and partial matches in the tables come from.
struct Q {
  const char* name;
  const char* uri;
  const char* model;
};
constexpr const char* kUsb = "usb://Orvek/KX-100";
// For queues that only have to exist; tests that deliver a job over the network use a
// LoopbackSink's port instead.
constexpr const char* kNet = "socket://127.0.0.1:9";
}  // namespace

// The URI scheme and the words in the queue name decide the kind together. KX100_FAX is the fax
// queue over usb and the network fax queue over socket, but KX100_FAX_USB counts as the plain fax
// queue even over socket. The word is case-sensitive: KX100_Fax is removed.
TEST_F(RoadTest, CheckQuesClassifiesTheServersQueues) {
  struct Case {
    const char* name;
    std::vector<Q> queues;
    const char *usbq, *netq, *faxq, *netfaxq;  // nullptr: that kind is absent
    // True only when a print queue's model equals the type exactly. A model that merely contains
    // it still counts as a USB queue but leaves this false, and so does a fax queue with the exact
    // model.
    bool orvek;
    // Compared with queueNames(), which sorts, so these have to be in name order.
    std::vector<std::string> left;  // the queues still on the server
  };
  // In the last row both queues are usb print queues: B_USB comes later and gives the name, while
  // the exact model of A_USB still makes orvek true although B_USB has only a partial match.
  const std::vector<Case> cases = {
      {"usb, exact model", {{"KX100_USB", kUsb, "KX-100"}}, "KX100_USB", nullptr, nullptr, nullptr, true, {"KX100_USB"}},
      {"usb, model contains the type", {{"KX100_USB", kUsb, "Orvek KX-100 Series"}}, "KX100_USB", nullptr, nullptr,
       nullptr, false, {"KX100_USB"}},
      {"another printer", {{"ZZ_USB", kUsb, "ZZ-9"}}, nullptr, nullptr, nullptr, nullptr, false, {"ZZ_USB"}},
      {"usb FAX", {{"KX100_FAX", kUsb, "KX-100"}}, nullptr, nullptr, "KX100_FAX", nullptr, false, {"KX100_FAX"}},
      {"network, exact", {{"KX100_NET", kNet, "KX-100"}}, nullptr, "KX100_NET", nullptr, nullptr, true, {"KX100_NET"}},
      {"network FAX and USB", {{"KX100_FAX_USB", kNet, "KX-100"}}, nullptr, nullptr, "KX100_FAX_USB", nullptr, false,
       {"KX100_FAX_USB"}},
      {"network FAX", {{"KX100_FAX", kNet, "KX-100"}}, nullptr, nullptr, nullptr, "KX100_FAX", false, {"KX100_FAX"}},
      {"network Fax is deleted and does not count", {{"KX100_Fax", kNet, "KX-100"}}, nullptr, nullptr, nullptr,
       nullptr, false, {}},
      {"the later of two USB queues", {{"A_USB", kUsb, "KX-100"}, {"B_USB", kUsb, "Orvek KX-100"}}, "B_USB", nullptr,
       nullptr, nullptr, true, {"A_USB", "B_USB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already run SetUp once before the body, so each row first takes that
    // down and then starts afresh. The last row's set-up is left for the framework to end.
    TearDown();
    SetUp();
    // Added before the load, because loading makes a queue check of its own.
    for (const Q& q : c.queues) ASSERT_TRUE(cups_->addQueue(q.name, q.uri, q.model)) << q.name;
    // A fatal failure inside load() only leaves load(); this wrapper stops the test before
    // section_ is used.
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    s.checkQues("KX-100");
    EXPECT_EQ(s.isUSBQ, c.usbq != nullptr);
    // An absent kind has to leave an empty name as well as a cleared flag.
    EXPECT_EQ(s.USBQ, c.usbq ? c.usbq : "");
    EXPECT_EQ(s.isNetQ, c.netq != nullptr);
    EXPECT_EQ(s.netQ, c.netq ? c.netq : "");
    EXPECT_EQ(s.isFaxQ, c.faxq != nullptr);
    EXPECT_EQ(s.faxQ, c.faxq ? c.faxq : "");
    EXPECT_EQ(s.isNetFaxQ, c.netfaxq != nullptr);
    EXPECT_EQ(s.netFaxQ, c.netfaxq ? c.netfaxq : "");
    EXPECT_EQ(s.orvekQExist, c.orvek);
    EXPECT_EQ(cups_->queueNames(), c.left);
    // The load's own check found no USB queue exactly when removeUSBQ says so.
    EXPECT_EQ(s.removeUSBQ, c.usbq == nullptr);
  }
}

TEST_F(RoadTest, DeletingWithoutAQueueDoesNothing) {
  ASSERT_TRUE(cups_->addQueue("KX100_NET", kNet, "KX-100"));
  ASSERT_NO_FATAL_FAILURE(load());
  section_->checkQues("KX-100");
  // The server has a queue of this name, so a deletion that went by the name instead of the isUSBQ
  // flag would remove it and show in the final list.
  section_->USBQ = "KX100_NET";  // a stale name is no queue
  section_->deleteUSBQ();
  // Road 1 is USB, for which no queue was found, so choosing the default has nothing to set
  // either.
  section_->whichConn = 1;
  section_->setDefaultQ();
  EXPECT_EQ(cups_->queueNames(), (std::vector<std::string>{"KX100_NET"}));
}

TEST_F(RoadTest, NextFromAddPrinterDecides) {
  struct Case {
    const char* name;
    int road;                  // whichConn
    const char* browserAdds;   // "name|uri|model" the printer browser adds, or nullptr
    const char* checkOrvekQ;   // nullptr: absent
    const char* skipTestPage;  // nullptr: absent
    // The same words lead different ways. Without a queue, "Yes" tries again and "No" gives up;
    // with another driver's queue, "Yes" stays on the screen and "No" goes on to the test page.
    const char* answer;        // the question's answer, nullptr: no question
    const char* screen;        // the sheet afterwards, "" when the sheet is gone
    bool noPrintQ;             // the no-print-queue window is up
    bool forwarded;            // the host moved on
  };
  // The rows with another driver turn CheckOrvekQ on and use the model "Orvek KX-100 Series",
  // which contains the type without equalling it. The queue is therefore found, yet the question
  // still comes.
  const Case cases[] = {
      {"USB, the browser adds the queue", 1, "KX100_USB|usb://Orvek/KX-100|KX-100", nullptr, nullptr, nullptr,
       "printTestPageScreen", false, false},
      {"USB, no queue, try again", 1, nullptr, nullptr, nullptr, "Yes", "addPrinterScreen", false, false},
      {"USB, no queue, give up", 1, nullptr, nullptr, nullptr, "No", "", true, false},
      {"USB, another driver, stay", 1, "KX100_USB|usb://Orvek/KX-100|Orvek KX-100 Series", "1", nullptr, "Yes",
       "addPrinterScreen", false, false},
      {"USB, another driver, go on", 1, "KX100_USB|usb://Orvek/KX-100|Orvek KX-100 Series", "1", nullptr, "No",
       "printTestPageScreen", false, false},
      {"wired, the browser adds the queue", 2, "KX100_NET|socket://127.0.0.1:9|KX-100", nullptr, nullptr, nullptr,
       "printTestPageScreen", false, false},
      {"wired, no queue, give up", 2, nullptr, nullptr, nullptr, "No", "", true, false},
      {"wired, no test page and no internet: the end", 2, "KX100_NET|socket://127.0.0.1:9|KX-100", nullptr, "1",
       nullptr, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.checkOrvekQ) info("CheckOrvekQ", c.checkOrvekQ);
    if (c.skipTestPage) info("SkipTestPage", c.skipTestPage);
    if (c.browserAdds) {
      std::string spec = c.browserAdds;
      std::string model = spec.substr(spec.rfind('|') + 1);
      spec = spec.substr(0, spec.rfind('|') + 1) + cups_->ppd(model);
      ::setenv("OV_SIM_BROWSER_QUEUES", spec.c_str(), 1);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *section_;
    s.whichConn = c.road;
    // The add-printer screen is put up first and the previous one then handed back to its window;
    // the fax test below follows the same order.
    s.loadAddPrinter();
    s.returnCurrentScreen(s.usbOrNetworkWindow);
    ASSERT_EQ(sheetScreen(), "addPrinterScreen");
    s.addPrinter(s.addPrinterButton.get());
    // A non-zero pid means the browser runs. The section has to set it back to 0 on seeing the
    // end, and the continue button is then the default.
    ASSERT_NE(s.printerBrowserPid, 0);
    waitForExit(s.printerBrowserPid);
    ASSERT_EQ(s.printerBrowserPid, 0) << "the browser's end was not seen";
    EXPECT_TRUE(s.addPrinterContinueButton->isDefaultButton());
    // Queued before the continue call, which puts the question itself. Rows without an answer
    // expect no question.
    if (c.answer) ut::answerNextAlert(c.answer);
    s.nextFromAddPrinter(s.addPrinterContinueButton.get());
    EXPECT_EQ(ut::pendingAnswers(), 0u) << "the question was not asked";
    // An empty name means that the sheet has been taken off its parent window, so there is no
    // screen to compare.
    if (*c.screen) {
      EXPECT_EQ(sheetScreen(), c.screen);
    } else {
      EXPECT_FALSE(s.setupPanelWindow->sheetParent());
    }
    EXPECT_EQ(s.noPrintQWindow->isVisible(), c.noPrintQ);
    EXPECT_EQ(!host_.forward.empty(), c.forwarded);
    if (c.noPrintQ) {
      // Giving up hides the main window, and the host must not have been told at any point that a
      // queue exists.
      EXPECT_FALSE(s.mainWindow()->isVisible());
      for (const auto& call : host_.calls) EXPECT_NE(call, "setOrvekQExist: YES");
    }
    if (c.forwarded) {
      // The whole list is compared, so moving on twice would fail too.
      EXPECT_EQ(host_.forward, (std::vector<int64_t>{4}));
    }
  }
}

// The server is kept for both rounds, so the second finds the USB queue of the first beside its
// own network queue, and whichConn has to pick the right one.
TEST_F(RoadTest, TheTestPageArrivesByteExactOnThisPrintersQueue) {
  // Another queue is the user's default: the page must not go there.
  ASSERT_TRUE(cups_->addQueue("Other", kNet, "Other Printer"));
  ASSERT_TRUE(cups_->run("/usr/sbin/lpadmin", {"-d", "Other"}).ok());
  LoopbackSink sink;
  // The port stays 0 when the sink could not listen, and the network queue's address would then be
  // useless.
  ASSERT_GT(sink.port(), 0);
  struct Case {
    const char* name;
    int road;
    std::string uri;
  };
  const Case cases[] = {{"USB", 1, kUsb}, {"wired", 2, "socket://127.0.0.1:" + std::to_string(sink.port())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wired queue points at the sink's real port, so the server's socket backend has something
    // to deliver to.
    ASSERT_TRUE(cups_->addQueue(c.road == 1 ? "KX100_USB" : "KX100_NET", c.uri, "KX-100"));
    ASSERT_NO_FATAL_FAILURE(load());
    std::string page = writeTestPage();
    auto& s = *section_;
    s.loadAddQueues();
    s.whichConn = c.road;
    s.checkQues("KX-100");
    s.printTestPage(s.printTestPageButton.get());
    EXPECT_TRUE(s.printTestPageButton->isEnabled());
    EXPECT_TRUE(s.printTestPageContinueButton->isDefaultButton());
    if (c.road == 1) {
      // Delivery goes on after the print command returns, so both branches wait: usbJobs(1) polls
      // for the file, and take() reads until the backend closes the connection.
      auto jobs = cups_->usbJobs(1);
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0], page);
    } else {
      auto got = sink.take();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, page);
    }
    // Only the section and its shared state are taken down. A full TearDown would also drop the
    // queues and the default that the next round needs.
    section_.reset();
    texts_.reset();
    file_.reset();
    OVPrinterSetup::resetSharedForTesting();
  }
}

TEST_F(RoadTest, AFailedTestPageReachesTheUser) {
  ASSERT_TRUE(cups_->addQueue("KX100_USB", kUsb, "KX-100"));
  // The queue remains on the server and checkQues() still finds it, but it refuses new jobs, so it
  // is the print command that fails.
  ASSERT_TRUE(cups_->run("/usr/sbin/cupsreject", {"KX100_USB"}).ok());
  ASSERT_NO_FATAL_FAILURE(load());
  writeTestPage();
  auto& s = *section_;
  s.loadAddQueues();
  s.whichConn = 1;
  s.checkQues("KX-100");
  ut::answerNextAlert("OK");
  s.printTestPage(s.printTestPageButton.get());
  EXPECT_EQ(ut::pendingAnswers(), 0u) << "no alert for the refused page";
  // Called without a count, this looks once and does not wait.
  EXPECT_TRUE(cups_->usbJobs().empty());
}

// The USB road needs the plain fax queue and the wired road the network fax queue. KX100_FAX_USB
// over socket counts as the plain one, so in the third row the wired road finds none and asks,
// although a fax queue exists.
TEST_F(RoadTest, TheFaxQueueStepPerRoad) {
  struct Case {
    const char* name;
    int road;
    std::vector<Q> queues;
    const char* suppress;
    const char* answer;       // the missing-fax question, nullptr: not asked
    const char* screen;       // "" when the sheet is gone
    const char* faxArgQueue;  // what the fax utility gets, nullptr: not started
    // The default queue expected afterwards; nullptr means that the step must leave the earlier
    // default, Other, in place.
    const char* defaultQueue;
  };
  const std::vector<Case> cases = {
      {"USB road with a usb FAX queue", 1, {{"KX100_USB", kUsb, "KX-100"}, {"KX100_FAX", kUsb, "KX-100"}}, nullptr,
       nullptr, "faxSetupScreen", "KX100_FAX", "KX100_USB"},
      {"wired road with a network FAX queue", 2, {{"KX100_NET", kNet, "KX-100"}, {"KX100_FAX", kNet, "KX-100"}},
       nullptr, nullptr, "faxSetupScreen", "KX100_FAX", "KX100_NET"},
      {"wired road whose only FAX queue says USB", 2,
       {{"KX100_NET", kNet, "KX-100"}, {"KX100_FAX_USB", kNet, "KX-100"}}, nullptr, "Yes", "addFaxScreen", nullptr,
       nullptr},
      {"missing, give up", 1, {{"KX100_USB", kUsb, "KX-100"}}, nullptr, "No", "", nullptr, nullptr},
      {"fax set-up suppressed", 1, {{"KX100_USB", kUsb, "KX-100"}, {"KX100_FAX", kUsb, "KX-100"}}, "1", nullptr, "",
       nullptr, nullptr},
  };
  std::string app = "/Library/Printers/ORVEK/Fax/Utility/RUV Ozirudi.app/Contents/MacOS";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    info("FaxOption", "1");
    if (c.suppress) info("SuppressFaxSetup", c.suppress);
    for (const Q& q : c.queues) ASSERT_TRUE(cups_->addQueue(q.name, q.uri, q.model)) << q.name;
    // A foreign default shows whether the step changed it. Without one, a default that was never
    // set could not be told from one left alone.
    ASSERT_TRUE(cups_->addQueue("Other", "socket://127.0.0.1:9", "Other Printer"));
    ASSERT_TRUE(cups_->run("/usr/sbin/lpadmin", {"-d", "Other"}).ok());
    ASSERT_TRUE(plat::makeDirectories(root_ + app).ok());
    ASSERT_EQ(::symlink(OV_SIM_FAX_UTILITY, (root_ + app + "/RUV Ozirudi").c_str()), 0);
    std::string record = root_ + "/fax.argv", hold = root_ + "/fax.hold";
    ::setenv("OV_FAX_ARGV_FILE", record.c_str(), 1);
    ::setenv("OV_FAX_HOLD_FILE", hold.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *section_;
    s.whichConn = c.road;
    s.loadAddQueues();
    s.show(s.addFaxWindow);
    s.returnCurrentScreen(s.usbOrNetworkWindow);
    if (c.answer) ut::answerNextAlert(c.answer);
    s.nextFromAddFax(s.addFaxContinueButton.get());
    EXPECT_EQ(ut::pendingAnswers(), 0u);
    if (*c.screen) {
      EXPECT_EQ(sheetScreen(), c.screen);
    } else {
      EXPECT_FALSE(s.setupPanelWindow->sheetParent());
    }
    auto lpstat = cups_->run("/usr/bin/lpstat", {"-d"});
    ASSERT_TRUE(lpstat.ok());
    // lpstat -d prints a whole sentence, so the name is searched for within it.
    EXPECT_NE(lpstat->out.find(c.defaultQueue ? c.defaultQueue : "Other"), std::string::npos) << lpstat->out;
    if (c.faxArgQueue) {
      s.setupFax(s.setupFaxButton.get());
      EXPECT_FALSE(s.faxSetupContinueButton->isDefaultButton());
      ASSERT_NE(s.faxUtilityPid, 0);
      // It runs: the Return key waits for its end.
      for (int i = 0; i < 200 && sim::readArgvRecords(record).empty(); ++i) ::usleep(10000);
      advance(0.01);
      EXPECT_FALSE(s.faxSetupContinueButton->isDefaultButton());
      // Creating the file lets the utility end; only then may continue become the default button.
      std::ofstream(hold) << "go";
      waitForExit(s.faxUtilityPid);
      EXPECT_TRUE(s.faxSetupContinueButton->isDefaultButton());
      auto runs = sim::readArgvRecords(record);
      ASSERT_EQ(runs.size(), 1u);
      // The first item of a record is the program itself and is skipped. The queue after -p has to
      // be the one that suits the road.
      EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 1, runs[0].end()),
                (std::vector<std::string>{"-f", "settings", "-p", c.faxArgQueue}));
    }
    if (std::string(c.name) == "missing, give up") {
      // The print queue exists in this row, so giving up leads to the window about the missing fax
      // queue and not to the one about the missing print queue.
      EXPECT_TRUE(s.noFaxQWindow->isVisible());
      EXPECT_FALSE(s.noPrintQWindow->isVisible());
    }
    ::unsetenv("OV_FAX_ARGV_FILE");
    ::unsetenv("OV_FAX_HOLD_FILE");
  }
}

TEST_F(RoadTest, TheSectionEnds) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  s.orvekQExist = true;
  s.closeSetup(s.setupContinueButton.get());
  EXPECT_EQ(host_.forward, (std::vector<int64_t>{4}));
  size_t yes = 0;
  // The comparison adds 1 for each matching call and 0 for the others.
  for (const auto& call : host_.calls) yes += call == "setOrvekQExist: YES";
  EXPECT_EQ(yes, 2u);  // here and in the hand-over, which is harmless
  EXPECT_FALSE(s.setupPanelWindow->sheetParent());
}

// Both rows set every other condition alike, so optInValue alone decides whether the agent's text
// is due.
TEST_F(RoadTest, TheNoFaxQueueWindowCarriesTheAgentsTextOnlyWhenItIsDue) {
  struct Case {
    int optIn;
    bool due;
  };
  for (Case c : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.optIn);
    TearDown();
    SetUp();
    info("ZQVWhite", "US");
    ASSERT_NO_FATAL_FAILURE(start());
    auto& s = *section_;
    s.NoFaxQTextKey = "No fax queue.";
    s.ZQVSummaryMsg = "The agent will ask.";
    // A marker that should survive when the text is not due; any rewriting of the field would
    // replace it.
    s.ZQVSummaryText->setStringValue("from the window file");
    s.optInValue = c.optIn;
    s.hasZQV = s.orvekQExist = s.isAtLeastMavericks = true;
    s.tncURL = "https://terms.example/1234";
    s.hasTncURL = true;
    // The internet probe answers on loopback for this case.
    LoopbackSite site;
    // Set after start() because the port is known only once the site listens. The site lives until
    // the end of the row and so answers for as long as the row needs it.
    ov::wizardSettings().probeUrl = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
    s.loadAddQueues();
    ASSERT_EQ(s.addFaxContinueButton->tag(), 1);  // the window file's: the no-fax-queue end
    s.cancelSetup(s.addFaxContinueButton.get());
    EXPECT_TRUE(s.noFaxQWindow->isVisible());
    EXPECT_FALSE(s.mainWindow()->isVisible());
    // The text may have been set with attributes or plainly, so the attributed form is read first
    // and the plain value is the fallback.
    std::string shown = s.ZQVSummaryText->attributedValue() ? s.ZQVSummaryText->attributedValue()->string()
                                                            : s.ZQVSummaryText->stringValue();
    EXPECT_EQ(shown, c.due ? "No fax queue.\n\nThe agent will ask." : "from the window file");
  }
}

TEST_F(RoadTest, ClosingTheNoFaxQueueWindowQuitsAtOnceWithoutTheAgent) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto& s = *section_;
  // With 0 there is no agent to wait for, so the application has to be terminated when the call
  // returns, without any loop run in between.
  s.optInValue = 0;
  s.closeNoFaxQ(nullptr);
  EXPECT_TRUE(plat::ui::Application::shared().isTerminated());
}

// The print server's tools are waited for a bounded (real) time: one that hangs is stopped and
// reported, one that ends gives its output.
TEST(PrintToolTest, AToolThatNeverEndsIsStoppedAfterItsTime) {
  // The settings are shared by the whole process, so the time-out is put back at the end for later
  // tests. The checks in between do not abort, so the last line is reached.
  const auto saved = ps::toolSettings().timeout;
  ps::toolSettings().timeout = std::chrono::milliseconds(200);
  // Sleeping 30 s against a limit of 200 ms, the tool has to be stopped. It then counts as not
  // run, so ok() is false too.
  ps::ToolResult hung = ps::runTool("/bin/sleep", {"30"});
  EXPECT_TRUE(hung.timedOut);
  EXPECT_FALSE(hung.ran);
  EXPECT_FALSE(hung.ok());
  ps::ToolResult quick = ps::runTool("/bin/echo", {"queue"});
  EXPECT_TRUE(quick.ok());
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.out, "queue\n");
  ps::toolSettings().timeout = saved;
}

// The printer types the server knows: a type is there when some queue's begins with it; the
// print info takes the last such queue in the server's order.
TEST_F(RoadTest, PrinterTypesByTheirBeginning) {
  // On an empty server no type exists, and choosing one leaves the print info's printer empty.
  EXPECT_FALSE(Printer::printQueueExists("KX-100"));
  Printer::setPrinter("KX-100");
  EXPECT_EQ(Printer::sharedPrintInfoPrinter(), "");
  ASSERT_TRUE(cups_->addQueue("A_KX100", kUsb, "KX-100"));
  ASSERT_TRUE(cups_->addQueue("B_KX1000", kNet, "KX-1000 Series"));
  ASSERT_TRUE(cups_->addQueue("C_Other", kNet, "Other 5"));
  EXPECT_TRUE(Printer::printQueueExists("KX-100"));
  EXPECT_TRUE(Printer::printQueueExists("KX-1000"));
  // The queue's model has to begin with the asked type, not the other way round: this type is
  // longer than "KX-1000 Series". The next one occurs inside "KX-100" but not at its start.
  EXPECT_FALSE(Printer::printQueueExists("KX-1000 Series Plus"));
  EXPECT_FALSE(Printer::printQueueExists("X-100"));
  // Both KX-100 and KX-1000 Series begin with "KX-100", so the expected name is worked out from
  // the server's own list instead of assuming that it is sorted.
  const auto queues = ps::printQueues();
  std::string last;
  for (const auto& q : queues)
    if (q.makeAndModel.rfind("KX-100", 0) == 0) last = q.name;
  ASSERT_FALSE(last.empty());
  Printer::setPrinter("KX-100");
  EXPECT_EQ(Printer::sharedPrintInfoPrinter(), last);
  Printer::setPrinter("Other");
  EXPECT_EQ(Printer::sharedPrintInfoPrinter(), "C_Other");
  // A type without a queue leaves the earlier choice as it was.
  Printer::setPrinter("Nothing like it");
  EXPECT_EQ(Printer::sharedPrintInfoPrinter(), "C_Other");
}
