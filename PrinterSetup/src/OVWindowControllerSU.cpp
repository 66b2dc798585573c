/*
 * Puts the localized texts on the titles, texts, buttons and panel of the setup screens. A compact
 * list of screens is expanded once into a flat table of outlet name, text key and element kind,
 * and that table drives everything else: which outlets are offered for connection, which keys are
 * read and which text goes where. Connecting an outlet stores its view or window under its name,
 * and awakeFromNib then looks the names up to fill them, so the outlets have to be connected
 * first. An outlet that was not connected is skipped without an error.
 */
#include "OVWindowControllerSU.h"

#include "ov/wizard/config.h"
#include "ov/wizard/markup.h"
#include "ov/wizard/window_style.h"
#include "plat/bundle.h"

namespace {

using K = ScreenElementKind;

// One screen in short form, expanded by buildTable. For example, the setupUnlock row gives three
// elements: setupUnlockTitle with UnlockTitle, setupUnlockBackButton with BackButton, and
// setupUnlockContinueButton with ContinueButton. A null title or text gives no element, so no
// outlet of that name is offered either.
struct Row {
  const char* screen;   // outlet prefix: the screen with its first letter in lower case
  const char* title;    // title key, or nullptr
  const char* text;     // formatted text key, or nullptr
  // The element is a suffix added to the screen name, unless it starts with "!", which marks a
  // complete outlet name.
  std::vector<std::pair<const char*, const char*>> buttons;  // element, key
};

// Back, Cancel, Close and Continue stand for the shared button keys.
const char* const kBack = "BackButton";
const char* const kCancel = "CancelButton";
const char* const kClose = "CloseButton";
const char* const kContinue = "ContinueButton";

// A row added here is connected, has its keys read and gets its texts with no other change,
// because all three steps run from the table built out of these rows. The names must match the
// outlets exactly, including upper and lower case.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"setupIntro", "IntroTitle", "IntroText", {{"ActionButton", "IntroActionButton"}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupUSBorNet", "USBorNetTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupUSB1", "USB1Title", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupFirstAddEnet", "FirstAddEnetTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"inkInit", "InkInitTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupEthernet", "EthernetTitle", nullptr, {{"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupStartMarbelix", "StartMarbelixTitle", nullptr, {{"ActionButton", "StartMarbelixActionButton"}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupSetupFailed", "SetupFailedTitle", nullptr, {{"RetryButton", "SetupFailedRetryButton"}, {"BackButton", kBack}, {"CloseButton", kClose}}},
      {"setupNoPrintQ", "NoPrintQTitle", "NoPrintQText", {{"ORegButton", "SummaryOReg"}, {"BackButton", kBack}, {"CloseButton", kClose}}},
      {"setupNoFaxQ", "NoFaxQTitle", "NoFaxQText", {{"ORegButton", "SummaryOReg"}, {"BackButton", kBack}, {"CloseButton", kClose}}},
      {"setupUnlock", "UnlockTitle", nullptr, {{"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"orvekConnect", "OrvekConnectTitle", nullptr, {{"CancelButton", "OrvConnectCancelButton"}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"orvekConnectFail", "OrvekConnectTitle", nullptr, {}},
      {"setupFirstAddWiFi", "FirstAddWiFiTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupUSBorCPanel", "USBorCPanelTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupKnowYourNetwork", "KnowYourNetworkTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupNewKnowYourNetwork", "KnowYourNetworkTitle", nullptr, {{"!setupGetNetworkPasswordButton", "GetPasswordButton"}, {"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupWiFiLight", "WiFiLightTitle", nullptr, {{"ContinueButton", kContinue}, {"!setupWifiLightBackButton", kBack}}},
      {"setupWiFiRetry", "WiFiRetryTitle", nullptr, {{"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupPanel", nullptr, nullptr, {{"CloseButton", kClose}}},
      {"setupWiFi_USB_Required", "WiFi_USB_RequiredTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupUSB_Wait", "USB_WaitTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupAutoConnect", "AutoConnectTitle", nullptr, {{"OptionButton", "AutoConnectOptionButton"}, {"ContinueButton", kContinue}}},
      {"setupNewAutoConnect", "AutoConnectTitle", nullptr, {{"ContinueButton", kContinue}, {"BackButton", kBack}}},
      {"setupWAC_Failed", "WAC_FailedTitle", nullptr, {{"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupWAC_Restart", "WAC_RestartTitle", "WAC_RestartText", {{"RestartButton", "WAC_RestartRestartButton"}, {"CloseButton", kClose}}},
      {"setupWacWizard", "WacWizardTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupWAC_Failed_01", "WAC_FailedTitle", nullptr, {{"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"setupAddPrinter", "AddPrinterTitle", nullptr, {{"ActionButton", "AddPrinterActionButton"}, {"ContinueButton", kContinue}}},
      {"setupAddFax", "AddFaxTitle", nullptr, {{"ActionButton", "AddFaxActionButton"}, {"ContinueButton", kContinue}}},
      {"setupPrintTestPage", "PrintTestPageTitle", nullptr, {{"ActionButton", "PrintTestPageActionButton"}, {"ContinueButton", kContinue}}},
      {"setupFaxSetup", "FaxSetupTitle", nullptr, {{"ActionButton", "FaxSetupActionButton"}, {"ContinueButton", kContinue}}},
      {"mailcastDownload", nullptr, nullptr, {{"CancelButton", kCancel}}},
      {"mailcastFail", nullptr, nullptr, {{"ContinueButton", kContinue}}},
      {"selectSSID", "SelectSSIDTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"autoRetry", "AutoRetryTitle", nullptr, {{"CancelButton", kCancel}, {"BackButton", kBack}, {"ContinueButton", kContinue}}},
      {"wifiPass", nullptr, nullptr, {{"ContinueButton", kContinue}, {"CancelButton", kCancel}}},
      {"printerSearch", nullptr, nullptr, {}},
      {"setupOReg", "RegisterTitle", "LaunchingOReg", {}},
  };
  return r;
}

// Keeps the order of the rows, and within a row puts the title before the text and the text before
// the buttons. Elements that do not fit the row pattern are added by screen name.
std::vector<ScreenElement> buildTable() {
  std::vector<ScreenElement> out;
  for (const auto& r : rows()) {
    std::string s = r.screen;
    // The registration screen's outlets keep the screen's longer name.
    std::string titleOutlet = s == "setupOReg" ? "setupORegSetupTitle" : s + "Title";
    // This title belongs to a window, not to a text field inside it, so it has its own kind and is
    // stored apart from the views.
    if (s == "setupPanel") out.push_back({"setupPanel", "PanelWindowName", K::PanelTitle});
    // The printerSearch row is otherwise empty; this is the one element it yields.
    if (s == "printerSearch") out.push_back({"retrySearchTextField", "PrinterSearching", K::PlainText});
    if (r.title) out.push_back({titleOutlet, r.title, K::Title});
    if (r.text) out.push_back({s + "Text", r.text, K::Text});
    for (const auto& [element, key] : r.buttons) {
      std::string e = element;
      // "BackButton" on setupIntro becomes setupIntroBackButton. "!setupWifiLightBackButton" is
      // used without its mark, since the prefix setupWiFiLight would give a name with a capital F.
      std::string outlet = e[0] == '!' ? e.substr(1) : s + e;
      // The wifiPass buttons are still connected and their keys still read, but assign leaves kind
      // StringValue untouched.
      out.push_back({outlet, key, s == "wifiPass" ? K::StringValue : K::Button});
    }
    if (s == "inkInit") out.push_back({"inkInitCheckButton", "InkInitCheckTitle", K::CheckBox});
  }
  return out;
}

}  // namespace

// Built on first use and then shared, so references to its entries stay valid while the program
// runs.
const std::vector<ScreenElement>& screenTextTable() {
  static const std::vector<ScreenElement> t = buildTable();
  return t;
}

// Lists each key once, in order of first appearance. BackButton serves many screens and
// WAC_FailedTitle two, yet each is looked up a single time.
const std::vector<std::string>& screenTextKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    auto add = [&](const std::string& key) {
      for (const auto& have : k)
        if (have == key) return;
      k.push_back(key);
    };
    for (const auto& e : screenTextTable()) add(e.key);
    add("MailcastTitle");  // read for the e-mail print screen, which keeps its own texts
    return k;
  }();
  return keys;
}

// Offers one outlet for each table entry. A target of the wrong sort, such as a view where the
// panel's window is expected, is answered with an error and nothing is stored.
void OVWindowControllerSU::describeConnections(plat::ui::Connections& c) {
  for (const auto& e : screenTextTable()) {
    const std::string name = e.outlet;
    if (e.kind == K::PanelTitle) {
      // The name is captured by value because the handler can be called after this loop's local
      // string is gone.
      c.outlet(name, [this, name](const plat::ui::OutletTarget& t) -> plat::Status {
        if (!t.window) return plat::makeError("cannot take " + t.description);
        panels_[name] = t.window;
        return plat::okStatus();
      });
      continue;
    }
    c.outlet(name, [this, name](const plat::ui::OutletTarget& t) -> plat::Status {
      if (!t.view) return plat::makeError("cannot take " + t.description);
      views_[name] = t.view;
      return plat::okStatus();
    });
  }
}

// Reads all the texts before assigning any, since assign is given its text through textFor.
void OVWindowControllerSU::awakeFromNib() {
  auto b = plat::Bundle::main();
  // Without a main bundle each key stands in as its own text.
  for (const auto& key : screenTextKeys()) texts_[key] = b ? b->localizedString(key, std::nullopt) : key;
  // These names must be ones the table produces; otherwise element returns null and the button is
  // passed over. The titles are set afterwards, in the loop below.
  if (ov::infoInteger("Stellix") == 1) {
    for (const char* o : {"setupIntroBackButton", "setupIntroContinueButton", "setupNoFaxQBackButton",
                          "setupNoPrintQBackButton"})
      if (auto* btn = dynamic_cast<plat::ui::Button*>(element(o).get())) ov::cloneButton(*btn);
  }
  for (const auto& e : screenTextTable()) {
    assign(e, textFor(e.key));
    if (e.outlet == "setupSetupFailedRetryButton") {
      // The retry takes the back button's place; the back button is never shown.
      auto* retry = dynamic_cast<plat::ui::Button*>(element("setupSetupFailedRetryButton").get());
      // Both raw pointers stay valid after the temporary shared pointers are gone, because views_
      // keeps its own reference to each view.
      auto* back = dynamic_cast<plat::ui::Button*>(element("setupSetupFailedBackButton").get());
      if (retry && back) {
        // The frame has to be copied before the back button is moved, or the retry button would
        // land at 10, 10 as well.
        retry->setFrame(back->frame());
        back->setHidden(true);
        back->setFrameOrigin({10, 10});
      }
      // The retry button starts hidden even when there is no back button to replace.
      if (retry) retry->setHidden(true);
    }
  }
}

// On a miss the result refers to the caller's own key, so that string must live as long as the
// result is used.
const std::string& OVWindowControllerSU::textFor(const std::string& key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? key : it->second;
}

// Returns null for a name that is unknown or not connected; callers test for it, directly or
// through dynamic_cast, which passes null on.
std::shared_ptr<plat::ui::View> OVWindowControllerSU::element(std::string_view outlet) const {
  auto it = views_.find(outlet);
  return it == views_.end() ? nullptr : it->second;
}

// The element's kind decides how the text is applied. A view whose class does not fit its kind is
// left as it is.
void OVWindowControllerSU::assign(const ScreenElement& e, const std::string& text) {
  // Panels are handled first because they are kept in panels_, where element does not look. The
  // PanelTitle case in the switch below is therefore not reached.
  if (e.kind == K::PanelTitle) {
    auto it = panels_.find(e.outlet);
    if (it != panels_.end() && it->second) it->second->setTitle(text);
    return;
  }
  auto view = element(e.outlet);
  if (!view) return;
  switch (e.kind) {
    case K::Title:
    case K::PlainText:
      if (auto* f = dynamic_cast<plat::ui::TextField*>(view.get())) f->setStringValue(text);
      break;
    // Only this kind and the check box have their markup turned into formatting; titles and push
    // buttons show the string as it stands.
    case K::Text:
      if (auto* f = dynamic_cast<plat::ui::TextField*>(view.get())) f->setAttributedValue(searchForFormattingAttributes(text));
      break;
    case K::Button:
      if (auto* btn = dynamic_cast<plat::ui::Button*>(view.get())) btn->setTitle(text);
      break;
    case K::CheckBox:
      setInkInitCheckKey(text);
      break;
    case K::StringValue:
    case K::PanelTitle:
      break;  // these push buttons show their window file's titles
  }
}

// Finds the check box by its fixed outlet name, so a caller passes only the text, and nothing
// happens if the box is not connected.
void OVWindowControllerSU::setInkInitCheckKey(const std::string& text) {
  if (auto* box = dynamic_cast<plat::ui::Button*>(element("inkInitCheckButton").get()))
    box->setAttributedTitle(searchForFormattingAttributes(text));
}

// Fixes the markup form to Links. applyFormatToString below uses the same form, and the two should
// be changed together so that text is styled alike through either.
plat::ui::AttributedString OVWindowControllerSU::searchForFormattingAttributes(std::string_view text) const {
  return ov::searchForFormattingAttributes(text, ov::MarkupForm::Links);
}

plat::ui::AttributedString OVWindowControllerSU::applyFormatToString(
    const plat::ui::AttributedString& stripped, const std::vector<std::variant<size_t, std::string>>& records) const {
  return ov::applyFormatToString(stripped, records, ov::MarkupForm::Links);
}

OV_REGISTER_CLASS(OVWindowControllerSU)
