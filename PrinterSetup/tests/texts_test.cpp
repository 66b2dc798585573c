// The screens' texts: every key in English and French, each element given its text in its
// own way, the failure window's layout and the restyled buttons.
#include "setup_fixture.h"
#include "ov/wizard/markup.h"
#include "plat/ui/testing.h"

namespace {

namespace ut = plat::ui::testing;

// What the section object reads itself, besides the screens' texts.
const char* const kSectionKeys[] = {
    "WindowName", "AutoIPFailed", "PrinterNotFound", "PrinterNotFoundPopup", "PrinterSearching", "PrinterFound",
    "PrinterNotFoundWifilightPopup", "NoFaxQText", "ZqvMessage", "ZqvAlertMessage", "SetupFailedText",
    "FirewallAlertMessage", "SelectSSIDBoxTitle", "oRegWindowTitleString", "VideoLinkMsg", "LaunchingOReg",
    "RetryUsbMsg", "RetryWifiMsg", "RetryEtherMsg", "RetryWACMsg", "RetryWAC5Msg", "Install"};

// Joins the table's own keys with kSectionKeys, so one loop covers both sources. The size check
// pins the set of screen texts: adding or removing one means changing 55 here as well.
TEST(PrinterSetupTexts, EveryTextIsThereInEnglishAndFrench) {
  EXPECT_EQ(screenTextKeys().size(), 55u);
  auto en = demoStrings("en");
  auto fr = demoStrings("fr");
  std::vector<std::string> keys(screenTextKeys());
  keys.insert(keys.end(), std::begin(kSectionKeys), std::end(kSectionKeys));
  for (const auto& k : keys) {
    // Presence is asserted before the lookups below, so a missing key stops the test with its
    // language and name.
    ASSERT_TRUE(en.count(k)) << "en: " << k;
    ASSERT_TRUE(fr.count(k)) << "fr: " << k;
    EXPECT_FALSE(en[k].empty()) << k;
    EXPECT_FALSE(fr[k].empty()) << k;
  }
  // Formatted texts are well-formed in both languages.
  for (const auto& e : screenTextTable())
    if (e.kind == ScreenElementKind::Text || e.kind == ScreenElementKind::CheckBox)
      for (auto* t : {&en, &fr}) {
        std::string problem;
        // Only the problem report matters here; the parsed string is dropped. The empty string
        // means the markup was accepted.
        ov::searchForFormattingAttributes((*t)[e.key], ov::MarkupForm::Links, &problem);
        EXPECT_EQ(problem, "") << e.key;
      }
}

class TextsTest : public PrinterSetupTest {
 protected:
  // The section is loaded first because both window files take section_ as their owner. An ASSERT
  // in here only returns from this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void loadAll() {
    ASSERT_NO_FATAL_FAILURE(load());
    plat::ui::WindowFileOptions options;
    options.showVisibleAtLaunch = false;
    auto wifi = plat::ui::loadWindowFileForOwner("WiFiByPanel", section_, options);
    ASSERT_TRUE(wifi.ok()) << wifi.error().message;
    auto queues = plat::ui::loadWindowFileForOwner("AddQueues", section_, options);
    ASSERT_TRUE(queues.ok()) << queues.error().message;
    // The cast gives null for an absent object or one of another class. The loop below turns that
    // into a failure before element() dereferences the pointers.
    controllers_ = {texts_, std::dynamic_pointer_cast<OVWindowControllerSU>((*wifi)->object("windowController")),
                    std::dynamic_pointer_cast<OVWindowControllerSU>((*queues)->object("windowController"))};
    for (auto& c : controllers_) ASSERT_TRUE(c);
  }
  // Asks the controllers in the order loadAll() stored them; the first that knows the outlet wins.
  // Null means none of them has it, and the caller decides whether that is an error.
  std::shared_ptr<plat::ui::View> element(const std::string& outlet) {
    for (auto& c : controllers_)
      if (auto v = c->element(outlet)) return v;
    return nullptr;
  }
  // Filled by loadAll(). A test that only calls load() leaves it empty and has to ask texts_
  // directly.
  std::vector<std::shared_ptr<OVWindowControllerSU>> controllers_;
};

// The kind of a table row decides which property must carry the text: plain texts use the string
// value, formatted ones the attributed value, buttons the title and check boxes the attributed
// title. Formatted expectations come from parsing the same English string with the same markup
// form.
TEST_F(TextsTest, EachElementReceivesItsTextInItsOwnWay) {
  ASSERT_NO_FATAL_FAILURE(loadAll());
  auto en = demoStrings("en");
  size_t connected = 0;
  for (const auto& e : screenTextTable()) {
    SCOPED_TRACE(e.outlet);
    const std::string& text = en[e.key];
    // The panel's title belongs to the section's pop-up panel and not to a view, so it is handled
    // before the outlet lookup.
    if (e.kind == ScreenElementKind::PanelTitle) {
      EXPECT_EQ(section_->popUpPanel->title(), text);
      ++connected;
      continue;
    }
    auto view = element(e.outlet);
    if (!view) continue;  // not on any of this model's screens
    ++connected;
    // At least one of the two casts may be null for a given view, so each case asserts the pointer
    // it needs before using it.
    auto* field = dynamic_cast<plat::ui::TextField*>(view.get());
    auto* button = dynamic_cast<plat::ui::Button*>(view.get());
    switch (e.kind) {
      case ScreenElementKind::Title:
      case ScreenElementKind::PlainText:
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->stringValue(), text);
        // A plain text must not have gone through the formatted path as well.
        EXPECT_FALSE(field->attributedValue());
        break;
      case ScreenElementKind::Text:
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field->attributedValue());
        EXPECT_EQ(*field->attributedValue(), ov::searchForFormattingAttributes(text, ov::MarkupForm::Links));
        break;
      case ScreenElementKind::Button:
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->title(), text);
        break;
      case ScreenElementKind::CheckBox:
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->attributedTitle());
        EXPECT_EQ(*button->attributedTitle(), ov::searchForFormattingAttributes(text, ov::MarkupForm::Links));
        break;
      default:
        break;
    }
  }
  // Outlets that are not found are skipped above, so without this floor a broken lookup would
  // compare nothing and still pass.
  EXPECT_GT(connected, 100u);
  // The formatted texts carry their markup as attributes.
  auto intro = std::dynamic_pointer_cast<plat::ui::TextField>(element("setupIntroText"));
  ASSERT_TRUE(intro && intro->attributedValue());
  // The position is taken in the string without its markup, the same text that attributesAt()
  // indexes.
  auto at = intro->attributedValue()->string().find("USB");
  EXPECT_TRUE(intro->attributedValue()->attributesAt(at).bold);
}

// The locale is set before loading, as the texts are given to the elements on load. The checks
// cover controller elements as well as windowName, which the section reads itself.
TEST_F(TextsTest, TheScreensSpeakFrench) {
  locale("fr_FR.UTF-8");
  ASSERT_NO_FATAL_FAILURE(loadAll());
  auto title = std::dynamic_pointer_cast<plat::ui::TextField>(element("setupIntroTitle"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->stringValue(), "Configurez votre imprimante");
  auto back = std::dynamic_pointer_cast<plat::ui::Button>(element("setupUSB1BackButton"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title(), "Retour");
  EXPECT_EQ(section_->windowName, "Configuration de l'imprimante Orvek");
  auto ssid = std::dynamic_pointer_cast<plat::ui::TextField>(element("selectSSIDTitle"));
  ASSERT_TRUE(ssid);
  EXPECT_EQ(ssid->stringValue(), "Choisissez votre réseau Wi-Fi");
}

// Both buttons start hidden but already placed and titled. For the back button only the origin is
// compared, not the size.
TEST_F(TextsTest, TheRetryButtonTakesTheBackButtonsPlace) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto* retry = dynamic_cast<plat::ui::Button*>(texts_->element("setupSetupFailedRetryButton").get());
  auto* back = dynamic_cast<plat::ui::Button*>(texts_->element("setupSetupFailedBackButton").get());
  ASSERT_TRUE(retry && back);
  EXPECT_EQ(retry->frame(), (plat::ui::Rect{280, 16, 100, 32}));
  EXPECT_TRUE(retry->isHidden());
  EXPECT_TRUE(back->isHidden());
  EXPECT_EQ(back->frame().origin.x, 10);
  EXPECT_EQ(back->frame().origin.y, 10);
  EXPECT_EQ(retry->title(), "Retry");
  EXPECT_EQ(back->title(), "Back");
}

// Sends each table row through a controller without outlets, so every kind in the table meets a
// missing element; getting through without a crash is the test. The formatter needs no outlet and
// still turns "<b>a</b>" into "a".
TEST_F(TextsTest, AMissingOutletIsSkipped) {
  ASSERT_NO_FATAL_FAILURE(load());
  OVWindowControllerSU lone;  // no outlets at all
  for (const auto& e : screenTextTable()) lone.assign(e, "x");
  lone.setInkInitCheckKey("x");
  EXPECT_EQ(lone.searchForFormattingAttributes("<b>a</b>").string(), "a");
}

// The style entry is set before load(). Each of the four buttons must then have an untitled,
// disabled twin of the same frame directly before it among its parent's subviews.
TEST_F(TextsTest, TheStellixStyleClonesFourButtonsBeforeTheirTitles) {
  info("Stellix", "1");
  ASSERT_NO_FATAL_FAILURE(load());
  for (const char* outlet : {"setupIntroBackButton", "setupIntroContinueButton", "setupNoFaxQBackButton",
                             "setupNoPrintQBackButton"}) {
    SCOPED_TRACE(outlet);
    auto button = texts_->element(outlet);
    ASSERT_TRUE(button);
    auto* parent = button->superview();
    ASSERT_NE(parent, nullptr);
    const auto& subs = parent->subviews();
    auto it = std::find(subs.begin(), subs.end(), button);
    // With the button at the front there would be no sibling before it, and it - 1 would leave the
    // list.
    ASSERT_NE(it, subs.begin());
    auto* clone = dynamic_cast<plat::ui::Button*>((it - 1)->get());
    ASSERT_NE(clone, nullptr);
    // A clone made after the titles were given out would carry one, so the empty title proves the
    // order.
    EXPECT_EQ(clone->title(), "");
    EXPECT_FALSE(clone->isEnabled());
    EXPECT_EQ(clone->frame(), button->frame());
    EXPECT_FALSE(dynamic_cast<plat::ui::Button*>(button.get())->title().empty());
  }
  // The section's own four windows take the style; the sheet's screens keep theirs.
  for (const auto& w : {section_->mainWindow(), section_->netSetupFailedWindow, section_->noPrintQWindow,
                        section_->noFaxQWindow}) {
    // The title is the second subview in the main window and the first in the other three.
    auto* title = dynamic_cast<plat::ui::TextField*>(w->contentView().subviews().at(w == section_->mainWindow() ? 1 : 0).get());
    ASSERT_NE(title, nullptr) << w->displayName();
    ASSERT_TRUE(title->textColor()) << w->displayName();
    EXPECT_EQ(title->textColor()->red, 1);
  }
  // The counter-check: a screen of the sheet has no text colour set although the style is on.
  auto* screenTitle = dynamic_cast<plat::ui::TextField*>(findId("usbOrNetworkTitle", section_->usbOrNetworkWindow.get()));
  ASSERT_NE(screenTitle, nullptr);
  EXPECT_FALSE(screenTitle->textColor());
}

}  // namespace
