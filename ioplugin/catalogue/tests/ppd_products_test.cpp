/*
 * Checks how PPD file names become product names under different OS versions, and when a product
 * counts as having a PPD file. Each test builds its own FakeDriverTree and fills it first, because
 * the functions called take no tree and look at what is set up at that moment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_driver_tree.h"
#include "ioplex/catalogue/ipm_auto.h"

using cattest::FakeDriverTree;
using plat::Value;

namespace {

std::vector<std::string> Names(const Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.items()) out.emplace_back(v.str());
  return out;
}

// Covers the edges of the name rules: a 63-character model is listed but a 64-character one is
// not, and a bare prefix gives no product. Passing true places the file in the other PPD folder.
void AddFiles(FakeDriverTree& tree) {
  tree.AddPPD("ORVEK Alpha.gz");
  tree.AddPPD("ORVEK Beta.drv");
  tree.AddPPD("ORVEK Gamma.drv.gz");
  tree.AddPPD("ORVEK Alpha");  // the same model twice
  tree.AddPPD("OTHER Delta.gz");
  tree.AddPPD("ORVEK " + std::string(63, 'L'));
  tree.AddPPD("ORVEK " + std::string(64, 'M'));
  tree.AddPPD("ORVEK .gz");
  tree.AddPPD("ORVEK Epsilon.gz", true);
  tree.AddPPD("ORVEK Zeta.drv", true);
}

// Beta.drv keeps its suffix on 10.5.8 and loses it on 10.6.0, while Zeta.drv from the other folder
// keeps it on both.
TEST(PPDProducts, SuffixesFollowTheOSVersion) {
  const std::string longModel(63, 'L');
  struct Row {
    const char* os;
    std::vector<std::string> expected;
  } rows[] = {
      {"10.3.9", {}},
      {"10.4.11", {"Epsilon", "Zeta.drv"}},
      {"10.5.8", {"Alpha", "Beta.drv", "Gamma.drv", longModel, "Epsilon", "Zeta.drv"}},
      {"10.6.0", {"Alpha", "Beta", "Gamma", longModel, "Epsilon", "Zeta.drv"}},
  };
  FakeDriverTree tree;
  AddFiles(tree);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.os);
    tree.SetOSVersion(r.os);
    EXPECT_EQ(Names(CreateProductNameArrayFromPPDFolder(ProductPrefix::None)), r.expected);
  }
  EXPECT_EQ(Names(CreateProductNameArrayFromPPDFolder(ProductPrefix::Model)).front(), "MODEL:Alpha");
}

TEST(PPDProducts, NoFilesGiveNull) {
  FakeDriverTree tree;
  EXPECT_TRUE(CreateProductNameArrayFromPPDFolder(ProductPrefix::None).isNull());
  tree.AddPPD("Unrelated.ppd");
  EXPECT_TRUE(CreateProductNameArrayFromPPDFolder(ProductPrefix::None).isNull());
}

TEST(PPDProducts, ExistenceCheckLooksInBothFolders) {
  FakeDriverTree tree;
  tree.AddPPD("ORVEK Alpha.gz");
  tree.AddPPD("ORVEK Beta", true);
  tree.AddPPD("ORVEK Gamma.drv");
  EXPECT_TRUE(IoplexIPMAuto::IsExistPPDFile(Value::string("Alpha")));
  EXPECT_TRUE(IoplexIPMAuto::IsExistPPDFile(Value::string("Beta")));
  EXPECT_FALSE(IoplexIPMAuto::IsExistPPDFile(Value::string("Gamma"))) << "compiled drivers are not PPD files";
  EXPECT_FALSE(IoplexIPMAuto::IsExistPPDFile(Value::string("Delta")));
  EXPECT_FALSE(IoplexIPMAuto::IsExistPPDFile(Value()));
  // "Resources/ORVEK a/../../ORVEK b" would reach a file outside the PPD folder.
  tree.AddRawFile("/Library/Printers/PPDs/Contents/Resources/ORVEK a/inside", "");
  // The directory made by the line before lets the dotted path resolve, so only a check of the
  // name itself can give false.
  tree.AddRawFile("/Library/Printers/PPDs/Contents/ORVEK b", "");
  EXPECT_FALSE(IoplexIPMAuto::IsExistPPDFile(Value::string("a/../../ORVEK b"))) << "a name is never a path";
}

}  // namespace
