// The failure window, its retry, the HTML form of the section's long messages and the help
// panel.
#include "OVPrinterSetup.h"
#include "OVWindowControllerSU.h"
#include "ov/closing/closing_checks.h"
#include "ov/wizard/config.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/html.h"

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

plat::ui::AttributedString htmlForm(const std::string& text) {
  std::string html = text + "<style>p { font-family: " + "LucidaGrande; font-size:13" + "; }</style>";
  auto r = plat::ui::readHtml(html, "message");
  if (r.ok()) return *r;
  // A message that is not readable HTML still says something: its text as written.
  plat::logError("OVPrinterSetup: " + r.error().message);
  return plat::ui::AttributedString(text);
}

void prepareTextView(plat::ui::TextView& v) {
  v.setSelectable(true);
  v.setEditable(false);
  v.setDrawsBackground(false);
}

struct FailureMessage {
  int code;
  const char* key;
  bool videoLink;
};
const FailureMessage kFailureMessages[] = {
    {kFailureUSBNotDetected, "RetryUsbMsg", false}, {kFailureWiFi, "RetryWifiMsg", true},
    {kFailureWired, "RetryEtherMsg", false},        {kFailureCableless, "RetryWACMsg", true},
    {kFailureCableless5GHz, "RetryWAC5Msg", true},
};

}  // namespace

plat::ui::AttributedString OVPrinterSetup::formatString(const std::string& text) const {
  return htmlForm(prodSKU.empty() ? text : replaceAll(text, "%ProductSKU%", prodSKU));
}

plat::ui::AttributedString OVPrinterSetup::formatVideoLinkString(const std::string& text) const {
  return htmlForm(text);
}

void OVPrinterSetup::assignSetupFailedAttributedString(const std::string& text, const TextViewPtr& view) {
  if (!view) return;
  prepareTextView(*view);
  view->setContent(formatString(text));
}

void OVPrinterSetup::assignSetupVideoLinkString(const std::string& text, const TextViewPtr& view) {
  if (!view) return;
  prepareTextView(*view);
  view->setContent(formatVideoLinkString(text));
}

namespace {
// Steps shared by both entries: the failure window replaces the sheet and the main window.
void showFailureWindow(OVPrinterSetup& s, bool retry) {
  if (s.netSetupFailedWindow) {
    if (s.mainWindow()) s.netSetupFailedWindow->setFrameOrigin(s.mainWindow()->frame().origin);
    s.netSetupFailedWindow->makeKeyAndOrderFront();
  }
  if (s.setupPanelWindow && s.setupPanelWindow->sheetParent())
  {
    plat::ui::Application::shared().endSheet(*s.setupPanelWindow);
    s.setupPanelWindow->orderOut();
  }
  if (s.mainWindow()) s.mainWindow()->close();
  ov::enableQuit(true);
  if (s.retrySetupBtn) {
    s.retrySetupBtn->setHidden(!retry);
    s.retrySetupBtn->setEnabled(retry);
  }
}
}  // namespace

void OVPrinterSetup::prepareSetupFailed(bool retry, int failureCode) {
  const FailureMessage* failure = nullptr;
  for (const auto& f : kFailureMessages)
    if (f.code == failureCode) failure = &f;
  showFailureWindow(*this, retry);
  auto b = plat::Bundle::main();
  std::string message;
  if (failure) {
    message = b ? b->localizedString(failure->key, std::nullopt) : failure->key;
  } else {
    plat::logError("OVPrinterSetup: no failure message for code " + std::to_string(failureCode));
    message = failedMessageString;
  }
  if (failureCode == kFailureWiFi || failureCode == kFailureWired) {
    // A retry starts with the searching message again.
    printerSearchMessage = so ? so->searchForFormattingAttributes(printerSearchString_)
                              : plat::ui::AttributedString(printerSearchString_);
    const auto& field = failureCode == kFailureWiFi ? firstAddWiFiSearhMessage : firstAddENetSearhMessage;
    if (field) field->setAttributedValue(printerSearchMessage);
  }
  if (failure && failure->videoLink && !videoURLString.empty() && !noVideoLink && videoLinkView) {
    assignSetupVideoLinkString(videoURLString, videoLinkView);
    videoLinkView->setHidden(false);
  }
  setTroubleshootText(so ? so->searchForFormattingAttributes(message) : plat::ui::AttributedString(message));
  if (setupFailedView) setupFailedView->setHidden(true);
  if (initialFailedView) initialFailedView->setHidden(false);

  // A request file the set-up application left behind goes; only its name is taken.
  if (ov::infoHas("orvekTempQX")) {
    std::string configured = ov::infoString("orvekTempQX");
    std::string name = configured.substr(configured.find_last_of('/') == std::string::npos
                                             ? 0
                                             : configured.find_last_of('/') + 1);
    if (!name.empty() && name != "." && name != "..") {
      std::string path = plat::resolvePath("/private/tmp/" + name);
      if (plat::pathExists(path)) deleteOrvekTempQX(name);
    }
  }
}

void OVPrinterSetup::prepareSetupFailed(bool retry, const std::string& message) {
  showFailureWindow(*this, retry);
  if (setupFailedView) setupFailedView->setHidden(false);
  if (initialFailedView) initialFailedView->setHidden(true);
  failedSetupAttributedString_ = plat::ui::AttributedString(message);
  assignSetupFailedAttributedString(message, setupFailedView);
}

void OVPrinterSetup::nextFromRetry(plat::ui::View* sender) {
  if (mainWindow_) {
    if (netSetupFailedWindow) mainWindow_->setFrameOrigin(netSetupFailedWindow->frame().origin);
    mainWindow_->makeKeyAndOrderFront();
  }
  if (netSetupFailedWindow) netSetupFailedWindow->close();
  screenLogger.clear();
  screenOption.clear();
  isRetry = true;
  inkInitReady = shouldLaunchMarbelix = wac2PrinterFound = isSSIDListPopulated = isTempUSB5WAC = ssidSelectConfig =
      false;
  stopTheSearch = true;
  if (hasWAC12Option == 1) hasWacOption = 2;
  if (videoLinkView) videoLinkView->setHidden(true);
  noVideoLink = false;
  setupStart(sender);
}

void OVPrinterSetup::setHelpContents(const std::string& page, const TextViewPtr& view) {
  if (!view) return;
  auto b = plat::Bundle::main();
  std::string path = b && !page.empty() ? b->pathForResource(page, "htm") : std::string();
  if (path.empty()) {
    plat::logError("OVPrinterSetup: no help page '" + page + "'");
    view->setContent({});
    return;
  }
  plat::ui::HtmlOptions options;
  auto data = plat::readFile(path, options.limits.maxBytes + 1);
  if (!data.ok()) {
    plat::logError("OVPrinterSetup: help page " + path + ": " + data.error().message);
    view->setContent({});
    return;
  }
  options.baseUrl = "file://" + path;
  auto r = plat::ui::readHtml(*data, page + ".htm", options);
  if (!r.ok()) {
    plat::logError("OVPrinterSetup: " + r.error().message);
    view->setContent({});
    return;
  }
  view->setContent(*r);
}

void OVPrinterSetup::showHelp(plat::ui::View* sender) {
  auto* button = dynamic_cast<plat::ui::Button*>(sender);
  if (!popUpPanel) return;
  if (setupPanelWindow) {
    auto origin = setupPanelWindow->frame().origin;
    popUpPanel->setFrameOrigin({origin.x + 300, origin.y});
  }
  setHelpContents(button ? button->title() : std::string(), popUpTextView);
  popUpPanel->makeKeyAndOrderFront();
}

void OVPrinterSetup::performClose(plat::ui::View* sender) {
  if (plat::ui::Window* w = sender ? sender->window() : nullptr) w->performClose();
}
