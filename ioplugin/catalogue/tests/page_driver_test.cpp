/*
 * Checks which page printers are reported from the support lists of installed page bundles.
 * PageDriverInviInfo does its work in the constructor and leaves the result in the value it is
 * given.
 */
#include <gtest/gtest.h>

#include "fake_driver_tree.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/info_keys.h"

using cattest::FakeDriverTree;
using plat::Value;

namespace {

TEST(PageDrivers, InvitedModelsFromSupportLists) {
  FakeDriverTree tree;
  // Only the first two entries survive. The others have kind "10", no kind, no device ID, or a
  // device ID without a model; MODEL and MDL both name the model.
  tree.AddPageBundle("PrinterLP1.bundle", {
                                              {"01", "MFG:ORVEK;MODEL:LP 100;"},
                                              {"11", "MFG:ORVEK;MDL:LP 200;"},
                                              {"10", "MFG:ORVEK;MODEL:LP 300;"},
                                              {"", "MFG:ORVEK;MODEL:LP 400;"},
                                              {"01", ""},
                                              {"01", "MFG:ORVEK;"},
                                          });
  // LP 100 is already known from the first bundle and keeps its kind "01". The next two bundles
  // are passed over for their prefix and their extension.
  tree.AddPageBundle("PrinterLP2.bundle", {{"21", "MODEL:LP 100;"}, {"31", "MODEL:LP 500;"}});
  tree.AddPageBundle("OtherLP.bundle", {{"01", "MODEL:LP 600;"}});
  tree.AddPageBundle("PrinterLP3.plugin", {{"01", "MODEL:LP 700;"}});
  Value d;
  PageDriverInviInfo info(&d);
  const Value list = d.get(kInfoPrinterList);
  ASSERT_EQ(list.size(), 3u);
  const char* expected[][2] = {{"LP 100", "01"}, {"LP 200", "11"}, {"LP 500", "31"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.at(i).get(kInfoPrinterName).str(), expected[i][0]);
    EXPECT_EQ(list.at(i).get(kInfoInvitationKind).str(), expected[i][1]);
    EXPECT_EQ(list.at(i).get(kInfoPrinterType).str(), kInfoPrinterTypePage);
  }
}

TEST(PageDrivers, NoneGivesNull) {
  FakeDriverTree tree;
  // An old value must be replaced by null, not kept.
  Value d = Value::string("stale");
  PageDriverInviInfo info(&d);
  EXPECT_TRUE(d.isNull());
}

}  // namespace
