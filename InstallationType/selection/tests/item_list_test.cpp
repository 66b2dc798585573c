// The item tree built from the application's item keys: numbering, masks per OS version,
// the agent filter, sizes in the locale's form, the total and the free space.
#include <algorithm>

#include "selection_fixture.h"

using ::testing::ElementsAre;

namespace {

// Matches on part of a line, so a test can pin a key name and leave the rest of the wording free.
// An empty log gives false.
bool logged(const std::vector<std::string>& log, const std::string& part) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Item 1 finds its extra paths at "path11", "path12" and so on until a number is missing, so
// "path14" is lost because there is no "path13". Item 2's children sit at 21 and 22 and are told
// apart from extra paths by their keys: "itemName21" with "subPath21" against "path21".
TEST_F(SelectionTest, KeysGiveTheTreeInSettingsOrder) {
  infoInt("menuItemCount", 3);
  item(1, "Printer Driver", "120.5", "Packages/Driver.pkg");
  info("path11", "Packages/Utility.pkg");
  info("path12", "Packages/Fonts.pkg");
  info("path14", "Packages/Never.pkg");  // after the gap: never read
  infoBool("itemRoot1", true);
  infoBool("itemPreSelected1", true);
  item(2, "Scan Tools", "30", "Packages/Scan.pkg");
  item(21, "Scan App", "20", "Packages/ScanApp.pkg", true);
  item(22, "Scan Plug-in", "10", "Packages/ScanPlugin.pkg", true);
  info("itemRoot22", "NO");
  item(3, "Manuals", "4", "Packages/Manuals.pkg");
  load();

  // names() puts two spaces before a child, so this one list checks order and depth together.
  EXPECT_THAT(names(), ElementsAre("Printer Driver", "Scan Tools", "  Scan App", "  Scan Plug-in", "Manuals"));
  EXPECT_THAT(top(0).itemPaths(), ElementsAre("Packages/Driver.pkg", "Packages/Utility.pkg", "Packages/Fonts.pkg"));
  EXPECT_TRUE(top(0).isRootNeeded());
  EXPECT_TRUE(top(0).isItemSelected());
  EXPECT_EQ(top(0).itemAction(), "Install");
  // An item's size keeps its digits as written in the key, while the total further down is given
  // two decimals: "120.5 MB" here, "120.50 MB" there.
  EXPECT_EQ(top(0).itemSize(), "120.5 MB");
  EXPECT_EQ(top(0).help(), "About Printer Driver");
  EXPECT_FALSE(top(1).isRootNeeded());  // no rights key
  EXPECT_EQ(top(1).itemAction(), "Skip");
  EXPECT_THAT(childOf(1, 0).itemPaths(), ElementsAre("Packages/ScanApp.pkg"));
  // Compares addresses: the child must point back at the very group object in the list, not at an
  // equal copy.
  EXPECT_EQ(childOf(1, 1).parent().get(), &top(1));
  // No list and an empty list both count as having no children.
  EXPECT_TRUE(childOf(1, 1).children() == nullptr || childOf(1, 1).children()->empty());
  // Item 1 is the one pre-selected item, so its 120.5 is the whole total; the unticked items add
  // nothing.
  EXPECT_EQ(total(), "120.50 MB");
  EXPECT_TRUE(manager_->installButton->isEnabled());
  // The "path12" entry, here the last of item 1's three paths. The usage panel tests take this
  // entry out.
  EXPECT_EQ(manager_->offeredComponent(), "Packages/Fonts.pkg");
  // The outline shows the top level and opens a group on request.
  EXPECT_EQ(manager_->installItemsView->rows().size(), 3u);
}

// Item keys alone give no items: without "menuItemCount" the list exists but is empty, the total
// is 0 and there is nothing to install.
TEST_F(SelectionTest, NoItemCountGivesNoItems) {
  item(1, "Printer Driver", "120", "Packages/Driver.pkg");
  load();
  EXPECT_TRUE(manager_->items()->empty());
  EXPECT_EQ(manager_->totalSize, 0.0f);
  EXPECT_FALSE(manager_->installButton->isEnabled());
}

struct MaskCase {
  int64_t mask;
  const char* os;
  bool shown;
};

class MaskTest : public SelectionTest, public ::testing::WithParamInterface<MaskCase> {};

// The masked item stands third of four, so hiding it must neither end the list nor disturb
// "After". Child 31 has no mask of its own and follows its parent's.
TEST_P(MaskTest, ItemAndItsChildrenFollowTheMask) {
  const MaskCase& c = GetParam();
  infoInt("menuItemCount", 4);
  item(1, "Driver", "1", "D.pkg");
  item(2, "Other", "1", "O.pkg");
  item(3, "Masked", "1", "M.pkg");
  item(31, "Masked Child", "1", "MC.pkg", true);
  infoInt("itemMask3", c.mask);
  item(4, "After", "1", "A.pkg");
  osVersion(c.os);
  load();
  if (c.shown) {
    EXPECT_THAT(names(), ElementsAre("Driver", "Other", "Masked", "  Masked Child", "After"));
  } else {
    EXPECT_THAT(names(), ElementsAre("Driver", "Other", "After"));
  }
}

// Mask 3 shows on 10.5 but not on 10.6, mask 4 from 10.6 and mask 8 from 10.9. The values are
// separate cases, not bits to combine: 5 is shown on 10.5 although 1 and 4 are both hidden there.
// The other values tried, 0, -1 and 9, leave the item visible.
INSTANTIATE_TEST_SUITE_P(
    PerOSVersion, MaskTest,
    ::testing::Values(MaskCase{1, "10.4.11", true}, MaskCase{1, "10.5.8", false}, MaskCase{1, "11.2", true},
                      MaskCase{2, "10.4", false}, MaskCase{2, "12.0", false}, MaskCase{3, "10.5", true},
                      MaskCase{3, "10.6", false}, MaskCase{4, "10.5", false}, MaskCase{4, "10.6", true},
                      MaskCase{4, "10.14", true}, MaskCase{8, "10.8", false}, MaskCase{8, "10.9", true},
                      MaskCase{8, "11.0", true}, MaskCase{0, "10.5", true}, MaskCase{5, "10.5", true},
                      MaskCase{-1, "10.5", true}, MaskCase{9, "10.5", true}));

// A mask acts on the number in its key. On 10.9 both masks hide their entry: "path11" goes but
// reading continues to "path12", unlike a missing number, which ends the list. Child 21 goes while
// its group and child 22 stay.
TEST_F(SelectionTest, MaskOfAnExtraEntryOrAChildDropsOnlyThat) {
  infoInt("menuItemCount", 2);
  item(1, "Driver", "1", "D.pkg");
  info("path11", "Old.pkg");
  infoInt("itemMask11", 1);  // 10.4 only
  info("path12", "New.pkg");
  item(2, "Group", "1", "G.pkg");
  item(21, "Old Child", "1", "OC.pkg", true);
  infoInt("itemMask21", 3);
  item(22, "New Child", "1", "NC.pkg", true);
  osVersion("10.9");
  load();
  EXPECT_THAT(top(0).itemPaths(), ElementsAre("D.pkg", "New.pkg"));
  EXPECT_THAT(names(), ElementsAre("Driver", "Group", "  New Child"));
}

struct SizeKeyCase {
  const char* os;
  const char* expected;
};

class SizeKeyTest : public SelectionTest, public ::testing::WithParamInterface<SizeKeyCase> {};

// Each key holds a different number, so the size shown tells which key was read. Item 2 has the
// same two suffixed keys and must still show its plain 5.
TEST_P(SizeKeyTest, OnlyItemOneHasSizesPerSystem) {
  infoInt("menuItemCount", 2);
  item(1, "Driver", "10", "D.pkg");
  // Has to come after item(1, ...), which writes both suffixed keys itself with the plain size;
  // set earlier, 30 and 20 would be overwritten with 10.
  info("itemSize1_LN", "30");
  info("itemSize1_SL", "20");
  item(2, "Other", "5", "O.pkg");
  info("itemSize2_LN", "99");
  info("itemSize2_SL", "98");
  osVersion(GetParam().os);
  load();
  EXPECT_EQ(top(0).itemSize(), GetParam().expected);
  EXPECT_EQ(top(1).itemSize(), "5 MB");
}

// 10.7 and 10.9 read the "_LN" size, 10.6 the "_SL" size, and 10.5 falls back to the plain
// "itemSize1".
INSTANTIATE_TEST_SUITE_P(PerOSVersion, SizeKeyTest,
                         ::testing::Values(SizeKeyCase{"10.9", "30 MB"}, SizeKeyCase{"10.7", "30 MB"},
                                           SizeKeyCase{"10.6", "20 MB"}, SizeKeyCase{"10.5", "10 MB"},
                                           SizeKeyCase{"11.0", "20 MB"}));

// "minOS_dc" is the threshold: with 10.8 set, 10.9 replaces the first path by "new_os_path1" and
// 10.7 keeps "path1". Item 2 has no such replacement.
TEST_F(SelectionTest, NewSystemsTakeTheNewFirstEntry) {
  for (const char* os : {"10.9", "10.7"}) {
    SCOPED_TRACE(os);
    // The framework has already run SetUp once, so each pass closes that state and opens a fresh
    // root; the framework's own TearDown then matches the last SetUp. Neither clears the collected
    // keys, so a key set in one pass is still there in the next unless it is set again.
    TearDown();
    SetUp();
    infoInt("menuItemCount", 2);
    info("minOS_dc", "10.8");
    item(1, "Driver", "1", "Driver.pkg");
    info("new_os_path1", "DriverNew.pkg");
    item(2, "Other", "1", "Other.pkg");
    osVersion(os);
    load();
    EXPECT_EQ(top(0).itemPaths().front(), std::string(os) == "10.9" ? "DriverNew.pkg" : "Driver.pkg");
    EXPECT_EQ(top(1).itemPaths().front(), "Other.pkg");
  }
}

TEST_F(SelectionTest, AgentEntriesNeedTheAgent) {
  // Without a control file the agent is not offered.
  infoInt("menuItemCount", 2);
  item(1, "Driver", "1", "D.pkg");
  item(2, "Extras", "1", "E.pkg");
  // Spelled "zqV" here and "ZQV" in the tests below, and filtered in both spellings. Dropping it
  // does not stop the reading: "path22" is still taken.
  info("path21", "Packages/Orvek zqV Agent.pkg");
  info("path22", "Packages/Tools.pkg");
  // US is the country of the fixture's default locale, so the missing control file alone decides
  // this case.
  info("ZQVWhite", "US,FR");
  load();
  EXPECT_FALSE(manager_->hasZQV);
  EXPECT_THAT(top(1).itemPaths(), ElementsAre("E.pkg", "Packages/Tools.pkg"));
}

struct AgentCase {
  const char* control;  // nullptr: no "CtlFilePath"
  const char* white;    // nullptr: no "ZQVWhite"
  bool hasZQV;
};

class AgentTest : public SelectionTest, public ::testing::WithParamInterface<AgentCase> {};

// "path11" is the agent's entry, so item 1 has two paths when the agent is offered and one when it
// is not.
TEST_P(AgentTest, ControlFileAndCountryDecide) {
  const AgentCase& c = GetParam();
  infoInt("menuItemCount", 1);
  item(1, "Driver", "1", "D.pkg");
  info("path11", "ZQV.pkg");
  // A null leaves the key out altogether, which is a different case from an empty value.
  if (c.control) controlFile(c.control);
  if (c.white) info("ZQVWhite", c.white);
  load();
  EXPECT_EQ(manager_->hasZQV, c.hasZQV);
  EXPECT_EQ(top(0).itemPaths().size(), c.hasZQV ? 2u : 1u);
}

// Both conditions must hold. The section name equals the "PrinterType" from SetUp, and within it
// "ZQV = 0" refuses the agent. The country list must exist and contain US: "FR,DE" and no list at
// all both give false.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentTest,
    ::testing::Values(AgentCase{"[KX-100]\nZQV = 1\n", "US,CA", true}, AgentCase{"[KX-100]\nZQV = 0\n", "US,CA", false},
                      AgentCase{"[KX-100]\nReg = 1\n", "US", true},  // no "ZQV": offered
                      AgentCase{"[KX-100]\nZQV = 1\n", "FR,DE", false}, AgentCase{"[KX-100]\nZQV = 1\n", nullptr, false},
                      AgentCase{nullptr, "US", false}));

struct LocaleCase {
  const char* lang;
  const char* size;
  const char* total;
  const char* free;
};

class LocaleTest : public SelectionTest, public ::testing::WithParamInterface<LocaleCase> {};

// Item 2 alone is pre-selected, so the same 12.5 appears as the item's size, with its digits as
// written, and as the total, with two decimals.
TEST_P(LocaleTest, SizesInTheLocalesForm) {
  const LocaleCase& c = GetParam();
  locale(c.lang);
  // Units are powers of 1024: 45 << 30 is 45 GB and 1 << 29 is half of one. The number is padded
  // to nine characters, hence four spaces before "45.50".
  plat::setFreeBytesOverride((uint64_t{45} << 30) + (uint64_t{1} << 29));  // 45.5 GB
  infoInt("menuItemCount", 2);
  item(1, "Driver", "100", "D.pkg");
  item(2, "Tools", "12.5", "T.pkg");
  infoBool("itemPreSelected2", true);
  load();
  EXPECT_EQ(top(1).itemSize(), c.size);
  EXPECT_EQ(total(), c.total);
  EXPECT_EQ(manager_->freeSpace->stringValue(), c.free);
  // The size text reads back as a number in every locale.
  EXPECT_FLOAT_EQ(OVItemsManager::sizeValue(top(1).itemSize()), 12.5f);
}

// The decimal sign and the unit both follow the language: French has a comma and "Mo", German a
// comma and "MB". The "C" locale reads like English.
INSTANTIATE_TEST_SUITE_P(
    Table, LocaleTest,
    ::testing::Values(LocaleCase{"de_DE.UTF-8", "12,5 MB", "12,50 MB", "    45,50 GB"},
                      LocaleCase{"fr_FR.UTF-8", "12,5 Mo", "12,50 Mo", "    45,50 Go"},
                      LocaleCase{"en_GB.UTF-8", "12.5 MB", "12.50 MB", "    45.50 GB"},
                      LocaleCase{"C", "12.5 MB", "12.50 MB", "    45.50 GB"}));

// The driver is not ticked, so 0.005 is the whole sum. The item stays ticked, but a total that
// reads "0.00" counts as exactly 0 and keeps the install button off.
TEST_F(SelectionTest, TinyTotalReadsAsNothing) {
  infoInt("menuItemCount", 2);
  item(1, "Driver", "100", "D.pkg");
  item(2, "Readme", "0.005", "R.pkg");
  load();
  tick(top(1));
  EXPECT_TRUE(top(1).isItemSelected());
  EXPECT_EQ(total(), "0.00 MB");
  EXPECT_FALSE(manager_->installButton->isEnabled());
  EXPECT_EQ(manager_->totalSize, 0.0f);
}

// Item 2 lacks its size and takes child 21 with it; child 31 lacks "subPath31" and goes alone.
// They are written key by key because item() would fill in all four keys.
TEST_F(SelectionTest, ItemWithoutARequiredKeyIsLeftOutAndNamed) {
  infoInt("menuItemCount", 3);
  item(1, "Driver", "1", "D.pkg");
  info("itemName2", "Broken");
  info("itemHelp2", "About Broken");
  info("path2", "B.pkg");
  item(21, "Child Of Broken", "1", "CB.pkg", true);
  item(3, "Group", "1", "G.pkg");
  info("itemName31", "No Package");
  info("itemSize31", "1");
  info("itemHelp31", "About");
  // A size that is present but not a number is only logged; the child stays in the list.
  item(32, "Fine Child", "about 2", "F.pkg", true);
  load();
  EXPECT_THAT(names(), ElementsAre("Driver", "Group", "  Fine Child"));
  EXPECT_TRUE(logged(log_, "\"itemSize32\" is \"about 2\", not a number")) << ::testing::PrintToString(log_);
  EXPECT_TRUE(logged(log_, "\"itemSize2\"")) << ::testing::PrintToString(log_);
  EXPECT_TRUE(logged(log_, "\"subPath31\""));
}

// Item 1's extras run from 11 through 21 without a gap, giving 1 + 11 = 12 paths. Item 2's extras
// start at 21, so "path21" belongs to both and is reported.
TEST_F(SelectionTest, NumberClaimedByTwoItemsIsAConfigurationError) {
  infoInt("menuItemCount", 2);
  item(1, "Driver", "1", "D.pkg");
  for (int m = 11; m <= 21; ++m) info("path" + std::to_string(m), "Extra" + std::to_string(m) + ".pkg");
  item(2, "Other", "1", "O.pkg");
  load();
  // The numbering is kept: item 1 reads up to 21, and so does item 2.
  EXPECT_EQ(top(0).itemPaths().size(), 12u);
  EXPECT_THAT(top(1).itemPaths(), ElementsAre("O.pkg", "Extra21.pkg"));
  EXPECT_TRUE(logged(log_, "configuration error: key \"path21\"")) << ::testing::PrintToString(log_);
}

// Every item is written in full under its own number, so "path11" is at once item 11's first path
// and item 1's first extra.
TEST_F(SelectionTest, ItemsAboveNineRunIntoTheNextItem) {
  infoInt("menuItemCount", 13);
  for (int n = 1; n <= 13; ++n) item(n, "Item" + std::to_string(n), "1", "P" + std::to_string(n) + ".pkg");
  load();
  // Item 12's first extra number is item 13's; item 1's extras start at 11, item 11's own.
  EXPECT_TRUE(logged(log_, "\"path13\"")) << ::testing::PrintToString(log_);
  // Child keys collide as well as path keys, so the name is reported too.
  EXPECT_TRUE(logged(log_, "\"itemName13\""));
  EXPECT_TRUE(logged(log_, "\"path11\""));
}

// Item 2 has both an extra path and a child numbered 21. Their keys differ, "path21" and
// "subPath21", so this is no conflict.
TEST_F(SelectionTest, WellNumberedKeysLogNothing) {
  infoInt("menuItemCount", 3);
  item(1, "Driver", "1", "D.pkg");
  info("path11", "E.pkg");
  item(2, "Group", "1", "G.pkg");
  info("path21", "G2.pkg");
  item(21, "Child", "1", "C.pkg", true);
  item(3, "Other", "1", "O.pkg");
  load();
  EXPECT_FALSE(logged(log_, "configuration error")) << ::testing::PrintToString(log_);
}

TEST_F(SelectionTest, FreeSpaceOfTheSystemRoot) {
  // Removes the fixed 5 GB from SetUp so that the real disk is asked.
  plat::setFreeBytesOverride(std::nullopt);
  // Other programs write to the same disk meanwhile: the value shown was read between these two.
  auto before = plat::freeBytes(root_);
  load();
  auto after = plat::freeBytes(root_);
  // Both readings must have succeeded before they are dereferenced below.
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(after.ok());
  std::string text = manager_->freeSpace->stringValue();
  EXPECT_EQ(text.size(), 12u) << text;  // nine characters and " GB"
  EXPECT_TRUE(text.ends_with(" GB"));
  // The two readings may come in either order of size, so the smaller one is the lower bound.
  // Dividing by 1 << 30 gives the unit of the text.
  const double low = static_cast<double>(std::min(*before, *after)) / (1 << 30);
  const double high = static_cast<double>(std::max(*before, *after)) / (1 << 30);
  // The text has two decimals, so rounding can put it just outside the readings; 0.01 allows for
  // that.
  EXPECT_GE(std::stod(text), low - 0.01) << text;
  EXPECT_LE(std::stod(text), high + 0.01) << text;
}

}  // namespace
