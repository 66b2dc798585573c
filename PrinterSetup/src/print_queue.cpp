// The print queue step: the USB queue wait, the add-printer screen and the printer browser,
// the queue classification, the test page and the junction that follows it.
#include <thread>

#include "OVPrinterSetup.h"
#include "Printer.h"
#include "ov/closing/closing_checks.h"
#include "ov/closing/outside_program.h"
#include "ov/wizard/config.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/ui/alert.h"
#include "print_server.h"
#include "section_timer.h"

namespace {

// An empty part is found in any text, so checkQues needs a non-empty type to tell this printer's
// queues from others.
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string localized(const std::string& key, const std::string& fallback) {
  auto b = plat::Bundle::main();
  return b ? b->localizedString(key, fallback) : fallback;
}

// The CUPS web page of the server in use.
std::string printServerPage() {
  // A value beginning with a slash is a socket path and cannot serve as a web host, so localhost
  // is used. A host without a port gets the CUPS port: printhost becomes printhost:631, while
  // printhost:8631 stays as it is.
  const char* server = std::getenv("CUPS_SERVER");
  std::string host = server && *server && server[0] != '/' ? server : "localhost:631";
  if (host.find(':') == std::string::npos) host += ":631";
  return "http://" + host + "/admin";
}

}  // namespace

// Rebuilds the queue flags and names from the server's current list. When several queues fall into
// the same class, the last one listed gives the name. The check is not read-only: it also deletes
// queues whose name contains "Fax".
void OVPrinterSetup::checkQues(const std::string& type) {
  isUSBQ = isNetQ = isFaxQ = isNetFaxQ = false;
  orvekQExist = false;
  for (const ps::PrintQueue& q : ps::printQueues()) {
    if (!contains(q.makeAndModel, type.c_str())) continue;
    if (!ps::isSafeQueueName(q.name)) {
      plat::logError("OVPrinterSetup: skipping a queue whose name cannot be used safely");
      continue;
    }
    // The filter above accepts a model that merely contains the type, such as "X200 PCL" for
    // "X200". orvekQExist needs the whole text to be equal, on a print queue rather than a fax
    // queue; one such queue is enough.
    const bool exact = q.makeAndModel == type;
    if (contains(q.deviceUri, "usb:")) {
      if (contains(q.name, "FAX")) {
        isFaxQ = true;
        faxQ = q.name;
      } else {
        isUSBQ = true;
        USBQ = q.name;
        if (exact) orvekQExist = true;
      }
    } else if (contains(q.name, "FAX")) {
      // A fax queue without a usb: address still counts as a USB fax when its name says USB.
      if (contains(q.name, "USB")) {
        isFaxQ = true;
        faxQ = q.name;
      } else {
        isNetFaxQ = true;
        netFaxQ = q.name;
      }
    } else if (contains(q.name, "Fax")) {
      // Removed, and no longer this printer's print queue.
      deleteQ(q.name);
    } else {
      isNetQ = true;
      netQ = q.name;
      if (exact) orvekQExist = true;
    }
  }
  // A name kept from an earlier check is not a queue now.
  if (!isUSBQ) USBQ.clear();
  if (!isNetQ) netQ.clear();
  if (!isFaxQ) faxQ.clear();
  if (!isNetFaxQ) netFaxQ.clear();
}

namespace {
bool beginsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
// Shared by setPrinter and sharedPrintInfoPrinter; the name is empty until a setPrinter call finds
// a match.
std::string& printInfoPrinter() {
  static std::string name;
  return name;
}
}  // namespace

// The model has to begin with the type here, which is stricter than the containment test in
// checkQues.
bool Printer::printQueueExists(std::string_view type) {
  for (const ps::PrintQueue& q : ps::printQueues())
    if (beginsWith(q.makeAndModel, type)) return true;
  return false;
}

// Walks the list backwards so that the last matching queue wins, as it does in checkQues. With no
// match the name chosen earlier is kept.
void Printer::setPrinter(std::string_view type) {
  const auto queues = ps::printQueues();
  for (auto it = queues.rbegin(); it != queues.rend(); ++it) {
    if (!beginsWith(it->makeAndModel, type)) continue;
    printInfoPrinter() = it->name;
    return;
  }
}

std::string Printer::sharedPrintInfoPrinter() { return printInfoPrinter(); }

void OVPrinterSetup::deleteQ(const std::string& name) {
  // Checked again here because the name becomes an lpadmin argument, where a leading dash would
  // read as an option. A refused name is passed over without a message.
  if (!ps::isSafeQueueName(name)) return;
  ps::runTool(ps::kLpadmin, {"-x", name});
}

// Works on the result of the last checkQues, so that has to have run first.
void OVPrinterSetup::deleteUSBQ() {
  if (!isUSBQ || USBQ.empty()) return;
  deleteQ(USBQ);
}

// Returns 1 for Yes and 0 otherwise. Yes has to be added first, since the result is compared with
// the first button.
int OVPrinterSetup::showQueueMessage(const std::string& message, const std::string& title) {
  plat::ui::Alert alert;
  alert.setMessageText(title);
  alert.setInformativeText(message);
  alert.addButton(ov::infoString("Yes"));
  alert.addButton(ov::infoString("No"));
  return alert.runModal() == plat::ui::kAlertFirstButton ? 1 : 0;
}

bool OVPrinterSetup::CheckInternetConnection() {
  // The shared path is replaced only when the key exists, so an earlier value survives a
  // configuration without it.
  if (ov::infoHas("CtlFilePath")) printerSetupGlobals().controlFilePath = ov::infoString("CtlFilePath");
  return ov::checkInternetConnection(ov::infoString("CtlFilePath"));
}

// USB queue wait.

void OVPrinterSetup::setQueTimerForLeopard() {
  // 0 stands for no setting and becomes ten seconds.
  if (qDetectTime == 0) qDetectTime = 10;
  auto& loop = plat::RunLoop::main();
  if (queueTimer) loop.cancelTimer(queueTimer);
  queueDeadline = plat::now() + std::chrono::seconds(qDetectTime);
  // The timer hands its own id to the callback, which lets waitPrintQueueForLeopard cancel exactly
  // the timer that called it.
  queueTimer = addSectionTimer(
      std::chrono::seconds(1), [](OVPrinterSetup& s, plat::RunLoop::TimerId t) { s.waitPrintQueueForLeopard(t); },
      std::chrono::seconds(1));
}

namespace {
// Runs the main loop a second at a time until the serial number arrives, at most `rounds`
// times, with the given buttons off so no handler runs twice meanwhile.
void waitForSerial(OVPrinterSetup& s, int rounds, std::initializer_list<plat::ui::Button*> buttons) {
  // Remembers each button's state, so that one already disabled before the wait is not switched on
  // after it.
  std::vector<std::pair<plat::ui::Button*, bool>> was;
  for (auto* b : buttons)
    if (b) {
      was.emplace_back(b, b->isEnabled());
      b->setEnabled(false);
    }
  // Covers what the disabled buttons do not: nextFromAddPrinter returns at once while this is set,
  // even if it is reached another way.
  s.inSerialWait = true;
  // The loop has to keep running for the number to be delivered. A number already present skips
  // the wait; otherwise it ends with the round in which the number arrives.
  for (int i = 0; i < rounds && !s.serialNumberReceived; ++i) plat::RunLoop::main().runFor(std::chrono::seconds(1));
  s.inSerialWait = false;
  for (auto& [b, on] : was) b->setEnabled(on);
}
}  // namespace

// Runs once a second and looks at the queues afresh each time. It goes on when a USB queue has
// appeared or the deadline has passed, and then leads to the add-printer screen, the test page or
// the junction.
void OVPrinterSetup::waitPrintQueueForLeopard(plat::RunLoop::TimerId timer) {
  checkQues(printerType);
  if (plat::now() < queueDeadline && !isUSBQ) return;
  // Cancelled before anything else because waitForSerial below runs the main loop, where a live
  // timer would enter this method again.
  plat::RunLoop::main().cancelTimer(timer);
  // A newer timer may have taken the member over; its id must not be lost.
  if (queueTimer == timer) queueTimer = 0;
  // Besides a missing queue, a queue with another driver also leads to the add-printer screen when
  // checkOrvekQ asks for an exact match.
  if (!isUSBQ || (checkOrvekQ && !orvekQExist)) {
    loadAddPrinter();
    loadAddPrinter_05();
    // The add-printer screen replaces the USB screen, which goes home as on the test page road.
    returnCurrentScreen(usb1Window);
    if (usb1View) usb1View->setImage(usb1Image);
    return;
  }
  if (vtl && isAtLeastMavericks && orvekQExist && hasZQV) {
    startSerialNumberDetection();
    waitForSerial(*this, 21, {backFromUSB1Button.get(), cancelUsbWifiButton.get(), usb1ContinueButton.get()});
    if (serialNumberReceived && orvekQExist) startZqvStatusCheck();
  }
  if (ov::infoInteger("SkipTestPage") != 0) {
    // The junction returns the USB window itself, so the steps below must not run as well.
    skipPrintTestPage(usb1ContinueButton.get());
    return;
  }
  show(printTestPageWindow);
  if (printTestPageButton) printTestPageButton->setKeyEquivalent("\r");
  returnCurrentScreen(usb1Window);
}

// Add printer.

void OVPrinterSetup::loadAddPrinter_05() {
  if (addPrinterView) addPrinterView->setImage(plat::ui::Image{"AddPrinter_05", "", {}});
  if (usbProgress) {
    usbProgress->stopAnimation();
    usbProgress->setHidden(true);
  }
}

// Sets the picture of the screen, so loadAddPrinter_05, which replaces that picture, has to be
// called after it.
void OVPrinterSetup::loadAddPrinter() {
  if ((whichConn != 1 && hasZQV) || inviteStatus) startSerialNumberDetection();
  loadAddQueues();
  show(addPrinterWindow);
  if (!isBelowLeopard && addPrinterView) {
    const auto& from = isAtLeastMountainLion ? addPrinterMountainLionView : addPrinterLionView;
    if (from) addPrinterView->setImage(from->image());
  }
  if (addPrinterButton) addPrinterButton->setKeyEquivalent("\r");
  // The background probe; the junction measures again for itself.
  std::weak_ptr<OVPrinterSetup> self = shared();
  // Read here and copied into the task, so the worker needs nothing from the section.
  std::string url = ov::infoString("CtlFilePath");
  probes_.start([self, url] {
    bool up = ov::checkInternetConnection(url);
    // The result goes back through the main loop, so the worker never writes the section's field
    // itself.
    plat::RunLoop::main().post([self, up] {
      if (auto s = self.lock()) s->internetIsAvailable = up;
    });
  });
}

void OVPrinterSetup::addPrinter(plat::ui::View*) {
  if (addPrinterButton) addPrinterButton->setKeyEquivalent("");
  if (addPrinterContinueButton) addPrinterContinueButton->setKeyEquivalent("\r");
  std::string program = ps::printerBrowserProgram();
  // With no browser program the server's web page is opened instead. There is no process to wait
  // for, so the step is completed at once with pid 0.
  if (program.empty()) {
    if (auto s = plat::openUrl(printServerPage()); !s.ok()) plat::logError("OVPrinterSetup: " + s.error().message);
    complete(0);
    return;
  }
  std::weak_ptr<OVPrinterSetup> self = shared();
  // The exit callback has to exist before the process id is known, so both share this box, which
  // is filled once the start has succeeded.
  auto pid = std::make_shared<int>(0);
  auto started = ov::startOutsideProgram(program, {}, [self, pid](const plat::ExitStatus&) {
    if (auto s = self.lock()) s->complete(*pid);
  });
  if (!started.ok()) {
    plat::logError("OVPrinterSetup: the printer browser: " + started.error().message);
    return;
  }
  *pid = static_cast<int>(*started);
  printerBrowserPid = *pid;
}

void OVPrinterSetup::complete(int pid) {
  // A browser that ends late must not clear the id of a newer one: if 400 was followed by 410, the
  // end of 400 leaves 410 in place.
  if (pid != 0 && pid == printerBrowserPid) printerBrowserPid = 0;
  if (addPrinterContinueButton) addPrinterContinueButton->setKeyEquivalent("\r");
}

// Checks the queues again and chooses between staying on this screen, cancelling the set-up and
// going on. The network roads open their next screen in the first half, the USB road only after
// the wait for the serial number.
void OVPrinterSetup::nextFromAddPrinter(plat::ui::View* sender) {
  if (inSerialWait) return;
  if (addPrinterContinueButton) addPrinterContinueButton->setKeyEquivalent("");
  checkQues(printerType);
  // 1 means go on; a "No" to the missing-queue message makes it 0, which leads to cancelSetup
  // below.
  int answer = 1;
  const bool network = whichConn == 0 || whichConn == 2;
  auto ask = [this](const char* message, const char* title) {
    return showQueueMessage(ov::infoString(message), ov::infoString(title));
  };
  if (network) {
    if (!isNetQ) {
      // On the network roads "Yes" opens nothing further, so the user stays here and can add the
      // queue.
      answer = ask("PrintQueueMessage", "PrintQueueTitle");
    } else if (checkOrvekQ && !orvekQExist && ask("OrvekDriverMessage", "OrvekDriverTitle") == 1) {
      return;
    } else if (ov::infoInteger("SkipTestPage") != 0) {
      isAddPrinterScreen = true;
      skipPrintTestPage(sender);
    } else {
      if (addPrinterContinueButton) {
        addPrinterContinueButton->setHidden(false);
        addPrinterContinueButton->setEnabled(true);
      }
      if (addPrinterTitle) addPrinterTitle->setHidden(false);
      show(printTestPageWindow);
      returnCurrentScreen(addPrinterWindow);
      if (printTestPageButton) printTestPageButton->setKeyEquivalent("\r");
    }
  } else {
    if (!isUSBQ) {
      answer = ask("PrintQueueMessage", "PrintQueueTitle");
      if (answer == 1) return;
    } else if (checkOrvekQ && !orvekQExist) {
      if (ask("OrvekDriverMessage", "OrvekDriverTitle") == 1) return;  // "No" goes on with this queue
    } else if (isAtLeastMavericks && !serialNumberReceived && orvekQExist) {
      // Started here so that the wait below has a number to wait for.
      startSerialNumberDetection();
    }
  }
  if (answer != 1) {
    cancelSetup(sender);
  } else {
    if (vtl && isAtLeastMavericks && orvekQExist && hasZQV) {
      waitForSerial(*this, 16, {addPrinterButton.get(), addPrinterContinueButton.get()});
      if (serialNumberReceived && orvekQExist) startZqvStatusCheck();
    }
    // The network roads have already left this screen above; only the USB road still has to.
    if (whichConn == 1) {
      if (ov::infoInteger("SkipTestPage") != 0) {
        skipPrintTestPage(sender);
      } else {
        show(printTestPageWindow);
        returnCurrentScreen(addPrinterWindow);
        if (printTestPageButton) printTestPageButton->setKeyEquivalent("\r");
      }
    }
  }
  // The set-up application's request file, when one was left in the shared temporary folder.
  std::string request = ov::infoString("orvekTempQX");
  if (!request.empty()) {
    // Keeps the part after the last slash, so only a file directly in the temporary folder can be
    // meant. "a/b/req" gives "req", a name without a slash is kept whole, and a path ending in a
    // slash gives an empty name and is skipped.
    std::string name = request.substr(request.find_last_of('/') + 1);
    if (!name.empty() && plat::pathExists(plat::resolvePath("/private/tmp/" + name))) deleteOrvekTempQX(name);
  }
}

// Test page.

void OVPrinterSetup::printTestPage(plat::ui::View*) {
  if (printTestPageButton) {
    printTestPageButton->setKeyEquivalent("");
    // Disabled while the job is handed over, and enabled again below even after a failure, so that
    // the page can be tried again.
    printTestPageButton->setEnabled(false);
  }
  // 288 by 432 points is 4 by 6 inches at 72 points to the inch, the same paper printLPR asks for
  // under QP_Print.
  if (ov::infoInteger("QP_Print") != 0 && testPage) testPage->setFrame(plat::ui::Rect(0, 0, 288, 432));
  if (!printLPR()) {
    plat::ui::Alert alert;
    alert.setMessageText(localized("TestPageFailedTitle", "The test page was not printed."));
    alert.setInformativeText(localized("TestPageFailed", "The printing system refused the test page."));
    alert.addButton("OK");
    alert.runModal();
  }
  if (printTestPageButton) printTestPageButton->setEnabled(true);
  if (printTestPageContinueButton) printTestPageContinueButton->setKeyEquivalent("\r");
}

// True means that lpr ended well, so the job was accepted, not that paper came out.
bool OVPrinterSetup::printLPR() {
  // This printer's queue from the last check; the user's default only when it found none.
  std::string queue;
  const bool network = whichConn == 0 || whichConn == 2;
  if (!network && isUSBQ) queue = USBQ;
  else if (network && isNetQ) queue = netQ;
  if (queue.empty()) {
    ps::ToolResult lpq = ps::runTool(ps::kLpq, {});
    if (lpq.ok() && lpq.out.size() > 1) {
      // Takes the first word of the lpq answer: "office is ready" gives "office". The search
      // starts at 1, so a leading space cannot produce an empty name.
      size_t space = lpq.out.find(' ', 1);
      if (space != std::string::npos) queue = lpq.out.substr(0, space);
    }
    if (!queue.empty() && !ps::isSafeQueueName(queue)) {
      plat::logError("OVPrinterSetup: the default queue's name cannot be used safely");
      // With the name cleared, -P is left out below and lpr chooses the default queue itself.
      queue.clear();
    }
  }
  std::string page;
  if (auto b = plat::Bundle::main()) page = b->pathForResource("TestPage", "pdf");
  if (page.empty()) {
    plat::logError("OVPrinterSetup: no TestPage.pdf among the application's resources");
    return false;
  }
  // The page's paper goes to the printing system as a job option.
  std::string media = ov::infoInteger("QP_Print") != 0 ? "media=na_index-4x6_4x6in" : "media=na_letter_8.5x11in";
  std::vector<std::string> args = {"-o", "sides=one-sided", "-o", media};
  if (!queue.empty()) {
    args.push_back("-P");
    args.push_back(queue);
  }
  args.push_back(page);
  plat::logInfo("OVPrinterSetup: test page to " + (queue.empty() ? std::string("the default queue") : queue));
  return ps::runTool(ps::kLpr, args).ok();
}

namespace {
enum class Junction { Skip, FromTestPage };
}

// The common way out of the test page step, with or without the page. The first that applies wins:
// fax screen, closing when there is no connection, registration, the connect screen, and otherwise
// closing. home is the window the user is leaving.
static void junction(OVPrinterSetup& s, plat::ui::View* sender, Junction kind) {
  if (s.inTnCWait) return;  // the first hand-over is still waiting for the agent
  const bool network = s.whichConn == 0 || s.whichConn == 2;
  OVPrinterSetup::WindowPtr home;
  if (kind == Junction::FromTestPage) {
    home = s.printTestPageWindow;
  } else if (network) {
    home = s.addPrinterWindow;
  } else if (s.isAddPrinterScreen) {
    home = s.addPrinterWindow;
    // Used up here, so a later pass from the USB screen is not mistaken for one from the
    // add-printer screen.
    s.isAddPrinterScreen = false;
  } else {
    home = s.usb1Window;
  }
  s.internetIsAvailable = s.CheckInternetConnection();
  // Comes before the connection test, so the fax screen is also offered without a connection.
  if (s.hasFax) {
    s.show(s.addFaxWindow);
    s.returnCurrentScreen(kind == Junction::FromTestPage ? s.printTestPageWindow
                                                         : (network ? s.addPrinterWindow : s.usb1Window));
    if (kind == Junction::FromTestPage && s.isBelowLeopard && s.addFaxView && s.addFaxTgView)
      s.addFaxView->setImage(s.addFaxTgView->image());
    if (s.addFaxButton) s.addFaxButton->setKeyEquivalent("\r");
    return;
  }
  if (!s.internetIsAvailable) {
    s.closeSetup(sender);
    return;
  }
  // Hides the controls of the screen being left; the network roads without a test page have
  // nothing hidden.
  auto hideOwnControls = [&] {
    if (kind == Junction::FromTestPage) {
      if (s.printTestPageContinueButton) s.printTestPageContinueButton->setHidden(true);
      if (s.printTestPageTitle) s.printTestPageTitle->setStringValue("");
    } else if (!network) {
      if (s.addPrinterContinueButton) {
        s.addPrinterContinueButton->setHidden(true);
        s.addPrinterContinueButton->setEnabled(false);
      }
      if (s.addPrinterTitle) s.addPrinterTitle->setHidden(true);
      if (s.usb1ContinueButton) {
        s.usb1ContinueButton->setEnabled(false);
        s.usb1ContinueButton->setHidden(true);
      }
      if (s.setupUSBTitle) s.setupUSBTitle->setHidden(true);
    }
  };
  if (s.hasOReg && (s.isOregAllowed || printerSetupGlobals().isRegRedirect)) {
    hideOwnControls();
    s.show(s.oRegSetupWindow);
    s.returnCurrentScreen(home);
    std::weak_ptr<OVPrinterSetup> self = OVPrinterSetup::shared();
    // The launch is left to the loop, so it comes after this function has gone on to wait for the
    // status.
    plat::RunLoop::main().addTimer(std::chrono::milliseconds(100), [self] {
      if (auto p = self.lock()) p->launchingORegDelay();
    });
    s.waitForTnCStatus(sender);
    return;
  }
  if (s.hasMCast && s.isNetConnect) {
    hideOwnControls();
    s.show(s.orvekConnectWindow);
    s.returnCurrentScreen(home);
    if (s.orvConnectBackButton) s.orvConnectBackButton->setEnabled(false);
    // Cleared so that a second pass goes on to closing instead of showing this screen again.
    s.isNetConnect = false;
    s.waitForTnCStatus(sender);
    return;
  }
  s.waitForTnCStatus(sender);
  s.closeSetup(sender);
}

void OVPrinterSetup::skipPrintTestPage(plat::ui::View* sender) { junction(*this, sender, Junction::Skip); }

void OVPrinterSetup::nextFromPrintTestPage(plat::ui::View* sender) {
  if (printTestPageButton) {
    printTestPageButton->setKeyEquivalent("");
    printTestPageButton->setEnabled(false);
  }
  junction(*this, sender, Junction::FromTestPage);
}
