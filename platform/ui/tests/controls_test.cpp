// Controls, the outline view and the web view.
#include <gtest/gtest.h>

#include <algorithm>

#include "plat/ui/application.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"
#include "ui_test_support.h"

namespace ui = plat::ui;
namespace uit = plat::ui::testing;

namespace {

// A page's link policy: links open outside; "other" navigations load only the two local pages.
class OfferPolicy : public ui::WebPolicyDelegate, public ui::WebUIDelegate, public ui::WebFrameLoadDelegate {
 public:
  // Each path answers the listener exactly once, with use() or ignore(). Links and refused "other"
  // navigations are also recorded; the remaining types, such as form submissions, are dropped
  // without a record.
  void decidePolicyForNavigation(ui::WebView&, const ui::NavigationAction& action, const ui::WebRequest& request,
                                 ui::WebFrame&, ui::PolicyListener& listener) override {
    std::string last = action.url.substr(action.url.find_last_of('/') + 1);
    if (action.type == ui::NavigationType::LinkClicked) {
      openedOutside.push_back(action.url);
      listener.ignore();
    } else if (action.type == ui::NavigationType::Other && (last == "UQA_Offer.htm" || last == "MoreInfo.htm")) {
      listener.use();
    } else if (action.type == ui::NavigationType::Other) {
      openedOutside.push_back(request.url);
      listener.ignore();
    } else {
      listener.ignore();
    }
  }
  // Returning the sender makes a request for a new window load in the view that asked.
  ui::WebView* createWebView(ui::WebView& sender, const ui::WebRequest&) override { return &sender; }
  void didFinishLoad(ui::WebView& view, ui::WebFrame& frame) override {
    // A subframe must not take the focus, and a view outside a window has no first responder to
    // set.
    if (frame.isMainFrame() && view.window()) view.window()->makeFirstResponder(&frame.documentView());
    ++finished;
  }
  std::vector<std::string> openedOutside;
  // Counts finished frames of any kind, not just the main one.
  int finished = 0;
};

// Follows a load asked by code, navigations that the policy decides on, and new-window requests,
// then repeats the last two on a view without delegates.
TEST_F(UiTest, WebViewNavigationReachesThePolicyDelegate) {
  auto window = ui::Window::make({0, 0, 400, 300}, "More info");
  auto web = std::make_shared<ui::WebView>(ui::Rect{0, 0, 400, 300});
  window->contentView().addSubview(web);
  OfferPolicy policy;
  web->setPolicyDelegate(&policy);
  web->setUIDelegate(&policy);
  web->setFrameLoadDelegate(&policy);

  web->loadURL("file:///app/Resources/MoreInfo.htm");  // asked by code: no policy
  EXPECT_TRUE(web->isLoading());
  // The load stays pending until this call, which brings didFinishLoad and with it the focus
  // change checked below.
  web->finishLoading();
  EXPECT_EQ(policy.finished, 1);
  EXPECT_EQ(window->firstResponder(), web.get());

  struct Case {
    const char* url;
    ui::NavigationType type;
    // Expected both as the result of navigate() and as one more entry in loads().
    bool loads;
  };
  // One row for each branch of the policy. The last row names a page that is allowed as "other"
  // but is refused as a form submission, so the type decides before the file name does.
  const Case cases[] = {
      {"https://example.com/terms", ui::NavigationType::LinkClicked, false},
      {"file:///app/Resources/UQA_Offer.htm", ui::NavigationType::Other, true},
      {"https://example.com/tracker", ui::NavigationType::Other, false},
      {"file:///app/Resources/MoreInfo.htm", ui::NavigationType::FormSubmitted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    size_t before = web->loads().size();
    EXPECT_EQ(web->navigate(c.url, c.type), c.loads);
    EXPECT_EQ(web->loads().size(), before + (c.loads ? 1 : 0));
  }
  EXPECT_EQ(policy.openedOutside, (std::vector<std::string>{"https://example.com/terms", "https://example.com/tracker"}));
  // Two refused navigations came after this page, and neither changed the current URL.
  EXPECT_EQ(web->currentURL(), "file:///app/Resources/UQA_Offer.htm");
  // A page asking for a new window loads in the same view.
  EXPECT_EQ(web->requestNewWindow("https://example.com/register"), web.get());
  EXPECT_EQ(web->currentURL(), "https://example.com/register");
  // Without delegates everything is allowed and nothing new opens.
  ui::WebView plain;
  EXPECT_TRUE(plain.navigate("https://example.com/", ui::NavigationType::LinkClicked));
  EXPECT_EQ(plain.requestNewWindow("https://example.com/x"), nullptr);
}

// A two-level tree with a tick column, as the package list shows it.
struct Item {
  std::string name;
  bool ticked = false;
  // Plain pointers that own nothing; the items are members of the Tree.
  std::vector<Item*> children;
};

// Serves as data source and delegate at once. An outline item is an untyped pointer: null stands
// for the invisible root, and anything else must be an Item this class handed out, or the casts
// are invalid.
class Tree : public ui::OutlineDataSource, public ui::OutlineDelegate {
 public:
  // The lists point at this object's own members, so a copied Tree would still refer to the items
  // of the original.
  Tree() {
    driver.children = {&fax, &scan};
    roots = {&driver, &extra};
  }
  int numberOfChildren(ui::OutlineView&, ui::OutlineItem item) override {
    return static_cast<int>(item ? static_cast<Item*>(item)->children.size() : roots.size());
  }
  // The index is not checked: it must be below what numberOfChildren() returned for the same item.
  ui::OutlineItem child(ui::OutlineView&, int i, ui::OutlineItem item) override {
    return item ? static_cast<Item*>(item)->children[static_cast<size_t>(i)] : roots[static_cast<size_t>(i)];
  }
  bool isItemExpandable(ui::OutlineView&, ui::OutlineItem item) override {
    return !item || !static_cast<Item*>(item)->children.empty();
  }
  // Unlike the structure calls above, this one dereferences the item without a null check, so it
  // is for real rows and not for the root.
  plat::Value objectValue(ui::OutlineView&, const ui::OutlineColumn& c, ui::OutlineItem item) override {
    auto* i = static_cast<Item*>(item);
    if (c.identifier == "isItemSelected") return plat::Value::boolean(i->ticked);
    return plat::Value::string(i->name);
  }
  void setObjectValue(ui::OutlineView&, const plat::Value& v, const ui::OutlineColumn& c, ui::OutlineItem item) override {
    // Edits to other columns are ignored. A value that does not read as an integer counts as 0 and
    // clears the tick.
    if (c.identifier == "isItemSelected") static_cast<Item*>(item)->ticked = v.asInteger().value_or(0) != 0;
  }
  // The space bar selects nothing, so the help text stays.
  bool shouldSelectItem(ui::OutlineView&, ui::OutlineItem item) override {
    // Both parts are needed: the key code alone could not tell a key press from another kind of
    // event. Refusing before the help line is what keeps the old text.
    if (ui::Application::shared().currentEvent().kind == ui::EventKind::KeyDown &&
        ui::Application::shared().currentEvent().keyCode == ui::kKeyCodeSpace)
      return false;
    // The help text changes as a side effect of being asked, before the outline has made the
    // selection.
    help = static_cast<Item*>(item)->name + " help";
    return true;
  }
  Item driver{"Driver", false, {}}, fax{"Fax", false, {}}, scan{"Scan", false, {}}, extra{"Extra", false, {}};
  std::vector<Item*> roots;
  std::string help;
};

// Row numbers refer to the visible rows. With Driver expanded they are Driver 0, Fax 1, Scan 2 and
// Extra 3; collapsed, Driver 0 and Extra 1.
TEST_F(UiTest, OutlineTicksRowsAndTheSpaceBarSelectsNothing) {
  auto window = ui::Window::make({0, 0, 400, 300}, "Packages");
  auto outline = std::make_shared<ui::OutlineView>(ui::Rect{0, 0, 400, 300});
  window->contentView().addSubview(outline);
  window->makeKeyAndOrderFront();
  Tree tree;
  outline->addColumn({"isItemSelected", "", ui::OutlineColumn::Kind::Check, true});
  outline->addColumn({"itemName", "Name", ui::OutlineColumn::Kind::Text, false});
  outline->setDataSource(&tree);
  outline->setDelegate(&tree);
  outline->reloadData();
  ASSERT_EQ(outline->rows().size(), 2u);
  // Items are identified by address, so the test passes the tree's own member.
  outline->expandItem(&tree.driver);
  ASSERT_EQ(outline->rows().size(), 4u);
  EXPECT_EQ(outline->rows()[1].item, &tree.fax);
  EXPECT_EQ(outline->rows()[1].level, 1);

  EXPECT_TRUE(outline->clickCheckBox(2, "isItemSelected"));
  EXPECT_TRUE(tree.scan.ticked);
  EXPECT_TRUE(outline->clickRow(3));
  EXPECT_EQ(tree.help, "Extra help");
  // Key presses go to the first responder, so the outline needs the focus before the space bar can
  // reach it.
  window->makeFirstResponder(outline.get());
  ASSERT_TRUE(uit::pressKey(ui::kKeyCodeSpace, " ").ok());
  // The space bar ticks the selected row, Extra, while the delegate's refusal leaves selection and
  // help as they were.
  EXPECT_TRUE(tree.extra.ticked);
  EXPECT_EQ(tree.help, "Extra help");
  EXPECT_EQ(outline->selectedItem(), &tree.extra);
  // Selection follows its item through a reload that moves it.
  outline->collapseItem(&tree.driver);
  // Extra was row 3; collapsing Driver removes Fax and Scan above it, and 3 - 2 = 1.
  EXPECT_EQ(outline->selectedRow(), 1);
}

TEST_F(UiTest, ControlsKeepTheirStateAndSendTheirActions) {
  auto window = ui::Window::make({0, 0, 400, 300}, "Controls");
  window->makeKeyAndOrderFront();
  auto group = std::make_shared<ui::RadioGroup>(ui::Rect{0, 0, 200, 100});
  std::vector<int64_t> sent;
  for (int64_t tag : {0, 1, 2}) {
    auto b = std::make_shared<ui::Button>(ui::Rect{0, static_cast<double>(tag) * 30, 100, 24}, "Option " + std::to_string(tag),
                                          ui::ButtonType::Radio);
    b->setTag(tag);
    group->addSubview(b);
  }
  // The action belongs to the group, not to its buttons, so the sender is the group and the cast
  // holds. The tags collected show that the selection is already updated when the action runs.
  group->setAction("choose", [&](ui::View& sender) { sent.push_back(static_cast<ui::RadioGroup&>(sender).selectedTag()); });
  window->contentView().addSubview(group);
  ASSERT_TRUE(uit::pressTitle("Option 1").ok());
  ASSERT_TRUE(uit::pressTitle("Option 2").ok());
  EXPECT_EQ(group->selectedTag(), 2);
  EXPECT_EQ(sent, (std::vector<int64_t>{1, 2}));
  // Choosing option 2 switched option 1 off: the group keeps its radio buttons exclusive.
  EXPECT_EQ(group->buttons()[1]->state(), ui::kStateOff);

  auto pop = std::make_shared<ui::PopUpList>();
  pop->addItem("English", 1);
  pop->addItem("French", 3);
  // Goes in at the front and moves English from index 0 to 1. A selection kept by index would now
  // show the new entry.
  pop->insertItem("Choose a network", 0);
  EXPECT_EQ(pop->selectedTitle(), "English");  // the selection stays on its item
  int64_t chosen = 0;
  pop->setAction("language", [&](ui::View& s) { chosen = static_cast<ui::PopUpList&>(s).selectedTag(); });
  window->contentView().addSubview(pop);
  ASSERT_TRUE(uit::choose(*pop, "French").ok());
  // This is French's tag, not its index, which is 2 after the insertion.
  EXPECT_EQ(chosen, 3);

  ui::ProgressIndicator bar;
  // Out-of-range values are clamped, not refused: 150 becomes the default maximum, 100.
  bar.setValue(150);
  EXPECT_EQ(bar.value(), 100);
  bar.startAnimation();
  EXPECT_TRUE(bar.isAnimating());

  // A copy placed directly behind the original, as the restyling code clones buttons.
  auto original = std::make_shared<ui::Button>(ui::Rect{10, 10, 80, 24}, "Back");
  window->contentView().addSubview(original);
  auto clone = std::make_shared<ui::Button>(original->frame(), "", ui::ButtonType::MomentaryPushIn);
  clone->setEnabled(false);
  // Subviews are ordered from back to front, so Below puts the clone in the slot just before the
  // original.
  window->contentView().addSubview(clone, ui::View::Order::Below, original.get());
  const auto& subs = window->contentView().subviews();
  auto at = std::find(subs.begin(), subs.end(), original);
  // Stops the test if the original comes first, since at - 1 would then step before the start of
  // the list.
  ASSERT_NE(at, subs.begin());
  EXPECT_EQ(*(at - 1), clone);
}

// Restyling code tells exact classes apart; a registered subclass keeps its own name.
class LinkField : public ui::TextField {
 public:
  // The name passed to the base constructor is the one className() reports; the empty arguments
  // leave the rest at defaults.
  LinkField() : ui::TextField("LinkField", {}, {}) {}
};

// Registering a name twice is refused with false. Built-in names give views that report exactly
// the name asked for, so a CheckBox does not pass as a Button.
TEST(UiViewClasses, ExactClassNamesAndRegisteredSubclasses) {
  ASSERT_TRUE(ui::registerViewClass("LinkField", [] { return std::make_shared<LinkField>(); }));
  EXPECT_FALSE(ui::registerViewClass("LinkField", [] { return std::make_shared<LinkField>(); }));
  auto v = ui::createView("LinkField");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->className(), "LinkField");
  EXPECT_NE(dynamic_cast<ui::TextField*>(v.get()), nullptr);
  for (const char* name : {"View", "Box", "TextField", "Button", "CheckBox", "RadioGroup", "PopUpButton", "ImageView",
                           "ProgressIndicator", "TextView", "OutlineView", "WebView"}) {
    auto made = ui::createView(name);
    ASSERT_TRUE(made) << name;
    EXPECT_EQ(made->className(), name);
  }
  EXPECT_EQ(ui::createView("NSButton"), nullptr);
}

}  // namespace
