/*
 * Pins down what other code relies on in an install item: its initial values, how results are
 * rounded, which members are copied or shared, who owns whom, and access by name. Each test builds
 * its own items, so their order does not matter.
 */
#include "ov/OVInstallItem.h"

#include <gtest/gtest.h>

using plat::Value;

TEST(InstallItem, FreshItemHasTheContractValues) {
  OVInstallItem item;
  EXPECT_FALSE(item.isItemSelected());
  EXPECT_EQ(item.itemName(), "New_Item");
  EXPECT_EQ(item.itemAction(), "Skip");  // fixed, not localized
  EXPECT_EQ(item.itemSize(), "0 MB");
  EXPECT_EQ(item.help(), "");
  EXPECT_TRUE(item.itemPaths().empty());
  EXPECT_FALSE(item.isRootNeeded());
  EXPECT_EQ(item.parent(), nullptr);
  EXPECT_EQ(item.childCount(), 0u);
  EXPECT_FALSE(item.result().has_value());
  EXPECT_EQ(item.resultValue(), 0);
  // An unset result has two faces: resultValue() reads it as 0, while access by name gives null.
  EXPECT_TRUE(item.valueForKey("result").isNull());
}

// The text "3" is not parsed and 1e300 does not fit an int64_t, so both store 0, as a null value
// does.
TEST(InstallItem, ResultSetterKeepsTheIntegerPart) {
  struct Case {
    Value given;
    int64_t stored;
  } cases[] = {
      {Value::integer(5), 5}, {Value::real(1.9), 1}, {Value::real(-2.5), -2},
      {Value(), 0},           {Value::string("3"), 0}, {Value::real(1e300), 0},
  };
  for (const auto& c : cases) {
    OVInstallItem item;
    item.setResult(c.given);
    // Tells a stored 0 from no result at all, which resultValue() alone could not.
    ASSERT_TRUE(item.result().has_value());
    EXPECT_EQ(*item.result(), c.stored);
  }
}

TEST(InstallItem, StringsAreCopiesAndListsAreShared) {
  OVInstallItem item;
  std::string name = "Driver";
  item.setItemName(name);
  // The caller's string changes after the call; an item that kept a view of it would now show
  // "DriverX".
  name += "X";
  EXPECT_EQ(item.itemName(), "Driver");

  item.itemPaths().push_back("Packages/Driver.pkg");
  EXPECT_EQ(item.itemPaths().size(), 1u);

  auto kids = makeInstallItemList();
  item.setChildren(kids);
  // The child is added after the list was handed over, so a count of 1 proves that the item holds
  // the same list.
  kids->push_back(std::make_shared<OVInstallItem>());
  EXPECT_EQ(item.childCount(), 1u);  // not copied
  item.setChildren(nullptr);
  EXPECT_EQ(item.children(), nullptr);
  EXPECT_EQ(item.childCount(), 0u);
}

TEST(InstallItem, ParentIsABackReference) {
  auto group = std::make_shared<OVInstallItem>();
  auto child = std::make_shared<OVInstallItem>();
  child->setParent(group);
  group->children()->push_back(child);
  EXPECT_EQ(child->parent(), group);
  std::weak_ptr<OVInstallItem> weakGroup = group;
  // This was the one strong reference to the group. If the child held its parent strongly, the two
  // would keep each other alive and the weak pointer would not expire.
  group.reset();  // the group owns the child, never the other way round
  EXPECT_TRUE(weakGroup.expired());
}

TEST(InstallItem, AccessByName) {
  OVInstallItem item;
  EXPECT_TRUE(item.setValueForKey("isItemSelected", Value::boolean(true)));
  EXPECT_TRUE(item.isItemSelected());
  EXPECT_TRUE(item.setValueForKey("itemAction", Value::string("Install")));
  EXPECT_EQ(item.valueForKey("itemAction").str(), "Install");
  Value paths = Value::array();
  paths.append(Value::string("a.pkg"));
  paths.append(Value::string("b.pkg"));
  EXPECT_TRUE(item.setValueForKey("itemPaths", paths));
  EXPECT_EQ(item.itemPaths(), (std::vector<std::string>{"a.pkg", "b.pkg"}));
  // Wrong kinds and unknown names change nothing.
  Value bad = Value::array();
  // One integer among the paths is enough to refuse the array, so the two paths set before must
  // still be there.
  bad.append(Value::integer(1));
  EXPECT_FALSE(item.setValueForKey("itemPaths", bad));
  EXPECT_EQ(item.itemPaths().size(), 2u);
  EXPECT_FALSE(item.setValueForKey("itemName", Value::integer(3)));
  EXPECT_EQ(item.itemName(), "New_Item");
  EXPECT_FALSE(item.setValueForKey("nope", Value::string("x")));
  EXPECT_TRUE(item.setValueForKey("result", Value::real(1.5)));
  EXPECT_EQ(item.resultValue(), 1);
  EXPECT_EQ(item.valueForKey("result").asInteger(), 1);
}
