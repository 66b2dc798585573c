// The selection window: the tick rules, the usage panel and the hand-over, the link
// policy, the window texts and the way to the downloader.
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "selection_fixture.h"

namespace ui = plat::ui;
using ::testing::ElementsAre;

namespace {

// Item 1 the driver (ticked), an ordinary group, a group of optional children, a plain item.
class TickTest : public SelectionTest {
 protected:
  // The sizes are chosen so that a total tells which items are in it: 113 can only be the driver,
  // the group and both its children. The strings and the temporary root come from the base SetUp,
  // which has to run first.
  void SetUp() override {
    SelectionTest::SetUp();
    infoInt("menuItemCount", 4);
    item(1, "Printer Driver", "100", "Packages/Driver.pkg");
    infoBool("itemPreSelected1", true);
    item(2, "Scan Tools", "10", "Packages/Scan.pkg");
    item(21, "Scan App", "1", "Packages/ScanApp.pkg", true);
    item(22, "Scan Plug-in", "2", "Packages/ScanPlugin.pkg", true);
    // The path "bonus" marks a group of optional children. Its own 99 is far from its children's 3
    // + 4, so it stands out if it gets into a total.
    item(3, "Extras", "99", "bonus");
    item(31, "Photo Album", "3", "Packages/Album.pkg", true);
    item(32, "Label Maker", "4", "Packages/Labels.pkg", true);
    item(4, "Manual", "5", "Packages/Manual.pkg");
  }
  OVInstallItem& driver() { return top(0); }
  OVInstallItem& group() { return top(1); }
  OVInstallItem& extras() { return top(2); }
};

// Ticking the group adds 10 + 1 + 2 to 100. Unticking child 22 takes off 2, and unticking the
// group then takes off 10 and the remaining 1; the child already unticked must not be subtracted
// again.
TEST_F(TickTest, OrdinaryGroupTicksItsChildrenAndTheTotalComesBack) {
  load();
  EXPECT_EQ(total(), "100.00 MB");
  tick(group());
  EXPECT_TRUE(childOf(1, 0).isItemSelected() && childOf(1, 1).isItemSelected());
  EXPECT_EQ(childOf(1, 1).itemAction(), "Install");
  EXPECT_EQ(total(), "113.00 MB");  // the group's own size and each child's
  tick(childOf(1, 1));
  EXPECT_EQ(total(), "111.00 MB");
  tick(group());
  EXPECT_FALSE(childOf(1, 0).isItemSelected());
  EXPECT_EQ(childOf(1, 0).itemAction(), "Skip");
  EXPECT_EQ(total(), "100.00 MB");
}

TEST_F(TickTest, TheRootsValueIsTheTopLevelList) {
  load();
  const plat::ui::OutlineColumn column{"itemName", "Name"};
  // A null item stands for the outline's invisible root. Its value is an array with one entry per
  // top-level item, each holding the item's properties by name.
  const plat::Value list = manager_->objectValue(*manager_->installItemsView, column, nullptr);
  ASSERT_EQ(list.kind(), plat::ValueKind::Array);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.at(0).get("itemName").str(), "Printer Driver");
  EXPECT_EQ(list.at(0).get("isItemSelected").asBool(), std::optional<bool>(true));
  EXPECT_EQ(list.at(2).get("itemName").str(), "Extras");
  EXPECT_EQ(manager_->objectValue(*manager_->installItemsView, column, &driver()).str(), "Printer Driver");
}

// In an ordinary group the parent decides. The click on the child's box is accepted, but the child
// ends unticked and the total does not move; an optional child in the tests below ticks its group
// instead.
TEST_F(TickTest, ChildOfAnUntickedGroupStaysUnticked) {
  load();
  tick(childOf(1, 0));
  EXPECT_FALSE(childOf(1, 0).isItemSelected());
  EXPECT_EQ(childOf(1, 0).itemAction(), "Skip");
  EXPECT_EQ(total(), "100.00 MB");
}

// The group shows the sum of its ticked children: 3, then 3 + 4 = 7, then 4. When the last one is
// unticked the group follows and shows the full 7 again, now as an offer that is not in the total.
// Its action text stays empty in both states.
TEST_F(TickTest, OptionalChildrenTickTheirGroupAndShowTheirSum) {
  load();
  EXPECT_EQ(extras().itemAction(), "");
  tick(childOf(2, 0));
  EXPECT_TRUE(extras().isItemSelected());
  EXPECT_EQ(extras().itemSize(), "3.00 MB");
  EXPECT_EQ(total(), "103.00 MB");
  tick(childOf(2, 1));
  EXPECT_EQ(extras().itemSize(), "7.00 MB");
  EXPECT_EQ(total(), "107.00 MB");
  tick(childOf(2, 0));
  EXPECT_EQ(extras().itemSize(), "4.00 MB");
  EXPECT_TRUE(extras().isItemSelected());
  tick(childOf(2, 1));
  EXPECT_FALSE(extras().isItemSelected());
  EXPECT_EQ(extras().itemSize(), "7.00 MB");  // all its children again
  EXPECT_EQ(extras().itemAction(), "");
  EXPECT_EQ(total(), "100.00 MB");
  EXPECT_EQ(manager_->bonusChildWasClicked, 0);
}

// Ticking the group's box ticks both children, so the total grows by 3 + 4 and the group's 99
// stays out. Unticking gives back the same 7.
TEST_F(TickTest, OptionalGroupBoxNeverCountsItsOwnSize) {
  load();
  tick(extras());
  EXPECT_TRUE(childOf(2, 0).isItemSelected() && childOf(2, 1).isItemSelected());
  EXPECT_EQ(extras().itemSize(), "7.00 MB");
  EXPECT_EQ(total(), "107.00 MB");
  tick(extras());
  EXPECT_FALSE(childOf(2, 0).isItemSelected());
  EXPECT_EQ(extras().itemSize(), "7.00 MB");
  EXPECT_EQ(total(), "100.00 MB");
}

// 199 is 100 + 99, before any click. The untick switches the group to its children's sum of 7 and
// takes that 7 off, which gives 192.
TEST_F(TickTest, PreSelectedOptionalGroupKeepsItsOwnSizeAndGivesUpItsChildren) {
  infoBool("itemPreSelected3", true);
  load();
  EXPECT_EQ(extras().itemAction(), "");
  EXPECT_EQ(total(), "199.00 MB");  // its own size counts while pre-selected
  tick(extras());                   // unticks: children that were never ticked count off too
  EXPECT_FALSE(extras().isItemSelected());
  EXPECT_EQ(extras().itemSize(), "7.00 MB");
  EXPECT_EQ(total(), "192.00 MB");
}

// With the manual back out, unticking the driver empties the selection; a total of 0 switches the
// install button off.
TEST_F(TickTest, PlainItemAddsAndRemovesItsSize) {
  load();
  tick(top(3));
  EXPECT_EQ(top(3).itemAction(), "Install");
  EXPECT_EQ(total(), "105.00 MB");
  tick(top(3));
  EXPECT_EQ(top(3).itemAction(), "Skip");
  EXPECT_EQ(total(), "100.00 MB");
  tick(driver());
  EXPECT_EQ(total(), "0.00 MB");
  EXPECT_FALSE(manager_->installButton->isEnabled());
}

TEST_F(TickTest, SpaceBarDoesNotSelectAClickShowsHelp) {
  load();
  auto& view = *manager_->installItemsView;
  // A click on the row, not on its box: it selects the item and shows its help without ticking it.
  ASSERT_TRUE(view.clickRow(view.rowForItem(&top(3))));
  EXPECT_EQ(manager_->helpTextBox(), "About Manual");
  // The same text is checked in the window's own field, so the link between the manager's value
  // and the view is covered too.
  EXPECT_EQ(std::dynamic_pointer_cast<ui::TextField>(file_->view("helpText"))->stringValue(), "About Manual");
  {
    // Makes a space key press the current event while shouldSelectItem is asked. The scope ends
    // with the block, so the key press further down is not handled under this one.
    ui::Application::EventScope space(ui::Event{ui::EventKind::KeyDown, ui::kKeyCodeSpace, " "});
    EXPECT_FALSE(manager_->shouldSelectItem(view, &driver()));
  }
  EXPECT_EQ(manager_->helpTextBox(), "About Manual");
  view.keyDown(ui::kKeyCodeSpace, " ");  // ticks the selected row, selects nothing new
  EXPECT_TRUE(top(3).isItemSelected());
  EXPECT_EQ(manager_->helpTextBox(), "About Manual");
}

// The notice needs the agent to be offered, which takes the control file and a country list that
// contains US. Its text is the "ZQVPopup" string from SetUp.
TEST_F(TickTest, UntickingTheDriverWithTheAgentOfferedShowsTheNotice) {
  controlFile("[KX-100]\nZQV = 1\n");
  info("ZQVWhite", "US,CA");
  load();
  ASSERT_TRUE(manager_->hasZQV);
  // Queued before the click, because the alert is answered while tick() is still running.
  ui::testing::answerNextAlert("OK");
  tick(driver());
  // Nothing left in the queue means the alert did appear and used up the answer.
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
  EXPECT_EQ(manager_->zqvPopString, "Without the printer monitor you will not be told when ink runs low.");
  // Other items say nothing (an unanswered alert would fail the test).
  tick(top(3));
  tick(top(3));
}

// With neither control file nor country list, unticking the driver goes through as for a plain
// item and the notice text is not filled in.
TEST_F(TickTest, WithoutTheAgentNoNotice) {
  load();
  tick(driver());  // an alert here would be unanswered and fail the test
  EXPECT_FALSE(driver().isItemSelected());
  EXPECT_TRUE(manager_->zqvPopString.empty());
}

// The usage panel and the hand-over.

struct PanelCase {
  const char* name;
  // The number goes into the "UsagePanel" key as it is, so 0 is a written value and differs from
  // leaving the key out.
  int usagePanel;  // -1: no key
  bool tzb;
  // What the host's invite flag holds before the window is loaded; inviteAfter is what it must
  // hold after the hand-over.
  bool invite;
  bool driverTicked;
  const char* answer;  // the sheet's button, nullptr when no panel is expected
  // Whether the "path12" entry is gone from the driver's paths afterwards.
  bool removed;
  bool inviteAfter;
};

class UsagePanelTest : public SelectionTest, public ::testing::WithParamInterface<PanelCase> {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    // These become the titles of the panel's two buttons, and the answers in the table use the
    // same words.
    strings("NoButton", "No");
    strings("YesButton", "Yes");
    infoInt("menuItemCount", 2);
    item(1, "Printer Driver", "100", "Packages/Driver.pkg");
    info("path11", "Packages/Utility.pkg");
    // The offered component: the entry that a No takes out of the driver's paths.
    info("path12", "Packages/Cloud Service.pkg");
    item(2, "Manual", "5", "Packages/Manual.pkg");
    // Keeps the total above 0 in the cases where the driver is unticked; otherwise the install
    // button would be off and could not be pressed.
    infoBool("itemPreSelected2", true);
  }
  void pressInstall() {
    auto s = ui::testing::press(*manager_->installButton);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
};

// Each case checks three results together: whether the panel opened, what is left in the driver's
// paths, and what the host was given. The hand-over takes place in every case, with or without a
// panel.
TEST_P(UsagePanelTest, PanelAnswerDecidesTheOfferedComponent) {
  const PanelCase& c = GetParam();
  if (c.usagePanel >= 0) infoInt("UsagePanel", c.usagePanel);
  if (c.tzb) info("TZB", "1");
  infoBool("itemPreSelected1", c.driverTicked);
  // Set before load(), which gives the host to the section.
  host_.invite = c.invite;
  load();
  // The answer must be waiting before the press, since the sheet is dealt with during it.
  if (c.answer) ui::testing::answerNextSheet(c.answer);
  // Drops what loading left in the trace, so that a sheet found below was opened by this press.
  ui::Application::shared().clearTrace();
  pressInstall();
  bool panel = false;
  for (const auto& e : ui::Application::shared().trace())
    if (e.kind == ui::TraceKind::SheetBegun && e.window == "usagePanel") panel = true;
  EXPECT_EQ(panel, c.answer != nullptr);
  // An answer left over would mean that the expected sheet did not open.
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
  std::vector<std::string> expected{"Packages/Driver.pkg", "Packages/Utility.pkg"};
  if (!c.removed) expected.push_back("Packages/Cloud Service.pkg");
  EXPECT_EQ(top(0).itemPaths(), expected);
  EXPECT_THAT(host_.forward, ElementsAre(2));
  // Compares the pointers: without a download the host gets the manager's own list, not a copy.
  EXPECT_EQ(host_.items, manager_->items());
  EXPECT_EQ(host_.invite, c.inviteAfter);
  EXPECT_FALSE(manager_->usagePanelWindow->isVisible());
}

// With "UsagePanel" 1 and the driver ticked, the answer decides. With 0 and "TZB" set, the
// component goes without a question, unless the host invites: then the panel opens, Yes keeps the
// component and the invitation, and No drops both. An unticked driver means no panel and no
// removal. Without "TZB", or without the "UsagePanel" key, the tried cases neither ask nor remove.
INSTANTIATE_TEST_SUITE_P(
    Table, UsagePanelTest,
    ::testing::Values(PanelCase{"PanelNo", 1, true, false, true, "No", true, false},
                      PanelCase{"PanelYes", 1, true, false, true, "Yes", false, false},
                      PanelCase{"PanelDriverUnticked", 1, true, false, false, nullptr, false, false},
                      PanelCase{"NoPanelRule", 0, true, false, true, nullptr, true, false},
                      PanelCase{"NoPanelWithoutTZB", 0, false, false, true, nullptr, false, false},
                      PanelCase{"NoUsagePanelKey", -1, true, false, true, nullptr, false, false},
                      PanelCase{"InviteYes", 0, true, true, true, "Yes", false, true},
                      PanelCase{"InviteNo", 0, true, true, true, "No", true, false},
                      PanelCase{"InviteDriverUnticked", 0, true, true, false, nullptr, false, true}),
    [](const ::testing::TestParamInfo<PanelCase>& i) { return std::string(i.param.name); });

// The agent filter has already dropped "path12", so the driver has two paths before the panel
// opens. A No must not take the last remaining entry, the utility, in its place.
TEST_F(UsagePanelTest, OfferedComponentAlreadyFilteredLeavesTheDriverWhole) {
  info("path12", "Packages/ZQV Monitor.pkg");  // no agent offered: never in the list
  infoInt("UsagePanel", 1);
  infoBool("itemPreSelected1", true);
  load();
  ASSERT_THAT(top(0).itemPaths(), ElementsAre("Packages/Driver.pkg", "Packages/Utility.pkg"));
  ui::testing::answerNextSheet("No");
  pressInstall();
  EXPECT_THAT(top(0).itemPaths(), ElementsAre("Packages/Driver.pkg", "Packages/Utility.pkg"));
}

// The user can come back and press install again. The first No removes the component; the second
// finds it gone and must leave the other two paths alone, while the host is still told to go
// forward both times.
TEST_F(UsagePanelTest, OfferedComponentIsRemovedOncePerRun) {
  infoInt("UsagePanel", 1);
  infoBool("itemPreSelected1", true);
  load();
  for (int visit = 0; visit < 2; ++visit) {
    ui::testing::answerNextSheet("No");
    pressInstall();
  }
  EXPECT_THAT(top(0).itemPaths(), ElementsAre("Packages/Driver.pkg", "Packages/Utility.pkg"));
  EXPECT_THAT(host_.forward, ElementsAre(2, 2));
}

// With neither "UsagePanel" nor "TZB" there is no panel, so all three driver paths survive. Both
// clicks toggle: the pre-selected manual goes off and the driver comes on, and the host must see
// exactly that state.
TEST_F(UsagePanelTest, TheHostGetsTheTickedTree) {
  load();
  tick(top(1));  // unticks the manual
  tick(top(0));
  pressInstall();
  ASSERT_EQ(host_.items, manager_->items());
  ASSERT_EQ(host_.items->size(), 2u);
  EXPECT_TRUE((*host_.items)[0]->isItemSelected());
  EXPECT_FALSE((*host_.items)[1]->isItemSelected());
  EXPECT_EQ((*host_.items)[0]->itemPaths().size(), 3u);
}

TEST_F(UsagePanelTest, BackGoesToTheLicence) {
  load();
  auto s = ui::testing::press(*texts_->InstallationTypeInstallationType2BackButton);
  ASSERT_TRUE(s.ok()) << s.error().message;
  // The same number 2 is passed for going back as for going forward.
  EXPECT_THAT(host_.back, ElementsAre(2));
  EXPECT_TRUE(host_.forward.empty());
}

// The web installer: the download window, then the downloader 0.1 s later.

struct FakeDownloader : OVDownloader {
  // Finishes at once: the caller's downloadDidFinish runs before this returns true. It hands over
  // a new list of new items that carry over only the name and the tick, each with a single path
  // under /tmp/dl, so a test can tell the downloaded tree from the original. The list received is
  // kept in seen.
  bool startWithItems(const OVInstallItemListPtr& items, const std::shared_ptr<OVDownloadClient>& caller) override {
    ++starts;
    seen = items;
    auto copy = makeInstallItemList();
    for (const auto& i : *items) {
      auto c = std::make_shared<OVInstallItem>();
      c->setItemName(i->itemName());
      c->setIsItemSelected(i->isItemSelected());
      c->itemPaths().push_back("/tmp/dl/" + i->itemName() + ".pkg");
      copy->push_back(c);
    }
    caller->downloadDidFinish(copy);
    return true;
  }
  int starts = 0;
  OVInstallItemListPtr seen;
};

// Setting "DataFilePath" makes this a web installer. The press first swaps the selection window
// for the download window, and the host hears nothing until the downloader has reported back.
TEST_F(UsagePanelTest, WebInstallerDownloadsFirst) {
  info("DataFilePath", "https://www.orvek.com/map.plist");
  load();
  auto fake = std::make_shared<FakeDownloader>();
  // Put in place after load() and before the press, so the fake is what gets started.
  manager_->downloader = fake;
  auto selection = section_->mainWindow();
  pressInstall();
  EXPECT_TRUE(manager_->downloadWindow->isVisible());
  // The origin load() gave the selection window; the download window opens in the same place.
  EXPECT_EQ(manager_->downloadWindow->frame().origin, (ui::Point{120, 80}));
  EXPECT_FALSE(selection->isVisible());
  // The start is only scheduled by the press and needs the run loop to turn.
  EXPECT_EQ(fake->starts, 0);
  // Longer than the 0.1 s delay. The tests run on the virtual clock, so this is not a real wait.
  plat::RunLoop::main().runFor(std::chrono::milliseconds(150));
  ASSERT_EQ(fake->starts, 1);
  // The downloader is given the manager's own list, whereas the host below must get the finished
  // copy.
  EXPECT_EQ(fake->seen, manager_->items());
  ASSERT_TRUE(host_.items);
  EXPECT_NE(host_.items, manager_->items());
  EXPECT_EQ((*host_.items)[0]->itemPaths().front(), "/tmp/dl/Printer Driver.pkg");
  EXPECT_THAT(host_.forward, ElementsAre(2));
  EXPECT_FALSE(manager_->downloadWindow->isVisible());
  // The selection window takes over the download window's position, so the two stay together when
  // the user goes back.
  EXPECT_EQ(selection->frame().origin, manager_->downloadWindow->frame().origin);
}

// The link policy of the offer and more-information pages.

struct LinkCase {
  ui::NavigationType type;
  const char* url;
  // The navigation's result: true lets the page load in the view itself.
  bool loadsInPlace;
  const char* opened;  // what the browser is asked for, "" for nothing
};

class LinkPolicyTest : public SelectionTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkPolicyTest, LoadInPlaceOrOpenInTheBrowser) {
  const LinkCase& c = GetParam();
  std::vector<std::string> opened;
  plat::setUrlRecorder([&](const std::string& u) { opened.push_back(u); });
  load();
  // Both pages follow the same policy, so each case runs on both views, with the record emptied
  // between them.
  for (auto* view : {manager_->UQAgentOfferView.get(), manager_->moreInfoView.get()}) {
    opened.clear();
    EXPECT_EQ(view->navigate(c.url, c.type), c.loadsInPlace);
    // Tests the first character, so an empty string means that nothing may be opened.
    if (*c.opened) {
      EXPECT_THAT(opened, ElementsAre(c.opened));
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

// A clicked link goes to the browser even when it names a local page. A navigation of type Other
// loads in place for the two local pages, also with a query and a fragment, and goes to the
// browser for a remote address. A submitted form or a reload does neither.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkPolicyTest,
    ::testing::Values(
        LinkCase{ui::NavigationType::LinkClicked, "https://www.orvek.com/privacy", false, "https://www.orvek.com/privacy"},
        LinkCase{ui::NavigationType::LinkClicked, "file:///app/MoreInfo.htm", false, "file:///app/MoreInfo.htm"},
        LinkCase{ui::NavigationType::Other, "file:///app/Resources/UQA_Offer.htm", true, ""},
        LinkCase{ui::NavigationType::Other, "file:///app/Resources/MoreInfo.htm?part=2#top", true, ""},
        LinkCase{ui::NavigationType::Other, "https://www.orvek.com/terms.htm", false, "https://www.orvek.com/terms.htm"},
        LinkCase{ui::NavigationType::FormSubmitted, "https://www.orvek.com/form", false, ""},
        LinkCase{ui::NavigationType::Reload, "file:///app/Resources/UQA_Offer.htm", false, ""}));

TEST_F(SelectionTest, PagesLoadFromTheApplicationAndNewWindowsStayInPlace) {
  infoInt("UsagePanel", 1);
  // The application's name contains a space, so the address checked below has "%20" where the path
  // has a blank.
  std::string res = root_ + "/Installer/Orvek Installer.app/Contents/Resources";
  ASSERT_TRUE(plat::makeDirectories(res).ok());
  // Both pages are written before load(), because the views take them up while the window file is
  // loading.
  ASSERT_TRUE(plat::writeFileAtomic(res + "/UQA_Offer.htm", "<p>offer</p>").ok());
  ASSERT_TRUE(plat::writeFileAtomic(res + "/MoreInfo.htm", "<p>more</p>").ok());
  load();
  EXPECT_EQ(manager_->UQAgentOfferView->currentURL(),
            "file://" + root_ + "/Installer/Orvek%20Installer.app/Contents/Resources/UQA_Offer.htm");
  EXPECT_TRUE(manager_->moreInfoView->currentURL().ends_with("/Resources/MoreInfo.htm"));
  // A link that asks for a new window gets the same view back, so no second window appears.
  auto* asked = manager_->moreInfoView->requestNewWindow("file:///x/MoreInfo.htm");
  EXPECT_EQ(asked, manager_->moreInfoView.get());
  manager_->moreInfoView->finishLoading();
  // The manager must still be the policy delegate once the page has finished loading, or later
  // clicks would escape the link policy.
  EXPECT_EQ(manager_->moreInfoView->policyDelegate(), manager_.get());
}

// The usage panel is switched on but the application has no pages: neither view starts a load, and
// loading the window still succeeds.
TEST_F(SelectionTest, MissingPagesLeaveTheViewsEmpty) {
  infoInt("UsagePanel", 1);
  load();
  EXPECT_TRUE(manager_->UQAgentOfferView->loads().empty());
  EXPECT_TRUE(manager_->moreInfoView->loads().empty());
}

// Window texts.

TEST_F(SelectionTest, WindowTextsComeFromTheirKeys) {
  // Each text is its own key in angle brackets, so two swapped keys show up as a wrong title.
  for (const char* key : {"TypeTitle", "BackButton", "InstallButton", "MoreInfoButton", "NoButton", "YesButton",
                          "MoreInfoWinTitle", "CloseButton", "CancelButton"})
    strings(key, std::string("<") + key + ">");
  load();
  auto& t = *texts_;
  EXPECT_EQ(t.InstallationTypeInstallationType2Title->stringValue(), "<TypeTitle>");
  const std::pair<ui::Button*, const char*> buttons[] = {
      {t.InstallationTypeInstallationType2BackButton.get(), "<BackButton>"},
      {t.InstallationTypeInstallationType2InstallButton.get(), "<InstallButton>"},
      {t.InstallationTypeUsagePanelMoreInfoButton.get(), "<MoreInfoButton>"},
      {t.InstallationTypeUsagePanelNoButton.get(), "<NoButton>"},
      {t.InstallationTypeUsagePanelYesButton.get(), "<YesButton>"},
      {t.InstallationTypeMoreInfoCloseButton.get(), "<CloseButton>"},
      {t.InstallationTypeDownloadingCancelButton.get(), "<CancelButton>"}};
  for (const auto& [button, text] : buttons) {
    // Stops at an outlet that is not connected, before the title is read through it.
    ASSERT_NE(button, nullptr) << text;
    EXPECT_EQ(button->title(), text);
  }
  EXPECT_EQ(t.InstallationTypeMoreInfoWindowName->title(), "<MoreInfoWinTitle>");
  EXPECT_EQ(t.MoreInfoTitleKey, "<MoreInfoWinTitle>");
  // No button is tagged for the usage panel's No answer.
  EXPECT_EQ(t.InstallationTypeUsagePanelNoButton->tag(), 0);
}

// Both values give white text for the free space, but only 1 adds a button: three in the window
// against two.
TEST_F(SelectionTest, StellixOneClonesTheInstallButton) {
  for (int stellix : {1, 2}) {
    SCOPED_TRACE(stellix);
    // Starts the second pass on a fresh root. The collected keys survive, so "Stellix" is set anew
    // each time.
    TearDown();
    SetUp();
    infoInt("Stellix", stellix);
    load();
    auto& content = section_->mainWindow()->contentView();
    size_t buttons = 0;
    // Counts only the views directly in the content view; buttons nested deeper are left out.
    for (const auto& v : content.subviews())
      if (v->className() == "Button") ++buttons;
    EXPECT_EQ(buttons, stellix == 1 ? 3u : 2u);
    EXPECT_EQ(manager_->freeSpace->textColor(), ui::kWhiteColor);
  }
}

}  // namespace

namespace {

// The section's variant of the window style, on a window built in code.
TEST(SelectionStyle, PlainViewsHideOnlyWithSeveralSubviews) {
  // This test has no fixture, so it installs the UI test layer itself and has to remove it at the
  // end.
  ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  auto w = ui::Window::make({0, 0, 400, 300}, "style");
  auto& content = w->contentView();
  // Two subviews make this the one plain view that gets hidden; "single" with one and "empty" with
  // none stay visible.
  auto several = std::make_shared<ui::View>();
  several->addSubview(std::make_shared<ui::View>());
  several->addSubview(std::make_shared<ui::View>());
  auto single = std::make_shared<ui::View>();
  auto holder = std::make_shared<ui::View>();
  auto inner = std::make_shared<ui::View>();
  auto innerField = std::make_shared<ui::TextField>();
  auto deepField = std::make_shared<ui::TextField>();
  auto deeper = std::make_shared<ui::View>();
  deeper->addSubview(deepField);
  inner->addSubview(innerField);
  inner->addSubview(deeper);
  holder->addSubview(inner);
  // The nesting is single, holder, inner. Inner holds one field directly and a second one level
  // further down, inside deeper.
  single->addSubview(holder);
  auto empty = std::make_shared<ui::View>();
  auto box = std::make_shared<ui::Box>();
  auto field = std::make_shared<ui::TextField>();
  for (const auto& v : std::vector<ui::View::Ptr>{several, single, empty, box, field}) content.addSubview(v);

  OVItemsManager::stellixImageStyleForWindow(*w);
  EXPECT_TRUE(several->isHidden());
  EXPECT_FALSE(single->isHidden());
  EXPECT_FALSE(empty->isHidden());
  EXPECT_EQ(innerField->textColor(), ui::kWhiteColor);
  // No colour at all means the style never touched this field, whereas the one directly in inner
  // turned white.
  EXPECT_FALSE(deepField->textColor().has_value());  // only fields directly inside
  EXPECT_EQ(box->boxType(), 4);
  EXPECT_EQ(box->fillColor(), ui::kWhiteColor);
  EXPECT_EQ(box->borderType(), 1);
  EXPECT_EQ(field->textColor(), ui::kWhiteColor);
  // The checks above are all EXPECT, so a failing one still lets the test reach this line.
  ui::testing::uninstall();
}

}  // namespace
